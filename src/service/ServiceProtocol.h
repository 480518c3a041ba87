#pragma once

#include <QString>
#include <QStringList>

// Facts of the web service's wire protocol that both its clients and the programs answering it
// must agree on.
namespace ServiceProtocol {

// The path below "/api/" that takes each action (the body's "action"; a dictation has none and
// is named "dictate" here). Empty for an action the service does not know.
QString pathOfAction(const QString& action);
// Every action, in the order of the endpoint table.
const QStringList& actions();

} // namespace ServiceProtocol
