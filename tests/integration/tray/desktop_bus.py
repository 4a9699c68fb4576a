#!/usr/bin/python3
"""The desktop side of the session bus for tray tests.

  desktop_bus.py serve EVENTS      tray host (StatusNotifierWatcher) and
                                   notification server; every call that
                                   arrives is appended to EVENTS as a JSON line
  desktop_bus.py notifications EVENTS   the notification server alone
  desktop_bus.py menu EVENTS       prints the registered item's menu as JSON
  desktop_bus.py click EVENTS A/B  sends "clicked" to the item labelled A/B

The item is found through the registration recorded in EVENTS; the menu is
read as a desktop shell reads it, over com.canonical.dbusmenu.
"""
import json
import sys
import time

from gi.repository import Gio, GLib

WATCHER_XML = """
<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface>
</node>"""

NOTIFY_XML = """
<node>
  <interface name="org.freedesktop.Notifications">
    <method name="Notify">
      <arg type="s" direction="in"/><arg type="u" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="as" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/>
      <arg type="u" direction="out"/>
    </method>
    <method name="GetCapabilities"><arg type="as" direction="out"/></method>
    <method name="GetServerInformation">
      <arg type="s" direction="out"/><arg type="s" direction="out"/>
      <arg type="s" direction="out"/><arg type="s" direction="out"/>
    </method>
    <method name="CloseNotification"><arg type="u" direction="in"/></method>
    <signal name="NotificationClosed"><arg type="u"/><arg type="u"/></signal>
  </interface>
</node>"""


def record(path, event):
    with open(path, "a") as f:
        f.write(json.dumps(event) + "\n")


def serve(events, with_watcher):
    bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
    items = []
    counter = [0]

    def watcher_call(conn, sender, path, iface, method, params, invocation):
        if method == "RegisterStatusNotifierItem":
            arg = params.unpack()[0]
            # An object path means "this path on the caller's connection".
            if arg.startswith("/"):
                service, obj = sender, arg
            else:
                service, obj = arg, "/StatusNotifierItem"
            items.append(service + obj)
            record(events, {"kind": "register", "service": service, "path": obj})
            conn.emit_signal(None, "/StatusNotifierWatcher", "org.kde.StatusNotifierWatcher",
                             "StatusNotifierItemRegistered", GLib.Variant("(s)", (service + obj,)))
        invocation.return_value(None)

    def watcher_prop(conn, sender, path, iface, name):
        if name == "RegisteredStatusNotifierItems":
            return GLib.Variant("as", items)
        if name == "IsStatusNotifierHostRegistered":
            return GLib.Variant("b", True)
        return GLib.Variant("i", 0)

    def notify_call(conn, sender, path, iface, method, params, invocation):
        if method == "Notify":
            app, _replaces, _icon, summary, body = params.unpack()[:5]
            counter[0] += 1
            record(events, {"kind": "notify", "app": app, "summary": summary, "body": body})
            invocation.return_value(GLib.Variant("(u)", (counter[0],)))
        elif method == "GetCapabilities":
            invocation.return_value(GLib.Variant("(as)", (["body"],)))
        elif method == "GetServerInformation":
            invocation.return_value(GLib.Variant("(ssss)", ("stand-in", "barkline", "1", "1.2")))
        else:
            invocation.return_value(None)

    if with_watcher:
        node = Gio.DBusNodeInfo.new_for_xml(WATCHER_XML)
        bus.register_object("/StatusNotifierWatcher", node.interfaces[0], watcher_call,
                            watcher_prop, None)
    node = Gio.DBusNodeInfo.new_for_xml(NOTIFY_XML)
    bus.register_object("/org/freedesktop/Notifications", node.interfaces[0], notify_call,
                        None, None)

    names = ["org.freedesktop.Notifications"]
    if with_watcher:
        names.append("org.kde.StatusNotifierWatcher")
    for name in names:
        reply = bus.call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus",
                              "org.freedesktop.DBus", "RequestName",
                              GLib.Variant("(su)", (name, 4)), None, 0, -1, None)
        if reply.unpack()[0] != 1:
            sys.exit("could not own " + name)
    record(events, {"kind": "ready"})
    GLib.MainLoop().run()


def item_of(events):
    with open(events) as f:
        regs = [json.loads(l) for l in f if '"register"' in l]
    if not regs:
        sys.exit("no item registered")
    return regs[-1]["service"], regs[-1]["path"]


def menu_proxy(events):
    bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
    service, path = item_of(events)
    menu_path = bus.call_sync(service, path, "org.freedesktop.DBus.Properties", "Get",
                              GLib.Variant("(ss)", ("org.kde.StatusNotifierItem", "Menu")),
                              None, 0, 20000, None).unpack()[0]
    return bus, service, menu_path


def dbusmenu(bus, service, menu_path, method, args):
    # Generous: the tray's UI thread may be opening a camera.
    return bus.call_sync(service, menu_path, "com.canonical.dbusmenu", method, args, None, 0,
                         20000, None).unpack()


def tree(bus, service, menu_path):
    dbusmenu(bus, service, menu_path, "AboutToShow", GLib.Variant("(i)", (0,)))
    layout = dbusmenu(bus, service, menu_path, "GetLayout",
                      GLib.Variant("(iias)", (0, -1, [])))[1]

    def convert(node):
        ident, props, children = node
        out = {"id": ident,
               "label": props.get("label", ""),
               "type": props.get("type", "standard"),
               "enabled": props.get("enabled", True),
               "visible": props.get("visible", True),
               "toggle-type": props.get("toggle-type", ""),
               "toggle-state": props.get("toggle-state", -1)}
        if children:
            out["children"] = [convert(c) for c in children]
        return out

    return [convert(c) for c in layout[2]]


def find(entries, labels):
    for e in entries:
        if e["label"] == labels[0]:
            return e if len(labels) == 1 else find(e.get("children", []), labels[1:])
    sys.exit("no menu entry " + "/".join(labels))


def main():
    cmd, events = sys.argv[1], sys.argv[2]
    if cmd in ("serve", "notifications"):
        serve(events, cmd == "serve")
        return
    bus, service, menu_path = menu_proxy(events)
    entries = tree(bus, service, menu_path)
    if cmd == "menu":
        print(json.dumps(entries, ensure_ascii=False))
    elif cmd == "click":
        entry = find(entries, sys.argv[3].split("/"))
        dbusmenu(bus, service, menu_path, "Event",
                 GLib.Variant("(isvu)", (entry["id"], "clicked", GLib.Variant("i", 0),
                                         int(time.time()))))


if __name__ == "__main__":
    main()
