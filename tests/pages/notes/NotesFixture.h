#pragma once

#include "notes/controller/NotesModel.h"
#include "notes/store/AACNoteExporter.h"
#include "notes/store/NotesStore.h"
#include "service/HostedError.h"
#include "service/HostedNotesService.h"

#include <QTemporaryDir>

#include <functional>

#include <memory>

namespace NotesFixture {

// A web service the tests never reach: every call fails at once.
class NoService : public HostedNotesService
{
public:
    QCoro::Task<HostedNoteTranscript> transcribeNote(QByteArray, QString, std::stop_token) override
    {
        throw HostedError::unavailable();
        co_return {};
    }
    QCoro::Task<HostedSummary> summarize(std::vector<HostedSummaryPart>, std::stop_token) override
    {
        throw HostedError::unavailable();
        co_return {};
    }
    QCoro::Task<HostedAnswer> ask(QString, std::vector<HostedSummaryPart>, std::stop_token) override
    {
        throw HostedError::unavailable();
        co_return {};
    }
};

inline Note readyNote(const QString& title = QStringLiteral("Planning"))
{
    Note n;
    n.id = QUuid::createUuid();
    n.title = title;
    n.createdAt = Timestamp::now();
    n.state = NoteState::ready;
    n.turnsFinal = true;
    n.durationMs = 60'000;
    n.turns = {{"you", 0, 4000, "Hello there."}};
    n.highlights = {{QUuid::createUuid(), 1000, QString()}};
    return n;
}

// A notes controller over a store in a temporary folder; live or a preview.
struct Controller
{
    QTemporaryDir folder;
    std::shared_ptr<NotesStore> store = std::make_shared<NotesStore>(folder.path());
    NoService service;
    AACNoteExporter exporter;
    std::unique_ptr<NotesModel> model;

    // `adjust` fills in what a test needs beyond the store and the services (a microphone).
    explicit Controller(bool live, const std::function<void(NotesEnvironment&)>& adjust = {})
    {
        NotesEnvironment env;
        env.store = store;
        env.service = &service;
        env.exporter = &exporter;
        env.now = [] { return Timestamp::now(); };
        if (adjust)
            adjust(env);
        model = std::make_unique<NotesModel>(std::move(env), live);
    }
};

} // namespace NotesFixture
