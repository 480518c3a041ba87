#pragma once

#include "platform/PlaybackBackend.h"

#include <QObject>
#include <QString>
#include <QTimer>
#include <QUuid>

#include <array>
#include <memory>
#include <optional>

// Plays the joined audio of one note at a time and publishes what the note page shows: the
// note, whether it plays, the position, the length and the speed. Main thread only; the
// backend it opens decodes and plays on threads of its own.
class NotePlayer : public QObject
{
    Q_OBJECT
    Q_PROPERTY(std::optional<QUuid> noteID READ noteID NOTIFY noteIDChanged)
    Q_PROPERTY(bool isPlaying READ isPlaying NOTIFY isPlayingChanged)
    Q_PROPERTY(qint64 positionMs READ positionMs NOTIFY positionMsChanged)
    Q_PROPERTY(qint64 durationMs READ durationMs NOTIFY durationMsChanged)
    Q_PROPERTY(float speed READ speed NOTIFY speedChanged)
    Q_PROPERTY(bool hasAudio READ hasAudio NOTIFY hasAudioChanged)

public:
    // In the order cycleSpeed() steps through them.
    static constexpr std::array<float, 4> speeds{1.0f, 1.25f, 1.5f, 2.0f};
    static constexpr int tickIntervalMs = 200;
    // A position this close to the end counts as played to the end: play starts again at 0.
    static constexpr qint64 endSlackMs = 50;

    explicit NotePlayer(PlaybackOpener opener, QObject* parent = nullptr);
    ~NotePlayer() override;

    std::optional<QUuid> noteID() const { return m_noteID; }
    bool isPlaying() const { return m_isPlaying; }
    qint64 positionMs() const { return m_positionMs; }
    qint64 durationMs() const { return m_durationMs; }
    float speed() const { return m_speed; }
    bool hasAudio() const { return m_hasAudio; }
    // "1×", "1.25×", "1.5×", "2×".
    QString speedLabel() const { return speedLabel(m_speed); }
    static QString speedLabel(float speed);
    // The speed after `speed` in the cycle; one off the cycle goes to 1.25.
    static float nextSpeed(float speed);

    // Makes the note current. `url` is the note's audio file, if any; `durationMs` the note's
    // recorded length, used when the file does not give one. The same note and file again
    // changes nothing (or only the length of a note without audio).
    void load(const QUuid& noteID, const std::optional<QString>& url, qint64 durationMs);
    void unload();
    void toggle();
    void play(qint64 fromMs);
    void seek(qint64 toMs);
    void cycleSpeed();

signals:
    void noteIDChanged();
    void isPlayingChanged();
    void positionMsChanged();
    void durationMsChanged();
    void speedChanged();
    void hasAudioChanged();

private:
    void start();
    void tick();
    void finished(quint64 generation);
    void setNoteID(const std::optional<QUuid>& noteID);
    void setPlaying(bool playing);
    void setPositionMs(qint64 positionMs);
    void setDurationMs(qint64 durationMs);
    void setHasAudio(bool hasAudio);

    PlaybackOpener m_opener;
    std::optional<QUuid> m_noteID;
    bool m_isPlaying = false;
    qint64 m_positionMs = 0;
    qint64 m_durationMs = 0;
    float m_speed = 1.0f;
    bool m_hasAudio = false;
    std::unique_ptr<PlaybackBackend> m_player;
    std::optional<QString> m_loadedURL;
    // Tags each opened backend, so an end report that was queued before its backend was
    // replaced cannot end the next note.
    quint64 m_generation = 0;
    QTimer m_timer;
};
