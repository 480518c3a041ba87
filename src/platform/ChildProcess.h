#pragma once

#include <QByteArray>
#include <QException>
#include <QString>
#include <QStringList>

#include <chrono>
#include <memory>
#include <optional>

// A program we start and talk to over two pipes: its standard input and output; its standard
// error goes to the null device. Blocking calls for one worker thread at a time; that thread
// must block SIGPIPE (blockBrokenPipe), so a write to a program that has exited fails with an
// error instead of ending our process.
class ChildProcess
{
public:
    // Starting, writing or reading failed; `what()` names the step and the system's reason.
    class Error : public QException
    {
    public:
        explicit Error(QString message);
        const char* what() const noexcept override { return m_what.constData(); }
        void raise() const override { throw *this; }
        Error* clone() const override { return new Error(*this); }

    private:
        QByteArray m_what;
    };

    // One line of output.
    struct Line
    {
        enum class Ending
        {
            newline,   // the bytes before a line feed (the line feed is consumed)
            cut,       // the byte limit came first; the rest of the line stays in the pipe
            endOfFile, // the program closed its output (it exited or was killed)
            timedOut,  // the deadline passed first
        };
        QByteArray bytes;
        Ending ending = Ending::newline;
    };

    // Starts `program` with `arguments` and our environment plus `environment` ("NAME=value",
    // replacing inherited values of the same names). Throws Error.
    static std::unique_ptr<ChildProcess> start(const QString& program, const QStringList& arguments,
                                               const QStringList& environment = {});
    // Runs `program` (looked up on PATH when it names no folder) with `arguments`, by their bytes,
    // its standard input, output and error the null device, and waits up to `limit` for it to
    // end: its exit status; nothing when it could not start or was ended by a signal, or when it
    // still ran at the limit (it is then killed). Blocks: never on the main thread.
    static std::optional<int> run(const QString& program, const QStringList& arguments,
                                  std::chrono::milliseconds limit);

    // Starts `program` (a path) with `arguments`, by their bytes, in a session of its own with
    // standard input, output and error the null device, and leaves it running on its own (never
    // a child of ours); false when it could not be run.
    static bool startDetached(const QString& program, const QStringList& arguments);

    // Ends the program as stop() does.
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // Blocks SIGPIPE on the calling thread, for the thread that writes to children.
    static void blockBrokenPipe();

    // Kills the program with this id at once, from any thread, so that a read blocked on its
    // output ends. Only for a child of ours that has not been reaped (its id cannot be reused).
    static void killNow(qint64 processId);

    qint64 processId() const { return m_pid; }
    // False once the program has exited (it is then reaped).
    bool isRunning();
    // Writes all of `bytes` to the program's input. Throws Error.
    void write(const QByteArray& bytes);
    // Reads up to the next line feed, taking nothing beyond it from the pipe.
    Line readLine(qsizetype maxBytes, std::chrono::steady_clock::time_point deadline);
    // True when output is waiting to be read.
    bool hasPendingOutput() const;
    // Closes the pipes, sends SIGTERM, and SIGKILL when the program is still there after
    // `grace`; returns once it is reaped.
    void stop(std::chrono::milliseconds grace);

private:
    ChildProcess() = default;

    qint64 m_pid = -1;
    int m_input = -1;
    int m_output = -1;
    bool m_reaped = false;
};
