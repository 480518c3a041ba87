#!/usr/bin/python3
# A GTK 3 application to dictate into, driven by the integration tests: an entry, a password
# entry and two combo boxes, one to choose from and one that takes typed text. Commands on
# standard input, one per line (positions in code points):
#   focus NAME | text NAME TEXT | caret NAME POS | select NAME START LENGTH | unfocus | quit
#   inserts NAME ignored|undone|late: how the field treats inserted text from then on, as
#   browser fields may (drop it, put the old text back shortly after, apply it 100 ms later)
import os
import sys
import warnings

import gi

gi.require_version("Gtk", "3.0")
from gi.repository import GLib, Gtk  # noqa: E402

# PyGObject cannot hand insert-text's position pointer to Python and warns at every insert.
warnings.filterwarnings("ignore", message=".*G_VALUE_HOLDS_INT")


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
choice = Gtk.ComboBoxText()
choice.append_text("One")
choice.append_text("Two")
choice.set_active(0)
combo = Gtk.ComboBoxText.new_with_entry()
combo.append_text("Alpha")
combo.get_child().set_text("Alpha")
box.add(choice)
box.add(combo)


def treat_inserts(field, how):
    old = field.get_text()

    def on_insert(editable, text, length, position):
        if how == "undone":
            # Ahead of queued accessibility calls: a starved process still undoes before it
            # answers a later read.
            GLib.timeout_add(60, set_quietly, old, priority=GLib.PRIORITY_HIGH)
            return
        editable.stop_emission_by_name("insert-text")
        if how == "late":
            current, caret = editable.get_text(), editable.get_position()
            GLib.timeout_add(100, set_quietly, current[:caret] + text + current[caret:])

    def set_quietly(text):
        field.handler_block(handler)
        field.set_text(text)
        field.handler_unblock(handler)
        return False

    handler = field.connect("insert-text", on_insert)


focusables = dict(fields, choice=choice, combo=combo.get_child())
window.add(box)
window.connect("destroy", Gtk.main_quit)


def on_input(source, condition):
    line = sys.stdin.readline()
    if not line:
        Gtk.main_quit()
        return False
    words = line.rstrip("\n").split(" ")
    verb, field = words[0], focusables.get(words[1]) if len(words) > 1 else None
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
    elif verb == "inserts" and field:
        treat_inserts(field, words[2])
    elif verb == "unfocus":
        window.set_focus(None)
    report("DONE " + verb)
    return True


GLib.io_add_watch(sys.stdin, GLib.IO_IN | GLib.IO_HUP, on_input)
window.move(520, 60)
window.show_all()
fields["entry"].grab_focus()
fields["entry"].set_position(5)
report("READY %d" % os.getpid())
Gtk.main()
