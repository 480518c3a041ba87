#pragma once

class QWidget;

// Deletes a sheet whose page is going. A question or menu the sheet shows with a loop of its own
// (a file dialog asks before it replaces or deletes a file) may be on the stack below the page's
// deletion, and deleting the sheet under it would return into freed memory; a deferred delete
// posted from inside that loop runs inside it too. Such a sheet is hidden, each of its questions
// and menus is closed as Escape closes it (a question answers its No), and the sheet is deleted
// once the last of them has returned and gone.
void discardSheet(QWidget* sheet);
