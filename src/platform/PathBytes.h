#pragma once

#include <QByteArray>
#include <QString>

// A path is bytes, as the system names it, and need not be UTF-8. Where the program carries one
// as text, each byte that is no part of UTF-8 stands as the lone surrogate U+DC80..U+DCFF, so that
// the bytes come back exactly: a folder named by a byte that is no text is used, never a twin of
// it that a decoder's replacement character names. Only `shownPath` makes a path into text to
// read.
namespace PathBytes {

// `path` as text that `encode` turns back into the very bytes.
QString decode(const QByteArray& path);
// The bytes `path` names (see `decode`).
QByteArray encode(const QString& path);

// The environment variable `name` as a path, as `decode` carries it; empty when unset.
QString environment(const char* name);
// The user's home folder: $HOME, else the account's.
QString home();

} // namespace PathBytes
