#!/usr/bin/python3
"""A stand-in for a desktop that shows tray icons: it owns org.kde.StatusNotifierWatcher on the
session bus, as a panel's tray host does, records the items that register, and reads and uses
them as a panel does: the item's exported properties (org.kde.StatusNotifierItem: Id, Title,
Status, IconName, the label beside the icon) and its menu through com.canonical.dbusmenu
(GetLayout; AboutToShow, then Event "clicked" to choose an entry).

    tray_host_standin.py [--log FILE] [--control SOCKET] [--address BUS_ADDRESS]

With --control, it answers one JSON line per request line on a Unix socket:

    items            {"ok": true, "items": [ITEM...]}, each read over D-Bus at the moment:
                     {"name", "path", "id", "title", "status", "icon_name", "label",
                      "menu": [{"id", "label", "enabled", "visible", "type", "shortcut"}...]}
                     ("label" is the text shown beside the icon, XAyatanaLabel; top-level
                     menu entries in order, separators with type "separator")
    click LABEL      chooses the first item's visible entry whose label is LABEL, as a click on
                     it in the panel's menu: {"ok": true} or {"ok": false, "error"} (no such
                     entry, or a disabled one, which a panel shows greyed and does not send)

Prints "ready" once it owns the name and runs until killed. Needs python3-gi.
"""

import argparse
import json
import os
import socket
import sys
import threading
import time

import gi

gi.require_version("Gio", "2.0")
from gi.repository import Gio, GLib  # noqa: E402

NAME = "org.kde.StatusNotifierWatcher"
PATH = "/StatusNotifierWatcher"
ITEM = "org.kde.StatusNotifierItem"
MENU = "com.canonical.dbusmenu"
XML = """
<node>
<interface name="org.kde.StatusNotifierWatcher">
  <method name="RegisterStatusNotifierItem"><arg type="s" name="service" direction="in"/></method>
  <method name="RegisterStatusNotifierHost"><arg type="s" name="service" direction="in"/></method>
  <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
  <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
  <property name="ProtocolVersion" type="i" access="read"/>
  <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
  <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
  <signal name="StatusNotifierHostRegistered"/>
</interface>
</node>
"""


def call(bus, name, path, iface, method, args, reply_type):
    return bus.call_sync(name, path, iface, method, args,
                         GLib.VariantType(reply_type) if reply_type else None,
                         Gio.DBusCallFlags.NONE, 5000, None).unpack()


def read_item(bus, item):
    """An item as a panel sees it: its properties and its menu's top-level entries."""
    name, _, path = item.partition("/")
    path = "/" + path if path else "/StatusNotifierItem"
    (props,) = call(bus, name, path, "org.freedesktop.DBus.Properties", "GetAll",
                    GLib.Variant("(s)", (ITEM,)), "(a{sv})")
    out = {"name": name, "path": path, "id": props.get("Id"), "title": props.get("Title"),
           "status": props.get("Status"), "icon_name": props.get("IconName"),
           "label": props.get("XAyatanaLabel"), "menu": []}
    menu_path = props.get("Menu")
    if menu_path:
        _, layout = call(bus, name, menu_path, MENU, "GetLayout",
                         GLib.Variant("(iias)", (0, 1, [])), "(u(ia{sv}av))")
        for child in layout[2]:
            cid, cprops, _ = child
            out["menu"].append({
                "id": cid, "label": cprops.get("label", ""),
                "enabled": cprops.get("enabled", True), "visible": cprops.get("visible", True),
                "type": cprops.get("type", "standard"),
                "shortcut": cprops.get("shortcut", [])})
        out["menu_path"] = menu_path
    return out


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--log")
    ap.add_argument("--control")
    ap.add_argument("--address", default=os.environ.get("DBUS_SESSION_BUS_ADDRESS"))
    a = ap.parse_args()
    if not a.address:
        sys.exit("no session bus: give --address or set DBUS_SESSION_BUS_ADDRESS")
    bus = Gio.DBusConnection.new_for_address_sync(
        a.address, Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT |
        Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION, None, None)
    items = []
    lock = threading.Lock()

    def method(conn, sender, path, iface, name, params, invocation):
        (service,) = params.unpack()
        if name == "RegisterStatusNotifierItem":
            # An item names its object path or its bus name; the full name is sender + path.
            item = sender + service if service.startswith("/") else service
            with lock:
                items.append(item)
            if a.log:
                with open(a.log, "a") as f:
                    f.write(item + "\n")
            conn.emit_signal(None, PATH, NAME, "StatusNotifierItemRegistered",
                             GLib.Variant("(s)", (item,)))
        invocation.return_value(None)

    def prop(conn, sender, path, iface, name):
        with lock:
            registered = list(items)
        return {"RegisteredStatusNotifierItems": GLib.Variant("as", registered),
                "IsStatusNotifierHostRegistered": GLib.Variant("b", True),
                "ProtocolVersion": GLib.Variant("i", 0)}.get(name)

    def answer(line):
        verb, _, rest = line.partition(" ")
        with lock:
            registered = list(items)
        seen = []
        for item in registered:
            try:
                seen.append(read_item(bus, item))
            except GLib.Error:
                continue  # an item whose program has gone
        if verb == "items":
            return {"ok": True, "items": seen}
        if verb == "click":
            if not seen:
                return {"ok": False, "error": "no item"}
            shown = seen[-1]
            entry = next((e for e in shown["menu"] if e["visible"] and e["label"] == rest), None)
            if not entry:
                return {"ok": False, "error": f"no entry {rest!r} in {shown['menu']}"}
            if not entry["enabled"]:
                return {"ok": False, "error": f"the entry {rest!r} is disabled"}
            # A panel opens the menu (AboutToShow), then sends the click on the entry.
            call(bus, shown["name"], shown["menu_path"], MENU, "AboutToShow",
                 GLib.Variant("(i)", (0,)), "(b)")
            call(bus, shown["name"], shown["menu_path"], MENU, "Event",
                 GLib.Variant("(isvu)", (entry["id"], "clicked", GLib.Variant("i", 0),
                                         int(time.time()) & 0xffffffff)), None)
            return {"ok": True}
        return {"ok": False, "error": f"unknown request {verb!r}"}

    def serve(server):
        while True:
            conn, _ = server.accept()
            threading.Thread(target=client, args=(conn,), daemon=True).start()

    def client(conn):
        with conn, conn.makefile("rw", encoding="utf-8") as f:
            for line in f:
                try:
                    reply = answer(line.strip())
                except Exception as e:  # noqa: BLE001 - the test reads the error
                    reply = {"ok": False, "error": f"{type(e).__name__}: {e}"}
                f.write(json.dumps(reply) + "\n")
                f.flush()

    info = Gio.DBusNodeInfo.new_for_xml(XML).interfaces[0]
    bus.register_object(PATH, info, method, prop, None)
    reply = bus.call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                          "RequestName", GLib.Variant("(su)", (NAME, 4)), GLib.VariantType("(u)"),
                          Gio.DBusCallFlags.NONE, -1, None)
    if reply.unpack()[0] != 1:
        sys.exit("%s is taken on this bus" % NAME)
    if a.control:
        server = socket.socket(socket.AF_UNIX)
        server.bind(a.control)
        server.listen()
        threading.Thread(target=serve, args=(server,), daemon=True).start()
    print("ready", flush=True)
    GLib.MainLoop().run()


if __name__ == "__main__":
    main()
