#include "platform/PathBytes.h"
#include "platform/PlaceRefusal.h"

#include <gtest/gtest.h>

// Every path comes back as the very bytes it was read as, text or not, and is shown with the
// bytes that are no text escaped.
TEST(PathBytes, AnyBytesComeBackExactlyAndAreShownWithEscapes)
{
    const struct
    {
        QByteArray bytes;
        const char* shown;
    } cases[] = {
        {"/home/a/plain", "/home/a/plain"},
        {"/home/a/caf\xC3\xA9", "/home/a/caf\xC3\xA9"},
        {"/home/a/caf\xE9", R"(/home/a/caf\xE9)"},
        // A replacement character of its own is shown as its bytes: never taken for another name.
        {"/home/a/caf\xEF\xBF\xBD", R"(/home/a/caf\xEF\xBF\xBD)"},
        // A surrogate's encoding, an overlong slash and a sequence cut short are no text either.
        {"/x\xED\xB3\xA9", R"(/x\xED\xB3\xA9)"},
        {"/x\xC0\xAF", R"(/x\xC0\xAF)"},
        {"/x\xF0\x9F\x98", R"(/x\xF0\x9F\x98)"},
        {"/x\xF0\x9F\x98\x80", "/x\xF0\x9F\x98\x80"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bytes.toHex().toStdString());
        const QString text = PathBytes::decode(c.bytes);
        EXPECT_EQ(PathBytes::encode(text).toHex(), c.bytes.toHex());
        EXPECT_EQ(PrivateFiles::shownPath(text).toStdString(), c.shown);
    }
    // Distinct bytes stay distinct as text: no name is a twin of another.
    EXPECT_NE(PathBytes::decode("caf\xE9"), PathBytes::decode("caf\xEF\xBF\xBD"));
}

// The user's folders are read from the environment as bytes.
TEST(PathBytes, TheEnvironmentIsReadAsBytes)
{
    qputenv("ONDREL_TEST_FOLDER", "/tmp/caf\xE9");
    EXPECT_EQ(PathBytes::encode(PathBytes::environment("ONDREL_TEST_FOLDER")),
              QByteArray("/tmp/caf\xE9"));
    qunsetenv("ONDREL_TEST_FOLDER");
    EXPECT_TRUE(PathBytes::environment("ONDREL_TEST_FOLDER").isEmpty());
}
