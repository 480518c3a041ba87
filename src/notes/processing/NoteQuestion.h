#pragma once

#include <QString>
#include <QUuid>

#include <variant>
#include <vector>

// A question asked about a recording, with where its answer stands.
struct NoteQuestion
{
    struct Sentence
    {
        QString text;
        qint64 atMs = 0;
        QString quote;
        friend bool operator==(const Sentence&, const Sentence&) = default;
    };
    struct Answered
    {
        std::vector<Sentence> sentences;
        friend bool operator==(const Answered&, const Answered&) = default;
    };
    struct Failed
    {
        QString message;
        friend bool operator==(const Failed&, const Failed&) = default;
    };
    struct Asking
    {
        friend bool operator==(const Asking&, const Asking&) = default;
    };
    struct NotFound
    {
        friend bool operator==(const NotFound&, const NotFound&) = default;
    };
    using State = std::variant<Answered, Failed, Asking, NotFound>;

    QUuid id;
    QString question;
    State state = Asking{};

    friend bool operator==(const NoteQuestion&, const NoteQuestion&) = default;
};
