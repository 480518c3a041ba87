/*
 * Fills a buffer from getrandom() in a loop, since a call may be interrupted or return fewer bytes
 * than asked; any other error discards what was filled.
 */
#include "platform/SecureRandom.h"

#include <cerrno>
#include <sys/random.h>

std::optional<QByteArray> SecureRandom::bytes(qsizetype count)
{
    QByteArray out(count, Qt::Uninitialized);
    qsizetype filled = 0;
    while (filled < count) {
        const ssize_t n = getrandom(out.data() + filled, size_t(count - filled), 0);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return std::nullopt;
        }
        filled += n;
    }
    return out;
}
