#include "platform/OwnAccessibility.h"

#include <QComboBox>
#include <QTest>
#include <QVBoxLayout>
#include <QWidget>

#include <gtest/gtest.h>

namespace {

// A drop-down to choose from is no place for text; a combo box that takes typed text is.
TEST(OwnAccessibility, a_combo_box_is_a_text_place_only_when_it_takes_typed_text)
{
    QWidget window;
    auto* layout = new QVBoxLayout(&window);
    auto* choice = new QComboBox;
    choice->addItems({QStringLiteral("One"), QStringLiteral("Two")});
    auto* combo = new QComboBox;
    combo->setEditable(true);
    combo->addItem(QStringLiteral("Alpha"));
    layout->addWidget(choice);
    layout->addWidget(combo);
    window.show();
    window.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window));

    choice->setFocus();
    AccessibleRef focused = OwnAccessibility::focusedElement();
    ASSERT_TRUE(focused);
    EXPECT_EQ(focused->role(), "AXPopUpButton");

    combo->setFocus();
    focused = OwnAccessibility::focusedElement();
    ASSERT_TRUE(focused);
    // The focus may rest on the combo box or on its line edit.
    const AccessibleRef box = focused->role() == "AXComboBox" ? focused : focused->parent();
    ASSERT_TRUE(box);
    EXPECT_EQ(box->role(), "AXComboBox") << qPrintable(focused->role().value_or("-"));
}

} // namespace
