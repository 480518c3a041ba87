#pragma once

#include <QString>

// The answer of one credential lookup.
struct CredentialLookup
{
    enum class Kind
    {
        value,   // the item's text
        missing, // no such item
        unknown, // the keyring did not answer: busy, locked, refused, or not UTF-8 text
    };
    Kind kind = Kind::unknown;
    QString text; // for `value` only

    static CredentialLookup value(const QString& text) { return {Kind::value, text}; }
    static CredentialLookup missing() { return {Kind::missing, {}}; }
    static CredentialLookup unknown() { return {Kind::unknown, {}}; }

    friend bool operator==(const CredentialLookup&, const CredentialLookup&) = default;
};
