#pragma once

#include <QUrl>

#include <atomic>
#include <thread>

// A plain-HTTP listener on the loopback address that belongs to another user of this computer
// (uid 65534), as one may wait there for a key or a recording. It counts the bytes it receives
// and answers nothing. Making a socket of another user needs root: `available()` is false
// otherwise.
class ForeignListener
{
public:
    static constexpr unsigned otherUid = 65534;

    ForeignListener();
    ~ForeignListener();
    ForeignListener(const ForeignListener&) = delete;
    ForeignListener& operator=(const ForeignListener&) = delete;

    bool available() const { return m_listener >= 0; }
    QUrl baseUrl() const; // http://127.0.0.1:<port>
    int received() const { return m_received; }
    int connections() const { return m_connections; }
    // Connections read to their end and closed: until then `received()` may still grow.
    int finished() const { return m_finished; }

private:
    int m_listener = -1;
    int m_port = 0;
    std::atomic<bool> m_stop = false;
    std::atomic<int> m_received = 0;
    std::atomic<int> m_connections = 0;
    std::atomic<int> m_finished = 0;
    std::thread m_thread;
};
