#pragma once

#include "notes/store/Note.h"
#include "pages/notes/PlayerSnapshot.h"

#include <QWidget>

#include <functional>
#include <vector>

class QAbstractButton;
class QLabel;
class Scrubber;

// The playback strip at the foot of a note's page: back and forward 15 seconds, play and
// pause, the clocks around the scrubber with the note's bookmarks, and the speed. It draws what
// the shared player publishes and asks the player for every change.
class PlayerBar : public QWidget
{
    Q_OBJECT

public:
    // What the bar asks of the player. `positionMs` reads the player's own position: a skip
    // starts from there, not from the position last drawn.
    struct Controls
    {
        std::function<void()> toggle;
        std::function<void(qint64)> seek;
        std::function<void()> cycleSpeed;
        std::function<qint64()> positionMs;
    };

    static constexpr qint64 skipMs = 15'000;

    PlayerBar(const Note& note, Controls controls, QWidget* parent = nullptr);

    void setNote(const Note& note);
    void setPlayer(const PlayerSnapshot& player);

    // The values drawn: the total is never below 1 ms, the position is 0 for another note.
    static qint64 total(const Note& note, const PlayerSnapshot& player);
    static qint64 position(const Note& note, const PlayerSnapshot& player);
    static std::vector<double> markers(const Note& note, qint64 total);
    // The millisecond a scrubber fraction seeks to.
    static qint64 seekTarget(double fraction, qint64 total);

    QAbstractButton* backButton() const { return m_back; }
    QAbstractButton* playButton() const { return m_play; }
    QAbstractButton* forwardButton() const { return m_forward; }
    QAbstractButton* speedButton() const { return m_speed; }
    QLabel* positionClock() const { return m_position; }
    QLabel* durationClock() const { return m_duration; }
    Scrubber* scrubber() const { return m_scrubber; }

    void back();
    void forward();

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    void refresh();

    Note m_note;
    PlayerSnapshot m_player;
    Controls m_controls;
    QAbstractButton* m_back;
    QAbstractButton* m_play;
    QAbstractButton* m_forward;
    QLabel* m_position;
    Scrubber* m_scrubber;
    QLabel* m_duration;
    QAbstractButton* m_speed;
};
