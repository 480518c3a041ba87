/*
 * Turns a caught exception into one sentence for the user: known failures word it themselves, and
 * the rest share a general one.
 */
#include "app/ErrorText.h"

#include "audio/AudioRecorderError.h"
#include "platform/PrivateFiles.h"
#include "platform/TransportError.h"
#include "records/TranscriptionServiceError.h"
#include "service/HostedFailure.h"

#include <QLoggingCategory>

namespace ErrorText {

QString describe(std::exception_ptr error)
{
    // Rethrowing recovers the type; the pointer must not be null. Handlers are tried from the top,
    // so the general ones have to stay below the specific ones.
    try {
        std::rethrow_exception(error);
    } catch (const HostedFailure& e) {
        return e.errorDescription();
    } catch (const TranscriptionServiceError& e) {
        return e.errorDescription();
    } catch (const AudioRecorderError& e) {
        return e.errorDescription();
    } catch (const FileError& e) {
        return e.message();
    } catch (const TransportError& e) {
        return e.errorDescription();
    } catch (const std::exception& e) {
        // Decoding and worker failures carry developer wording; the log keeps it.
        qWarning("dictation failed: %s", e.what());
    } catch (...) {
    }
    return QStringLiteral("The recording could not be transcribed. Try again.");
}

} // namespace ErrorText
