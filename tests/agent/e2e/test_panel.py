"""The panel of the real agent binary over HTTP: routes, actions and their effects in
config.json, the Host/Origin checks, the taken port and the second-instance address."""
import http.client
import json
import os
import socket
import stat
import urllib.parse

import pytest

from agentproc import AGENT, Agent, wait_until

PHONES = [
    {"keyId": "k1", "pub": "P1", "name": "Anna", "added": 1000, "lastUsed": 0},
    {"keyId": "k2", "pub": "P2", "name": "Ben", "added": 2000, "lastUsed": 3000},
]


def fake_opener(base):
    """A stand-in for xdg-open early in PATH, logging every argument it gets."""
    bindir = os.path.join(base, "bin")
    os.makedirs(bindir, exist_ok=True)
    log = os.path.join(base, "opened.log")
    path = os.path.join(bindir, "xdg-open")
    with open(path, "w") as f:
        f.write('#!/bin/sh\nprintf "%%s\\n" "$1" >> "%s"\n' % log)
    os.chmod(path, 0o755)
    return {"PATH": bindir + os.pathsep + os.environ.get("PATH", "")}, log


def opened(log):
    try:
        with open(log) as f:
            return [l.strip() for l in f if l.strip()]
    except OSError:
        return []


class Panel:
    """Talks to one agent's panel; the address comes from the agent's browser opening."""

    def __init__(self, url):
        u = urllib.parse.urlsplit(url)
        self.url = url
        self.port = u.port
        self.prefix = u.path
        self.host = "127.0.0.1:%d" % self.port

    def request(self, method, path, body=None, headers=None, host=None):
        c = http.client.HTTPConnection("127.0.0.1", self.port, timeout=10)
        c.putrequest(method, path, skip_host=True, skip_accept_encoding=True)
        if host is not False:
            c.putheader("Host", host or self.host)
        for k, v in (headers or {}).items():
            c.putheader(k, v)
        data = None
        if body is not None:
            data = body.encode() if isinstance(body, str) else json.dumps(body).encode()
            c.putheader("Content-Type", "application/json")
            c.putheader("Content-Length", str(len(data)))
        c.endheaders(data)
        r = c.getresponse()
        out = (r.status, {k.lower(): v for k, v in r.getheaders()}, r.read())
        c.close()
        return out

    def api(self, name, body=None, method=None):
        return self.request(method or ("POST" if body is not None else "GET"),
                            self.prefix + "api/" + name, body)

    def state(self):
        status, headers, body = self.api("state")
        assert status == 200
        return json.loads(body)


@pytest.fixture
def agent():
    """An agent with two paired phones, started with -panel so that it opens the panel."""
    a = Agent(config={"phones": PHONES, "keepAwake": True}, args=("-headless", "-panel"))
    env, log = fake_opener(a.base)
    a.env.update(env)
    a.opened_log = log
    with a:
        a.wait_log(r"starting")
        url = wait_until(lambda: opened(log), what="panel opening")[0]
        a.panel = Panel(url)
        yield a


def test_routes_statuses_and_headers(agent):
    p = agent.panel
    pre = p.prefix
    rows = [
        # method, path, status, content type, body start, location
        ("GET", "/", 404, "text/plain; charset=utf-8", b"404 page not found", None),
        ("GET", pre[:-1], 301, None, None, pre),
        ("GET", "/wrongtoken/", 404, "text/plain; charset=utf-8", b"404 page not found", None),
        ("GET", pre, 200, "text/html; charset=utf-8", b"<!doctype html>", None),
        ("GET", pre + "x/y", 200, "text/html; charset=utf-8", b"<!doctype html>", None),
        ("GET", pre + "logo.png", 200, "image/png", b"\x89PNG", None),
        ("GET", pre + "api/state", 200, "application/json", b'{"app":', None),
        ("GET", pre + "api/newcode", 405, "text/plain; charset=utf-8", b"post", None),
        ("GET", pre + "api/remove", 405, "text/plain; charset=utf-8", b"post", None),
        ("GET", pre + "api/awake", 405, "text/plain; charset=utf-8", b"post", None),
        ("GET", pre + "api/folder", 200, "application/json", b'{"app":', None),
    ]
    for method, path, status, ctype, start, location in rows:
        st, headers, body = p.request(method, path)
        assert st == status, (method, path, body)
        if ctype:
            assert headers.get("content-type") == ctype, path
        if start:
            assert body.startswith(start), (path, body[:40])
        if location:
            assert headers.get("location") == location
    # Nothing happened: no code, no phone gone, no folder opened (only the panel opening).
    s = p.state()
    assert s["code"] == "" and s["left"] == 0
    assert [ph["keyId"] for ph in s["phones"]] == ["k1", "k2"]
    assert opened(agent.opened_log) == ["http://127.0.0.1:%d%s" % (p.port, pre)]

    st, headers, _ = p.request("GET", pre)
    assert headers["cache-control"] == "no-store"
    assert headers["referrer-policy"] == "no-referrer"
    assert headers["x-frame-options"] == "DENY"
    assert headers["content-security-policy"] == "frame-ancestors 'none'"


