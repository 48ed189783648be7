#!/usr/bin/python3
"""A stand-in for the desktop portal (org.freedesktop.portal.Desktop) on a test's session bus,
written from the portal's documented D-Bus interfaces, to drive a program's global shortcuts.

    portal_standin.py --mode none|v1|v2 --log FILE [--control FIFO] [--answer ANSWER]
                      [--address BUS_ADDRESS]

Modes:
  impl  Debian's real portal frontend (--frontend, /usr/libexec/xdg-desktop-portal by default),
        started on the bus with this stand-in as its GlobalShortcuts backend
        (org.freedesktop.impl.portal.GlobalShortcuts version 1, under the name
        org.freedesktop.impl.portal.desktop.orveltest); the log then records the backend's calls,
        which carry the application id the frontend found for the caller
  none  a portal without GlobalShortcuts (as GNOME's before 48): only org.freedesktop.portal.Settings
  v1    xdg-desktop-portal 1.16 to 1.20: GlobalShortcuts version 1, no host registry; a caller
        with no application id is served
  v2    1.21 and later: GlobalShortcuts version 2 (with ConfigureShortcuts) and
        org.freedesktop.host.portal.Registry version 1. Register must come before any other
        portal call of the connection and only once; an empty id is refused, and so is a
        CreateSession from a caller that registered none ("An app id is required")

--answer says what the user does with BindShortcuts' dialog: "bind" (all, the default), "refuse"
(cancels: response 1), "without:ID,ID" (binds all but those ids), or "unlisted" (binds all and
answers success with no list, as Plasma 6.4.0 to 6.4.3 do: ListShortcuts tells them).

As the portals 1.18.0 to 1.20.x do, the v1 stand-in ends (exit status 134) on a BindShortcuts
with no shortcuts. A CreateSession whose session path is taken (its session_handle_token used
again before the session was closed) is refused. The v2 stand-in also has
org.freedesktop.portal.Notification (AddNotification, logged; a caller that registered no id is
refused).

--control names a FIFO (made if missing) that takes lines:
  activate ID      emits Activated for the shortcut ID on every session that bound it
  deactivate ID    emits Deactivated
  press ID         both, in turn
  close            closes every session (Session::Closed)
  rebind ID KEYS   the user gives ID the trigger KEYS in the desktop's settings ("-": none):
                   ShortcutsChanged on every session that bound it

Every call is appended to --log as one JSON object a line: {"call", "sender", "app_id", ...}.
The stand-in prints "ready" on standard output once it owns the name, and runs until killed.
Needs python3-gi (GLib and Gio through GObject introspection).
"""

import argparse
import json
import os
import stat
import sys
import time

import gi

gi.require_version("Gio", "2.0")
from gi.repository import Gio, GLib  # noqa: E402

NAME = "org.freedesktop.portal.Desktop"
PATH = "/org/freedesktop/portal/desktop"
NOT_ALLOWED = "org.freedesktop.portal.Error.NotAllowed"
INVALID = "org.freedesktop.portal.Error.InvalidArgument"
FAILED = "org.freedesktop.portal.Error.Failed"

SHORTCUTS_XML = """
<interface name="org.freedesktop.portal.GlobalShortcuts">
  <method name="CreateSession">
    <arg type="a{sv}" name="options" direction="in"/>
    <arg type="o" name="handle" direction="out"/>
  </method>
  <method name="BindShortcuts">
    <arg type="o" name="session_handle" direction="in"/>
    <arg type="a(sa{sv})" name="shortcuts" direction="in"/>
    <arg type="s" name="parent_window" direction="in"/>
    <arg type="a{sv}" name="options" direction="in"/>
    <arg type="o" name="request_handle" direction="out"/>
  </method>
  <method name="ListShortcuts">
    <arg type="o" name="session_handle" direction="in"/>
    <arg type="a{sv}" name="options" direction="in"/>
    <arg type="o" name="request_handle" direction="out"/>
  </method>
  %s
  <signal name="Activated">
    <arg type="o" name="session_handle"/>
    <arg type="s" name="shortcut_id"/>
    <arg type="t" name="timestamp"/>
    <arg type="a{sv}" name="options"/>
  </signal>
  <signal name="Deactivated">
    <arg type="o" name="session_handle"/>
    <arg type="s" name="shortcut_id"/>
    <arg type="t" name="timestamp"/>
    <arg type="a{sv}" name="options"/>
  </signal>
  <signal name="ShortcutsChanged">
    <arg type="o" name="session_handle"/>
    <arg type="a(sa{sv})" name="shortcuts"/>
  </signal>
  <property name="version" type="u" access="read"/>
</interface>
"""

