#include "server/StrictJson.h"

#include <QString>

#include <algorithm>
#include <vector>

namespace StrictJson {

namespace {

int hexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return 0;
}

// The character a one-letter escape stands for ('"', '\\' and '/' stand for themselves).
char escaped(char letter)
{
    switch (letter) {
    case 'b':
        return '\b';
    case 'f':
        return '\f';
    case 'n':
        return '\n';
    case 'r':
        return '\r';
    case 't':
        return '\t';
    default:
        return letter;
    }
}

// The text of a string's contents (between its quotes), escapes decoded as the parser decodes
// them: a \u escape gives one UTF-16 unit, so a pair gives its character.
QString decodedKey(const char* data, qsizetype size)
{
    QString key;
    qsizetype run = 0;
    for (qsizetype i = 0; i + 1 < size; ++i) {
        if (data[i] != '\\')
            continue;
        key.append(QString::fromUtf8(data + run, i - run));
        const char escape = data[++i];
        if (escape == 'u') {
            char16_t unit = 0;
            for (int k = 0; k < 4 && i + 1 < size; ++k)
                unit = char16_t(unit * 16 + hexValue(data[++i]));
            key.append(QChar(unit));
        } else {
            key.append(QLatin1Char(escaped(escape)));
        }
        run = i + 1;
    }
    key.append(QString::fromUtf8(data + run, size - run));
    return key;
}

// A key's text as UTF-8 bytes, with escapes decoded (an escaped surrogate pair as its character,
// a lone surrogate in the same three-byte form a raw one would take), folded into a 64-bit hash
// as it goes. Keys equal after decoding give equal hashes; equal hashes are then compared in full.
quint64 keyHash(const char* data, qsizetype size)
{
    quint64 hash = 14695981039346656037ull;
    const auto byte = [&hash](unsigned char b) {
        hash ^= b;
        hash *= 1099511628211ull;
    };
    const auto codePoint = [&byte](char32_t c) {
        if (c < 0x80) {
            byte(c);
        } else if (c < 0x800) {
            byte(0xc0 | (c >> 6));
            byte(0x80 | (c & 0x3f));
        } else if (c < 0x10000) {
            byte(0xe0 | (c >> 12));
            byte(0x80 | ((c >> 6) & 0x3f));
            byte(0x80 | (c & 0x3f));
        } else {
            byte(0xf0 | (c >> 18));
            byte(0x80 | ((c >> 12) & 0x3f));
            byte(0x80 | ((c >> 6) & 0x3f));
            byte(0x80 | (c & 0x3f));
        }
    };
    const auto unitAt = [&](qsizetype at) { // the four hex digits after "\u" at `at`
        char16_t unit = 0;
        for (qsizetype k = at + 2; k < at + 6 && k < size; ++k)
            unit = char16_t(unit * 16 + hexValue(data[k]));
        return unit;
    };
    for (qsizetype i = 0; i < size; ++i) {
        if (data[i] != '\\' || i + 1 >= size) {
            byte(static_cast<unsigned char>(data[i]));
            continue;
        }
        const char escape = data[++i];
        if (escape != 'u') {
            byte(static_cast<unsigned char>(escaped(escape)));
            continue;
        }
        const char16_t unit = unitAt(i - 1);
        i += 4;
        if (QChar::isHighSurrogate(unit) && i + 6 < size && data[i + 1] == '\\' &&
            data[i + 2] == 'u' && QChar::isLowSurrogate(unitAt(i + 1))) {
            codePoint(QChar::surrogateToUcs4(unit, unitAt(i + 1)));
            i += 6;
        } else {
            codePoint(unit);
        }
    }
    return hash;
}

} // namespace

bool hasDuplicateKeys(const QByteArray& json)
{
    struct Key
    {
        quint64 hash;
        qsizetype start;
        qsizetype size;
    };
    struct Level
    {
        bool object = false;
        bool expectKey = false;
        std::vector<Key> keys;
    };
    const char* data = json.constData();
    const qsizetype size = json.size();
    // Keys of one object sorted by hash: a duplicate lies next to its twin.
    const auto namesOneTwice = [data](std::vector<Key>& keys) {
        std::sort(keys.begin(), keys.end(),
                  [](const Key& a, const Key& b) { return a.hash < b.hash; });
        for (size_t k = 0; k + 1 < keys.size(); ++k) {
            for (size_t other = k + 1; other < keys.size() && keys[other].hash == keys[k].hash;
                 ++other) {
                if (decodedKey(data + keys[k].start, keys[k].size) ==
                    decodedKey(data + keys[other].start, keys[other].size))
                    return true;
            }
        }
        return false;
    };
    std::vector<Level> levels;
    for (qsizetype i = 0; i < size; ++i) {
        const char c = data[i];
        if (c == '{' || c == '[') {
            levels.push_back(Level{c == '{', c == '{', {}});
        } else if (c == '}' || c == ']') {
            if (levels.empty())
                continue;
            if (namesOneTwice(levels.back().keys))
                return true;
            levels.pop_back();
        } else if (c == ',' && !levels.empty() && levels.back().object) {
            levels.back().expectKey = true;
        } else if (c == '"') {
            const qsizetype start = i + 1;
            for (++i; i < size && data[i] != '"'; ++i) {
                if (data[i] == '\\')
                    ++i;
            }
            if (levels.empty() || !levels.back().object || !levels.back().expectKey)
                continue;
            levels.back().expectKey = false;
            const qsizetype length = std::min(i, size) - start;
            levels.back().keys.push_back({keyHash(data + start, length), start, length});
        }
    }
    for (Level& level : levels) {
        if (namesOneTwice(level.keys))
            return true;
    }
    return false;
}

} // namespace StrictJson