METHODS = ["GET", "HEAD", "POST", "PUT", "DELETE", "PATCH", "OPTIONS"]


def test_every_route_and_method(agent):
    """Each route under every method. The actions' POSTs come last, one by one, and each
    leaves its own effect; nothing before them changes anything."""
    p = agent.panel
    pre = p.prefix
    token = pre.strip("/")
    other = ("A" if token[-1] != "A" else "B")
    wrong = "/" + token[:-1] + other + "/"
    page = ("text/html; charset=utf-8", b"<!doctype html>")
    state = ("application/json", b'{"app":')
    notfound = ("text/plain; charset=utf-8", b"404 page not found\n")
    post405 = ("text/plain; charset=utf-8", b"post\n")
    # path -> (status, content type, body start, location) for methods other than POST on
    # the three actions.
    routes = {
        "/": (404,) + notfound + (None,),
        "/favicon.ico": (404,) + notfound + (None,),
        wrong: (404,) + notfound + (None,),
        wrong + "api/state": (404,) + notfound + (None,),
        "/" + token + "x/": (404,) + notfound + (None,),
        "/api/state": (404,) + notfound + (None,),
        pre[:-1]: (301, None, None, pre),
        pre: (200,) + page + (None,),
        pre + "x/y": (200,) + page + (None,),
        pre + "api/": (200,) + page + (None,),
        pre + "api/state/": (200,) + page + (None,),
        pre + "api/newcodes": (200,) + page + (None,),
        pre + "logo.png": (200, "image/png", b"\x89PNG", None),
        pre + "api/state": (200,) + state + (None,),
        pre + "api/folder": (200,) + state + (None,),
        pre + "api/newcode": (405,) + post405 + (None,),
        pre + "api/remove": (405,) + post405 + (None,),
        pre + "api/awake": (405,) + post405 + (None,),
    }
    actions = {pre + "api/newcode", pre + "api/remove", pre + "api/awake", pre + "api/folder"}
    for path, (status, ctype, start, location) in routes.items():
        for method in METHODS:
            if method == "POST" and path in actions:
                continue
            body = {} if method == "POST" else None
            st, headers, resp = p.request(method, path, body)
            what = (method, path, st, resp[:60])
            assert st == status, what
            if ctype:
                assert headers.get("content-type") == ctype, what
            if method == "HEAD":
                assert resp == b"", what
            elif start:
                assert resp.startswith(start), what
            assert headers.get("location") == location, what
            json_or_page = ctype in ("application/json", "text/html; charset=utf-8") and status == 200
            assert headers.get("cache-control") == ("no-store" if json_or_page else None), what
    s = p.state()
    assert s["code"] == "" and s["left"] == 0 and s["keepAwake"] is True
    assert [ph["keyId"] for ph in s["phones"]] == ["k1", "k2"]
    cfg = agent.config()
    assert cfg["keepAwake"] is True and [ph["keyId"] for ph in cfg["phones"]] == ["k1", "k2"]
    assert opened(agent.opened_log) == ["http://127.0.0.1:%d%s" % (p.port, pre)]

    # The POSTs of the actions, each with its effect in the same answer and on disk.
    st, headers, body = p.api("newcode", {})
    s = json.loads(body)
    assert st == 200 and headers["content-type"] == "application/json"
    assert len(s["code"]) == 6 and s["code"].isdigit() and s["left"] == 599
    st, _, body = p.api("remove", {"keyId": "k1"})
    assert st == 200 and [ph["keyId"] for ph in json.loads(body)["phones"]] == ["k2"]
    assert [ph["keyId"] for ph in agent.config()["phones"]] == ["k2"]
    st, _, body = p.api("awake", {"on": False})
    assert st == 200 and json.loads(body)["keepAwake"] is False
    assert agent.config()["keepAwake"] is False
    st, _, body = p.api("folder", {})
    assert st == 200 and json.loads(body)["code"] == s["code"]
    wait_until(lambda: len(opened(agent.opened_log)) == 2, what="folder opening")
    assert opened(agent.opened_log)[1] == os.path.dirname(os.path.realpath(AGENT))


