#pragma once

#include <QString>
#include <QStringList>

#include <functional>

// Runs pactl against the test sound server; a failing command adds a test failure.
// Returns its output, trimmed.
QString pactl(const QStringList& arguments);

// Makes `name` the server's default `kind` ("sink" or "source") and waits until `reported`
// (the program's own view, say) gives it. `server` are pactl's arguments that pick a server
// other than PULSE_SERVER's. A failure says what the server reports as its defaults instead.
bool makeDefault(const QString& kind, const QString& name, const std::function<QString()>& reported,
                 const QStringList& server = {});
