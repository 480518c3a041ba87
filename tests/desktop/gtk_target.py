#!/usr/bin/python3
# A GTK 3 application to dictate into, driven by the integration tests: an entry and a password
# entry. Commands on standard input, one per line (positions in code points):
#   focus NAME | text NAME TEXT | caret NAME POS | select NAME START LENGTH | quit
import os
import sys

import gi

gi.require_version("Gtk", "3.0")
from gi.repository import GLib, Gtk  # noqa: E402


def report(line):
    print(line, flush=True)


window = Gtk.Window(title="Ondrel GTK target")
box = Gtk.Box(orientation=Gtk.Orientation.VERTICAL)
fields = {"entry": Gtk.Entry(), "password": Gtk.Entry()}
fields["entry"].set_text("Hello world")
fields["password"].set_text("secret")
fields["password"].set_visibility(False)
for name, field in fields.items():
    box.add(field)
    field.connect("changed", lambda w, n=name: report("CHANGED %s: [%s]" % (n, w.get_text())))
window.add(box)
window.connect("destroy", Gtk.main_quit)


def on_input(source, condition):
    line = sys.stdin.readline()
    if not line:
        Gtk.main_quit()
        return False
    words = line.rstrip("\n").split(" ")
    verb, field = words[0], fields.get(words[1]) if len(words) > 1 else None
    if verb == "quit":
        Gtk.main_quit()
    elif verb == "focus" and field:
        window.present()
        field.grab_focus()
    elif verb == "text" and field:
        field.set_text(" ".join(words[2:]))
    elif verb == "caret" and field:
        field.set_position(int(words[2]))
    elif verb == "select" and field:
        start = int(words[2])
        field.select_region(start, start + int(words[3]))
    report("DONE " + verb)
    return True


GLib.io_add_watch(sys.stdin, GLib.IO_IN | GLib.IO_HUP, on_input)
window.move(520, 60)
window.show_all()
fields["entry"].grab_focus()
fields["entry"].set_position(5)
report("READY %d" % os.getpid())
Gtk.main()
