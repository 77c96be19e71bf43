#pragma once

#include <QString>
#include <QTcpServer>

// A server on 127.0.0.1 that takes every connection and never answers, as a
// database server does when it hangs: the client's connection is made, then
// waits for a reply that never comes. Connections are made in the kernel's
// backlog or accepted when the event loop runs; nothing is ever read or
// written. They end with the object.
namespace testsupport {

class SilentServer {
public:
    SilentServer(); // ends the process when no port can be had
    int port() const { return m_server.serverPort(); }
    // "127.0.0.1:port", as the tool's messages name a server.
    QString address() const;
    // Whether a client's connection has been taken, which only happens
    // while this thread's event loop turns.
    bool hasClient() const { return m_server.hasPendingConnections(); }

    // client.ini sections that reach it: a department or general alias on
    // PostgreSQL, and the SQL Server kind through the named ODBC driver
    // ("PostgreSQL Unicode", "FreeTDS"), each with its connection timeout.
    QString aliasSection(const QString &alias, int connectTimeoutS) const;
    QString pathologySection(const QString &driver, int loginTimeoutS) const;

private:
    QTcpServer m_server;
};

} // namespace testsupport
