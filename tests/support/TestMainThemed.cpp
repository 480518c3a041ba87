#include "ui/Theme.h"

#include <QApplication>
#include <gmock/gmock.h>

// Tests of the program's views get the application as the program sets it up: its style and
// palette, so a colour a view takes from the palette shows as the user sees it.
int main(int argc, char** argv)
{
    ::testing::InitGoogleMock(&argc, argv);
    QApplication app(argc, argv);
    Theme::apply(app);
    return RUN_ALL_TESTS();
}
