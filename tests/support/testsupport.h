#pragma once

#include "data/common/sql_dialect.h"

#include <QByteArray>
#include <QSqlDatabase>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

// Shared by the test suites: a private configuration folder and databases on the throwaway
// PostgreSQL server that
// ./test starts (CFP_TEST_PG_HOST, CFP_TEST_PG_PORT, CFP_TEST_PG_USER).
namespace testsupport {

// Call before QApplication exists: offscreen platform, private runtime
// folder, private ODBC configuration (no driver log), quiet locale.
void prepareProcess();

// The ODBC system folder prepared by prepareProcess(): odbcinst.ini with the
// drivers "PostgreSQL Unicode", "SQLite3" and "FreeTDS", logs off.
QString odbcSysIni();
// Writes such a folder (odbcinst.ini and an empty odbc.ini) with psqlODBC's
// logs as given (Debian's own default is CommLog=1); returns `folder`.
QString writeOdbcSysIni(const QString &folder, bool commLog, bool debugLog);

bool postgresAvailable();

// True under ./test (CFP_TEST_REQUIRE_ALL=1), which installs every tool and
// starts the server: there a missing one fails the test; a suite run by
// hand skips what it cannot reach.
bool everythingRequired();
QString pgHost();
int pgPort();
QString pgUser();

// A configuration folder of its own for this process: XDG_CONFIG_HOME
// points at it while the object lives.
class ConfigFolder {
public:
    ConfigFolder();
    ~ConfigFolder();
    QString path() const; // .../correctif-facturation-patho
    QString filePath(const QString &name) const;
    // Writes client.ini with the given content.
    void writeClientIni(const QString &content) const;
    // Writes deployment.ini owner-only with the two passwords.
    void writeDeployment(const QString &configIntegPassword,
                         const QString &pathoDefaultPassword) const;

private:
    QTemporaryDir m_dir;
    QByteArray m_previous;
    bool m_hadPrevious = false;
};

// The SQLite lock wait (busy_timeout_ms) of the aliases below: far above
// what a wait for another connection's transaction takes on a loaded
// machine, so that such a wait never runs out. A test that wants the wait
// to run out (the lock held throughout) shortens it with setBusyTimeout.
constexpr int kLockWaitMs = 60000;
// A lock wait meant to run out.
constexpr int kShortLockWaitMs = 1000;

// A fresh database for an alias: a SQLite file in `folder`, or a new
// database on the test server. Returns the client.ini section text
// "[alias.<alias>]..." that resolves to it.
QString newAliasSection(const QString &alias, sqldialect::Engine engine, const QString &folder);
// Sets busy_timeout_ms of every SQLite alias in the folder's client.ini.
void setBusyTimeout(const ConfigFolder &config, int milliseconds);

// A superuser connection to a database of the test server, added under
// `name` and opened; check isOpen() (lastError() says why not).
QSqlDatabase openPgConnection(const QString &name, const QString &database);

// Creates a database on the test server and returns its name.
QString createPgDatabase(const QString &prefix);
// Runs SQL (one or more statements) as the server's superuser on a database.
void execPg(const QString &database, const QString &sql);
// Ends, as a server restart would, every session the tool holds on these
// databases of the test server, and returns once they are gone.
void endToolSessions(const QStringList &databases);
// Creates (or resets the password of) a login role for password
// authentication over TCP, as the ODBC tests use it.
void ensurePgRole(const QString &role, const QString &password);

// An ODBC connection-string template section for the pathology kind
// "sqlserver" reaching a PostgreSQL database of the test server through
// psqlODBC over TCP on 127.0.0.1 (password authentication), with ${remote}
// taken as the database name.
QString pathologyPgSection();
// The same kind reaching a SQLite file through the SQLite ODBC driver, with
// ${remote} as the file path.
QString pathologySqliteSection();

// Reads a whole file's bytes (to check that no secret is stored in clear).
QByteArray readAll(const QString &path);

// The process's time zone (TZ, then tzset) for the life of the object.
class ProcessZone {
public:
    explicit ProcessZone(const char *zone);
    ~ProcessZone();
    ProcessZone(const ProcessZone &) = delete;
    ProcessZone &operator=(const ProcessZone &) = delete;

private:
    bool m_had;
    QByteArray m_previous;
};

} // namespace testsupport

// Skips the test with `reason` when `available` is false, or fails it under
// ./test. For a test function or its _data() function.
#define CFP_SKIP_UNLESS(available, reason)                                                         \
    do {                                                                                           \
        if (!(available)) {                                                                        \
            if (testsupport::everythingRequired())                                                 \
                QFAIL(qPrintable(QStringLiteral("missing under ./test: ") + (reason)));            \
            QSKIP(qPrintable(QString(reason)));                                                    \
        }                                                                                          \
    } while (false)

#define CFP_REQUIRE_POSTGRES()                                                                     \
    CFP_SKIP_UNLESS(testsupport::postgresAvailable(),                                              \
                    QStringLiteral("needs the PostgreSQL test server (run through ./test)"))