def test_state_object(agent):
    st, headers, body = agent.panel.api("state")
    assert headers["content-type"] == "application/json"
    assert headers["cache-control"] == "no-store"
    assert body.endswith(b"}\n")
    s = json.loads(body)
    assert list(s) == ["app", "code", "encoder", "folder", "keepAwake", "left", "online", "pc",
                       "phones", "request", "sendSound", "shareClipboard", "version"]
    assert s["sendSound"] is True and s["shareClipboard"] is True
    assert s["request"] is None  # no phone waits to pair
    # Where phones open the app: the built-in address until a hub tells its own.
    assert s["app"] == "https://tovi-remote.example/remote/app"
    assert s["version"] == "1.0.0"
    assert s["folder"] == os.path.dirname(os.path.realpath(AGENT))
    assert s["keepAwake"] is True
    assert s["online"] is False
    assert s["pc"]
    assert s["phones"] == [dict(ph, live=False) for ph in PHONES]


def test_no_phone_gives_empty_list():
    a = Agent(args=("-headless",))
    env, log = fake_opener(a.base)
    a.env.update(env)
    with a:
        url = wait_until(lambda: opened(log), what="panel opening")[0]
        assert url.endswith("/#new")
        st, _, body = Panel(url[: -len("#new")]).api("state")
        assert b'"phones":[]' in body


def test_remove_updates_config(agent):
    st, _, body = agent.panel.api("remove", {"keyId": "k1"})
    assert st == 200
    assert [ph["keyId"] for ph in json.loads(body)["phones"]] == ["k2"]
    assert [ph["keyId"] for ph in agent.config()["phones"]] == ["k2"]


def test_awake_persists_to_config(agent):
    for on in (False, True, False):
        st, _, body = agent.panel.api("awake", {"on": on})
        assert st == 200
        assert json.loads(body)["keepAwake"] is on
        assert agent.config()["keepAwake"] is on


def test_folder_opens_only_on_post(agent):
    before = opened(agent.opened_log)
    agent.panel.api("folder", method="GET")
    agent.panel.api("folder", method="PUT")
    st, _, _ = agent.panel.api("folder", {})
    assert st == 200
    folder = os.path.dirname(os.path.realpath(AGENT))
    got = wait_until(lambda: opened(agent.opened_log)[len(before):], what="folder opening")
    assert got == [folder]


HOSTILE_HOSTS = ["evil.example:{port}", "evil.example", "127.0.0.1.evil.example",
                 "localhost6:{port}", "0177.0.0.1:{port}", "127.0.0.1", "[::1]:{port}", None]


@pytest.mark.parametrize("host", HOSTILE_HOSTS)
def test_foreign_host_is_refused(agent, host):
    p = agent.panel
    h = False if host is None else host.format(port=p.port)
    for method, path, body in [("GET", "/", None), ("GET", p.prefix + "api/state", None),
                               ("POST", p.prefix + "api/newcode", {}),
                               ("POST", p.prefix + "api/remove", {"keyId": "k1"}),
                               ("POST", p.prefix + "api/awake", {"on": False}),
                               ("POST", p.prefix + "api/folder", {})]:
        st, _, resp = p.request(method, path, body, host=h)
        assert st == 403, (method, path, resp)
        assert b"code" not in resp and p.prefix.encode() not in resp
    s = p.state()
    assert s["code"] == "" and s["keepAwake"] is True and len(s["phones"]) == 2
    cfg = agent.config()
    assert len(cfg["phones"]) == 2 and cfg["keepAwake"] is True
    assert len(opened(agent.opened_log)) == 1


@pytest.mark.parametrize("origin", ["http://evil.example", "null", "https://127.0.0.1:{port}",
                                    "http://127.0.0.1:{port}.evil.example"])
def test_cross_site_post_is_refused(agent, origin):
    p = agent.panel
    o = origin.format(port=p.port)
    for name, body in [("newcode", {}), ("remove", {"keyId": "k2"}), ("awake", {"on": False}),
                       ("folder", {})]:
        st, _, resp = p.request("POST", p.prefix + "api/" + name, body, headers={"Origin": o})
        assert st == 403 and b"code" not in resp, name
    s = p.state()
    assert s["code"] == "" and s["keepAwake"] is True and len(s["phones"]) == 2
    cfg = agent.config()
    assert len(cfg["phones"]) == 2 and cfg["keepAwake"] is True
    assert len(opened(agent.opened_log)) == 1  # only the panel itself, no folder
    # The panel's own origin is accepted.
    st, _, body = p.request("POST", p.prefix + "api/awake", {"on": False},
                            headers={"Origin": "http://" + p.host})
    assert st == 200 and json.loads(body)["keepAwake"] is False


