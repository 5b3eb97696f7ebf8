#!/usr/bin/python3
"""A small window that offers one file by drag and drop, as a file manager
does, so the journey can drop a real file onto the application's window.

    drop_source.py PATH X Y

Shows a 160 x 100 window at screen position (X, Y) whose whole area is the
drag source, prints "ready" once it is on screen, "data" when a drop target
asked for the file's URI, and "end" when the drag is over; it quits by itself
after the drag or after 30 s.
"""
import sys

import gi

gi.require_version("Gtk", "3.0")
gi.require_version("Gdk", "3.0")
from gi.repository import Gdk, Gio, GLib, Gtk  # noqa: E402


def say(word):
    print(word, flush=True)


def main(argv):
    path, x, y = argv[1], int(argv[2]), int(argv[3])
    uri = Gio.File.new_for_path(path).get_uri()

    window = Gtk.Window(title="drop source")
    window.set_default_size(160, 100)
    window.move(x, y)
    source = Gtk.EventBox()
    source.add(Gtk.Label(label="drag me"))
    window.add(source)

    source.drag_source_set(Gdk.ModifierType.BUTTON1_MASK, [], Gdk.DragAction.COPY)
    source.drag_source_add_uri_targets()
    source.drag_source_add_text_targets()

    def data_get(_widget, _context, data, _info, _time):
        data.set_uris([uri])
        say("data")

    def drag_end(*_args):
        say("end")
        GLib.timeout_add(300, Gtk.main_quit)

    source.connect("drag-data-get", data_get)
    source.connect("drag-end", drag_end)
    window.connect("map-event", lambda *_a: say("ready"))
    window.connect("destroy", Gtk.main_quit)
    GLib.timeout_add_seconds(30, Gtk.main_quit)
    window.show_all()
    Gtk.main()
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
