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

// Last resort for texts that come from a driver, which may echo a
// connection string: hides the value of every password attribute
// ("PWD=…", "Password=…") and every quoted token ("…", '…', « … », {…})
// that is exactly one of `secrets`, as "***". Never a part of ordinary
// text: a short secret masked there would show through the holes.
QString withoutSecrets(const QString &text, const QStringList &secrets);
