#!/usr/bin/python3
# Presses, in order, the controls of a running program found by their accessible names through
# AT-SPI, as a user's clicks would: click_accessible.py PID NAME...
import sys
import time

import gi

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi  # noqa: E402

from accessible_tree import application  # noqa: E402


def find(node, name):
    try:
        if node.get_name() == name and node.get_action_iface() is not None:
            if node.get_state_set().contains(Atspi.StateType.SHOWING):
                return node
        for i in range(node.get_child_count()):
            child = node.get_child_at_index(i)
            if child is not None:
                found = find(child, name)
                if found is not None:
                    return found
    except gi.repository.GLib.Error:
        pass
    return None


def main():
    pid = int(sys.argv[1])
    for name in sys.argv[2:]:
        deadline = time.time() + 20
        while True:
            app = application(pid)
            control = find(app, name) if app is not None else None
            if control is not None:
                break
            if time.time() > deadline:
                print("not found: " + name)
                return 1
            time.sleep(0.25)
        control.get_action_iface().do_action(0)
        time.sleep(0.5)
    print("pressed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
