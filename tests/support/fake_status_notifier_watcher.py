#!/usr/bin/python3
"""A tray host's StatusNotifierWatcher for tests: owns org.kde.StatusNotifierWatcher on the session
bus, takes item registrations and reports on standard output, one line each:

  WATCHER ready
  WATCHER registered <bus name> <object path>
  WATCHER unregistered <bus name>

Run with Debian's /usr/bin/python3 (python3-gi). Ends on SIGTERM or when the bus goes away."""
import signal
import sys

from gi.repository import Gio, GLib

XML = """<node><interface name="org.kde.StatusNotifierWatcher">
  <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
  <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
  <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
  <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
  <property name="ProtocolVersion" type="i" access="read"/>
  <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
  <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
  <signal name="StatusNotifierHostRegistered"/>
</interface></node>"""

PATH = "/StatusNotifierWatcher"
IFACE = "org.kde.StatusNotifierWatcher"
items = {}  # bus name -> (object path, name watch id)


def say(*words):
    print("WATCHER", *words, flush=True)


def vanished(connection, name):
    entry = items.pop(name, None)
    if entry is None:
        return
    Gio.bus_unwatch_name(entry[1])
    say("unregistered", name)
    try:
        connection.emit_signal(None, PATH, IFACE, "StatusNotifierItemUnregistered",
                               GLib.Variant("(s)", (name,)))
    except GLib.Error:
        pass  # the bus is going away


def method_call(connection, sender, path, iface, method, params, invocation):
    if method == "RegisterStatusNotifierItem":
        (service,) = params.unpack()
        # The argument is the item's bus name, or its object path on the caller's connection.
        if service.startswith("/"):
            name, obj = sender, service
        else:
            name, obj = service, "/StatusNotifierItem"
        if name not in items:
            # The callback may be handed no connection: use the one the item came on.
            watch = Gio.bus_watch_name_on_connection(
                connection, name, Gio.BusNameWatcherFlags.NONE, None,
                lambda c, n, bus=connection: vanished(bus, n))
            items[name] = (obj, watch)
        say("registered", name, obj)
        connection.emit_signal(None, PATH, IFACE, "StatusNotifierItemRegistered",
                               GLib.Variant("(s)", (name + obj,)))
    invocation.return_value(None)


def get_property(connection, sender, path, iface, prop):
    if prop == "RegisteredStatusNotifierItems":
        return GLib.Variant("as", [n + o for n, (o, _) in items.items()])
    if prop == "IsStatusNotifierHostRegistered":
        return GLib.Variant("b", True)
    if prop == "ProtocolVersion":
        return GLib.Variant("i", 0)
    return None


def main():
    loop = GLib.MainLoop()
    node = Gio.DBusNodeInfo.new_for_xml(XML)

    def acquired(connection, name):
        say("ready")

    def bus_acquired(connection, name):
        connection.register_object(PATH, node.interfaces[0], method_call, get_property, None)

    def lost(connection, name):
        say("lost", name)
        loop.quit()

    Gio.bus_own_name(Gio.BusType.SESSION, IFACE, Gio.BusNameOwnerFlags.DO_NOT_QUEUE,
                     bus_acquired, acquired, lost)
    GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, signal.SIGTERM, loop.quit)
    GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, signal.SIGINT, loop.quit)
    loop.run()
    return 0


if __name__ == "__main__":
    sys.exit(main())
