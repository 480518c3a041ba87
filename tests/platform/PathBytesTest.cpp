#include "platform/PathBytes.h"
#include "platform/PlaceRefusal.h"

#include <QByteArrayList>
#include <QTemporaryDir>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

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
        // U+FEFF is a scalar like any other wherever it stands, never a byte-order mark to drop.
        {"\xEF\xBB\xBF"
         "a",
         R"(\u{FEFF}a)"},
        {"/h/\xEF\xBB\xBF"
         "data",
         R"(/h/\u{FEFF}data)"},
        {"/h/da\xEF\xBB\xBF"
         "ta",
         R"(/h/da\u{FEFF}ta)"},
        {"/h/data\xEF\xBB\xBF", R"(/h/data\u{FEFF})"},
        {"\xEF\xBB\xBF\xEF\xBB\xBF", R"(\u{FEFF}\u{FEFF})"},
        {"/h/\xEF\xBB\xBF\xE9", R"(/h/\u{FEFF}\xE9)"},
        // Lone bytes, alone and as the whole name.
        {"\xE9", R"(\xE9)"},
        {"\xFF\xFE", R"(\xFF\xFE)"},
        {"\xED\xB3\xA9", R"(\xED\xB3\xA9)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bytes.toHex().toStdString());
        const QString text = PathBytes::decode(c.bytes);
        EXPECT_EQ(PathBytes::encode(text).toHex().toStdString(), c.bytes.toHex().toStdString());
        EXPECT_EQ(PrivateFiles::shownPath(text).toStdString(), c.shown);
    }
    // Distinct bytes stay distinct as text: no name is a twin of another.
    EXPECT_NE(PathBytes::decode("caf\xE9"), PathBytes::decode("caf\xEF\xBF\xBD"));
    // Text carries the mark as the character it is.
    EXPECT_EQ(PathBytes::decode("\xEF\xBB\xBF"
                                "a"),
              QStringLiteral(u"\uFEFFa"));
    EXPECT_EQ(PathBytes::encode(QStringLiteral(u"\uFEFFa")), QByteArray("\xEF\xBB\xBF"
                                                                        "a"));
}

// A folder's names are listed, matched and resolved by their bytes: a name that is no UTF-8, or
// that holds U+FEFF, is found as itself and never as a look-alike.
TEST(PathBytes, NamesAreListedMatchedAndResolvedByTheirBytes)
{
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    const QByteArray root = PathBytes::encode(folder.path());
    const QByteArray files[] = {"caf\xE9.wav",
                                "caf\xC3\xA9.wav",
                                "\xEF\xBB\xBF"
                                "a.wav",
                                "a.wav",
                                "\xFF\xFE.WAV",
                                "part-\xED\xB3\xA9.txt"};
    for (const QByteArray& name : files) {
        const QByteArray path = root + '/' + name;
        const int fd = ::open(path.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0) << name.toHex().toStdString();
        ::close(fd);
    }
    const auto listed = [&](const QStringList& patterns) {
        QByteArrayList bytes;
        for (const QString& name : PathBytes::names(folder.path(), patterns))
            bytes.append(PathBytes::encode(name));
        return bytes;
    };
    // In the order of their bytes, each as it is.
    EXPECT_EQ(listed({}),
              QByteArrayList({"a.wav", "caf\xC3\xA9.wav", "caf\xE9.wav", "part-\xED\xB3\xA9.txt",
                              "\xEF\xBB\xBF"
                              "a.wav",
                              "\xFF\xFE.WAV"}));
    EXPECT_EQ(listed({QStringLiteral("*.wav")}),
              QByteArrayList({"a.wav", "caf\xC3\xA9.wav", "caf\xE9.wav",
                              "\xEF\xBB\xBF"
                              "a.wav",
                              "\xFF\xFE.WAV"}));
    EXPECT_EQ(listed({PathBytes::decode("caf\xE9*")}), QByteArrayList({"caf\xE9.wav"}));
    EXPECT_EQ(listed({QStringLiteral("caf?.wav")}),
              QByteArrayList({"caf\xC3\xA9.wav", "caf\xE9.wav"}));
    EXPECT_EQ(listed({QStringLiteral("part-*"), QStringLiteral("??.wav")}),
              QByteArrayList({"part-\xED\xB3\xA9.txt",
                              "\xEF\xBB\xBF"
                              "a.wav",
                              "\xFF\xFE.WAV"}));
    EXPECT_EQ(listed({QStringLiteral("a.wav")}), QByteArrayList({"a.wav"}));
    EXPECT_TRUE(listed({QStringLiteral("*.txt.*"), QStringLiteral("b*")}).isEmpty());

    // A link and the folder it is in resolved to the very bytes.
    const QByteArray target = root + "/caf\xE9.wav";
    const QByteArray link = root + "/\xEF\xBB\xBF"
                                   "link";
    ASSERT_EQ(::symlink("caf\xE9.wav", link.constData()), 0);
    EXPECT_EQ(PathBytes::encode(PathBytes::linkTarget(PathBytes::decode(link))),
              QByteArray("caf\xE9.wav"));
    EXPECT_EQ(
        PathBytes::encode(PathBytes::canonical(PathBytes::decode(link))).toHex().toStdString(),
        PathBytes::encode(PathBytes::canonical(folder.path()))
            .append("/caf\xE9.wav")
            .toHex()
            .toStdString());
    EXPECT_TRUE(PathBytes::canonical(PathBytes::decode(root + "/caf\xC3\xA9")).isEmpty());
    EXPECT_TRUE(PathBytes::linkTarget(PathBytes::decode(target)).isEmpty());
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
