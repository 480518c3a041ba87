#pragma once

#include <QByteArray>

#include <optional>

// Bytes from the kernel's cryptographic generator (getrandom(2)). There is deliberately no
// fallback: a caller that cannot have them must fail rather than use weaker bytes.
namespace SecureRandom {

// `count` bytes, or nothing when the kernel could not supply them.
std::optional<QByteArray> bytes(qsizetype count);

} // namespace SecureRandom
