#include "platform/Clipboard.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QMimeData>

#include <gtest/gtest.h>

namespace {

// A password copied from a password manager carries the hint that keeps clipboard managers from
// recording it; putting it back after a paste must not drop that hint.
TEST(QtClipboard, a_restored_password_keeps_its_password_manager_hint)
{
    QtClipboard clipboard;
    auto* copied = new QMimeData;
    copied->setText(QStringLiteral("hunter2"));
    copied->setData(QStringLiteral("x-kde-passwordManagerHint"), QByteArrayLiteral("secret"));
    QGuiApplication::clipboard()->setMimeData(copied, QClipboard::Clipboard);

    const ClipboardSnapshot before = clipboard.snapshot();
    clipboard.writeText(QStringLiteral("dictated"));
    clipboard.restore(before);

    const QMimeData* now = QGuiApplication::clipboard()->mimeData(QClipboard::Clipboard);
    ASSERT_TRUE(now);
    EXPECT_EQ(now->text(), "hunter2");
    EXPECT_EQ(now->data(QStringLiteral("x-kde-passwordManagerHint")), "secret");
}

} // namespace
