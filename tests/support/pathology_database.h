#pragma once

#include "data/common/sql_dialect.h"
#include "tests/support/test_connection.h"

#include <memory>
#include <QDateTime>
#include <QString>
#include <QStringList>

class TSDDatabase;

// The pathology database of a test site, with the tables of the schema
// source: on Sqlite a file reached through the SQLite ODBC driver, on
// Postgresql a database of the test server reached through psqlODBC with
// a login role of its own.
namespace testsupport {

class PathologyDatabase {
public:
    PathologyDatabase(sqldialect::Engine engine, const QString &folder);
    ~PathologyDatabase();
    PathologyDatabase(const PathologyDatabase &) = delete;
    PathologyDatabase &operator=(const PathologyDatabase &) = delete;

    // The client.ini section of the SQL Server kind that reaches it.
    QString clientIniSection() const;
    // What the settings record names: the remote designation and the login.
    const QString &remote() const { return m_remote; }
    const QString &user() const { return m_user; }
    const QString &password() const { return m_password; }
    // A connection of the test's own to it (as superuser on PostgreSQL).
    const TestConnection &connection() const { return *m_connection; }
    // Points a pathology connection at it as the SQL Server kind, under the
    // tool's name for it, with this login.
    void configure(TSDDatabase &database) const;
    // Lets a login (by default this one) read a table the test made: the
    // grant at creation covers only the schema's tables. SQLite has no grants.
    void grantRead(const QString &table, const QString &role = {}) const;

    void addRequest(const QString &accessNumber, int subReqNumber, int status,
                    const QDateTime &statusDate);
    // One specimen with one block carrying the stain.
    void addStain(int subReqNumber, const QDateTime &stainDate);
    //  request  "AccessNumber|SubReqNumber|SubReqStatus|yyyy-MM-dd HH:mm:ss.zzz"
    //  stain    "SubReqNumber|yyyy-MM-dd HH:mm:ss.zzz"
    void addRequests(const QStringList &rows);
    void addStains(const QStringList &rows);

private:
    bool m_postgres;
    QString m_remote;
    QString m_user;
    QString m_password;
    std::unique_ptr<TestConnection> m_connection;
    int m_nextSpecimen = 1;
};

// "a|b|c" split in exactly `count` fields; another count ends the process.
QStringList fieldsOf(const QString &row, int count);
// "yyyy-MM-dd HH:mm:ss.zzz"; "yyyy-MM-dd" or empty (a null date).
QDateTime parseDateTime(const QString &text);
QDate parseDate(const QString &text);

} // namespace testsupport
