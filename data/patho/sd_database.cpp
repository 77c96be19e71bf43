/*
 * Opens, shares and closes an ODBC connection to the pathology server without freezing the calling
 * thread. connect() gathers settings, secrets and the connection string into a request copied to a
 * worker thread, which logs in and hands back a shared handle with the server's product name.
 * disconnect() gives that handle to another worker, which drops its reference. Open queries are
 * counted, and the connection ends with the last one unless it is to be kept. The time limits and
 * the section name used in messages are loaded by connect(), so watches for queries are to be made
 * after it.
 */
#include "data/patho/sd_database.h"

#include "data/common/error.h"
#include "data/config/client_config.h"
#include "data/config/secret_memory.h"
#include "data/patho/odbc_connection_string.h"
#include "data/patho/odbc_statement.h"
#include "data/patho/odbc_worker.h"

#include <QScopeGuard>
#include <QVarLengthArray>
#include <vector>

namespace {
// Built on first use, so a database constructed during static initialisation already finds it.
// Nothing locks the list, so databases are to be created, looked up and destroyed on one thread.
std::vector<TSDDatabase *> &registry()
{
    static std::vector<TSDDatabase *> databases;
    return databases;
}

// A value outside the three cases falls through to read committed.
SQLUINTEGER odbcLevel(TSDDatabase::IsolationLevel level)
{
    switch (level) {
    case TSDDatabase::tiDirtyRead:
        return SQL_TXN_READ_UNCOMMITTED;
    case TSDDatabase::tiReadCommitted:
        return SQL_TXN_READ_COMMITTED;
    case TSDDatabase::tiRepeatableRead:
        return SQL_TXN_REPEATABLE_READ;
    }
    return SQL_TXN_READ_COMMITTED;
}
// The nearest level the server offers at or above `wanted` (Oracle has
// no dirty read).
SQLUINTEGER offeredLevel(SQLHDBC handle, SQLUINTEGER wanted)
{
    SQLUINTEGER offered = 0;
    // When the driver does not answer or reports no level, `wanted` is returned as is, and setting
    // it later shows whether the server takes it.
    if (!SQL_SUCCEEDED(
            SQLGetInfoW(handle, SQL_TXN_ISOLATION_OPTION, &offered, sizeof offered, nullptr)) ||
        offered == 0 || (offered & wanted) != 0)
        return wanted;
    // The ODBC constants are single bits that grow with strictness (1, 2, 4, 8), so `>` compares
    // strictness and the first match is the nearest. With an offer of 10 (2 + 8), a wanted 1
    // becomes 2 and a wanted 4 becomes 8.
    const SQLUINTEGER stricter[] = {SQL_TXN_READ_UNCOMMITTED, SQL_TXN_READ_COMMITTED,
                                    SQL_TXN_REPEATABLE_READ, SQL_TXN_SERIALIZABLE};
    for (const SQLUINTEGER level : stricter) {
        if (level > wanted && (offered & level))
            return level;
    }
    // Nothing stricter is offered: the caller's attempt to set this level then reports the
    // refusal.
    return wanted;
}

// What the worker hands back. If the caller has given up, this result is destroyed with the task,
// and the handle it owns is disconnected there.
struct Opened {
    std::shared_ptr<odbc::ConnectionHandle> connection;
    QString dbmsName;
};

// Everything a connection needs, by value: it is made on the worker thread.
struct OpenRequest {
    QString connectionString;
    SQLUINTEGER isolation = SQL_TXN_READ_COMMITTED;
    QString context;        // the message of a failed connection
    QString isolationError; // the message of a refused isolation level
    QString driverAdvice;   // added to it when the driver is not there
    QStringList secrets;
    int loginTimeoutS = 0;
    // Shared, since a worker given up on still uses it after connect() has thrown.
    std::shared_ptr<odbc::CallWatch> watch;
};

// ODBC passes integer attributes in the pointer argument.
SQLPOINTER integerAttribute(SQLUINTEGER value)
{
    // NOLINTNEXTLINE(performance-no-int-to-ptr)
    return reinterpret_cast<SQLPOINTER>(quintptr(value));
}

// Runs on the worker thread and touches nothing but the request and its own handle. Each throw
// releases the handle on the way out, after the message has been read from it.
Opened openConnection(const OpenRequest &request)
{
    auto connection = std::make_shared<odbc::ConnectionHandle>();
    // Without a connection handle, the diagnostics can be read from the environment alone.
    if (!connection->allocated()) {
        throw Error(odbc::describe(request.context, SQL_HANDLE_ENV, connection->environment(),
                                   request.secrets));
    }
    // A second later than the watch, whose message is ours: the driver's
    // own timeout (libpq counts whole seconds) only ends a worker given up
    // on. A driver may ignore it (the SQLite ODBC driver does).
    SQLSetConnectAttrW(connection->get(), SQL_ATTR_LOGIN_TIMEOUT,
                       integerAttribute(SQLUINTEGER(request.loginTimeoutS + 1)), SQL_IS_UINTEGER);
    // The whole string is ours, values quoted; no login dialog can appear
    // whatever LoginPrompt says.
    const QString &text = request.connectionString;
    // A login overrunning the limit throws the watch's own error from here, so the branch below
    // deals with the other failures. The clock restarts when this call ends, so the requests that
    // follow get a fresh limit.
    const SQLRETURN r = request.watch->call(SQL_HANDLE_DBC, connection->get(), [&] {
        return SQLDriverConnectW(
            connection->get(), nullptr,
            const_cast<SQLWCHAR *>(reinterpret_cast<const SQLWCHAR *>(text.utf16())),
            SQLSMALLINT(text.size()), nullptr, 0, nullptr, SQL_DRIVER_NOPROMPT);
    });
    // The diagnostics must be read before another ODBC call on this handle, which would replace
    // them.
    if (!SQL_SUCCEEDED(r)) {
        QString message =
            odbc::describe(request.context, SQL_HANDLE_DBC, connection->get(), request.secrets);
        // IM002: no such driver; IM003: its library does not load, which
        // unixODBC reports as a warning (01000) naming the library.
        const QStringList states = odbc::diagnosticStates(SQL_HANDLE_DBC, connection->get());
        if (states.contains(QLatin1String("IM002")) || states.contains(QLatin1String("IM003")) ||
            message.contains(QLatin1String("Can't open lib")))
            message += request.driverAdvice;
        throw Error(message);
    }
    // Set before the remaining steps, so that a refused isolation level still disconnects through
    // the destructor.
    connection->setConnected();

    Opened opened;
    QVarLengthArray<SQLWCHAR, 128> name(128);
    SQLSMALLINT length = 0;
    // Both lengths are in bytes, and the returned one is the full length even when the name was
    // cut. 40 bytes give 20 characters; 300 bytes would give 150 and are held to 127, leaving out
    // the terminator. A failure just leaves the name empty.
    if (SQL_SUCCEEDED(SQLGetInfoW(connection->get(), SQL_DBMS_NAME, name.data(),
                                  SQLSMALLINT(name.size() * sizeof(SQLWCHAR)), &length))) {
        opened.dbmsName = odbc::wideText(
            name.data(), qMin<qsizetype>(length / qsizetype(sizeof(SQLWCHAR)), name.size() - 1));
    }
    const SQLUINTEGER level = offeredLevel(connection->get(), request.isolation);
    if (!SQL_SUCCEEDED(SQLSetConnectAttrW(connection->get(), SQL_ATTR_TXN_ISOLATION,
                                          integerAttribute(level), SQL_IS_UINTEGER))) {
        throw Error(odbc::describe(request.isolationError, SQL_HANDLE_DBC, connection->get(),
                                   request.secrets));
    }
    opened.connection = std::move(connection);
    return opened;
}

} // namespace