CONFIGURE_XML = """
  <method name="ConfigureShortcuts">
    <arg type="o" name="session_handle" direction="in"/>
    <arg type="s" name="parent_window" direction="in"/>
    <arg type="a{sv}" name="options" direction="in"/>
  </method>
"""

NOTIFICATION_XML = """
<interface name="org.freedesktop.portal.Notification">
  <method name="AddNotification">
    <arg type="s" name="id" direction="in"/>
    <arg type="a{sv}" name="notification" direction="in"/>
  </method>
  <method name="RemoveNotification">
    <arg type="s" name="id" direction="in"/>
  </method>
  <property name="version" type="u" access="read"/>
</interface>
"""

REGISTRY_XML = """
<interface name="org.freedesktop.host.portal.Registry">
  <method name="Register">
    <arg type="s" name="app_id" direction="in"/>
    <arg type="a{sv}" name="options" direction="in"/>
  </method>
  <property name="version" type="u" access="read"/>
</interface>
"""

SETTINGS_XML = """
<interface name="org.freedesktop.portal.Settings">
  <method name="ReadAll">
    <arg type="as" name="namespaces" direction="in"/>
    <arg type="a{sa{sv}}" name="value" direction="out"/>
  </method>
  <method name="Read">
    <arg type="s" name="namespace" direction="in"/>
    <arg type="s" name="key" direction="in"/>
    <arg type="v" name="value" direction="out"/>
  </method>
  <property name="version" type="u" access="read"/>
</interface>
"""

REQUEST_XML = """
<interface name="org.freedesktop.portal.Request">
  <method name="Close"/>
  <signal name="Response">
    <arg type="u" name="response"/>
    <arg type="a{sv}" name="results"/>
  </signal>
</interface>
"""

SESSION_XML = """
<interface name="org.freedesktop.portal.Session">
  <method name="Close"/>
  <signal name="Closed">
    <arg type="a{sv}" name="details"/>
  </signal>
  <property name="version" type="u" access="read"/>
</interface>
"""


IMPL_NAME = "org.freedesktop.impl.portal.desktop.orveltest"
IMPL_XML = """
<interface name="org.freedesktop.impl.portal.GlobalShortcuts">
  <method name="CreateSession">
    <arg type="o" name="handle" direction="in"/>
    <arg type="o" name="session_handle" direction="in"/>
    <arg type="s" name="app_id" direction="in"/>
    <arg type="a{sv}" name="options" direction="in"/>
    <arg type="u" name="response" direction="out"/>
    <arg type="a{sv}" name="results" direction="out"/>
  </method>
  <method name="BindShortcuts">
    <arg type="o" name="handle" direction="in"/>
    <arg type="o" name="session_handle" direction="in"/>
    <arg type="a(sa{sv})" name="shortcuts" direction="in"/>
    <arg type="s" name="parent_window" direction="in"/>
    <arg type="a{sv}" name="options" direction="in"/>
    <arg type="u" name="response" direction="out"/>
    <arg type="a{sv}" name="results" direction="out"/>
  </method>
  <method name="ListShortcuts">
    <arg type="o" name="handle" direction="in"/>
    <arg type="o" name="session_handle" direction="in"/>
    <arg type="u" name="response" direction="out"/>
    <arg type="a{sv}" name="results" direction="out"/>
  </method>
  <signal name="Activated">
    <arg type="o" name="session_handle"/>
    <arg type="s" name="shortcut_id"/>
    <arg type="t" name="timestamp"/>
    <arg type="a{sv}" name="options"/>
  </signal>
  <signal name="Deactivated">
    <arg type="o" name="session_handle"/>
    <arg type="s" name="shortcut_id"/>
    <arg type="t" name="timestamp"/>
    <arg type="a{sv}" name="options"/>
  </signal>
  <signal name="ShortcutsChanged">
    <arg type="o" name="session_handle"/>
    <arg type="a(sa{sv})" name="shortcuts"/>
  </signal>
  <property name="version" type="u" access="read"/>
</interface>
"""


