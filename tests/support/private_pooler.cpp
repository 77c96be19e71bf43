/*
 * Runs a PgBouncer process on a free loopback port, with its settings in a temporary folder, and
 * can switch the server behind it while clients keep the same port. The constructor writes the
 * files, starts the process and waits until the port accepts a connection. repoint() rewrites the
 * same settings file, has it reloaded through psql, and only then ends the sessions on the server
 * left behind. Both go through State, whose host, serverPort and port must be set before
 * writeIni() runs. A missing pgbouncer or test server leaves the object not started; the other
 * failures checked here end the test process.
 */
#include "tests/support/private_pooler.h"

#include "tests/support/program_run.h"
#include "tests/support/testsupport.h"

#include <grp.h>
#include <pwd.h>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QHostAddress>
#include <QProcess>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QThread>
#include <QUuid>
#include <unistd.h>

namespace testsupport {

namespace {

// PATH first, then the sbin folders, which an ordinary user's PATH may leave out. Empty when none
// of them has the program.
QString findProgram(const QString &name)
{
    const QString onPath = QStandardPaths::findExecutable(name);
    return onPath.isEmpty() ? QStandardPaths::findExecutable(
                                  name, {QStringLiteral("/usr/sbin"), QStringLiteral("/sbin")})
                            : onPath;
}

// The system picks the port, as listen() is given none. The probe lets go of it on return, so
// another program can take it before PgBouncer does; the constructor's retries are there for that.
int freePort()
{
    QTcpServer probe;
    if (!probe.listen(QHostAddress::LocalHost))
        qFatal("private pooler: no free port: %s", qPrintable(probe.errorString()));
    return probe.serverPort();
}

// Tests only that a TCP connection is accepted within 200 ms; no database login is tried.
bool answers(int port)
{
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, quint16(port));
    return socket.waitForConnected(200);
}

// The length is compared in UTF-8 bytes, so a short write ends the process too. The file is closed
// on return, before another program reads it.
void writeFile(const QString &path, const QString &text)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) ||
        file.write(text.toUtf8()) != text.toUtf8().size())
        qFatal("private pooler: cannot write %s", qPrintable(path));
}

// Ends every other client session of `database` on the server at `host`
// and `port`, and waits until they are gone.
void endSessions(const QString &host, int port, const QString &database)
{
    // A fresh name for each call, so that this connection cannot replace another one in Qt's
    // registry.
    const QString name = QStringLiteral("pooler_target_") + QUuid::createUuid().toString();
    {
        // This block must end before removeDatabase(): Qt warns of a connection still in use while
        // a QSqlDatabase or QSqlQuery on it is alive.
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QPSQL"), name);
        db.setHostName(host);
        db.setPort(port);
        db.setDatabaseName(database);
        db.setUserName(pgUser());
        if (!db.open())
            qFatal("private pooler: %s", qPrintable(db.lastError().text()));
        QSqlQuery query(db);
        // Shared by both statements, so that the wait counts exactly the kind of session that was
        // told to end. It leaves out this session, which would otherwise end itself, and the
        // server's background processes.
        const QString others =
            QStringLiteral("FROM pg_stat_activity WHERE datname = current_database() AND pid <> "
                           "pg_backend_pid() AND backend_type = 'client backend'");
        if (!query.exec(QStringLiteral("SELECT pg_terminate_backend(pid) ") + others))
            qFatal("private pooler: %s", qPrintable(query.lastError().text()));
        // pg_terminate_backend only sends a signal, so the sessions may still be listed for a
        // while: count them every 10 ms, for up to 20 seconds.
        const QDeadlineTimer deadline(20000);
        for (;;) {
            if (!query.exec(QStringLiteral("SELECT count(*) ") + others) || !query.next())
                qFatal("private pooler: %s", qPrintable(query.lastError().text()));
            if (query.value(0).toInt() == 0)
                break;
            if (deadline.hasExpired())
                qFatal("private pooler: the server sessions of %s did not end",
                       qPrintable(database));
            QThread::msleep(10);
        }
        query = QSqlQuery();
        db.close();
    }
    QSqlDatabase::removeDatabase(name);
}

} // namespace

// Members are destroyed in reverse order, so the process object goes before the folder that holds
// its files.
struct PrivatePooler::State {
    QTemporaryDir dir;
    QProcess process;
    int port = 0;
    QString host;
    int serverPort = 0;

    QString ini() const { return dir.filePath(QStringLiteral("pgbouncer.ini")); }
    // The "*" entry sends whatever database name a client asks for to the one server, so changing
    // host and serverPort moves all the databases at once.
    void writeIni() const
    {
        // As ./test's own poolers, with no socket of its own (the port is
        // the only way in) and its log on its standard error.
        writeFile(ini(), QStringLiteral("[databases]\n* = host=%1 port=%2\n\n[pgbouncer]\n"
                                        "listen_addr = 127.0.0.1\nlisten_port = %3\n"
                                        "unix_socket_dir =\nauth_type = trust\nauth_file = %4\n"
                                        "admin_users = %5\npool_mode = transaction\n"
                                        "default_pool_size = 2\nmax_client_conn = 100\n"
                                        "server_reset_query = DISCARD ALL\n")
                             .arg(host)
                             .arg(serverPort)
                             .arg(port)
                             .arg(dir.filePath(QStringLiteral("userlist.txt")), pgUser()));
    }
};

