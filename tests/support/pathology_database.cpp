/*
 * Builds a pathology database for tests, as a PostgreSQL database or a SQLite file, and fills it
 * from compact rows. The constructor creates the database, then its tables, then the reading
 * rights. Rows are written through the fixture's own connection, while configure hands the tool
 * the login and location for its separate one. Malformed rows abort the process, so a typing error
 * in test data cannot pass for a result.
 */
#include "tests/support/pathology_database.h"

#include "data/common/dates.h"
#include "data/patho/sd_database.h"
#include "data/schema/site_schema.h"
#include "tests/support/testsupport.h"

#include <QAtomicInt>
#include <QCoreApplication>
#include <QDir>
#include <QTime>
#include <QUuid>

namespace testsupport {

namespace {

// Keeps the SQLite files of one process apart: pathology_0.sqlite, then pathology_1.sqlite.
QAtomicInt g_counter;

// The login the pathology connection uses on the test server: one role per
// process, with a password made up here.
struct PathologyRole {
    QString name;
    QString password;
};

const PathologyRole &pathologyRole()
{
    // Set up once, at the first use in the process; later databases share the same role and
    // password.
    static const PathologyRole role = [] {
        // Suites run in parallel on one server: a shared role would have its
        // password changed under another process's feet.
        PathologyRole r{
            QStringLiteral("cfp_patho_reader_%1").arg(QCoreApplication::applicationPid()),
            QUuid::createUuid().toString(QUuid::Id128)};
        ensurePgRole(r.name, r.password);
        return r;
    }();
    return role;
}

} // namespace

QStringList fieldsOf(const QString &row, int count)
{
    // Empty parts are kept, so "012402a|A001|" counts as three fields with an empty last one,
    // while "012402a|A001" is refused where three are needed.
    QStringList fields = row.split(QLatin1Char('|'));
    if (fields.size() != count)
        qFatal("fixture: row \"%s\" needs %d fields", qPrintable(row), count);
    return fields;
}

QDateTime parseDateTime(const QString &text)
{
    // Read as the databases hold it, whatever the process's zone: a
    // midnight that zone skips is still a value.
    QDateTime value = dates::naive(QDate::fromString(text.left(10), QStringLiteral("yyyy-MM-dd")),
                                   QTime::fromString(text.mid(11), QStringLiteral("HH:mm:ss.zzz")));
    // Comparing with the text written back catches what parsing skips: the character between date
    // and time is not read, so "2024-02-10T10:00:00.000" would parse but differs here.
    if (!value.isValid() || dates::toSqlText(value) != text)
        qFatal("fixture: bad date-time %s", qPrintable(text));
    return value;
}

QDate parseDate(const QString &text)
{
    // An empty text is a valid input and gives a null date, as for an unbilled item.
    if (text.isEmpty())
        return {};
    QDate value = QDate::fromString(text, Qt::ISODate);
    if (!value.isValid())
        qFatal("fixture: bad date %s", qPrintable(text));
    return value;
}

PathologyDatabase::PathologyDatabase(sqldialect::Engine engine, const QString &folder)
    : m_postgres(engine == sqldialect::Engine::Postgresql)
{
    if (m_postgres) {
        m_remote = createPgDatabase(QStringLiteral("patho"));
        m_connection = std::make_unique<TestConnection>(TestConnection::postgres(m_remote));
    } else {
        m_remote = QDir(folder).filePath(
            QStringLiteral("pathology_%1.sqlite").arg(g_counter.fetchAndAddRelaxed(1)));
        m_connection = std::make_unique<TestConnection>(TestConnection::sqlite(m_remote));
        // The driver ignores a login, but the tool carries one: a made-up
        // password lets a test look for it where it must not be.
        m_user = QStringLiteral("lecteur");
        m_password = QUuid::createUuid().toString(QUuid::Id128);
    }
    m_connection->execAll(siteschema::pathologyTables(m_postgres ? sqldialect::Engine::Postgresql
                                                                 : sqldialect::Engine::Sqlite));
    if (m_postgres) {
        const PathologyRole &role = pathologyRole();
        m_user = role.name;
        m_password = role.password;
        // The grant covers the tables that exist at this moment, so it has to follow their
        // creation. A table added later needs grantRead.
        m_connection->exec(
            QStringLiteral("GRANT SELECT ON ALL TABLES IN SCHEMA public TO \"%1\"").arg(m_user));
    }
}

PathologyDatabase::~PathologyDatabase() = default;

QString PathologyDatabase::clientIniSection() const
{
    return m_postgres ? pathologyPgSection() : pathologySqliteSection();
}

void PathologyDatabase::configure(TSDDatabase &database) const
{
    database.DatabaseName = QLatin1String(TSDDatabase::kPathoDatabaseName);
    // The server type is the same on both engines; the login and the remote database are what
    // differ.
    database.ServerType = TSDDatabase::stSQLServer;
    database.Params = {QStringLiteral("USER NAME=") + m_user,
                       QStringLiteral("Password=") + m_password};
    database.RemoteDatabase = m_remote;
}

void PathologyDatabase::grantRead(const QString &table, const QString &role) const
{
    // Does nothing on SQLite, which has no roles. An empty `role` means the pathology login. The
    // role is quoted and keeps its case; the table name is not, so PostgreSQL folds it to lower
    // case.
    if (m_postgres) {
        m_connection->exec(QStringLiteral("GRANT SELECT ON %1 TO \"%2\"")
                               .arg(table, role.isEmpty() ? m_user : role));
    }
}

void PathologyDatabase::addRequest(const QString &accessNumber, int subReqNumber, int status,
                                   const QDateTime &statusDate)
{
    m_connection->exec(QStringLiteral("INSERT INTO subrequests_VN (AccessNumber, SubReqNumber, "
                                      "SubReqStatus, SubReqStatusDate) VALUES (?, ?, ?, ?)"),
                       {accessNumber, subReqNumber, status, dates::toSqlText(statusDate)});
}

void PathologyDatabase::addStain(int subReqNumber, const QDateTime &stainDate)
{
    // Every stain gets a specimen and a block of its own, linking the sub-request to the stain
    // through three inserts. Block numbers are shifted by 1000, so specimen 5 has block 1005, and
    // a join that mixes up the two numbers finds no match in small data sets.
    const int specimen = m_nextSpecimen++;
    m_connection->exec(
        QStringLiteral("INSERT INTO Specimens (SubReqNumber, Specnum) VALUES (?, ?)"),
        {subReqNumber, specimen});
    m_connection->exec(QStringLiteral("INSERT INTO Blocks (SpecNum, BlockNum) VALUES (?, ?)"),
                       {specimen, 1000 + specimen});
    m_connection->exec(QStringLiteral("INSERT INTO Stains (BlockNum, StainDate) VALUES (?, ?)"),
                       {1000 + specimen, dates::toSqlText(stainDate)});
}

void PathologyDatabase::addRequests(const QStringList &rows)
{
    for (const QString &row : rows) {
        // "A001|1|14|2024-02-10 10:00:00.000" becomes access number A001, sub-request 1, status 14
        // and its date. A number that does not parse is stored as 0.
        const QStringList f = fieldsOf(row, 4);
        addRequest(f[0], f[1].toInt(), f[2].toInt(), parseDateTime(f[3]));
    }
}

void PathologyDatabase::addStains(const QStringList &rows)
{
    for (const QString &row : rows) {
        // The first field is the sub-request number, not the access number: "3|2024-01-05
        // 09:00:00.000" stains whichever request was added with number 3.
        const QStringList f = fieldsOf(row, 2);
        addStain(f[0].toInt(), parseDateTime(f[1]));
    }
}

} // namespace testsupport
