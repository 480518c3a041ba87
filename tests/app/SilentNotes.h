#pragma once

#include "audio/NoteAudioSource.h"
#include "notes/controller/NotesEnvironment.h"
#include "notes/store/NoteAudioExporting.h"
#include "notes/store/NotesStore.h"
#include "service/UnreachableNotesService.h"

#include <memory>

namespace AppModelTest {

// A microphone that delivers nothing and never fails.
struct SilentMicrophone final : NoteAudioSource
{
    QString displayName() const override { return QStringLiteral("Silent"); }
    void start() override {}
    void stop() override {}
};

struct NoExporter final : NoteAudioExporting
{
    void exportAudio(const std::vector<NoteAudioPiece>&, const QString&) override {}
};

// A live notes controller's services over `store` that record silence, reach no web service and
// export nothing; a start is allowed at once.
struct SilentNotes
{
    NotesEnvironment environment(std::shared_ptr<NotesStore> store)
    {
        NotesEnvironment env;
        env.store = std::move(store);
        env.service = &service;
        env.exporter = &exporter;
        env.clock = SignInClock::live();
        env.makeMicrophone = [](bool) { return std::make_shared<SilentMicrophone>(); };
        env.systemAudioSupported = [] { return false; };
        env.requestMicrophone = []() -> QCoro::Task<bool> { co_return true; };
        env.freeBytes = [] { return std::optional<qint64>(1'000'000'000); };
        env.detectCall = [] { return CallHint{}; };
        env.now = &Timestamp::now;
        env.beginActivity = [](const QString&) -> NotesEnvironment::Activity {
            return std::make_shared<int>(0);
        };
        return env;
    }

    UnreachableNotesService service;
    NoExporter exporter;
};

} // namespace AppModelTest
