#pragma once

#include <QString>
#include <QStringList>

// Runs pactl against the test sound server; a failing command adds a test failure.
// Returns its output, trimmed.
QString pactl(const QStringList& arguments);
