#pragma once

#include "pages/notes/NotePageParts.h"

#include <QColor>

class LevelMeter;
class ClampedText;

// One capture source of a live recording: icon, who is heard and through what, and its level.
// One accessible element; the meter is left out of it.
class SourceRow : public SurfaceCard
{
    Q_OBJECT

public:
    SourceRow(const QString& symbol, const QString& title, const QString& detail, double level,
              const QColor& color, QWidget* parent = nullptr);

    const QString& title() const { return m_title; }
    const QString& detail() const { return m_detail; }
    void setDetail(const QString& detail);
    void setLevel(double level);
    LevelMeter* meter() const { return m_meter; }

private:
    QString m_title;
    QString m_detail;
    ClampedText* m_detailLabel;
    LevelMeter* m_meter;
};
