"""The agent process from start to exit: first start, second instance, flags, failures."""
import http.client
import json
import os
import re
import time
import urllib.parse

import pytest

from agentproc import Agent, wait_until

START_LINE = re.compile(r"^Tovi Remote 1\.0\.0 starting, hub=(.*)$")


def test_first_start_creates_config_and_opens_panel_with_new_code():
    with Agent() as a:
        m = a.wait_log(START_LINE.pattern)
        assert m.group(1) == ""
        wait_until(lambda: a.config(), what="config.json")
        raw = open(a.config_path(), "rb").read()
        cfg = json.loads(raw)
        assert list(cfg) == ["pcId", "secret", "agentKey", "phones", "keepAwake", "sendSound", "shareClipboard"]
        assert len(cfg["pcId"]) == 22 and len(cfg["secret"]) == 43
        assert cfg["phones"] is None and cfg["keepAwake"] is True
        assert not raw.endswith(b"\n")
        assert os.stat(a.config_path()).st_mode & 0o777 == 0o600
        assert os.stat(a.datadir).st_mode & 0o777 == 0o700
        urls = a.wait_browser()
        assert len(urls) == 1
        assert re.fullmatch(r"http://127\.0\.0\.1:\d+/[A-Za-z0-9_-]{24}/#new", urls[0]), urls
        for line in a.log().splitlines():
            assert re.match(r"\d{4}/\d\d/\d\d \d\d:\d\d:\d\d ", line), line


def test_second_instance_opens_the_first_panel_and_exits_quietly():
    with Agent() as first:
        first.wait_log(START_LINE.pattern)
        own = first.wait_browser()  # the first start's own "#new" opening
        time.sleep(0.5)
        log_before = first.log()
        os.remove(first.browser_log)
        second = Agent(base=first.base)
        assert second.run(timeout=10) == 0
        # The first agent's own panel address, from its file, not a fixed one.
        assert second.wait_browser() == [own[0].split("#")[0]]
        # The first agent's own tasks may log meanwhile (discovery retries, the encoder
        # probe); the second start adds nothing.
        added = first.log()[len(log_before):].splitlines()
        assert first.log().startswith(log_before)
        assert all(re.match(r"\S+ \S+ (discover|hub dial|encoder): ", l) for l in added), added
        assert first.proc.poll() is None


def test_paired_phone_and_no_flags_opens_nothing():
    phone = {"keyId": "k" * 16, "pub": "p", "name": "N", "added": 1, "lastUsed": 0}
    with Agent(config={"phones": [phone]}) as a:
        a.wait_log(START_LINE.pattern)
        time.sleep(1.0)
        assert a.browser_urls() == []
        # No code was made: the panel (found through the address file) shows none.
        url = wait_until(lambda: open(os.path.join(a.datadir, "panel.url")).read().strip(),
                         5, what="panel address")
        u = urllib.parse.urlsplit(url)
        c = http.client.HTTPConnection("127.0.0.1", u.port, timeout=5)
        c.request("GET", u.path + "api/state", headers={"Host": u.netloc})
        state = json.loads(c.getresponse().read())
        c.close()
        assert state["code"] == "" and state["left"] == 0


@pytest.mark.parametrize("args,rc,text", [
    (["-nope"], 2, "flag provided but not defined: -nope"),
    (["-pair=maybe"], 2, "invalid boolean value"),
    (["-h"], 0, "open the panel with a new pairing code"),
    (["-help"], 0, "no tray icon (testing)"),
])
def test_flag_errors_and_help(args, rc, text):
    a = Agent(args=args)
    assert a.run(timeout=10) == rc
    err = a.stderr()
    assert text in err
    assert "open the control panel" in err
    assert a.log() == ""


def test_unwritable_data_folder_stops_with_config_error():
    a = Agent()
    os.mkdir(os.path.join(a.datadir, "config.json.tmp"))  # the save cannot write its file
    assert a.run(timeout=10) == 1
    assert re.search(r"^config: .+", "\n".join(a.log_lines()), re.M), a.log()
    assert not os.path.exists(a.config_path())


@pytest.mark.parametrize("size,kept", [(5242880, True), (5242881, False)])
def test_log_size_rule_at_start(size, kept):
    a = Agent()
    with open(os.path.join(a.datadir, "agent.log"), "wb") as f:
        f.write(b"x" * (size - 1) + b"\n")
    with a:
        a.wait_log(START_LINE.pattern)
        data = open(os.path.join(a.datadir, "agent.log"), "rb").read()
        old = b"x" * (size - 1) + b"\n"
        first = data.split(b"\n", 1)[0].decode()
        starts_fresh = START_LINE.match(first[len("2026/01/01 00:00:00 "):]) is not None
        if kept:
            # Appended to: the start line follows the old text. The next line may already
            # have started the file again (past 5 MiB while running), which leaves the start
            # line behind in the old text, never at the head of a new file.
            assert data.startswith(old) or not starts_fresh, data[:200]
            if data.startswith(old):
                assert START_LINE.match(data[len(old) + 20:].split(b"\n", 1)[0].decode())
        else:
            assert starts_fresh, data[:200]
            assert b"xxxx" not in data
