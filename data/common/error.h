#pragma once

#include <exception>
#include <QByteArray>
#include <QString>
#include <QStringList>

// The one error type of the tool: database, conversion and configuration
// failures all travel as this, carrying a message a user can read.
class Error : public std::exception {
public:
    explicit Error(QString message);

    const QString &message() const noexcept { return m_message; }
    const char *what() const noexcept override { return m_utf8.constData(); }

private:
    QString m_message;
    QByteArray m_utf8;
};

// Replaces every occurrence of each non-empty secret by "***": driver
// messages may echo a connection string or bound values.
QString withoutSecrets(QString text, const QStringList &secrets);
