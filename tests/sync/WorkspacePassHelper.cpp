// Runs one workspace pass over a settings folder and a notes folder of its own, against the
// service named by the test hooks' environment; the test kills it mid-pass.
//
//   workspace_pass_helper <settings folder> <notes folder> <account> <token> [<endpoint file>]
//
// With an endpoint file, the local service that it announces is the service.

#include "platform/Defaults.h"
#include "store/PendingRecordingStore.h"
#include "sync/WorkspaceSync.h"

#include <QCoreApplication>
#include <QDir>
#include <qcoro/qcorotask.h>

#include <cstdio>

namespace {

QCoro::Task<int> runPass(WorkspaceSync& sync, QString uid, QString token)
{
    try {
        co_await sync.sync(uid, token);
        co_return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "pass failed: %s\n", e.what());
        co_return 1;
    }
}

} // namespace

int main(int argc, char* argv[])
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() != 5 && args.size() != 6)
        return 2;
    WorkspaceSync::EndpointSource endpoint;
    if (args.size() == 6) {
        const QString file = args[5];
        endpoint = [file] { return LocalServiceEndpoint::read(file); };
    }
    const auto defaults = Defaults::open(args[1], QStringLiteral("ondrel"));
    const PendingRecordingStore recordings(QDir(args[1]).filePath(QStringLiteral("Pending")));
    WorkspaceSync sync(*defaults, recordings, args[2], std::make_shared<std::mutex>(), endpoint);
    int status = 1;
    QCoro::connect(runPass(sync, args[3], args[4]), &app, [&status](int result) {
        status = result;
        QCoreApplication::quit();
    });
    app.exec();
    defaults->flush();
    return status;
}
