/*
 * Listens on a loopback port and builds the client.ini sections that send a client to it.
 */
#include "tests/support/silent_server.h"

#include <QHostAddress>

namespace testsupport {

SilentServer::SilentServer()
{
    // No port is named, so the system picks a free one and several servers can run side by side.
    // The address and both sections read it back through port().
    if (!m_server.listen(QHostAddress::LocalHost))
        qFatal("silent server: %s", qPrintable(m_server.errorString()));
}

QString SilentServer::address() const
{
    return QStringLiteral("127.0.0.1:%1").arg(port());
}

QString SilentServer::aliasSection(const QString &alias, int connectTimeoutS) const
{
    return QStringLiteral("[alias.%1]\nengine=postgresql\nhost=127.0.0.1\nport=%2\n"
                          "dbname=departement\nuser=facturation\nconnect_timeout_s=%3\n\n")
        .arg(alias)
        .arg(port())
        .arg(connectTimeoutS);
}

QString SilentServer::pathologySection(const QString &driver, int loginTimeoutS) const
{
    // FreeTDS speaks to SQL Server; psqlODBC to PostgreSQL. Neither gets an answer.
    const QString extra =
        driver == QLatin1String("FreeTDS") ? QStringLiteral(";TDS_Version=7.4") : QString();
    // The ${...} parts stay in the text as they are, since arg() fills only %1 to %4. %3 follows
    // the password directly because `extra` brings its own semicolon or is empty.
    return QStringLiteral("[pathology.sqlserver]\nconnection=\"Driver={%1};Server=127.0.0.1;"
                          "Port=%2;Database=${remote};UID=${user};PWD=${password}%3\"\n"
                          "login_timeout_s=%4\n\n")
        .arg(driver)
        .arg(port())
        .arg(extra)
        .arg(loginTimeoutS);
}

} // namespace testsupport
