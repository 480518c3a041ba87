#include "pages/notes/NotesStyle.h"

#include "ui/Theme.h"

QFont NotesStyle::monospacedDigits(qreal pixelSize, QFont::Weight weight)
{
    // Qt 6.4 cannot ask for tabular figures: the monospace family keeps the clock from jumping.
    QFont font = Theme::font(pixelSize, weight);
    font.setFamilies({QStringLiteral("monospace")});
    font.setStyleHint(QFont::Monospace);
    return font;
}