def interface(xml):
    return Gio.DBusNodeInfo.new_for_xml("<node>%s</node>" % xml).interfaces[0]


def sender_element(sender):
    return sender.lstrip(":").replace(".", "_")


class Portal:
    def __init__(self, bus, mode, log_path, answer):
        self.bus, self.mode, self.log_path, self.answer = bus, mode, log_path, answer
        self.app_ids = {}     # sender -> registered application id
        self.called = set()   # senders that made a portal call
        self.sessions = {}    # session path -> {"sender", "app_id", "bound": {id: props}}
        self.objects = []

    def log(self, call, sender, **fields):
        entry = {"call": call, "sender": sender, "app_id": self.app_ids.get(sender, ""),
                 "time": time.time()}
        entry.update(fields)
        with open(self.log_path, "a") as f:
            f.write(json.dumps(entry) + "\n")

    def export(self):
        interfaces = []
        if self.mode == "impl":
            interfaces.append((interface(IMPL_XML), self.impl_call))
        elif self.mode == "none":
            interfaces.append((interface(SETTINGS_XML), self.settings_call))
        else:
            xml = SHORTCUTS_XML % (CONFIGURE_XML if self.mode == "v2" else "")
            interfaces.append((interface(xml), self.shortcuts_call))
        if self.mode == "v2":
            interfaces.append((interface(REGISTRY_XML), self.registry_call))
            interfaces.append((interface(NOTIFICATION_XML), self.notification_call))
        for info, handler in interfaces:
            self.objects.append(self.bus.register_object(
                PATH, info, handler, self.get_property, None))

    def get_property(self, conn, sender, path, iface, prop):
        if prop != "version":
            return None
        if iface == "org.freedesktop.portal.GlobalShortcuts":
            return GLib.Variant("u", 2 if self.mode == "v2" else 1)
        return GLib.Variant("u", 1)

    # ---- org.freedesktop.portal.Settings (the "none" portal has something to offer) ----

    def settings_call(self, conn, sender, path, iface, method, params, invocation):
        self.log(method, sender)
        if method == "ReadAll":
            invocation.return_value(GLib.Variant("(a{sa{sv}})", ({},)))
        else:
            invocation.return_dbus_error("org.freedesktop.portal.Error.NotFound",
                                         "Requested setting not found")

    # ---- org.freedesktop.host.portal.Registry ----

    def registry_call(self, conn, sender, path, iface, method, params, invocation):
        app_id, options = params.unpack()
        self.log("Register", sender, requested=app_id)
        if sender in self.app_ids or sender in self.called:
            # Once, and before any portal call: the connection already has its identity.
            return invocation.return_dbus_error(NOT_ALLOWED, "Connection already associated "
                                                "with an application ID")
        if not app_id or not Gio.Application.id_is_valid(app_id):
            return invocation.return_dbus_error(INVALID, "Invalid application ID")
        self.app_ids[sender] = app_id
        invocation.return_value(None)

    # ---- org.freedesktop.portal.Notification ----

    def notification_call(self, conn, sender, path, iface, method, params, invocation):
        self.called.add(sender)
        args = params.unpack()
        if method == "AddNotification":
            nid, note = args
            self.log(method, sender, id=nid, notification=note)
            if not self.app_ids.get(sender):
                return invocation.return_dbus_error(NOT_ALLOWED, "An app id is required")
        else:
            self.log(method, sender, id=args[0])
        invocation.return_value(None)

    # ---- org.freedesktop.portal.GlobalShortcuts ----

    def shortcuts_call(self, conn, sender, path, iface, method, params, invocation):
        self.called.add(sender)
        args = params.unpack()
        if method == "CreateSession":
            (options,) = args
            self.log(method, sender, options=options)
            if self.mode == "v2" and not self.app_ids.get(sender):
                return invocation.return_dbus_error(NOT_ALLOWED, "An app id is required")
            token = options.get("handle_token", "t%d" % id(invocation))
            session_token = options.get("session_handle_token", "s%d" % id(invocation))
            request = self.request_path(sender, token)
            session = "%s/session/%s/%s" % (PATH, sender_element(sender), session_token)
            if session in self.sessions:
                return invocation.return_dbus_error(FAILED, "Session %s already exists" % session)
            self.sessions[session] = {"sender": sender, "bound": None, "objects": []}
            self.sessions[session]["objects"].append(self.bus.register_object(
                session, interface(SESSION_XML), self.session_call, self.get_property, None))
            self.respond_later(sender, request, 0, {"session_handle": GLib.Variant("s", session)})
            invocation.return_value(GLib.Variant("(o)", (request,)))
        elif method == "BindShortcuts":
            session, shortcuts, parent, options = args
            self.log(method, sender, session=session, shortcuts=shortcuts, parent_window=parent,
                     options=options)
            record = self.sessions.get(session)
            if not record or record["sender"] != sender:
                return invocation.return_dbus_error(NOT_ALLOWED, "Invalid session")
            if record["bound"] is not None:
                return invocation.return_dbus_error(NOT_ALLOWED, "An application can only "
                                                    "bind shortcuts of a session once")
            if not shortcuts and self.mode == "v1":
                self.log("crash", sender, why="BindShortcuts with no shortcuts")
                os._exit(134)
            if any(not sid for sid, _ in shortcuts):
                return invocation.return_dbus_error(INVALID, "Unexpected empty shortcut id")
            request = self.request_path(sender, options.get("handle_token", "b%d" % id(invocation)))
            response, results = self.answer_bind(record, shortcuts)
            self.respond_later(sender, request, response, results)
            invocation.return_value(GLib.Variant("(o)", (request,)))
        elif method == "ListShortcuts":
            session, options = args
            self.log(method, sender, session=session)
            record = self.sessions.get(session)
            if not record or record["sender"] != sender:
                return invocation.return_dbus_error(NOT_ALLOWED, "Invalid session")
            request = self.request_path(sender, options.get("handle_token", "l%d" % id(invocation)))
            self.respond_later(sender, request, 0,
                               {"shortcuts": self.shortcut_list(record["bound"] or {})})
            invocation.return_value(GLib.Variant("(o)", (request,)))
        elif method == "ConfigureShortcuts":
            session, parent, options = args
            self.log(method, sender, session=session)
            invocation.return_value(None)
        else:
            invocation.return_dbus_error("org.freedesktop.DBus.Error.UnknownMethod", method)

    # ---- org.freedesktop.impl.portal.GlobalShortcuts: the backend of the real frontend ----

    def impl_call(self, conn, sender, path, iface, method, params, invocation):
        args = params.unpack()
        if method == "CreateSession":
            handle, session, app_id, options = args
            self.log(method, sender, app_id_given=app_id, session=session)
            self.sessions[session] = {"sender": sender, "bound": None, "objects": []}
            invocation.return_value(GLib.Variant("(ua{sv})", (0, {})))
        elif method == "BindShortcuts":
            handle, session, shortcuts, parent, options = args
            self.log(method, sender, session=session, shortcuts=shortcuts, parent_window=parent)
            record = self.sessions.setdefault(session, {"sender": sender, "bound": None,
                                                        "objects": []})
            response, results = self.answer_bind(record, shortcuts)
            invocation.return_value(GLib.Variant("(ua{sv})", (response, results)))
        elif method == "ListShortcuts":
            handle, session = args
            self.log(method, sender, session=session)
            bound = (self.sessions.get(session) or {}).get("bound") or {}
            invocation.return_value(GLib.Variant("(ua{sv})",
                                                 (0, {"shortcuts": self.shortcut_list(bound)})))
        else:
            invocation.return_dbus_error("org.freedesktop.DBus.Error.UnknownMethod", method)

    def answer_bind(self, record, shortcuts):
        record["bound"] = {}
        if self.answer == "refuse":
            return 1, {}
        left_out = set(self.answer[len("without:"):].split(",")) \
            if self.answer.startswith("without:") else set()
        for sid, props in shortcuts:
            if sid not in left_out:
                record["bound"][sid] = {
                    "description": props.get("description", ""),
                    "trigger_description": props.get("preferred_trigger", "")}
        if self.answer == "unlisted":
            return 0, {}
        return 0, {"shortcuts": self.shortcut_list(record["bound"])}

    def session_call(self, conn, sender, path, iface, method, params, invocation):
        self.log("Session." + method, sender, session=path)
        self.close_session(path, emit=False)
        invocation.return_value(None)

    def close_session(self, path, emit=True):
        record = self.sessions.pop(path, None)
        if not record:
            return
        if emit:
            self.bus.emit_signal(record["sender"], path, "org.freedesktop.portal.Session",
                                 "Closed", GLib.Variant("(a{sv})", ({},)))
        for oid in record["objects"]:
            self.bus.unregister_object(oid)

    @staticmethod
    def shortcut_list(bound):
        return GLib.Variant("a(sa{sv})", [
            (sid, {k: GLib.Variant("s", v) for k, v in props.items()})
            for sid, props in bound.items()])

    @staticmethod
    def request_path(sender, token):
        return "%s/request/%s/%s" % (PATH, sender_element(sender), token)

    def respond_later(self, sender, request, response, results):
        # After the method's own reply, as a portal answers once the user has.
        def respond():
            self.bus.emit_signal(sender, request, "org.freedesktop.portal.Request", "Response",
                                 GLib.Variant("(ua{sv})", (response, results)))
            return GLib.SOURCE_REMOVE
        GLib.timeout_add(50, respond)

    # ---- the test's controls ----

    def control(self, line):
        words = line.split()
        if not words:
            return
        if words[0] == "close":
            for path in list(self.sessions):
                self.close_session(path)
            return
        if words[0] == "rebind" and len(words) == 3:
            for path, record in self.sessions.items():
                if record["bound"] and words[1] in record["bound"]:
                    props = record["bound"][words[1]]
                    if words[2] == "-":
                        props.pop("trigger_description", None)
                    else:
                        props["trigger_description"] = words[2]
                    iface = ("org.freedesktop.impl.portal.GlobalShortcuts" if self.mode == "impl"
                             else "org.freedesktop.portal.GlobalShortcuts")
                    self.bus.emit_signal(None if self.mode == "impl" else record["sender"], PATH,
                                         iface, "ShortcutsChanged",
                                         GLib.Variant("(oa(sa{sv}))", (path, [
                                             (sid, {k: GLib.Variant("s", v)
                                                    for k, v in p.items()})
                                             for sid, p in record["bound"].items()])))
            self.bus.flush_sync(None)
            return
        if len(words) != 2 or words[0] not in ("activate", "deactivate", "press"):
            print("unknown control line: %r" % line, file=sys.stderr, flush=True)
            return
        signals = {"activate": ["Activated"], "deactivate": ["Deactivated"],
                   "press": ["Activated", "Deactivated"]}[words[0]]
        for signal in signals:
            for path, record in self.sessions.items():
                if record["bound"] and words[1] in record["bound"]:
                    stamp = GLib.get_monotonic_time() // 1000
                    iface = ("org.freedesktop.impl.portal.GlobalShortcuts" if self.mode == "impl"
                             else "org.freedesktop.portal.GlobalShortcuts")
                    self.bus.emit_signal(None if self.mode == "impl" else record["sender"], PATH,
                                         iface, signal,
                                         GLib.Variant("(osta{sv})", (path, words[1], stamp, {})))
                    with open(self.log_path, "a") as f:
                        f.write(json.dumps({"emitted": signal, "id": words[1], "session": path,
                                            "time": time.time()}) + "\n")
            self.bus.flush_sync(None)


