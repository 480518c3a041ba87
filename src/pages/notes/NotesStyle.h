#pragma once

#include <QFont>

// Fonts of the notes views beyond the theme's named ones.
namespace NotesStyle {

// The system font at a size and weight with digits of one width, so running clocks keep still.
QFont monospacedDigits(qreal pixelSize, QFont::Weight weight);

} // namespace NotesStyle
