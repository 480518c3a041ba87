#pragma once

#include "platform/Defaults.h"

#include <memory>
#include <vector>

// Settings kept in memory whose every hand-over to the writer is logged: each is a state the
// disk could hold when the program is killed.
class WriteLog : public Defaults
{
public:
    std::vector<QMap<QString, Value>> writes;

    // Settings in memory that start as one logged state.
    static std::unique_ptr<Defaults> restored(const QMap<QString, Value>& values)
    {
        auto defaults = Defaults::inMemory();
        for (auto it = values.begin(); it != values.end(); ++it)
            defaults->set(it.key(), it.value());
        return defaults;
    }

protected:
    void write(const QMap<QString, Value>& values, quint64 generation) override
    {
        writes.push_back(values);
        m_state = {generation, generation, false};
    }
    WriteState writeState() const override { return m_state; }
    Aside writeAside(const QString&, const Value&) override { return Aside::kept; }

private:
    WriteState m_state;
};
