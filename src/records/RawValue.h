#pragma once

#include "platform/JsonCoding.h"

#include <optional>
#include <span>

// Enumerations with raw values: each declares `rawValue(E)` beside it and specialises
// `allCases<E>()` with its cases in declaration order. A raw value is matched in full and
// case-sensitively: no trimming, no case folding, no aliases.
template <class E> std::span<const E> allCases();

template <class E, class Raw> std::optional<E> fromRaw(const Raw& raw)
{
    for (E e : allCases<E>())
        if (rawValue(e) == raw)
            return e;
    return std::nullopt;
}

// A raw value stored in a record: any text that names no case fails the record.
template <class E> E decodeRaw(const Json::Reader& reader, const QString& key)
{
    const QString raw = reader.string(key);
    if (const auto e = fromRaw<E>(raw))
        return *e;
    throw Json::DecodeError(QStringLiteral("unknown value \"%1\"").arg(raw), key);
}

template <class E> std::optional<E> decodeOptRaw(const Json::Reader& reader, const QString& key)
{
    if (!reader.has(key))
        return std::nullopt;
    return decodeRaw<E>(reader, key);
}
