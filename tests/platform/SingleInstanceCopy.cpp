// A copy of the program as far as the single-instance rule sees it: it applies the rule and
// reports on standard output what happened, one line per event.
//
//   single_instance_copy [--refuse-quit] [--quit-delay=MS] [--ended-file=PATH]
//                        [--check-file=PATH] [--answer-ms=MS] [--quit-ms=MS] [--qa-...]
//       "decided-ms=<how long the rule took>", "continue" or "exit"; then "activated" and
//       "quit-requested" as they come. With
//       --check-file, "check-file=yes|no" right before "continue"; with --ended-file, the file
//       is written as the very last step before the process ends.
//   single_instance_copy --impostor=FOLDER --uid=UID
//       Runs as UID, asks every copy in FOLDER to quit ("quit-reply=<line>|none"), then listens
//       there claiming to be the installed copy, "listening", and reports each request
//       ("request=<line>|none").
#include "platform/SingleInstanceCoordinator.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTimer>

#include <cstdio>
#include <cstring>
#include <grp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

void say(const QByteArray& line)
{
    std::fputs((line + '\n').constData(), stdout);
    std::fflush(stdout);
}

QString option(const QStringList& arguments, const QString& name)
{
    for (const QString& argument : arguments)
        if (argument.startsWith(name + QLatin1Char('=')))
            return argument.mid(name.size() + 1);
    return {};
}

sockaddr_un addressOf(const QString& path)
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const QByteArray native = QFile::encodeName(path);
    std::memcpy(address.sun_path, native.constData(),
                std::min(size_t(native.size()), sizeof address.sun_path - 1));
    return address;
}

QByteArray readLine(int fd, int milliseconds)
{
    QByteArray line;
    QElapsedTimer timer;
    timer.start();
    while (!line.contains('\n') && timer.elapsed() < milliseconds) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, int(milliseconds - timer.elapsed())) <= 0)
            break;
        char buffer[256];
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got <= 0)
            break;
        line.append(buffer, got);
    }
    return line.contains('\n') ? line.left(line.indexOf('\n')) : QByteArray("none");
}

int impostor(const QString& folder, uid_t uid)
{
    if (::setgroups(0, nullptr) != 0 || ::setresgid(uid, uid, uid) != 0 ||
        ::setresuid(uid, uid, uid) != 0) {
        say("cannot change user");
        return 1;
    }
    for (const QString& name :
         QDir(folder).entryList({QStringLiteral("instance-*.sock")}, QDir::System | QDir::Files)) {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const sockaddr_un address = addressOf(QDir(folder).filePath(name));
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
            // The copy refuses us at once: a plain write to its closed end would end us by
            // SIGPIPE before we could say so.
            const char request[] = "{\"request\":\"quit\"}\n";
            (void)!::send(fd, request, sizeof request - 1, MSG_NOSIGNAL);
            say("quit-reply=" + readLine(fd, 2000));
        } else {
            say("quit-reply=cannot connect");
        }
        ::close(fd);
    }
    const int server = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_un address =
        addressOf(QDir(folder).filePath(QStringLiteral("instance-%1.sock").arg(::getpid())));
    if (::bind(server, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(server, 8) != 0) {
        say("cannot listen");
        return 1;
    }
    say("listening");
    for (;;) {
        const int client = ::accept(server, nullptr, nullptr);
        if (client < 0)
            continue;
        const QByteArray request = readLine(client, 2000);
        say("request=" + request);
        if (request.contains("who")) {
            const QByteArray reply = "{\"pid\":1,\"executable\":\"" +
                                     SingleInstanceCoordinator::installedExecutablePath().toUtf8() +
                                     "\"}\n";
            (void)!::send(client, reply.constData(), size_t(reply.size()), MSG_NOSIGNAL);
            say("request=" + readLine(client, 2000));
        }
        ::close(client);
    }
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const QStringList arguments = app.arguments();
    if (const QString folder = option(arguments, QStringLiteral("--impostor")); !folder.isEmpty())
        return impostor(folder, uid_t(option(arguments, QStringLiteral("--uid")).toUInt()));

    auto settings = SingleInstanceCoordinator::Settings::standard(arguments);
    if (const QString ms = option(arguments, QStringLiteral("--answer-ms")); !ms.isEmpty())
        settings.answerTimeout = std::chrono::milliseconds(ms.toInt());
    if (const QString ms = option(arguments, QStringLiteral("--quit-ms")); !ms.isEmpty())
        settings.quitTimeout = std::chrono::milliseconds(ms.toInt());
    SingleInstanceCoordinator coordinator(settings);
    const bool refuseQuit = arguments.contains(QStringLiteral("--refuse-quit"));
    const int quitDelay = option(arguments, QStringLiteral("--quit-delay")).toInt();
    coordinator.onActivate = [] { say("activated"); };
    coordinator.onQuitRequested = [&] {
        say("quit-requested");
        if (refuseQuit)
            return false;
        // Stands in for the last settings write.
        QTimer::singleShot(quitDelay, &app, &QCoreApplication::quit);
        return true;
    };

    QElapsedTimer deciding;
    deciding.start();
    const bool continues = coordinator.shouldContinueLaunching();
    say("decided-ms=" + QByteArray::number(deciding.elapsed()));
    if (!continues) {
        say("exit");
        return 0;
    }
    if (const QString check = option(arguments, QStringLiteral("--check-file")); !check.isEmpty())
        say(QFile::exists(check) ? "check-file=yes" : "check-file=no");
    say("continue");
    const int result = app.exec();
    if (const QString ended = option(arguments, QStringLiteral("--ended-file")); !ended.isEmpty())
        QFile(ended).open(QIODevice::WriteOnly);
    return result;
}
