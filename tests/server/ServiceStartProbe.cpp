// Finds or starts the local service as the program does, in a process of its own (so that a test
// can run it as another user), and prints what it found and how long it took, one JSON line.
// Usage: service_start_probe <executable> <runtime folder>
#include "service/LocalService.h"

#include <QCoreApplication>
#include <QDir>
#include <QJsonDocument>
#include <QJsonObject>

#include <chrono>
#include <cstdio>

int main(int argc, char* argv[])
{
    QCoreApplication app(argc, argv);
    if (argc != 3) {
        std::fprintf(stderr, "usage: service_start_probe <executable> <runtime folder>\n");
        return 2;
    }
    LocalService::Options options = LocalService::standard(QFile::decodeName(argv[2]));
    options.executable = QFile::decodeName(argv[1]);
    const auto start = std::chrono::steady_clock::now();
    QString failure;
    const auto endpoint = LocalService::ensureRunningNow(options, &failure);
    const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - start);
    const QJsonObject found{{"ms", qint64(waited.count())},
                            {"pid", endpoint ? endpoint->processId : 0},
                            {"failure", failure}};
    std::printf("%s\n", QJsonDocument(found).toJson(QJsonDocument::Compact).constData());
    return endpoint ? 0 : 1;
}
