/*
 * Prepares the process and the databases a test runs against: private runtime, ODBC and
 * configuration folders, throwaway PostgreSQL databases, and the client.ini sections that lead to
 * them. Where the servers are is read from CFP_TEST_ environment variables. prepareProcess comes
 * first, before the application object exists and before ODBC is used, since both read the
 * environment it sets. Administrative SQL goes through cached superuser connections, one for each
 * database. Setup that fails mostly ends the process with qFatal rather than returning an error.
 */
#include "tests/support/testsupport.h"

#include "data/common/error.h"
#include "data/config/deployment_settings.h"
#include "tests/support/test_connection.h"
#include "tools/settings_writer.h"

#include <ctime>
#include <QAtomicInt>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QStandardPaths>
#include <QTest>
#include <QUuid>

namespace testsupport {

namespace {
// Only distinct values are needed, with no ordering of other memory, so relaxed increments
// suffice.
QAtomicInt g_counter;

// Process id, eight hex digits drawn once per process, and a counter, as in "4711_1a2b3c4d_0" and
// then "4711_1a2b3c4d_1". The counter separates names within a run, the digits separate runs.
QString uniqueSuffix()
{
    // The pid alone repeats across runs on a long-lived server.
    static const QString run = QUuid::createUuid().toString(QUuid::Id128).left(8);
    return QStringLiteral("%1_%2_%3")
        .arg(QCoreApplication::applicationPid())
        .arg(run)
        .arg(g_counter.fetchAndAddRelaxed(1));
}

// Created at the first call and removed when the process's static objects are destroyed, so paths
// handed out from it stay valid during the whole run.
QTemporaryDir &processDir()
{
    static QTemporaryDir dir;
    return dir;
}
} // namespace

void prepareProcess()
{
    QTemporaryDir &dir = processDir();
    const QString runtime = dir.filePath(QStringLiteral("runtime"));
    QDir().mkpath(runtime);
    // Owner-only access is what the XDG rules ask of a runtime directory, and Qt warns about any
    // other mode.
    QFile::setPermissions(runtime, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    qputenv("XDG_RUNTIME_DIR", runtime.toLocal8Bit());
    // A platform chosen by the caller stays, so a suite can still be watched on a real display.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    const QString odbc = writeOdbcSysIni(dir.filePath(QStringLiteral("odbc")), /*commLog=*/false,
                                         /*debugLog=*/false);
    qputenv("ODBCSYSINI", odbc.toLocal8Bit());
    qputenv("ODBCINI", (odbc + QStringLiteral("/odbc.ini")).toLocal8Bit());
}

QString odbcSysIni()
{
    return qEnvironmentVariable("ODBCSYSINI");
}

// Returns the folder it was given, ready for ODBCSYSINI. Calling it again overwrites the driver
// list, which is how the same folder can be switched to other logging settings.
QString writeOdbcSysIni(const QString &folder, bool commLog, bool debugLog)
{
    QDir().mkpath(folder);
    QFile ini(QDir(folder).filePath(QStringLiteral("odbcinst.ini")));
    if (!ini.open(QIODevice::WriteOnly | QIODevice::Truncate))
        qFatal("cannot write %s", qPrintable(ini.fileName()));
    ini.write(QStringLiteral("[ODBC]\nTrace=No\n\n"
                             "[PostgreSQL Unicode]\nDriver=psqlodbcw.so\nDebug=%1\nCommLog=%2\n\n"
                             "[SQLite3]\nDriver=libsqlite3odbc.so\n\n"
                             "[FreeTDS]\nDriver=libtdsodbc.so\n")
                  .arg(debugLog ? 1 : 0)
                  .arg(commLog ? 1 : 0)
                  .toUtf8());
    // Opening for writing is enough to create the file empty, or to empty an old one, so that
    // ODBCINI names a file without any data source.
    QFile(QDir(folder).filePath(QStringLiteral("odbc.ini"))).open(QIODevice::WriteOnly);
    return folder;
}

// False lets a test skip its server rows; when everything is required, a missing server ends the
// process instead, so that rows cannot be skipped unnoticed.
bool postgresAvailable()
{
    const bool available = !qEnvironmentVariableIsEmpty("CFP_TEST_PG_PORT");
    // Every server row of every suite asks here first.
    if (!available && everythingRequired())
        qFatal("PostgreSQL test server absent under ./test (CFP_TEST_PG_PORT unset)");
    return available;
}

bool everythingRequired()
{
    return qEnvironmentVariable("CFP_TEST_REQUIRE_ALL") == QLatin1String("1");
}

QString pgHost()
{
    return qEnvironmentVariable("CFP_TEST_PG_HOST", QStringLiteral("127.0.0.1"));
}

// 0 when the variable is unset or is not a number.
int pgPort()
{
    return qEnvironmentVariableIntValue("CFP_TEST_PG_PORT");
}

QString pgUser()
{
    return qEnvironmentVariable("CFP_TEST_PG_USER", QStringLiteral("postgres"));
}

int pgbouncerPort(PoolMode mode)
{
    return qEnvironmentVariableIntValue(mode == PoolMode::Session
                                            ? "CFP_TEST_PGBOUNCER_SESSION_PORT"
                                            : "CFP_TEST_PGBOUNCER_TRANSACTION_PORT");
}

// The port written into the aliases of client.ini: the server itself, or a pooler when
// CFP_TEST_PG_ROUTE names one. The superuser connections and the pathology section keep using
// pgPort(), whatever the route.
int aliasPgPort()
{
    const QString route = qEnvironmentVariable("CFP_TEST_PG_ROUTE");
    if (route.isEmpty())
        return pgPort();
    if (route != QLatin1String("session") && route != QLatin1String("transaction"))
        qFatal("CFP_TEST_PG_ROUTE is neither session nor transaction");
    const int port = pgbouncerPort(route == QLatin1String("session") ? PoolMode::Session
                                                                     : PoolMode::Transaction);
    // An unset pooler port reads as 0, which would otherwise go into client.ini as if it were a
    // port.
    if (port == 0)
        qFatal("CFP_TEST_PG_ROUTE names a pooler that ./test did not start");
    return port;
}

QString replicaHost()
{
    return qEnvironmentVariable("CFP_TEST_PG_REPLICA_HOST");
}

int replicaPort()
{
    return qEnvironmentVariableIntValue("CFP_TEST_PG_REPLICA_PORT");
}

// Points XDG_CONFIG_HOME at this object's temporary folder for the whole process. Nested objects
// must end in reverse order of creation, since each one puts back the value it found.
ConfigFolder::ConfigFolder()
{
    // Kept apart from the value, because qgetenv gives an empty array both for an unset variable
    // and for an empty one.
    m_hadPrevious = qEnvironmentVariableIsSet("XDG_CONFIG_HOME");
    m_previous = qgetenv("XDG_CONFIG_HOME");
    qputenv("XDG_CONFIG_HOME", m_dir.path().toLocal8Bit());
    QDir().mkpath(path());
}

ConfigFolder::~ConfigFolder()
{
    if (m_hadPrevious)
        qputenv("XDG_CONFIG_HOME", m_previous);
    else
        qunsetenv("XDG_CONFIG_HOME");
}

QString ConfigFolder::path() const
{
    return m_dir.filePath(QStringLiteral("correctif-facturation-patho"));
}

QString ConfigFolder::filePath(const QString &name) const
{
    return QDir(path()).filePath(name);
}

// Replaces the whole file, so callers pass every section and not just the one that changed.
void ConfigFolder::writeClientIni(const QString &content) const
{
    QFile file(filePath(QStringLiteral("client.ini")));
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        qFatal("cannot write client.ini");
    file.write(content.toUtf8());
}

void ConfigFolder::writeDeployment(const QString &configIntegPassword,
                                   const QString &pathoDefaultPassword) const
{
    // The tool's own writer, so that what the tests read is what a site has.
    DeploymentSettings settings;
    settings.ConfigIntegPassword = configIntegPassword;
    settings.PathoDefaultPassword = pathoDefaultPassword;
    try {
        settingswriter::writeDeploymentFile(filePath(QStringLiteral("deployment.ini")), settings);
    } catch (const Error &error) {
        qFatal("cannot write deployment.ini: %s", qPrintable(error.message()));
    }
}

// Does not report a failed open: the caller checks isOpen() and reads lastError() on the
// connection it gets back.
QSqlDatabase openPgConnection(const QString &name, const QString &database)
{
    QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QPSQL"), name);
    db.setHostName(pgHost());
    db.setPort(pgPort());
    db.setUserName(pgUser());
    db.setDatabaseName(database);
    db.open();
    return db;
}

namespace {
// Qt keeps connections by name for the whole process, so the name carries the database and later
// calls reuse the open connection. Such a connection belongs to the thread that opened it, so the
// functions built on this one should be called from that same thread.
QSqlDatabase superuserConnection(const QString &database)
{
    const QString name = QStringLiteral("testsupport_") + database;
    if (QSqlDatabase::contains(name)) {
        // The false stops Qt from opening the connection by itself, so a closed one is noticed
        // here and built anew.
        QSqlDatabase db = QSqlDatabase::database(name, false);
        if (db.isOpen())
            return db;
        // The handle must let go first: removeDatabase warns and leaves queries unusable while a
        // QSqlDatabase still refers to the name.
        db = QSqlDatabase();
        QSqlDatabase::removeDatabase(name);
    }
    QSqlDatabase db = openPgConnection(name, database);
    if (!db.isOpen())
        qFatal("test server: %s", qPrintable(db.lastError().text()));
    return db;
}
} // namespace

// The name is lower-cased because PostgreSQL folds unquoted identifiers, so it works quoted or
// not: prefix "BM" gives a name such as "bm_4711_1a2b3c4d_0".
QString createPgDatabase(const QString &prefix)
{
    QString name = (prefix + QLatin1Char('_') + uniqueSuffix()).toLower();
    execPg(QStringLiteral("postgres"), QStringLiteral("CREATE DATABASE \"%1\"").arg(name));
    return name;
}

void execPg(const QString &database, const QString &sql)
{
    QSqlQuery query(superuserConnection(database));
    if (!query.exec(sql))
        qFatal("test server SQL failed: %s\n%s", qPrintable(query.lastError().text()),
               qPrintable(sql));
}

// At least one session must be there to end, otherwise the process ends: a test that means to cut
// a connection would prove nothing without one. The list of databases must not be empty, since "in
// ()" is not valid SQL.
void endToolSessions(const QStringList &databases)
{
    QStringList names;
    for (const QString &database : databases)
        names << sqlLiteral(database);
    // The tool's sessions only: the test's own superuser ones stay.
    const QString where =
        QStringLiteral("from pg_stat_activity where datname in (%1) and application_name = "
                       "'correctif-facturation-patho' and pid <> pg_backend_pid()")
            .arg(names.join(QLatin1Char(',')));
    QSqlQuery query(superuserConnection(QStringLiteral("postgres")));
    // The count makes the server call pg_terminate_backend for each matching row and gives back
    // one number. The shared text starts at "from", so the same rows can be counted again below.
    if (!query.exec(QStringLiteral("select count(pg_terminate_backend(pid)) ") + where) ||
        !query.next() || query.value(0).toInt() == 0)
        qFatal("no session of the tool to end: %s", qPrintable(query.lastError().text()));
    // pg_terminate_backend only signals: the session ends a moment later.
    for (int i = 0; i < 500; ++i) {
        if (!query.exec(QStringLiteral("select count(*) ") + where) || !query.next())
            qFatal("test server: %s", qPrintable(query.lastError().text()));
        if (query.value(0).toInt() == 0)
            return;
        QTest::qSleep(10);
    }
    qFatal("the tool's sessions were not ended");
}

// The ALTER ROLE runs whether or not the role was new, so an existing role takes the password
// given here. The role name goes between double quotes as it is and must not contain one.
void ensurePgRole(const QString &role, const QString &password)
{
    execPg(QStringLiteral("postgres"),
           // Two suites may create the same role at once: either error
           // means it exists.
           QStringLiteral("DO $$BEGIN CREATE ROLE \"%1\" LOGIN; "
                          "EXCEPTION WHEN duplicate_object OR unique_violation THEN NULL; END$$; "
                          "ALTER ROLE \"%1\" PASSWORD %2")
               .arg(role, sqlLiteral(password)));
}

// On PostgreSQL the database is created at once under a fresh name, whereas on SQLite only an
// unused file name is chosen and nothing is created here. Each call therefore gives a different
// database, even for the same alias.
QString newAliasSection(const QString &alias, sqldialect::Engine engine, const QString &folder)
{
    if (engine == sqldialect::Engine::Postgresql) {
        const QString db = createPgDatabase(alias);
        return QStringLiteral("[alias.%1]\nengine=postgresql\nhost=%2\nport=%3\ndbname=%4\n"
                              "user=%5\n\n")
            .arg(alias, pgHost())
            .arg(aliasPgPort())
            .arg(db, pgUser());
    }
    const QString file = QDir(folder).filePath(alias.toLower() + QLatin1Char('_') + uniqueSuffix() +
                                               QStringLiteral(".sqlite"));
    return QStringLiteral("[alias.%1]\nengine=sqlite\npath=%2\nbusy_timeout_ms=%3\n\n")
        .arg(alias, file)
        .arg(kLockWaitMs);
}

// Changes every busy_timeout_ms in the file and leaves the rest as it was. Only SQLite sections
// carry that key, so a configuration with PostgreSQL aliases alone ends the process.
void setBusyTimeout(const ConfigFolder &config, int milliseconds)
{
    QString ini = QString::fromUtf8(readAll(config.filePath(QStringLiteral("client.ini"))));
    const QRegularExpression key(QStringLiteral("busy_timeout_ms=\\d+"));
    if (!ini.contains(key))
        qFatal("client.ini names no busy_timeout_ms");
    ini.replace(key, QStringLiteral("busy_timeout_ms=%1").arg(milliseconds));
    config.writeClientIni(ini);
}

QString pathologyPgSection()
{
    return QStringLiteral("[pathology.sqlserver]\nconnection=\"Driver={PostgreSQL "
                          "Unicode};Server=127.0.0.1;Port=%1;Database=${remote};"
                          "UID=${user};PWD=${password}\"\n\n")
        .arg(pgPort());
}

QString pathologySqliteSection()
{
    return QStringLiteral("[pathology.sqlserver]\nconnection=\"Driver=SQLite3;"
                          "Database=${remote};Timeout=2000\"\n\n");
}

// A file that cannot be opened gives the same empty result as an empty file, so callers that care
// must check for themselves.
QByteArray readAll(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return file.readAll();
}

// Changes the zone of the whole process, not of one thread. The old value is saved in the
// initializers, before TZ is overwritten.
ProcessZone::ProcessZone(const char *zone)
    : m_had(qEnvironmentVariableIsSet("TZ")), m_previous(qgetenv("TZ"))
{
    qputenv("TZ", zone);
    // The C library keeps the zone it last worked out, so it is told to read TZ again, here and
    // after the restore.
    tzset();
}

ProcessZone::~ProcessZone()
{
    if (m_had)
        qputenv("TZ", m_previous);
    else
        qunsetenv("TZ");
    tzset();
}

} // namespace testsupport
