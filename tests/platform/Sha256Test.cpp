/*
 * Checks Sha256 against fixed digests of short inputs and, fed a long one in pieces, against Qt's
 * own hash.
 */
#include "platform/Sha256.h"

#include <QCryptographicHash>

#include <gtest/gtest.h>

#include <algorithm>

TEST(Sha256Test, MatchesTheStandardDigestWholeOrInPieces)
{
    EXPECT_EQ(Sha256::hash("abc").toHex(),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(Sha256::hash({}).toHex(),
              "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");

    QByteArray data(1'000'003, Qt::Uninitialized);
    // The shifted term keeps the bytes from repeating every 256.
    for (qsizetype i = 0; i < data.size(); ++i)
        data[i] = char(i * 31 + (i >> 9));
    Sha256 pieces;
    // 65,537 is 1024 blocks of 64 bytes plus one, so each piece starts one byte further into a
    // block; the last holds 16,948.
    for (qsizetype at = 0; at < data.size(); at += 65'537)
        pieces.add(
            QByteArrayView(data.constData() + at, std::min<qsizetype>(65537, data.size() - at)));
    EXPECT_EQ(pieces.result(), QCryptographicHash::hash(data, QCryptographicHash::Sha256));
}
