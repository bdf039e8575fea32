"""The PC's side of pairing for end-to-end tests: the agent's panel API as its page uses it.

    from pairing import PanelClient, allow_in
    panel = PanelClient.of(agent)          # from the agent's panel.url (or PanelClient(url))
    panel.state()                          # the state object; "request" while a phone waits
    panel.wait_request(check="012 345")    # the request, once one waits (with that number)
    panel.allow(req["id"]); panel.refuse(req["id"])
    panel.qr_text()                        # what the panel's QR code says (zbarimg)
    ph.pair(code, allow=allow_in(agent))   # a phone whose request the user allows

Calls carry the Host header of the panel's own address, as the page's do.
"""
import http.client
import json
import os
import subprocess
import tempfile
import urllib.parse

from agentproc import wait_until

__all__ = ["PanelClient", "allow_in", "decode_qr"]


def decode_qr(image_bytes, suffix=".png"):
    """The text of the one QR code in an image, decoded by zbarimg (zbar-tools). SVG images are
    drawn into PNG by rsvg-convert (librsvg2-bin) first."""
    with tempfile.TemporaryDirectory() as d:
        path = os.path.join(d, "qr" + suffix)
        with open(path, "wb") as f:
            f.write(image_bytes)
        if suffix == ".svg":
            png = os.path.join(d, "qr.png")
            subprocess.run(["rsvg-convert", "-w", "400", "-o", png, path], check=True,
                           capture_output=True, timeout=30)
            path = png
        out = subprocess.run(["zbarimg", "--quiet", "--raw", "-Sdisable", "-Sqrcode.enable", path],
                             capture_output=True, timeout=30)
        if out.returncode != 0:
            raise AssertionError("zbarimg found no QR code: %s" % out.stderr.decode(errors="replace"))
        return out.stdout.decode().strip()


class PanelClient:
    def __init__(self, url):
        u = urllib.parse.urlsplit(url)
        self.url = url
        self.port = u.port
        self.prefix = u.path

    @classmethod
    def of(cls, agent, timeout=15):
        path = os.path.join(agent.datadir, "panel.url")

        def read():
            try:
                with open(path) as f:
                    return f.read().strip()
            except OSError:
                return None
        return cls(wait_until(read, timeout, what="the panel's address"))

    def request(self, method, name, body=None):
        c = http.client.HTTPConnection("127.0.0.1", self.port, timeout=10)
        data = None if body is None else json.dumps(body).encode()
        headers = {"Host": "127.0.0.1:%d" % self.port}
        if data is not None:
            headers.update({"Content-Type": "application/json", "Content-Length": str(len(data))})
        c.request(method, self.prefix + name, data, headers)
        r = c.getresponse()
        out = (r.status, r.read())
        c.close()
        return out

    def api(self, name, body=None):
        status, data = self.request("POST" if body is not None else "GET", "api/" + name, body)
        assert status == 200, (name, status, data)
        return json.loads(data)

    def state(self):
        return self.api("state")

    def wait_request(self, check=None, timeout=15):
        """The request that waits for the user (with that check number when given)."""
        def find():
            r = self.state()["request"]
            return r if r and (check is None or r["check"] == check) else None
        return wait_until(find, timeout, what="a pairing request in the panel")

    def allow(self, rid):
        return self.api("allow", {"id": rid})

    def refuse(self, rid):
        return self.api("refuse", {"id": rid})

    def qr_svg(self):
        status, data = self.request("GET", "qr.svg")
        assert status == 200, (status, data)
        return data

    def qr_text(self):
        return decode_qr(self.qr_svg(), ".svg")


def allow_in(agent_or_panel):
    """For Phone.pair: allows, in the agent's panel, the request showing the phone's check
    number, as a user who compared both screens does."""
    def allow(check):
        panel = (agent_or_panel if isinstance(agent_or_panel, PanelClient)
                 else PanelClient.of(agent_or_panel))
        panel.allow(panel.wait_request(check)["id"])
    return allow