// Returning early leaves the process unstarted, which is what started() reports as false.
PrivatePooler::PrivatePooler() : m_state(std::make_unique<State>())
{
    const QString program = findProgram(QStringLiteral("pgbouncer"));
    if (program.isEmpty() || !postgresAvailable())
        return;
    State &state = *m_state;
    if (!state.dir.isValid())
        qFatal("private pooler: no temporary folder");
    // PgBouncer refuses to run as root: as root it runs as the server's
    // own user, which must read its folder.
    const passwd *owner = ::geteuid() == 0 ? ::getpwnam(qPrintable(pgUser())) : nullptr;
    if (::geteuid() == 0 && !owner)
        qFatal("private pooler: no user %s", qPrintable(pgUser()));
    // QTemporaryDir makes a folder that only its owner can enter. The pooler may run under another
    // account, so the others get read and enter rights, but not write.
    QFile::setPermissions(state.dir.path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner |
                                                QFile::ReadGroup | QFile::ExeGroup |
                                                QFile::ReadOther | QFile::ExeOther);
    writeFile(state.dir.filePath(QStringLiteral("userlist.txt")),
              QStringLiteral("\"%1\" \"\"\n").arg(pgUser()));
    if (owner) {
        // Copied out because getpwnam() returns storage that a later call may overwrite, while the
        // modifier runs only when the process starts.
        const uid_t uid = owner->pw_uid;
        const gid_t gid = owner->pw_gid;
        state.process.setChildProcessModifier([uid, gid] {
            // The order matters: groups and group id can be changed only while still root, so
            // setuid() comes last. This runs in the child, where _exit() leaves without the test's
            // own exit handlers.
            if (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0)
                ::_exit(126);
        });
    }
    // PgBouncer logs to its standard error; merged, that log is what readAll() returns for the
    // last message below.
    state.process.setProcessChannelMode(QProcess::MergedChannels);
    state.host = pgHost();
    state.serverPort = pgPort();
    for (int attempt = 0; attempt < 10; ++attempt) {
        state.port = freePort();
        state.writeIni();
        state.process.start(program, {state.ini()});
        if (!state.process.waitForStarted(10000))
            qFatal("private pooler: %s", qPrintable(state.process.errorString()));
        const QDeadlineTimer deadline(10000);
        // Stops waiting as soon as the process ends, as it does when it cannot bind its port,
        // rather than using up the 10 seconds.
        while (state.process.state() == QProcess::Running && !deadline.hasExpired()) {
            if (answers(state.port))
                return;
            QThread::msleep(20);
        }
        // Another program took the port meanwhile: another one.
        state.process.kill();
        // A QProcess cannot be started again while its last program still runs.
        state.process.waitForFinished(10000);
    }
    qFatal("private pooler: PgBouncer did not start: %s", state.process.readAll().constData());
}

// Asks it to end first, and kills it after 10 seconds, so that no pooler outlives the test.
PrivatePooler::~PrivatePooler()
{
    QProcess &process = m_state->process;
    if (process.state() == QProcess::NotRunning)
        return;
    process.terminate();
    if (!process.waitForFinished(10000)) {
        process.kill();
        process.waitForFinished(10000);
    }
}

// The present state of the process, not a remembered success: it turns false once QProcess has
// noticed that the pooler ended.
bool PrivatePooler::started() const
{
    return m_state->process.state() == QProcess::Running;
}

// Stays 0 when the constructor returned early.
int PrivatePooler::port() const
{
    return m_state->port;
}

// Names no password, since the pooler's auth_type is trust. The blank line at the end lets
// sections be joined one after another.
QString PrivatePooler::aliasSection(const QString &alias, const QString &database) const
{
    return QStringLiteral("[alias.%1]\nengine=postgresql\nhost=127.0.0.1\nport=%2\ndbname=%3\n"
                          "user=%4\n\n")
        .arg(alias)
        .arg(m_state->port)
        .arg(database, pgUser());
}

// The server being left is noted before State is overwritten, as its sessions are ended last.
void PrivatePooler::repoint(const QString &host, int port, const QString &database)
{
    State &state = *m_state;
    const QString leftHost = state.host;
    const int leftPort = state.serverPort;
    state.host = host;
    state.serverPort = port;
    state.writeIni();
    // "pgbouncer" is the pooler's admin console, open to this user through admin_users in the
    // settings. -X keeps a personal psqlrc out of it.
    const ProgramRun reload =
        runProgram(findProgram(QStringLiteral("psql")),
                   {QStringLiteral("-X"), QStringLiteral("-q"), QStringLiteral("-h"),
                    QStringLiteral("127.0.0.1"), QStringLiteral("-p"), QString::number(state.port),
                    QStringLiteral("-U"), pgUser(), QStringLiteral("-d"),
                    QStringLiteral("pgbouncer"), QStringLiteral("-c"), QStringLiteral("RELOAD")});
    if (reload.exitCode != 0)
        qFatal("private pooler: RELOAD failed: %s", qPrintable(reload.describe()));
    // Only after the reload: sessions ended earlier could be opened again on the old server. This
    // ends the other clients of the database there too, not just the pooler's.
    endSessions(leftHost, leftPort, database);
}

} // namespace testsupport
