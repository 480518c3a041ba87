#include <QApplication>
#include <gmock/gmock.h>

// Widget tests get a full application; the platform comes from QT_QPA_PLATFORM.
int main(int argc, char** argv)
{
    ::testing::InitGoogleMock(&argc, argv);
    QApplication app(argc, argv);
    return RUN_ALL_TESTS();
}
