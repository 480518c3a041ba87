#pragma once

#include <QString>

#include <exception>

// The failure of registering a global shortcut. One case: the shortcut cannot be had, because
// another program holds it or the system refused it. All values are equal.
class HotKeyError : public std::exception
{
public:
    enum class Kind
    {
        unavailable
    };

    static HotKeyError unavailable() { return HotKeyError(); }

    Kind kind() const { return Kind::unavailable; }
    QString localizedDescription() const;
    const char* what() const noexcept override;

    friend bool operator==(const HotKeyError&, const HotKeyError&) { return true; }

private:
    HotKeyError() = default;
};
