"""A small desktop for tray tests: Xvfb, a private session bus and an XEmbed system tray
(trayer), plus access to the agent's tray menu as status-notifier hosts see it (the
com.canonical.dbusmenu object on the session bus).

    from traydesk import Desktop, TrayMenu
    with Desktop() as d:                       # d.env: DISPLAY and DBUS_SESSION_BUS_ADDRESS
        agent = Agent(args=(), display=d.display, env=d.bus_env)
        menu = TrayMenu(d.bus_address, agent.proc.pid)
        menu.wait()                             # until the agent exports its menu
        menu.labels()                           # ["Open Tovi Remote", ...]
        menu.click("Quit Tovi Remote")
        d.click_icon(); d.screenshot(path)      # the icon in trayer and its open menu
"""
import os
import shutil
import subprocess
import time
import xml.etree.ElementTree as ET

from agentproc import Xvfb, wait_until

try:
    from gi.repository import Gio, GLib
except ImportError:  # pragma: no cover - reported by the tests that need it
    Gio = GLib = None


def capture_browser(agent):
    """Under X, xdg-open asks the desktop's URL handler before $BROWSER: point that handler
    at the agent's browser capture script as well. Call before agent.start()."""
    config = os.path.join(agent.base, "xdg-config")
    apps = os.path.join(agent.base, "xdg-data", "applications")
    os.makedirs(config, exist_ok=True)
    os.makedirs(apps, exist_ok=True)
    with open(os.path.join(config, "mimeapps.list"), "w") as f:
        f.write("[Default Applications]\nx-scheme-handler/http=tovi-capture.desktop\n"
                "x-scheme-handler/https=tovi-capture.desktop\n")
    with open(os.path.join(apps, "tovi-capture.desktop"), "w") as f:
        f.write("[Desktop Entry]\nType=Application\nName=Capture\nExec=%s %%u\n"
                "MimeType=x-scheme-handler/http;x-scheme-handler/https;\n"
                % os.path.join(agent.base, "browser.sh"))
    agent.env["XDG_CONFIG_HOME"] = config
    agent.env["XDG_DATA_HOME"] = os.path.join(agent.base, "xdg-data")
    return agent


