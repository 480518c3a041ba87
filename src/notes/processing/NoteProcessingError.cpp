/*
 * Returns string literals, so the pointer outlives the exception object.
 */
#include "notes/processing/NoteProcessingError.h"

const char* NoteProcessingError::what() const noexcept
{
    return m_kind == Kind::summaryFailed ? "summary failed" : "audio unreadable";
}
