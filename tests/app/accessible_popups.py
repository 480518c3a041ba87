#!/usr/bin/python3
# The pop-up windows of a running program (its menus and pop-ups) as a screen reader finds them
# through AT-SPI: every child of the application on screen but its main windows (the frames that
# hold a menu bar).
#   accessible_popups.py PID        prints each pop-up and the named elements in it, one a line:
#                                   "depth<TAB>role<TAB>name<TAB>actions", depth 0 for the pop-up,
#                                   the action names joined by ","
#   accessible_popups.py PID NAME   does the first action of the element named NAME in a pop-up
import sys

import gi

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi  # noqa: E402

from accessible_tree import application  # noqa: E402


def showing(node):
    return node.get_state_set().contains(Atspi.StateType.SHOWING)


def main_window(node):
    if node.get_role() != Atspi.Role.FRAME:
        return False
    for i in range(node.get_child_count()):
        child = node.get_child_at_index(i)
        if child is not None and child.get_role() == Atspi.Role.MENU_BAR:
            return True
    return False


def popups(pid):
    app = application(pid)
    if app is None:
        return []
    found = []
    for i in range(app.get_child_count()):
        child = app.get_child_at_index(i)
        if child is not None and showing(child) and not main_window(child):
            found.append(child)
    return found


def walk(node, depth, out):
    if depth > 0 and not showing(node):
        return
    name = node.get_name() or ""
    if depth == 0 or name:
        action = node.get_action_iface()
        names = [action.get_action_name(i) for i in range(action.get_n_actions())] if action else []
        out.append((depth, node, "%d\t%s\t%s\t%s" % (depth, node.get_role_name(),
                                                     name.replace("\n", " "), ",".join(names))))
    for i in range(node.get_child_count()):
        child = node.get_child_at_index(i)
        if child is not None and depth < 30:
            walk(child, depth + 1, out)


def main():
    pid = int(sys.argv[1])
    out = []
    try:
        for popup in popups(pid):
            walk(popup, 0, out)
    except gi.repository.GLib.Error:
        return 1
    if len(sys.argv) < 3:
        print("\n".join(line for _, _, line in out))
        return 0
    for _, node, _ in out:
        if node.get_name() == sys.argv[2] and node.get_action_iface() is not None:
            node.get_action_iface().do_action(0)
            print("pressed")
            return 0
    print("not found: " + sys.argv[2])
    return 1


if __name__ == "__main__":
    sys.exit(main())
