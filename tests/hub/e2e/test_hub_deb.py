"""The hub's Debian package as an operator installs it: built from this build's tovi-hub with
deploy/make-hub-deb.sh, installed on this machine with dpkg, the packaged binary started with
the packaged configuration (moved to a loopback port) as the tovi-hub user, then removed and
purged without a trace. Needs root (as the tests run in CI)."""
import grp
import json
import os
import pwd
import socket
import stat
import subprocess
import tempfile
import time
import urllib.request

import pytest

from hubproc import ROOT, free_port

BUILD = os.environ.get("TOVI_BUILD_DIR") or os.path.join(ROOT, "build")
PLACES = ["/usr/bin/tovi-hub", "/lib/systemd/system/tovi-hub.service", "/etc/tovi-hub",
          "/var/lib/tovi-hub"]


def sh(*args, **kw):
    return subprocess.run(list(args), capture_output=True, text=True, timeout=120, **kw)


def installed():
    return sh("dpkg-query", "-W", "-f=${Status}", "tovi-hub").stdout.strip()


@pytest.fixture
def deb(tmp_path):
    if os.geteuid() != 0:
        pytest.skip("installs a package: needs root")
    assert installed() in ("", "unknown ok not-installed", "deinstall ok config-files"), \
        "a tovi-hub package is installed on this machine already"
    r = sh(os.path.join(ROOT, "deploy", "make-hub-deb.sh"), os.path.join(BUILD, "tovi-hub"),
           str(tmp_path))
    assert r.returncode == 0, r.stderr
    yield r.stdout.strip()
    sh("dpkg", "--purge", "tovi-hub")


def test_the_package_installs_runs_as_its_user_and_purges_clean(deb, tmp_path):
    fields = sh("dpkg-deb", "-f", deb, "Package", "Depends").stdout
    assert "Package: tovi-hub" in fields
    for lib in ["libssl3", "libsqlite3-0", "libhiredis0.14", "adduser"]:
        assert lib in fields, lib
    r = sh("dpkg", "-i", deb)
    assert r.returncode == 0, r.stdout + r.stderr
    assert installed() == "install ok installed"

    # What the package put in place.
    user = pwd.getpwnam("tovi-hub")
    assert user.pw_uid < 1000 and user.pw_shell == "/usr/sbin/nologin"
    assert grp.getgrgid(user.pw_gid).gr_name == "tovi-hub"
    data = os.stat("/var/lib/tovi-hub")
    assert (data.st_uid, stat.S_IMODE(data.st_mode)) == (user.pw_uid, 0o700)
    conf = os.stat("/etc/tovi-hub/hub.json")
    assert (conf.st_gid, stat.S_IMODE(conf.st_mode)) == (user.pw_gid, 0o640)
    assert "/etc/tovi-hub/hub.json" in sh("dpkg-query", "-W", "-f=${Conffiles}",
                                          "tovi-hub").stdout
    unit = open("/lib/systemd/system/tovi-hub.service").read()
    assert "ExecStart=/usr/bin/tovi-hub -config /etc/tovi-hub/hub.json" in unit
    assert "User=tovi-hub" in unit and "ProtectSystem=strict" in unit

    # The packaged configuration, moved to a loopback port without TLS or TURN, run by the
    # packaged binary as the tovi-hub user: it serves, and its registry is in its folder.
    with open("/etc/tovi-hub/hub.json") as f:
        cfg = json.load(f)
    port = free_port()
    cfg["listen"] = [{"addr": "127.0.0.1:%d" % port}]
    cfg["publicURL"] = "http://127.0.0.1:%d" % port
    for k in ["tlsCert", "tlsKey", "turn", "turnSecretFile"]:
        cfg.pop(k, None)
    adjusted = "/etc/tovi-hub/test-hub.json"
    with open(adjusted, "w") as f:
        json.dump(cfg, f)
    os.chown(adjusted, 0, user.pw_gid)
    os.chmod(adjusted, 0o640)
    log = open(os.path.join(str(tmp_path), "hub.log"), "wb")
    hub = subprocess.Popen(["runuser", "-u", "tovi-hub", "--", "/usr/bin/tovi-hub", "-config",
                            adjusted], stdout=subprocess.DEVNULL, stderr=log)
    try:
        body = None
        for _ in range(100):
            try:
                body = urllib.request.urlopen("http://127.0.0.1:%d/remote/hub.json" % port,
                                              timeout=2).read()
                break
            except OSError:
                time.sleep(0.05)
        assert json.loads(body) == {"hub": "ws://127.0.0.1:%d" % port}
        db = os.stat("/var/lib/tovi-hub/hub.db")
        assert db.st_uid == user.pw_uid
    finally:
        hub.terminate()
        hub.wait(5)

    # Removed: the program goes, the configuration stays; purged: nothing is left.
    r = sh("dpkg", "-r", "tovi-hub")
    assert r.returncode == 0, r.stdout + r.stderr
    assert not os.path.exists("/usr/bin/tovi-hub")
    assert os.path.exists("/etc/tovi-hub/hub.json")
    r = sh("dpkg", "--purge", "tovi-hub")
    assert r.returncode == 0, r.stdout + r.stderr
    assert [p for p in PLACES if os.path.exists(p)] == []
    with pytest.raises(KeyError):
        pwd.getpwnam("tovi-hub")
    assert installed() in ("", "unknown ok not-installed")
