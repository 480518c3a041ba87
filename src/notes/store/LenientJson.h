#pragma once

#include "platform/JsonCoding.h"

// The note file degrades key by key: a value that does not read as its type gives the key's
// default, never a part of the value.
namespace LenientJson {

template <class T, class Read> T orDefault(Read&& read, T fallback)
{
    try {
        return read();
    } catch (const Json::DecodeError&) {
        return fallback;
    }
}

} // namespace LenientJson