TSDDatabase::TSDDatabase(QObject *parent) : QObject(parent)
{
    registry().push_back(this);
}

TSDDatabase::~TSDDatabase()
{
    // The owner may be half destroyed by now, so the wait inside disconnect() must not call back
    // into it.
    m_waitCallback = {};
    disconnect();
    std::erase(registry(), this);
}

// Ignores case. With duplicate names the database created first wins; without a match the result
// is null.
TSDDatabase *TSDDatabase::findByName(const QString &name)
{
    for (TSDDatabase *database : registry()) {
        if (database->DatabaseName.compare(name, Qt::CaseInsensitive) == 0)
            return database;
    }
    return nullptr;
}

// Tells that a handle is held, not that the server still answers.
bool TSDDatabase::isConnected() const
{
    return m_connection != nullptr;
}

// Finds the first "key=value" entry whose trimmed name matches, whatever its case. The value is
// kept untouched after the first equals sign: "Password=a=b" gives "a=b". A missing key gives an
// empty string.
QString TSDDatabase::param(const QString &key) const
{
    for (const QString &entry : Params) {
        const qsizetype equals = entry.indexOf(QLatin1Char('='));
        if (equals >= 0 && entry.left(equals).trimmed().compare(key, Qt::CaseInsensitive) == 0)
            return entry.mid(equals + 1);
    }
    return {};
}

