#!/usr/bin/python3
# Prints the named elements on screen of a running program, as a screen reader sees them through
# AT-SPI, one a line: "x y width height<TAB>name<TAB>description<TAB>states<TAB>role", in screen
# pixels and tree order; the states are "checked" and "selected" as they hold, with a space between.
# accessible_tree.py PID
import sys

import gi

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi  # noqa: E402


def application(pid):
    desktop = Atspi.get_desktop(0)
    for i in range(desktop.get_child_count()):
        app = desktop.get_child_at_index(i)
        try:
            if app is not None and app.get_process_id() == pid:
                return app
        except gi.repository.GLib.Error:
            pass
    return None


def walk(node, depth, out):
    try:
        states = node.get_state_set()
        if depth > 0 and not states.contains(Atspi.StateType.SHOWING):
            return
        name = node.get_name() or ""
        if name:
            box = node.get_extents(Atspi.CoordType.SCREEN)
            description = (node.get_description() or "").replace("\n", " ")
            held = " ".join(word for word, state in (("checked", Atspi.StateType.CHECKED),
                                                      ("selected", Atspi.StateType.SELECTED))
                            if states.contains(state))
            out.append("%d %d %d %d\t%s\t%s\t%s\t%s" % (box.x, box.y, box.width, box.height,
                                                        name.replace("\n", "\\n"), description,
                                                        held, node.get_role_name()))
        for i in range(node.get_child_count()):
            child = node.get_child_at_index(i)
            if child is not None and depth < 60:
                walk(child, depth + 1, out)
    except gi.repository.GLib.Error:
        pass


def main():
    app = application(int(sys.argv[1]))
    if app is None:
        return 1
    out = []
    walk(app, 0, out)
    print("\n".join(out))
    return 0


if __name__ == "__main__":
    sys.exit(main())