def watch_fifo(path, portal):
    if not os.path.exists(path):
        os.mkfifo(path, 0o600)
    if not stat.S_ISFIFO(os.stat(path).st_mode):
        sys.exit("%s is not a FIFO" % path)
    # Opened for writing too, so that a writer closing it never ends the stream.
    fd = os.open(path, os.O_RDWR | os.O_NONBLOCK)
    buffer = bytearray()

    def readable(source, condition):
        try:
            buffer.extend(os.read(fd, 4096))
        except BlockingIOError:
            pass
        while b"\n" in buffer:
            line, _, rest = bytes(buffer).partition(b"\n")
            buffer[:] = rest
            portal.control(line.decode(errors="replace").strip())
        return GLib.SOURCE_CONTINUE
    GLib.io_add_watch(fd, GLib.PRIORITY_DEFAULT, GLib.IO_IN, readable)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--mode", choices=("impl", "none", "v1", "v2"), required=True)
    ap.add_argument("--frontend", default="/usr/libexec/xdg-desktop-portal")
    ap.add_argument("--log", required=True)
    ap.add_argument("--control")
    ap.add_argument("--answer", default="bind")
    ap.add_argument("--address", default=os.environ.get("DBUS_SESSION_BUS_ADDRESS"))
    a = ap.parse_args()
    if not a.address:
        sys.exit("no session bus: give --address or set DBUS_SESSION_BUS_ADDRESS")
    if a.answer not in ("bind", "refuse", "unlisted") and not a.answer.startswith("without:"):
        sys.exit("--answer is bind, refuse, unlisted or without:ID,ID")
    flags = (Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT |
             Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION)
    bus = Gio.DBusConnection.new_for_address_sync(a.address, flags, None, None)
    portal = Portal(bus, a.mode, a.log, a.answer)
    portal.export()
    if a.control:
        watch_fifo(a.control, portal)
    name = IMPL_NAME if a.mode == "impl" else NAME
    reply = bus.call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                          "RequestName", GLib.Variant("(su)", (name, 4)), GLib.VariantType("(u)"),
                          Gio.DBusCallFlags.NONE, -1, None)
    if reply.unpack()[0] != 1:
        sys.exit("%s is taken on this bus" % name)
    if a.mode == "impl":
        start_frontend(bus, a)
    else:
        print("ready", flush=True)
    GLib.MainLoop().run()


