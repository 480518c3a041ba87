#pragma once

#include <QByteArrayView>
#include <QtGlobal>

// Whether a running program is built on a toolkit that joins accessibility when it starts with
// accessibility switched on: GTK 3 and 4, Qt, and Chromium with the applications built on it
// (which carry the AT-SPI bridge of ATK). Such a program started before accessibility was on
// shows its fields once started again; others (Xaw, Tk, Motif) never do. Told by the libraries
// mapped into the process, so it holds whatever the program is called.
namespace ProcessToolkit {

// From the text of a process's memory map (/proc/<pid>/maps).
bool joinsAccessibility(QByteArrayView maps);
// False when the process's map cannot be read (gone, or another user's).
bool joinsAccessibility(qint32 processIdentifier);

} // namespace ProcessToolkit