// Unlike param(), goes on past the first match, so that the password of a repeated entry is hidden
// from messages too.
QStringList TSDDatabase::secrets() const
{
    QStringList result;
    for (const QString &entry : Params) {
        const qsizetype equals = entry.indexOf(QLatin1Char('='));
        if (equals < 0 || entry.left(equals).trimmed().compare(QLatin1String("password"),
                                                               Qt::CaseInsensitive) != 0)
            continue;
        odbcconnection::Values values;
        values.password = entry.mid(equals + 1);
        result << odbcconnection::secretsOf(values);
    }
    return result;
}

QString TSDDatabase::connectionString() const
{
    const bool oracle = ServerType == stOracle;
    const QString templateText = clientconfig::pathologyTemplate(
        oracle ? QStringLiteral("oracle") : QStringLiteral("sqlserver"));
    const QString user = param(QStringLiteral("USER NAME"));
    QString password = param(QStringLiteral("Password"));
    odbcconnection::Values values =
        oracle ? odbcconnection::oracleValues(RemoteDatabase, user, password)
               : odbcconnection::sqlServerValues(RemoteDatabase, user, password);
    // This copy of the password is ours alone once `password` lets it go.
    secretmemory::wipe(password);
    // Runs once build() has made its result, and also if it throws. The returned string still
    // holds the password, and wiping it falls to the caller.
    const auto wiped = qScopeGuard([&] { secretmemory::wipe(values.password); });
    return odbcconnection::build(templateText, values);
}

QString TSDDatabase::kind() const
{
    return ServerType == stOracle ? QStringLiteral("oracle") : QStringLiteral("sqlserver");
}

// Tells the user which setting to change when a limit is hit. The section name comes from
// connect(), which must have stored it first.
QString TSDDatabase::waitSetting(const QString &key) const
{
    return QStringLiteral("clé %1 de la section [%2] de %3")
        .arg(key, m_waitsSection, clientconfig::clientFile());
}

QString TSDDatabase::serverText() const
{
    if (RemoteDatabase.isEmpty())
        return QStringLiteral("le serveur de pathologie");
    return QStringLiteral("le serveur de pathologie « %1 »").arg(RemoteDatabase);
}

