#include <QCoreApplication>
#include <gmock/gmock.h>

// Logic tests get a core application so event loops, timers and QCoro work.
int main(int argc, char** argv)
{
    ::testing::InitGoogleMock(&argc, argv);
    QCoreApplication app(argc, argv);
    return RUN_ALL_TESTS();
}
