/*
 * Gives the account and the machine as display texts of at most 100 characters, with a fallback
 * when the system names none, so neither function returns an empty text.
 */
#include "correction/process_identity.h"

#include <QStringList>
#include <QSysInfo>

#ifdef Q_OS_UNIX
#include <pwd.h>
#include <unistd.h>
#endif

#include <vector>

namespace processidentity {

QString osUser()
{
#ifdef Q_OS_UNIX
    // The account the process runs as; USER and LOGNAME are whatever the
    // caller set, so they are only shown beside it when they differ.
    QString account = QStringLiteral("uid %1").arg(geteuid());
    // The entry's strings are stored in this buffer, so it must outlive the copy of pw_name below.
    std::vector<char> buffer(16384);
    struct passwd entry {};
    struct passwd *found = nullptr;
    // An account without an entry gives 0 with a null `found`; the text then stays "uid 1001",
    // say.
    if (getpwuid_r(geteuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found &&
        found->pw_name && *found->pw_name)
        account = QString::fromLocal8Bit(found->pw_name);
    QStringList others;
    for (const char *name : {"USER", "LOGNAME"}) {
        const QString given = qEnvironmentVariable(name);
        if (!given.isEmpty() && given != account)
            others << QLatin1String(name) + QLatin1Char('=') + given;
    }
    if (!others.isEmpty())
        account += QStringLiteral(" (") + others.join(QStringLiteral(", ")) + QLatin1Char(')');
    return account.left(100);
#else
    // The first variable that is not empty wins, in this order.
    for (const char *name : {"USER", "USERNAME", "LOGNAME"}) {
        const QString user = qEnvironmentVariable(name);
        if (!user.isEmpty())
            return user.left(100);
    }
    return QStringLiteral("inconnu");
#endif
}

QString machineName()
{
    const QString name = QSysInfo::machineHostName();
    return name.isEmpty() ? QStringLiteral("inconnue") : name.left(100);
}

} // namespace processidentity
