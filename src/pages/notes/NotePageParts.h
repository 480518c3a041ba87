#pragma once

#include <QAbstractButton>
#include <QWidget>

class QDialog;
class QLayout;

// The common frame of the note sheets: window-modal, a fixed width, drawn on the canvas.
void prepareNoteSheet(QDialog* sheet, int width);

// Takes a widget out of view and deletes it once control is back in the event loop: a row may
// be rebuilt from inside the click of one of its own buttons.
void discardLater(QWidget* widget);
// Takes every item out of a layout, its widgets through discardLater().
void clearLayout(QLayout* layout);

// A rounded rectangle in the surface colour behind its children.
class SurfaceCard : public QWidget
{
    Q_OBJECT

public:
    explicit SurfaceCard(int radius, QWidget* parent = nullptr);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    int m_radius;
};

// One tab of a note page's tab bar: its title with a 2-high bar along the bottom, accent when
// checked (the page's tab). Read as a page tab (see NotesAccessibility).
class NoteTabButton : public QAbstractButton
{
    Q_OBJECT

public:
    explicit NoteTabButton(QWidget* parent = nullptr);

    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
};