class Desktop:
    def __init__(self, tray=True, size="1280x720x24"):
        self.tray = tray
        self.xvfb = Xvfb(size)
        self.bus = None
        self.trayer = None
        self.display = None
        self.bus_address = None

    @property
    def env(self):
        return {"DISPLAY": self.display, "DBUS_SESSION_BUS_ADDRESS": self.bus_address}

    @property
    def bus_env(self):
        return {"DBUS_SESSION_BUS_ADDRESS": self.bus_address}

    def _run(self, *cmd, **kw):
        env = dict(os.environ, **self.env)
        return subprocess.run(list(cmd), env=env, capture_output=True, **kw)

    def start(self):
        self.xvfb.start()
        self.display = self.xvfb.display
        self.bus = subprocess.Popen(["dbus-daemon", "--session", "--nofork", "--print-address=1"],
                                    stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        self.bus_address = self.bus.stdout.readline().strip()
        if self.tray:
            self.start_tray()
        return self

    def start_tray(self):
        """Starts trayer, the XEmbed system tray; returns once it owns the tray selection."""
        self.trayer = subprocess.Popen(
            ["trayer", "--edge", "top", "--align", "right", "--widthtype", "request",
             "--height", "32", "--tint", "0x303030", "--transparent", "true", "--alpha", "0"],
            env=dict(os.environ, **self.env), stdout=subprocess.DEVNULL,
            stderr=subprocess.DEVNULL)
        wait_until(self.tray_window, 10, what="the trayer window")
        # trayer owns the system-tray selection once it shows its window
        time.sleep(0.5)

    def stop(self):
        for p in (self.trayer, self.bus):
            if p and p.poll() is None:
                p.kill()
                p.wait()
        self.xvfb.stop()

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()

    # ---- X
    def tray_window(self):
        r = self._run("xdotool", "search", "--onlyvisible", "--class", "trayer", text=True)
        best, area = None, 0
        for wid in r.stdout.split():
            g = self.geometry(wid)
            if g and g[2] * g[3] > area:
                best, area = wid, g[2] * g[3]
        return best

    def geometry(self, wid):
        r = self._run("xdotool", "getwindowgeometry", "--shell", wid, text=True)
        vals = dict(l.split("=", 1) for l in r.stdout.split() if "=" in l)
        try:
            return int(vals["X"]), int(vals["Y"]), int(vals["WIDTH"]), int(vals["HEIGHT"])
        except KeyError:
            return None

    def pixels(self, x, y, w, h):
        """RGB rows of a screen region."""
        r = self._run("import", "-window", "root", "-crop", "%dx%d+%d+%d" % (w, h, x, y),
                      "-depth", "8", "rgb:-")
        data = r.stdout
        return [[tuple(data[(j * w + i) * 3:(j * w + i) * 3 + 3]) for i in range(w)]
                for j in range(h)] if len(data) >= w * h * 3 else []

    def icon_shown(self):
        """Whether the tray shows the agent's icon (its blue tile) in trayer's window."""
        wid = self.tray_window()
        g = wid and self.geometry(wid)
        if not g:
            return False
        blue = 0
        for row in self.pixels(*g):
            for r, gr, b in row:
                if b > 150 and r < 90 and gr > 70:
                    blue += 1
        return blue >= 20

    def icon_centre(self):
        x, y, w, h = self.geometry(self.tray_window())
        return x + w // 2, y + h // 2

    def click_icon(self, button=1):
        x, y = self.icon_centre()
        self._run("xdotool", "mousemove", str(x), str(y), "sleep", "0.3", "click", str(button))

    def keys(self, *names):
        self._run("xdotool", "key", *names)

    def screenshot(self, path):
        os.makedirs(os.path.dirname(path), exist_ok=True)
        self._run("import", "-window", "root", path)
        return path


class TrayMenu:
    """The agent's tray menu over D-Bus (com.canonical.dbusmenu)."""

    IFACE = "com.canonical.dbusmenu"

    def __init__(self, bus_address, pid):
        if Gio is None:
            raise RuntimeError("python3-gi is needed to read the tray menu")
        self.pid = pid
        self.conn = Gio.DBusConnection.new_for_address_sync(
            bus_address,
            Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT
            | Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION, None, None)
        self.name = None
        self.path = None

    def _call(self, name, path, iface, method, args=None, timeout=3000):
        return self.conn.call_sync(name, path, iface, method, args, None,
                                   Gio.DBusCallFlags.NONE, timeout, None).unpack()

    def _owners(self):
        """The agent's connections (it may have more than one, e.g. accessibility)."""
        names = self._call("org.freedesktop.DBus", "/org/freedesktop/DBus",
                           "org.freedesktop.DBus", "ListNames")[0]
        out = []
        for n in names:
            if not n.startswith(":"):
                continue
            try:
                pid = self._call("org.freedesktop.DBus", "/org/freedesktop/DBus",
                                 "org.freedesktop.DBus", "GetConnectionUnixProcessID",
                                 GLib.Variant("(s)", (n,)))[0]
            except GLib.Error:
                continue
            if pid == self.pid:
                out.append(n)
        return out

    def _find_menu(self, name, path="/"):
        try:
            xml = self._call(name, path, "org.freedesktop.DBus.Introspectable", "Introspect",
                             timeout=500)[0]
        except GLib.Error:
            return None
        root = ET.fromstring(xml)
        if any(i.get("name") == self.IFACE for i in root.findall("interface")):
            return path
        for node in root.findall("node"):
            child = (path.rstrip("/") + "/" + node.get("name"))
            found = self._find_menu(name, child)
            if found:
                return found
        return None

    def find(self):
        for name in self._owners():
            path = self._find_menu(name)
            if path:
                self.name, self.path = name, path
                return True
        return False

    def wait(self, timeout=15):
        return wait_until(lambda: self.find() and self.items(), timeout,
                          what="the agent's tray menu on the session bus")

    def items(self, hidden=False):
        """[(id, label, enabled, is_separator)] of the top level, in order; items the menu
        hides are left out unless hidden is true."""
        _, layout = self._call(self.name, self.path, self.IFACE, "GetLayout",
                               GLib.Variant("(iias)", (0, -1, [])))
        out = []
        for child in layout[2]:
            cid, props, _ = child
            if not hidden and not props.get("visible", True):
                continue
            out.append((cid, props.get("label", ""), props.get("enabled", True),
                        props.get("type", "") == "separator"))
        return out

    def labels(self):
        return [label for _, label, _, sep in self.items() if not sep]

    def label_at(self, index):
        return self.labels()[index]

    def secondary_activate(self):
        """What a status-notifier host sends on a middle click on the icon."""
        item = self.path.rsplit("/", 1)[0]
        self._call(self.name, item, "org.kde.StatusNotifierItem", "SecondaryActivate",
                   GLib.Variant("(ii)", (0, 0)))

    def click(self, label, ends_agent=False):
        """Clicks an item as a host does. With ends_agent, the agent may leave the bus
        before it answers."""
        for cid, l, _, _ in self.items():
            if l == label:
                try:
                    self._call(self.name, self.path, self.IFACE, "Event",
                               GLib.Variant("(isvu)", (cid, "clicked", GLib.Variant("s", ""),
                                                       int(time.time()) & 0xFFFFFFFF)))
                except GLib.Error:
                    if not ends_agent:
                        raise
                return
        raise KeyError(label)


WATCHER_XML = """<node><interface name="org.kde.StatusNotifierWatcher">
<method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
<method name="RegisterStatusNotifierHost"><arg type="s" direction="in"/></method>
<property name="RegisteredStatusNotifierItems" type="as" access="read"/>
<property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
<property name="ProtocolVersion" type="i" access="read"/>
<signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
<signal name="StatusNotifierHostRegistered"/>
</interface></node>"""


class Watcher:
    """A status-notifier watcher with a host on the session bus, as a desktop panel runs
    one: it owns org.kde.StatusNotifierWatcher and records the items that register, as
    (bus name of the caller, the service or path it gave)."""

    def __init__(self, bus_address):
        import threading
        self.items = []
        self._lock = threading.Lock()
        self.conn = Gio.DBusConnection.new_for_address_sync(
            bus_address,
            Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT
            | Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION, None, None)
        self.ctx = GLib.MainContext.new()
        self.loop = GLib.MainLoop.new(self.ctx, False)
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.ready = threading.Event()

    def _call(self, conn, sender, path, iface, method, params, inv):
        if method == "RegisterStatusNotifierItem":
            with self._lock:
                self.items.append((sender, params.unpack()[0]))
        inv.return_value(None)

    def _prop(self, conn, sender, path, iface, name):
        with self._lock:
            items = [s for s, _ in self.items]
        return {"RegisteredStatusNotifierItems": GLib.Variant("as", items),
                "IsStatusNotifierHostRegistered": GLib.Variant("b", True),
                "ProtocolVersion": GLib.Variant("i", 0)}.get(name)

    def _run(self):
        self.ctx.push_thread_default()
        info = Gio.DBusNodeInfo.new_for_xml(WATCHER_XML).interfaces[0]
        self.conn.register_object("/StatusNotifierWatcher", info, self._call, self._prop, None)
        self.conn.call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus",
                            "org.freedesktop.DBus", "RequestName",
                            GLib.Variant("(su)", ("org.kde.StatusNotifierWatcher", 4)), None,
                            Gio.DBusCallFlags.NONE, 3000, None)
        self.ready.set()
        self.loop.run()

    def start(self):
        self.thread.start()
        self.ready.wait(5)
        return self

    def registered(self):
        with self._lock:
            return list(self.items)

    def stop(self):
        self.ctx.invoke_full(GLib.PRIORITY_DEFAULT, lambda *a: self.loop.quit())
        self.thread.join(5)
