/*
 * Lists, loads and unloads the sound server's modules over the shared connection, and builds
 * echo-cancelled sources on top of that. A blocking call hands Core::request a Waiter inside a
 * local Answer; the callback fills in the Answer on the loop thread and then finishes the Waiter,
 * and request throws PulseError if that does not happen in time. The names given to echo
 * cancellers carry the process id, which lets a later run find and unload those whose process has
 * ended.
 */
#include "platform/PulseAudioCore.h"

#include <QRegularExpression>

#include <cerrno>
#include <set>
#include <signal.h>
#include <unistd.h>

using namespace pulse_internal;

namespace {

// Also spelled out in the pattern of unloadStaleEchoCancellers and at the start of the sink name
// in loadEchoCanceller: change them together.
const QString echoSourcePrefix = QStringLiteral("ondrel_voice_");

} // namespace

QList<PulseAudio::ModuleInfo> PulseAudio::modules(std::chrono::milliseconds timeout,
                                                  std::stop_token stop)
{
    // Can live on the stack because request() cancels an unanswered operation under the loop lock
    // before it returns or throws, so no callback reaches it afterwards.
    struct Answer
    {
        Waiter waiter;
        QList<ModuleInfo> modules;
    } answer;
    m_core->request(answer.waiter, timeout, stop, [&](pa_context* c) {
        return pa_context_get_module_info_list(
            c,
            [](pa_context*, const pa_module_info* info, int eol, void* data) {
                auto* answer = static_cast<Answer*>(data);
                if (info) {
                    answer->modules.append({info->index, QString::fromUtf8(info->name),
                                            QString::fromUtf8(info->argument)});
                }
                // Called once for each module, then once more without one; eol is also nonzero on
                // an error, so the wait ends either way.
                if (eol) {
                    answer->waiter.finish();
                }
            },
            &answer);
    });
    return answer.modules;
}

quint32 PulseAudio::loadModule(const QString& name, const QString& argument,
                               std::chrono::milliseconds timeout, std::stop_token stop)
{
    struct Answer
    {
        Waiter waiter;
        // Stays invalid unless the server reports a loaded module, which tells a refusal from a
        // timeout, for which request() itself throws.
        quint32 index = PA_INVALID_INDEX;
    } answer;
    const QByteArray nativeName = name.toUtf8();
    const QByteArray nativeArgument = argument.toUtf8();
    m_core->request(answer.waiter, timeout, stop, [&](pa_context* c) {
        return pa_context_load_module(
            c, nativeName.constData(), nativeArgument.constData(),
            [](pa_context*, uint32_t index, void* data) {
                auto* answer = static_cast<Answer*>(data);
                answer->index = index;
                answer->waiter.finish();
            },
            &answer);
    });
    if (answer.index == PA_INVALID_INDEX) {
        throw PulseError(
            QStringLiteral("The sound server did not load %1.").arg(name).toStdString());
    }
    return answer.index;
}

void PulseAudio::unloadModule(quint32 index, std::chrono::milliseconds timeout)
{
    struct Answer
    {
        Waiter waiter;
        bool success = false;
    } answer;
    m_core->request(answer.waiter, timeout, {}, [&](pa_context* c) {
        return pa_context_unload_module(
            c, index,
            [](pa_context*, int success, void* data) {
                auto* answer = static_cast<Answer*>(data);
                answer->success = success != 0;
                answer->waiter.finish();
            },
            &answer);
    });
    if (!answer.success) {
        throw PulseError("The sound server did not unload a module.");
    }
}

// Does not wait for the answer, so unlike unloadModule it can run on the loop thread; a refusal is
// only logged.
void PulseAudio::unloadModuleLater(quint32 index)
{
    Core::Locker lock(m_core.get());
    if (!m_core->context || pa_context_get_state(m_core->context) != PA_CONTEXT_READY) {
        return; // a server that went away took its modules with it
    }
    // The callback gets no data pointer, so the answer may come after the caller has gone.
    if (pa_operation* op = pa_context_unload_module(
            m_core->context, index,
            [](pa_context*, int success, void*) {
                if (!success) {
                    qCWarning(lcPulse) << "the sound server did not unload a module";
                }
            },
            nullptr)) {
        pa_operation_unref(op);
    }
}

PulseAudio::EchoCanceller PulseAudio::loadEchoCanceller(const QString& masterSource,
                                                        std::chrono::milliseconds timeout,
                                                        std::stop_token stop)
{
    // The name goes into the module's argument line: anything that could end the value or
    // start another argument is refused rather than quoted.
    static const QRegularExpression plainName(QStringLiteral("^[A-Za-z0-9_.:@-]+$"));
    // An empty name is refused too, so the default source must be passed by a name.
    if (!plainName.match(masterSource).hasMatch()) {
        throw PulseError("The sound source name cannot be passed to echo cancellation.");
    }
    // Shared by every connection of the process: the second canceller of process 4242 gets the id
    // 4242_2 and the source ondrel_voice_4242_2.
    static std::atomic<int> counter{0};
    const QString id = QStringLiteral("%1_%2").arg(::getpid()).arg(++counter);
    EchoCanceller canceller;
    canceller.sourceName = echoSourcePrefix + id;
    // The canceller's analog gain control would turn the user's microphone volume down and
    // leave it there; its digital gain control evens out the level inside the stream instead.
    const QString argument =
        QStringLiteral("source_master=%1 source_name=%2 sink_name=%3 %4 aec_method=webrtc "
                       "aec_args=\"analog_gain_control=0 digital_gain_control=1\"")
            .arg(masterSource, canceller.sourceName, QStringLiteral("ondrel_voice_sink_") + id,
                 echoCancellerFormat);
    canceller.moduleIndex =
        loadModule(QStringLiteral("module-echo-cancel"), argument, timeout, std::move(stop));
    return canceller;
}

bool PulseAudio::isEchoCancellerSource(const QString& sourceName)
{
    return sourceName.startsWith(echoSourcePrefix);
}

int PulseAudio::unloadStaleEchoCancellers(std::chrono::milliseconds timeout, std::stop_token stop)
{
    static const QRegularExpression ours(QStringLiteral("source_name=ondrel_voice_(\\d+)_\\d+"));
    int unloaded = 0;
    for (const ModuleInfo& module : modules(timeout, stop)) {
        if (module.name != QLatin1String("module-echo-cancel")) {
            continue;
        }
        const auto match = ours.match(module.argument);
        if (!match.hasMatch()) {
            continue;
        }
        const pid_t pid = pid_t(match.captured(1).toLongLong());
        // Signal 0 only tests whether the process exists. A failure other than ESRCH, such as
        // EPERM for another user's process, still means it is there.
        if (pid == ::getpid() || ::kill(pid, 0) == 0 || errno != ESRCH) {
            continue; // ours or a live process's
        }
        qCInfo(lcPulse) << "unloading echo cancellation left by process" << pid;
        // A failed unload throws and leaves the rest for another call. The timeout applies to each
        // request, not to the whole loop.
        unloadModule(module.index, timeout);
        ++unloaded;
    }
    return unloaded;
}
