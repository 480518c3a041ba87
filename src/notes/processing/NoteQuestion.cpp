/*
 * Decides whether a note can be questioned and turns the service's answer, or its failure, into
 * what is shown. canAsk measures the same parts NoteSummarizer builds from the turns, while
 * stateFor uses a TranscriptIndex over those turns to give each answered sentence a time. The
 * failure overloads reduce an error to one sentence, the pointer form unwrapping it for the other.
 * No state is kept between calls.
 */
#include "notes/processing/NoteQuestion.h"

#include "notes/processing/NoteSummarizer.h"
#include "notes/processing/TranscriptIndex.h"
#include "platform/Text.h"
#include "records/TextNormalization.h"
#include "service/HostedError.h"

#include <optional>

QString NoteQuestion::clean(const QString& text)
{
    // Split at white space, joined with single spaces, cut and trimmed again.
    return TextNormalization::bounded(text, longestQuestion);
}

bool NoteQuestion::canAsk(const Note& note)
{
    // The size counts the joining newlines too. Blank turns add nothing, so a note holding only
    // those measures 0 and is refused.
    return note.state == NoteState::ready &&
           NoteSummarizer::size(NoteSummarizer::parts(note.turns)) >= shortestTranscript;
}

NoteQuestion::State NoteQuestion::stateFor(const HostedAnswer& answer, const Note& note)
{
    if (!answer.found) {
        return State::notFound();
    }
    const TranscriptIndex index(note.turns);
    std::vector<Sentence> sentences;
    for (const HostedAnswerSentence& sentence : answer.sentences) {
        const QString text = Text::trimmed(sentence.text);
        std::optional<Sentence> placed;
        for (const HostedSummaryEvidence& evidence : sentence.evidence) {
            // The strict comparison keeps the first of equally early quotes: placements of 9000,
            // 4000 and 4000 ms keep the second quote. A sentence without evidence never sets
            // placed and is dropped below.
            const qint64 at = index.placed(evidence.quote, evidence.startMs, note.durationMs);
            if (!placed || at < placed->atMs) {
                placed = Sentence{text, at, evidence.quote};
            }
        }
        if (!text.isEmpty() && placed) {
            sentences.push_back(*placed);
        }
    }
    // An answered state must hold at least one sentence, so an answer that lost all of them counts
    // as not found.
    if (sentences.empty()) {
        return State::notFound();
    }
    return State::answered(std::move(sentences));
}

QString NoteQuestion::failure(const std::exception& error)
{
    const auto* hosted = dynamic_cast<const HostedError*>(&error);
    if (!hosted) {
        return QStringLiteral("Couldn’t answer that right now. Try again.");
    }
    switch (hosted->kind()) {
    case HostedError::Kind::allowanceUsed:
        return QStringLiteral(
            "This month’s AI summaries and questions are used. They renew on the 1st.");
    case HostedError::Kind::rateLimited:
    case HostedError::Kind::busy:
        return QStringLiteral("Too many requests at once. Try again in a moment.");
    case HostedError::Kind::signInRequired:
    case HostedError::Kind::sessionExpired:
    case HostedError::Kind::accessCodeInvalid:
    case HostedError::Kind::keychainLocked:
        return QStringLiteral("Sign in to Ondrel again to ask about this recording.");
    case HostedError::Kind::offline:
        // This computer's own service that could not start says why.
        if (!hosted->reason().isEmpty())
            return hosted->message(HostedContext::account);
        return QStringLiteral("Couldn’t reach Ondrel. Check your connection and try again.");
    case HostedError::Kind::unavailable:
        // The service's own sentence, when it says what to set up.
        if (!hosted->reason().isEmpty())
            return hosted->reason();
        return QStringLiteral("Couldn’t answer that right now. Try again.");
    default:
        return QStringLiteral("Couldn’t answer that right now. Try again.");
    }
}

QString NoteQuestion::failure(const std::exception_ptr& error)
{
    // Rethrowing a null pointer is undefined, so it is caught here. A plain std::exception fails
    // the cast in the other overload and gives the general message.
    if (!error) {
        return failure(std::exception());
    }
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return failure(e);
    } catch (...) {
        return failure(std::exception());
    }
}
