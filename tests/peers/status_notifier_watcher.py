#!/usr/bin/python3
"""usage: status_notifier_watcher.py [READY_FILE]
A tray host for a test desktop: owns org.kde.StatusNotifierWatcher on the session bus, says a host
is registered, and reads each item that registers (its properties and its menu's layout) as a
panel does, so that a program's tray icon takes the D-Bus road it takes on a real desktop. Writes
READY_FILE once the name is owned; logs each registration and each item that leaves on stdout."""
import sys

from gi.repository import Gio, GLib

WATCHER = "org.kde.StatusNotifierWatcher"
XML = """
<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface>
</node>
"""

ready_file = sys.argv[1] if len(sys.argv) > 1 else None
items = {}  # "bus-name/path" -> the watch id of its owner
bus = None


def log(*words):
    print(*words, flush=True)


def read_item(service, path):
    """Reads the item as a panel does: its properties, then its menu's layout, each bounded."""
    def got_properties(connection, result):
        try:
            reply = connection.call_finish(result).unpack()[0]
        except GLib.Error as error:
            log("properties failed", service, error.message)
            return
        log("item", service, "title", reply.get("Title"), "status", reply.get("Status"))
        menu = reply.get("Menu")
        if menu:
            connection.call(service, menu, "com.canonical.dbusmenu", "GetLayout",
                            GLib.Variant("(iias)", (0, -1, [])), None, Gio.DBusCallFlags.NONE, 2000,
                            None, lambda c, r: log("menu read", service))

    bus.call(service, path, "org.freedesktop.DBus.Properties", "GetAll",
             GLib.Variant("(s)", ("org.kde.StatusNotifierItem",)), None, Gio.DBusCallFlags.NONE, 2000,
             None, got_properties)


def gone(connection, name, key):
    watch = items.pop(key, None)
    if watch is not None:
        Gio.bus_unwatch_name(watch)
        connection.emit_signal(None, "/StatusNotifierWatcher", WATCHER, "StatusNotifierItemUnregistered",
                               GLib.Variant("(s)", (key,)))
        log("unregistered", key)


def on_call(connection, sender, path, interface, method, parameters, invocation):
    if method == "RegisterStatusNotifierItem":
        service = parameters.unpack()[0]
        item_path = "/StatusNotifierItem"
        if service.startswith("/"):
            item_path, service = service, sender
        key = service + item_path
        if key not in items:
            items[key] = Gio.bus_watch_name_on_connection(
                connection, service, Gio.BusNameWatcherFlags.NONE, None,
                lambda c, n, k=key: gone(c, n, k))
            connection.emit_signal(None, "/StatusNotifierWatcher", WATCHER, "StatusNotifierItemRegistered",
                                   GLib.Variant("(s)", (key,)))
            log("registered", key)
            read_item(service, item_path)
        invocation.return_value(None)
    elif method == "RegisterStatusNotifierHost":
        invocation.return_value(None)
    else:
        invocation.return_dbus_error("org.freedesktop.DBus.Error.UnknownMethod", method)


def on_property(connection, sender, path, interface, name):
    if name == "RegisteredStatusNotifierItems":
        return GLib.Variant("as", list(items))
    if name == "IsStatusNotifierHostRegistered":
        return GLib.Variant("b", True)
    if name == "ProtocolVersion":
        return GLib.Variant("i", 0)
    return None


def on_bus(connection, name):
    global bus
    bus = connection
    node = Gio.DBusNodeInfo.new_for_xml(XML)
    connection.register_object("/StatusNotifierWatcher", node.interfaces[0], on_call, on_property, None)


def on_name(connection, name):
    log("watcher ready")
    if ready_file:
        with open(ready_file, "w") as ready:
            ready.write(name + "\n")


def on_lost(connection, name):
    log("watcher name lost")
    loop.quit()


loop = GLib.MainLoop()
Gio.bus_own_name(Gio.BusType.SESSION, WATCHER, Gio.BusNameOwnerFlags.NONE, on_bus, on_name, on_lost)
loop.run()