// Blocks until the worker has finished or is given up on. m_connection is assigned last, so after
// a throw the database still counts as disconnected.
void TSDDatabase::connect()
{
    if (isConnected())
        return;
    OpenRequest request;
    request.context =
        QStringLiteral("Connexion à la base de pathologie \"%1\" impossible").arg(DatabaseName);
    request.isolationError =
        QStringLiteral("Niveau d'isolation refusé par la base de pathologie \"%1\"")
            .arg(DatabaseName);
    // Collected before anything can fail, since the error messages below are filtered with it.
    request.secrets = secrets();
    request.isolation = odbcLevel(TransIsolation);
    try {
        const clientconfig::PathologyWaits waits = clientconfig::pathologyWaits(kind());
        // Kept in members because disconnect(), newQueryWatch() and waitSetting() need them after
        // this call.
        m_loginTimeoutS = waits.loginTimeoutS;
        m_queryTimeoutS = waits.queryTimeoutS;
        m_waitsSection = waits.section;
        request.driverAdvice =
            QStringLiteral(" ; le pilote ODBC que nomme le modèle de la section [%1] de %2 "
                           "n'est pas installé : installez-le, « odbcinst -q -d » liste ceux qui "
                           "le sont")
                .arg(waits.section, clientconfig::clientFile());
        request.connectionString = connectionString();
    } catch (const Error &error) {
        throw Error(request.context + QStringLiteral(" : ") +
                    withoutSecrets(error.message(), request.secrets));
    }
    // The string holds the password; the worker's copy of the request is
    // gone once its call ends.
    const auto wiped = qScopeGuard([&] { secretmemory::wipe(request.connectionString); });
    // The same figure serves twice: with 15, the watch gives up after 15 seconds and the driver is
    // told 16.
    request.loginTimeoutS = m_loginTimeoutS;
    // The arg() calls bind to the literal before the +, so a percent sign in the context is not
    // taken for a placeholder.
    request.watch = std::make_shared<odbc::CallWatch>(
        std::chrono::seconds(m_loginTimeoutS),
        withoutSecrets(request.context + QStringLiteral(" : %1 n'a pas répondu dans le délai de "
                                                        "connexion de %2 s (%3)")
                                             .arg(serverText())
                                             .arg(m_loginTimeoutS)
                                             .arg(waitSetting(QStringLiteral("login_timeout_s"))),
                       request.secrets));
    // Captured by value: on a timeout this frame is left while the worker may still be reading its
    // request.
    Opened opened = odbc::runOffThread([request] { return openConnection(request); },
                                       m_waitCallback, request.watch);
    m_connection = std::move(opened.connection);
    m_dbmsName = std::move(opened.dbmsName);
}

void TSDDatabase::disconnect()
{
    if (!m_connection)
        return;
    // A query closed late finds zero, and queryClosed() does not count below it.
    m_openQueries = 0;
    // Sent while m_connection is still set, so directly connected receivers can let go of what
    // they hold on it.
    Q_EMIT aboutToDisconnect();
    m_dbmsName.clear();
    // A server may keep the disconnection waiting too: past the login
    // timeout the worker is left to end it alone. The last owner of the
    // connection (a worker still in a statement on it) disconnects it.
    const auto watch =
        std::make_shared<odbc::CallWatch>(std::chrono::seconds(m_loginTimeoutS), QString());
    // Also reached from the destructor, so a timeout must not escape. The watch's message is empty
    // because the error is dropped.
    try {
        // The move empties m_connection before the wait begins: isConnected() is already false for
        // the wait callback, and a nested disconnect() returns at once.
        odbc::runOffThread([connection = std::move(m_connection)]() mutable { connection.reset(); },
                           m_waitCallback, watch);
    } catch (const Error &) {
        // Given up on: nothing is left to do here.
    }
}

void TSDDatabase::queryOpened()
{
    ++m_openQueries;
}

void TSDDatabase::queryClosed()
{
    if (m_openQueries > 0)
        --m_openQueries;
    // With two queries open, the first close leaves one and keeps the connection; the second
    // reaches zero and ends it.
    if (m_openQueries == 0 && !KeepConnection)
        disconnect();
}

int TSDDatabase::queryTimeoutS() const
{
    return m_queryTimeoutS;
}

// Made anew for each query, because a watch carries the clock and the cancelled state of one run.
std::shared_ptr<odbc::CallWatch> TSDDatabase::newQueryWatch() const
{
    return std::make_shared<odbc::CallWatch>(
        std::chrono::seconds(m_queryTimeoutS),
        withoutSecrets(QStringLiteral("Exécution de la requête de pathologie impossible : %1 n'a "
                                      "pas répondu dans le délai de %2 s (%3) ; la requête a été "
                                      "annulée")
                           .arg(serverText())
                           .arg(m_queryTimeoutS)
                           .arg(waitSetting(QStringLiteral("query_timeout_s"))),
                       secrets()));
}

// Relies on the name the server gave at login, not on ServerType, which has no part in this test.
// An empty name gives false.
bool TSDDatabase::comparesDatesAsText() const
{
    return m_dbmsName.startsWith(QLatin1String("SQLite"), Qt::CaseInsensitive);
}
