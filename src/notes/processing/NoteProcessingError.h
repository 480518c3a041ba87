#pragma once

#include <QException>

// A finishing step that did not complete.
class NoteProcessingError : public QException
{
public:
    enum class Kind
    {
        summaryFailed,   // no summary was obtained or stored
        audioUnreadable, // the audio was not exported or the final transcript not stored
    };

    explicit NoteProcessingError(Kind kind)
        : m_kind(kind)
    {}
    Kind kind() const { return m_kind; }

    const char* what() const noexcept override;
    void raise() const override { throw *this; }
    NoteProcessingError* clone() const override { return new NoteProcessingError(*this); }

    friend bool operator==(const NoteProcessingError& a, const NoteProcessingError& b)
    {
        return a.m_kind == b.m_kind;
    }

private:
    Kind m_kind;
};
