"""ToviRemoteSetup.exe under Wine: a silent per-user install of the layout with a Start-menu
entry and the start at sign-in, the agent started; an upgrade over it keeps config.json and
restarts the agent; the start at sign-in can be left out; the uninstaller removes the program,
the entry and the Run value and keeps the data folder unless asked to remove it."""
import filecmp
import os

import pytest

from agentproc import wait_until
from wineenv import LAYOUT, WineDesk


@pytest.fixture(scope="module")
def wine():
    with WineDesk(size="1024x768x24") as w:
        yield w


def files_under(top):
    return sorted(os.path.relpath(os.path.join(d, f), top) for d, _, fs in os.walk(top) for f in fs)


def starts(wine):
    return wine.log().count(" starting, hub=")


def identity(wine):
    """What pairing made and the installer must keep: the PC's id, key, secret, the hub and
    the paired phones (the agent itself adds its encoder choice)."""
    cfg = wine.config()
    return {k: cfg.get(k) for k in ("pcId", "agentKey", "secret", "hub", "phones")}


def agent_running(wine):
    return "tovi-agent.exe" in wine.processes()


def test_install_upgrade_and_uninstall(wine):
    # A config.json as a paired agent has it (the hub is not reached: no such address here).
    cfg = {"hub": "ws://127.0.0.1:9", "pcId": "AAAAAAAAAAAAAAAAAAAAAA", "phones": [
        {"keyId": "k" * 16, "pub": "p", "name": "Pixel 9", "added": 1, "lastUsed": 2}]}
    wine.write_config(cfg)

    wine.install()
    # The layout, the uninstaller and nothing else, in the user's programs folder.
    assert files_under(wine.install_dir()) == sorted(files_under(LAYOUT) + ["uninstall.exe"])
    assert filecmp.cmp(wine.install_dir("tovi-agent.exe"), os.path.join(LAYOUT, "tovi-agent.exe"),
                       shallow=False)
    assert os.path.isfile(wine.start_menu_link())
    assert wine.run_value() == '"%s"' % wine.agent_exe()
    wait_until(lambda: starts(wine) == 1, 30, what="the agent started by the installer")
    wait_until(lambda: agent_running(wine), 10, what="the agent running")
    saved = identity(wine)
    assert saved["phones"][0]["name"] == "Pixel 9" and saved["agentKey"]

    # An upgrade over the running agent: it is stopped, the files replaced, the agent started
    # again, the pairings kept.
    open(wine.install_dir("stale.dll"), "w").close()
    os.remove(wine.install_dir("ffmpeg.exe"))
    wine.install()
    assert os.path.isfile(wine.install_dir("ffmpeg.exe"))
    assert not os.path.exists(wine.install_dir("stale.dll"))
    wait_until(lambda: starts(wine) == 2, 30, what="the agent started again")
    wait_until(lambda: agent_running(wine), 10, what="the agent running")
    assert identity(wine) == saved
    assert wine.run_value() == '"%s"' % wine.agent_exe()

    # The start at sign-in left out (the checkbox unticked) takes the Run value away.
    wine.install("/NOAUTOSTART")
    wait_until(lambda: starts(wine) == 3, 30, what="the agent started a third time")
    assert wine.run_value() is None
    wine.install()
    wait_until(lambda: starts(wine) == 4, 30, what="the agent started a fourth time")
    assert wine.run_value() is not None

    # Uninstall: the running agent ends, the program, its entry and the Run value go; the data
    # folder stays.
    wine.uninstall()
    wait_until(lambda: not agent_running(wine), 15, what="the agent ended")
    assert not os.path.exists(wine.start_menu_link())
    assert wine.run_value() is None
    assert identity(wine) == saved
    assert os.path.isfile(wine.data_path("agent.log"))

    # Asked to, the uninstaller removes the data folder as well.
    wine.install()
    wait_until(lambda: starts(wine) == 5, 30, what="the agent started after a new install")
    wine.uninstall("/PURGE")
    assert not os.path.exists(wine.data_path())
    wait_until(lambda: not agent_running(wine), 15, what="the agent ended")
