#pragma once

#include "desktop/InsertionTarget.h"

#include <optional>

// The judgement of a focused element: ready with its target, a password or secure field, or
// no editable field (no accessibility, no application or element, or it takes no text).
class TargetCapture
{
public:
    enum class Kind
    {
        ready,
        secureField,
        noEditableField
    };

    static TargetCapture ready(InsertionTarget target)
    {
        return TargetCapture(Kind::ready, std::move(target));
    }
    static TargetCapture secureField() { return TargetCapture(Kind::secureField, std::nullopt); }
    static TargetCapture noEditableField()
    {
        return TargetCapture(Kind::noEditableField, std::nullopt);
    }

    Kind kind() const { return m_kind; }
    // The target of `ready`.
    const std::optional<InsertionTarget>& target() const { return m_target; }

private:
    TargetCapture(Kind kind, std::optional<InsertionTarget> target)
        : m_kind(kind)
        , m_target(std::move(target))
    {}

    Kind m_kind;
    std::optional<InsertionTarget> m_target;
};
