/*
 * Simulates playback with a clock that moves only when the test says so, and an opener that
 * creates such backends for declared files.
 */
#include "support/FakePlaybackBackend.h"

#include <algorithm>

FakePlaybackBackend::FakePlaybackBackend(QString path, double durationSeconds)
    : m_path(std::move(path))
    , m_duration(durationSeconds)
{}

bool FakePlaybackBackend::play()
{
    ++m_playCalls;
    m_playing = !refusePlay;
    return m_playing;
}

void FakePlaybackBackend::stop()
{
    ++m_stopCalls;
    m_playing = false;
}

void FakePlaybackBackend::setCurrentTime(double seconds)
{
    m_seeks.append(seconds);
    m_time = std::max(seconds, 0.0);
}

void FakePlaybackBackend::advance(double seconds)
{
    // With a duration of 10, a time of 9 and rate 2, advancing by 1 stops at 10. A time already
    // sought past the end stays put instead of jumping back.
    if (m_playing)
        m_time = std::min(m_time + seconds * m_rate, std::max(m_time, m_duration));
}

void FakePlaybackBackend::reachEnd()
{
    m_time = m_duration;
    m_playing = false;
    emit finished();
}

void FakePlaybackOpener::addFile(const QString& path, double durationSeconds)
{
    m_state->files.insert(path, durationSeconds);
}

PlaybackOpener FakePlaybackOpener::opener()
{
    // Shares the state, so the function outlives the opener object and sees files added later.
    return [state = m_state](const QString& path) -> std::unique_ptr<PlaybackBackend> {
        const auto file = state->files.constFind(path);
        if (file == state->files.constEnd())
            return nullptr;
        auto backend = std::make_unique<FakePlaybackBackend>(path, *file);
        state->opened.append(backend.get());
        return backend;
    };
}

FakePlaybackBackend* FakePlaybackOpener::last() const
{
    return m_state->opened.isEmpty() ? nullptr : m_state->opened.last().data();
}
