/*
 * Turns the kind of failure into a fixed sentence, which the constructor also keeps as UTF-8 so
 * that what() can return a pointer into the exception itself.
 */
#include "platform/TransportError.h"

// m_kind is declared before m_what and so is already set when errorDescription() reads it here.
TransportError::TransportError(Kind kind)
    : m_kind(kind)
    , m_what(errorDescription().toUtf8())
{}

QString TransportError::errorDescription() const
{
    switch (m_kind) {
    case Kind::cannotFindHost:
        return QStringLiteral("A server with the specified hostname could not be found.");
    case Kind::cannotConnectToHost:
        return QStringLiteral("Could not connect to the server.");
    case Kind::timedOut:
        return QStringLiteral("The request timed out.");
    case Kind::secureConnectionFailed:
        return QStringLiteral("A secure connection to the server could not be made.");
    case Kind::connectionLost:
        return QStringLiteral("The network connection was lost.");
    case Kind::other:
        break;
    }
    return QStringLiteral("The network request could not be completed.");
}
