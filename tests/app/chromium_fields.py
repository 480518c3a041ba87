#!/usr/bin/python3
# Prints the text of a running Chromium's address bar and of the first text field of its page,
# one a line, as AT-SPI shows them; an empty line for a field it cannot see. Reads names, roles,
# states and text only: asking for attributes would switch the browser's accessibility on.
# chromium_fields.py PID
import sys

import gi

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi, GLib  # noqa: E402

from accessible_tree import application  # noqa: E402


def text_of(node):
    text = node.get_text_iface()
    return text.get_text(0, text.get_character_count()) if text else ""


def fields(app):
    address, page = None, None
    queue = [(app, False)]
    while queue and len(queue) < 5000:
        node, in_page = queue.pop(0)
        try:
            role = node.get_role()
            if role == Atspi.Role.DOCUMENT_WEB:
                in_page = True
            elif role == Atspi.Role.ENTRY:
                if in_page and page is None:
                    page = text_of(node)
                elif not in_page and node.get_name() == "Address and search bar":
                    address = text_of(node)
            for i in range(node.get_child_count()):
                child = node.get_child_at_index(i)
                if child is not None:
                    queue.append((child, in_page))
        except GLib.Error:
            pass
    return address, page


app = application(int(sys.argv[1]))
address, page = fields(app) if app else (None, None)
print((address or "").replace("\n", "\\n"))
print((page or "").replace("\n", "\\n"))