def start_frontend(bus, a):
    """Debian's portal frontend on this bus, told of this backend alone; it ends with us."""
    import signal
    import subprocess
    import tempfile
    folder = tempfile.mkdtemp(prefix="orvel-portals.")
    with open(os.path.join(folder, "orveltest.portal"), "w") as f:
        f.write("[portal]\nDBusName=%s\nInterfaces=org.freedesktop.impl.portal.GlobalShortcuts;\n"
                "UseIn=orveltest\n" % IMPL_NAME)
    env = dict(os.environ, DBUS_SESSION_BUS_ADDRESS=a.address, XDG_DESKTOP_PORTAL_DIR=folder,
               XDG_CURRENT_DESKTOP="orveltest")
    frontend = subprocess.Popen([a.frontend, "--replace"], env=env)

    # The frontend asks this backend about itself as it starts: wait with the loop running.
    deadline = time.monotonic() + 15

    def check():
        r = bus.call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                          "NameHasOwner", GLib.Variant("(s)", (NAME,)), GLib.VariantType("(b)"),
                          Gio.DBusCallFlags.NONE, -1, None)
        if r.unpack()[0]:
            print("ready", flush=True)
            return GLib.SOURCE_REMOVE
        if frontend.poll() is not None or time.monotonic() > deadline:
            print("the portal frontend did not start", file=sys.stderr, flush=True)
            frontend.kill()
            os._exit(1)
        return GLib.SOURCE_CONTINUE
    GLib.timeout_add(50, check)

    def stop():
        frontend.terminate()
        frontend.wait(5)
        os._exit(0)
    for number in (signal.SIGTERM, signal.SIGINT):
        GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, number, stop)


if __name__ == "__main__":
    main()
