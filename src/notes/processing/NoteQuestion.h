#pragma once

#include "notes/store/Note.h"
#include "service/HostedSummary.h"

#include <QString>
#include <QUuid>

#include <exception>
#include <vector>

// A question asked about one note's recording and where it stands. Kept in memory only.
struct NoteQuestion
{
    // One sentence of an answer, placed at its earliest evidence in the recording.
    struct Sentence
    {
        QString text;
        qint64 atMs = 0;
        QString quote;

        friend bool operator==(const Sentence&, const Sentence&) = default;
    };

    struct State
    {
        enum class Kind
        {
            answered,
            failed,
            asking,
            notFound,
        };

        Kind kind = Kind::asking;
        std::vector<Sentence> sentences; // answered: at least one
        QString message;                 // failed

        static State answered(std::vector<Sentence> sentences)
        {
            return {Kind::answered, std::move(sentences), {}};
        }
        static State failed(QString message) { return {Kind::failed, {}, std::move(message)}; }
        static State asking() { return {Kind::asking, {}, {}}; }
        static State notFound() { return {Kind::notFound, {}, {}}; }

        friend bool operator==(const State&, const State&) = default;
    };

    QUuid id;
    QString question;
    State state;

    // Characters of a question after cleaning.
    static constexpr qsizetype longestQuestion = 500;
    static constexpr qsizetype shortestQuestion = 2;
    // Characters the transcript parts must hold before a note can be questioned.
    static constexpr qint64 shortestTranscript = 40;

    // The text sent and shown: words joined by single spaces, cut to 500 characters.
    static QString clean(const QString& text);
    // A ready note with enough transcript to ask about.
    static bool canAsk(const Note& note);
    // What an answer shows: its sentences that have text and evidence, placed in the note's
    // recording, or not found.
    static State stateFor(const HostedAnswer& answer, const Note& note);
    // The message of a question that failed with `error`.
    static QString failure(const std::exception& error);
    static QString failure(const std::exception_ptr& error);

    friend bool operator==(const NoteQuestion&, const NoteQuestion&) = default;
};