def test_taken_port_moves_the_panel():
    holder = socket.socket()
    holder.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    holder.bind(("127.0.0.1", 47800))
    holder.listen()
    try:
        a = Agent(args=("-headless",))
        env, log = fake_opener(a.base)
        a.env.update(env)
        with a:
            url = wait_until(lambda: opened(log), what="panel opening")[0]
            p = Panel(url)
            assert p.port != 47800
            assert p.state()["version"] == "1.0.0"
    finally:
        holder.close()


def test_second_instance_opens_the_first_agents_own_panel(agent):
    # The running agent keeps its exact panel address in a file only its user can read.
    path = os.path.join(agent.datadir, "panel.url")
    assert stat.S_IMODE(os.stat(path).st_mode) == 0o600
    with open(path) as f:
        assert f.read() == agent.panel.url + "\n"
    # A second start in the same session sends the browser there, secret path and all...
    second = Agent(base=agent.base, args=("-headless",))
    second.env.update({"PATH": agent.env["PATH"]})
    assert second.run() == 0
    urls = wait_until(lambda: opened(agent.opened_log)[1:], what="second opening")
    assert urls == [agent.panel.url]
    st, _, body = agent.panel.request("GET", agent.panel.prefix, host="127.0.0.1:%d" % agent.panel.port)
    assert st == 200 and body.startswith(b"<!doctype html>")
    # ...while the bare address gives nothing away.
    st, headers, body = agent.panel.request("GET", "/")
    assert st == 404 and "location" not in headers
    assert agent.panel.prefix.strip("/").encode() not in body


def test_second_instance_falls_back_to_the_fixed_address(agent):
    os.unlink(os.path.join(agent.datadir, "panel.url"))
    second = Agent(base=agent.base, args=("-headless",))
    second.env.update({"PATH": agent.env["PATH"]})
    assert second.run() == 0
    urls = wait_until(lambda: opened(agent.opened_log)[1:], what="second opening")
    assert urls == ["http://127.0.0.1:47800/"]


def test_a_browser_the_agent_opened_holds_no_agent_port():
    """Browsers outlive the agent: one it opened must hold neither the panel's listener nor
    the hub connection, or the port stays taken and the hub never sees the agent leave."""
    hub = socket.socket()
    hub.bind(("127.0.0.1", 0))
    hub.listen(4)
    hub.settimeout(15)
    a = Agent(hub="ws://127.0.0.1:%d" % hub.getsockname()[1], config={"phones": PHONES},
              args=("-headless", "-panel"))
    # A stand-in browser that stays running after it was opened.
    bindir = os.path.join(a.base, "bin")
    os.makedirs(bindir)
    pids = os.path.join(a.base, "browsers")
    with open(os.path.join(bindir, "xdg-open"), "w") as f:
        f.write('#!/bin/sh\necho $$ >> "%s"\nexec sleep 60\n' % pids)
    os.chmod(os.path.join(bindir, "xdg-open"), 0o755)
    a.env["PATH"] = bindir + os.pathsep + os.environ.get("PATH", "")
    browsers = []
    conn = None
    try:
        a.start()
        conn, _ = hub.accept()  # the agent's hub connection (never answered)
        panel = Panel(wait_until(lambda: opened(os.path.join(a.datadir, "panel.url")),
                                 what="the panel address")[0])
        wait_until(lambda: opened(pids), what="the browser opened at start")
        # One more browser, opened now that the hub connection surely exists.
        st, _, _ = panel.api("folder", {})
        assert st == 200
        browsers = [int(p) for p in wait_until(lambda: len(opened(pids)) >= 2 and opened(pids),
                                                  what="the second browser")]
        a.proc.kill()
        a.proc.wait(5)
        for pid in browsers:
            assert os.path.exists("/proc/%d" % pid), "the browser ended with the agent"
            held = [os.readlink("/proc/%d/fd/%s" % (pid, fd)) for fd in os.listdir("/proc/%d/fd" % pid)]
            assert not [h for h in held if h.startswith("socket:")], held
        conn.settimeout(5)
        while conn.recv(4096):
            pass  # the agent's upgrade request; then the end, once no process holds its side
        probe = socket.socket()
        probe.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)  # past TIME_WAIT, not a listener
        probe.bind(("127.0.0.1", panel.port))  # the panel's port is free again
        probe.close()
    finally:
        a.stop()
        for pid in browsers:
            try:
                os.kill(pid, 9)
            except OSError:
                pass
        if conn:
            conn.close()
        hub.close()
