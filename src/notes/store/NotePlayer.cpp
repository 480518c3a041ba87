/*
 * Drives one audio backend at a time and mirrors its state into properties whose setters signal
 * only real changes. Loading replaces the backend; while it plays, a timer polls it for the
 * position. Playback ends through either that poll or the backend's queued end report, and both
 * leave the timer stopped. The chosen speed outlives the loaded note and is applied to each new
 * backend.
 */
#include "notes/store/NotePlayer.h"

#include <QLocale>

#include <algorithm>
#include <cmath>

namespace {

// Truncates to whole milliseconds. The nudge keeps a time set from whole milliseconds (1.001 s,
// which doubles hold as 1.000999...) reading back as the same millisecond.
qint64 toMs(double seconds)
{
    return static_cast<qint64>(std::trunc(seconds * 1000.0 + 1e-6));
}

} // namespace

NotePlayer::NotePlayer(PlaybackOpener opener, QObject* parent)
    : QObject(parent)
    , m_opener(std::move(opener))
{
    m_timer.setInterval(tickIntervalMs);
    m_timer.setTimerType(Qt::PreciseTimer);
    connect(&m_timer, &QTimer::timeout, this, &NotePlayer::tick);
}

NotePlayer::~NotePlayer() = default;

QString NotePlayer::speedLabel(float speed)
{
    const double value = speed;
    const QString number = value == std::floor(value)
                               ? QString::number(static_cast<qint64>(value))
                               : QString::number(value, 'g', QLocale::FloatingPointShortest);
    return number + QChar(0x00D7);
}

float NotePlayer::nextSpeed(float speed)
{
    // Exact float comparison works for values taken from the table itself; the last entry wraps,
    // so 2 goes back to 1.
    const auto current = std::find(speeds.begin(), speeds.end(), speed);
    if (current == speeds.end())
        return 1.25f;
    return current + 1 == speeds.end() ? speeds.front() : *(current + 1);
}

void NotePlayer::load(const QUuid& noteID, const std::optional<QString>& url, qint64 durationMs)
{
    // A file that failed to open leaves no loaded URL, so loading the same note again retries it
    // instead of returning here.
    if (m_noteID == noteID && m_loadedURL == url && (m_player != nullptr) == url.has_value()) {
        // With audio, the length already came from the file or the first load, so a repeated load
        // must not overwrite it.
        if (!m_hasAudio)
            setDurationMs(durationMs);
        return;
    }
    unload();
    setNoteID(noteID);
    setDurationMs(durationMs);
    if (!url)
        return;
    std::unique_ptr<PlaybackBackend> player = m_opener ? m_opener(*url) : nullptr;
    if (!player)
        return;
    // The connection captures this number by value, which lets finished() tell this backend's
    // report from an older one's.
    const quint64 generation = ++m_generation;
    // Queued, so an end report always reaches the current state through the generation check.
    connect(
        player.get(), &PlaybackBackend::finished, this,
        [this, generation] { finished(generation); }, Qt::QueuedConnection);
    // A pause shows the estimate of its moment until the server tells where it stopped.
    connect(player.get(), &PlaybackBackend::positionSettled, this, [this] {
        if (m_player && !m_isPlaying)
            setPositionMs(
                std::min(toMs(m_player->currentTime()), std::max<qint64>(m_durationMs, 0)));
    });
    player->setRate(m_speed);
    m_player = std::move(player);
    m_loadedURL = url;
    setHasAudio(true);
    // A file length under one millisecond counts as unknown and leaves the caller's recorded
    // length in place.
    const qint64 fileMs = toMs(m_player->duration());
    if (fileMs >= 1)
        setDurationMs(fileMs);
}

// Returns everything but the speed to the empty state. It is harmless with nothing loaded, and
// load() relies on it before opening another file.
void NotePlayer::unload()
{
    m_timer.stop();
    if (m_player) {
        m_player->stop();
        m_player.reset();
    }
    m_loadedURL.reset();
    setNoteID(std::nullopt);
    setPlaying(false);
    setPositionMs(0);
    setDurationMs(0);
    setHasAudio(false);
}

void NotePlayer::toggle()
{
    if (!m_player)
        return;
    if (m_isPlaying) {
        m_player->pause();
        setPlaying(false);
        m_timer.stop();
        setPositionMs(toMs(m_player->currentTime()));
        return;
    }
    // With a length of 60'000 ms, pressing play from 59'950 ms on starts again at 0. The published
    // position follows at the next tick.
    if (m_durationMs > 0 && m_positionMs >= m_durationMs - endSlackMs)
        m_player->setCurrentTime(0);
    start();
}

void NotePlayer::play(qint64 fromMs)
{
    // Seeking comes first so playback begins at the requested place; a backend already playing
    // just carries on from there.
    seek(fromMs);
    if (m_player && !m_player->isPlaying())
        start();
}

void NotePlayer::seek(qint64 toMs)
{
    // The outer bound is kept at 0 or more because std::clamp needs its low limit not above the
    // high one. An unknown length of 0 therefore sends every seek to 0.
    const qint64 position = std::clamp<qint64>(toMs, 0, std::max<qint64>(m_durationMs, 0));
    setPositionMs(position);
    if (m_player)
        m_player->setCurrentTime(static_cast<double>(position) / 1000.0);
}

void NotePlayer::cycleSpeed()
{
    const float next = nextSpeed(m_speed);
    if (next != m_speed) {
        m_speed = next;
        emit speedChanged();
    }
    if (m_player)
        m_player->setRate(m_speed);
}

void NotePlayer::start()
{
    m_player->setRate(m_speed);
    // The backend may refuse to play, so the published state follows its answer and the timer runs
    // only on success.
    const bool started = m_player->play();
    setPlaying(started);
    if (started)
        m_timer.start();
    else
        m_timer.stop();
}

void NotePlayer::tick()
{
    if (!m_player)
        return;
    setPositionMs(std::min(toMs(m_player->currentTime()), std::max<qint64>(m_durationMs, 0)));
    // Catches a backend that stopped without toggle() being called, keeping the last polled
    // position.
    if (!m_player->isPlaying()) {
        setPlaying(false);
        m_timer.stop();
    }
}

void NotePlayer::finished(quint64 generation)
{
    // Unloading does not advance the generation, so the null check is what drops a report that
    // arrives with nothing loaded.
    if (!m_player || generation != m_generation)
        return;
    setPlaying(false);
    m_timer.stop();
    // The last poll can lie up to a tick before the end, so the position is moved to the full
    // length.
    setPositionMs(m_durationMs);
}

void NotePlayer::setNoteID(const std::optional<QUuid>& noteID)
{
    if (m_noteID == noteID)
        return;
    m_noteID = noteID;
    emit noteIDChanged();
}

void NotePlayer::setPlaying(bool playing)
{
    if (m_isPlaying == playing)
        return;
    m_isPlaying = playing;
    emit isPlayingChanged();
}

void NotePlayer::setPositionMs(qint64 positionMs)
{
    if (m_positionMs == positionMs)
        return;
    m_positionMs = positionMs;
    emit positionMsChanged();
}

void NotePlayer::setDurationMs(qint64 durationMs)
{
    if (m_durationMs == durationMs)
        return;
    m_durationMs = durationMs;
    emit durationMsChanged();
}

void NotePlayer::setHasAudio(bool hasAudio)
{
    if (m_hasAudio == hasAudio)
        return;
    m_hasAudio = hasAudio;
    emit hasAudioChanged();
}
