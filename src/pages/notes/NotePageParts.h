#pragma once

class QDialog;
class QWidget;

// The common frame of the note sheets: window-modal, a fixed width, drawn on the canvas.
void prepareNoteSheet(QDialog* sheet, int width);

// Takes a widget out of view and deletes it once control is back in the event loop: a row may
// be rebuilt from inside the click of one of its own buttons.
void discardLater(QWidget* widget);
