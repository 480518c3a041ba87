/*
 * Checks Timestamp's conversions between seconds counted from 2001-01-01 UTC, Unix time and
 * date-times.
 */
#include "platform/Timestamp.h"

#include <gtest/gtest.h>

TEST(Timestamp, ConvertsBetweenReferenceAndUnixTime)
{
    EXPECT_EQ(Timestamp::fromUnixSeconds(978307200.0).seconds, 0.0);
    const Timestamp t{123456789.125};
    // 123456789.125 + 978307200 = 1101763989.125 s.
    EXPECT_EQ(t.unixMilliseconds(), 1101763989125);
    EXPECT_EQ(Timestamp::fromDateTime(t.toDateTime()), t);
    EXPECT_LT(Timestamp{1.0}, t);
}
