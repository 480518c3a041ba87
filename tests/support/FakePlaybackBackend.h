#pragma once

#include "platform/PlaybackBackend.h"

#include <QHash>
#include <QList>
#include <QPointer>
#include <QString>

#include <memory>

// A playback backend whose time the test drives: nothing moves until the test advances it, ends
// it or lets it refuse to start.
class FakePlaybackBackend : public PlaybackBackend
{
    Q_OBJECT

public:
    explicit FakePlaybackBackend(QString path, double durationSeconds);

    double duration() const override { return m_duration; }
    void setRate(double rate) override { m_rate = rate; }
    bool play() override;
    void pause() override { m_playing = false; }
    void stop() override;
    double currentTime() const override { return m_time; }
    void setCurrentTime(double seconds) override;
    bool isPlaying() const override { return m_playing; }

    const QString& path() const { return m_path; }
    double rate() const { return m_rate; }
    int playCalls() const { return m_playCalls; }
    int stopCalls() const { return m_stopCalls; }
    // Every time set through setCurrentTime, in order.
    const QList<double>& seeks() const { return m_seeks; }
    // play() fails (the sound server is gone) while this holds.
    bool refusePlay = false;

    // Moves the file time on while playing, as the device would at the rate.
    void advance(double seconds);
    // The device played the last sample: not playing, at the end, and the end reported.
    void reachEnd();

private:
    QString m_path;
    double m_duration = 0;
    double m_rate = 1.0;
    double m_time = 0;
    bool m_playing = false;
    int m_playCalls = 0;
    int m_stopCalls = 0;
    QList<double> m_seeks;
};

// Opens fake backends for the files the test declares; any other path cannot be opened.
class FakePlaybackOpener
{
public:
    void addFile(const QString& path, double durationSeconds);
    PlaybackOpener opener();

    // The backends opened so far, oldest first; null once their owner has dropped them.
    const QList<QPointer<FakePlaybackBackend>>& opened() const { return m_state->opened; }
    FakePlaybackBackend* last() const;
    int openCount() const { return static_cast<int>(m_state->opened.size()); }

private:
    struct State
    {
        QHash<QString, double> files;
        QList<QPointer<FakePlaybackBackend>> opened;
    };
    std::shared_ptr<State> m_state = std::make_shared<State>();
};
