#include "service/ConnectionStore.h"

#include <gtest/gtest.h>

#include <stdexcept>

// Its lock is the one keyring lock of the process, so a second store may not exist beside it.
TEST(ConnectionStore, OneStorePerProcess)
{
    {
        ConnectionStore store;
        EXPECT_THROW(ConnectionStore{}, std::logic_error);
    }
    EXPECT_NO_THROW(ConnectionStore{});
}
