#pragma once

#include <QException>
#include <QString>

// A file that could not be created, written or synchronised, in one sentence for the user.
class FileWriteError : public QException
{
public:
    // `error` is the errno value of the failed call.
    FileWriteError(const QString& path, int error);

    const QString& path() const { return m_path; }
    int error() const { return m_error; }
    QString errorDescription() const { return m_description; }
    const char* what() const noexcept override { return m_what.constData(); }

    void raise() const override { throw *this; }
    FileWriteError* clone() const override { return new FileWriteError(*this); }

private:
    QString m_path;
    int m_error;
    QString m_description;
    QByteArray m_what;
};
