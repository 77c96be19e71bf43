#include "data/local/ads_connection.h"

#include "data/common/dataset.h"
#include "data/common/error.h"
#include "data/local/pg_types.h"
#include "data/local/sqlite_sync_vfs.h"

#include <memory>
#include <QAtomicInt>
#include <QFileInfo>
#include <QSqlDriver>
#include <QSqlError>
#include <QSqlField>
#include <QSqlQuery>
#include <QSqlRecord>
#include <utility>
#if CFP_SQLITE_WAIT_HANDLERS
#include <sqlite3.h>
#endif

namespace {
QAtomicInt g_connectionCounter;

// Between two calls of the wait callback: repaint stays smooth, and the
// statement pays for a check every few thousand steps only.
constexpr qint64 kWaitCallbackMs = 15;
constexpr int kProgressSteps = 20000;
constexpr int kBusySleepMs = 10;

// PostgreSQL's SQLSTATEs for a lock wait and a statement ended by their limits.
constexpr auto kLockNotAvailable = "55P03";
constexpr auto kQueryCanceled = "57014";
// read_only_sql_transaction: a write on a hot standby or in a read-only transaction.
constexpr auto kReadOnlyTransaction = "25006";

// The server an alias reaches, as its section names it.
QString serverName(const clientconfig::AliasTarget &target)
{
    if (!target.service.isEmpty())
        return QStringLiteral("le serveur PostgreSQL du service « %1 »").arg(target.service);
    QString where = target.host.isEmpty() ? QStringLiteral("socket locale") : target.host;
    if (target.port > 0)
        where += QStringLiteral(":%1").arg(target.port);
    return QStringLiteral("le serveur PostgreSQL « %1 »").arg(where);
}

QString settingText(const clientconfig::AliasTarget &target, const char *key)
{
    return QStringLiteral("clé %1 de la section [%2] de %3")
        .arg(QLatin1String(key), target.section, clientconfig::clientFile());
}

// The last SQLite lock wait that ran out on this thread: the statement's
// error, which surfaces right after on the same thread, names its limit.
struct BusyLimit {
    QString alias;
    QString setting;
    int milliseconds = 0;
};
thread_local BusyLimit t_lastBusyLimit;

// What to check when a connection is refused, after the driver's words.
QString connectionAdvice(const clientconfig::AliasTarget &target)
{
    if (target.engine == sqldialect::Engine::Sqlite) {
        return QStringLiteral(" ; vérifiez que le compte qui lance le programme peut lire et "
                              "écrire le fichier %1 et son dossier (ls -l)")
            .arg(target.path);
    }
    return QStringLiteral(" ; vérifiez que le serveur est démarré et joignable, les clés "
                          "service, host, port, dbname et user de la section [%1] de %2 et le "
                          "fichier .pgpass, puis lancez « cfp-admin check »")
        .arg(target.section, clientconfig::clientFile());
}

bool isBusy(const QSqlError &error)
{
    // SQLITE_BUSY (5) and SQLITE_LOCKED (6), as QSQLITE reports them.
    const QString code = error.nativeErrorCode();
    return code == QLatin1String("5") || code == QLatin1String("6") ||
           error.databaseText().contains(QLatin1String("database is locked"));
}

} // namespace

TAdsConnection::TAdsConnection(QObject *parent)
    : QObject(parent),
      m_connectionName(QStringLiteral("ads_%1").arg(g_connectionCounter.fetchAndAddRelaxed(1)))
{
}

TAdsConnection::~TAdsConnection()
{
    sqlitesync::setThreadWait(this, {});
    disconnect();
}

bool TAdsConnection::isConnected() const
{
    return QSqlDatabase::contains(m_connectionName) &&
           QSqlDatabase::database(m_connectionName, false).isOpen();
}

QString TAdsConnection::describe(const QString &context, const QSqlError &error)
{
    QString detail = error.databaseText().trimmed();
    const QString driver = error.driverText().trimmed();
    if (detail.isEmpty())
        detail = driver;
    else if (!driver.isEmpty() && !detail.contains(driver))
        detail = driver + QStringLiteral(" : ") + detail;
    if (isBusy(error) && !t_lastBusyLimit.setting.isEmpty()) {
        // Told once: a later error of another kind must not name this wait.
        const BusyLimit limit = std::exchange(t_lastBusyLimit, {});
        return QStringLiteral("%1 : la base de données est occupée, un autre programme la "
                              "verrouille encore après le délai d'attente de %2 ms de la base "
                              "\"%3\" (%4)")
            .arg(context)
            .arg(limit.milliseconds)
            .arg(limit.alias, limit.setting);
    }
    if (isBusy(error)) {
        return QStringLiteral("%1 : la base de données est occupée, un autre programme la "
                              "verrouille encore après le délai d'attente (%2)")
            .arg(context, detail);
    }
    return detail.isEmpty() ? context : context + QStringLiteral(" : ") + detail;
}

QString TAdsConnection::waitExplanation(const QString &sqlState, qint64 elapsedMs) const
{
    m_lastErrorEndedAWait = false;
    if (m_engine != sqldialect::Engine::Postgresql)
        return {};
    // The same codes also end a NOWAIT lock or a cancelled statement: only
    // a statement that lasted the limit ran out of it. That limit is what
    // the operation had left of the key's value, which the message names.
    if (sqlState == QLatin1String(kLockNotAvailable) && elapsedMs >= m_lockLimitMs) {
        m_lastErrorEndedAWait = true;
        return QStringLiteral("une autre session verrouille encore les lignes ou la table "
                              "demandées de la base \"%1\" sur %2 après le délai d'attente des "
                              "verrous de %3 ms (%4) ; la requête a été annulée")
            .arg(AliasName, serverName(m_target))
            .arg(m_target.lockTimeoutMs)
            .arg(settingText(m_target, "lock_timeout_ms"));
    }
    if (sqlState == QLatin1String(kQueryCanceled) &&
        elapsedMs >= qint64(m_target.statementTimeoutS) * 1000) {
        m_lastErrorEndedAWait = true;
        return QStringLiteral("%1 n'a pas terminé la requête sur la base \"%2\" dans le délai de "
                              "%3 s (%4) ; elle a été annulée")
            .arg(serverName(m_target), AliasName)
            .arg(m_target.statementTimeoutS)
            .arg(settingText(m_target, "statement_timeout_s"));
    }
    return {};
}

QString TAdsConnection::describe(const QString &context, const QSqlError &error,
                                 const QElapsedTimer &started) const
{
    const QString wait = waitExplanation(error.nativeErrorCode(), started.elapsed());
    return wait.isEmpty() ? describe(context, error) : context + QStringLiteral(" : ") + wait;
}

TAdsConnection::Fetched TAdsConnection::fetchAll(QSqlQuery &query, const QString &context)
{
    Fetched result;
    const QSqlRecord record = query.record();
    for (int c = 0; c < record.count(); ++c)
        result.names << record.fieldName(c);
    bool pgDates = false;
    if (query.driver() && query.driver()->dbmsType() == QSqlDriver::DbmsType::PostgreSQL) {
        for (int c = 0; c < record.count(); ++c) {
            const int type = record.field(c).metaType().id();
            pgDates = pgDates || type == QMetaType::QDate || type == QMetaType::QDateTime;
        }
    }
    result.rows = RowSet(record.count());
    QVector<QVariant> row(record.count());
    while (query.next()) {
        for (int c = 0; c < record.count(); ++c)
            row[c] = query.value(c);
        if (pgDates)
            pgtypes::readDates(query, row);
        result.rows.append(row);
    }
    const QSqlError error = query.lastError();
    query.finish();
    if (error.isValid())
        throw Error(describe(context, error));
    return result;
}

void TAdsConnection::connect()
{
    if (isConnected())
        return;
    if (AliasName.isEmpty())
        throw Error(QStringLiteral("Aucun alias de base de données n'est défini"));
    const clientconfig::AliasTarget target = clientconfig::resolveAlias(AliasName);
    if (QSqlDatabase::contains(m_connectionName))
        QSqlDatabase::removeDatabase(m_connectionName);

    const bool sqlite = target.engine == sqldialect::Engine::Sqlite;
    QSqlDatabase db = QSqlDatabase::addDatabase(
        sqlite ? QStringLiteral("QSQLITE") : QStringLiteral("QPSQL"), m_connectionName);
    if (!db.isValid()) {
        QSqlDatabase::removeDatabase(m_connectionName);
        throw Error(QStringLiteral("Le pilote Qt SQL %1 n'est pas installé ; installez le paquet "
                                   "%2 (« apt-get install %2 », ou « ./run » qui installe ce qui "
                                   "manque)")
                        .arg(sqlite ? QStringLiteral("QSQLITE") : QStringLiteral("QPSQL"),
                             sqlite ? QStringLiteral("libqt6sql6-sqlite")
                                    : QStringLiteral("libqt6sql6-psql")));
    }
    if (sqlite) {
        m_engine = sqldialect::Engine::Sqlite;
        // Opening a missing file would create an empty database and hide
        // a wrong path behind "no such table".
        if (!QFileInfo(target.path).isFile()) {
            db = QSqlDatabase();
            QSqlDatabase::removeDatabase(m_connectionName);
            throw Error(
                QStringLiteral("Base de données \"%1\" introuvable : %2 ; corrigez la "
                               "clé path de la section [%3] de %4")
                    .arg(AliasName, target.path, target.section, clientconfig::clientFile()));
        }
        db.setDatabaseName(target.path);
        db.setConnectOptions(QStringLiteral("QSQLITE_BUSY_TIMEOUT=%1").arg(target.busyTimeoutMs));
    } else {
        m_engine = sqldialect::Engine::Postgresql;
        db.setDatabaseName(target.database);
        db.setHostName(target.host);
        if (target.port > 0)
            db.setPort(target.port);
        db.setUserName(target.user);
        QStringList options;
        if (!target.service.isEmpty()) {
            QString service = target.service;
            service.replace(QLatin1Char('\\'), QStringLiteral("\\\\"));
            service.replace(QLatin1Char('\''), QStringLiteral("\\'"));
            options << QStringLiteral("service='%1'").arg(service);
        }
        options << QStringLiteral("application_name=correctif-facturation-patho");
        // libpq's connect runs on this thread: a server that never answers
        // must not keep it (and a window) waiting for ever. A server machine
        // that goes away during a statement is found out by TCP keepalives,
        // which its system answers however long the statement works.
        options << QStringLiteral("connect_timeout=%1").arg(target.connectTimeoutS)
                << QStringLiteral("keepalives_idle=%1").arg(target.connectTimeoutS)
                << QStringLiteral("keepalives_interval=%1").arg(qMax(1, target.connectTimeoutS / 3))
                << QStringLiteral("keepalives_count=3");
        db.setConnectOptions(options.join(QLatin1Char(';')));
    }
    if (sqlite && callsBackOnSqlite())
        sqlitesync::install();
    QElapsedTimer connecting;
    connecting.start();
    if (!db.open()) {
        const QString context =
            QStringLiteral("Connexion à la base \"%1\" impossible").arg(AliasName);
        // libpq counts connect_timeout from a whole-second clock, so it may
        // give up up to a second early; nothing else fails that late.
        const bool timedOut =
            !sqlite && connecting.elapsed() >= qint64(target.connectTimeoutS - 1) * 1000;
        const QString message =
            timedOut ? QStringLiteral("%1 : %2 n'a pas répondu dans le délai de connexion de %3 s "
                                      "(%4)")
                           .arg(context, serverName(target))
                           .arg(target.connectTimeoutS)
                           .arg(settingText(target, "connect_timeout_s"))
                     : describe(context, db.lastError()) + connectionAdvice(target);
        db = QSqlDatabase();
        QSqlDatabase::removeDatabase(m_connectionName);
        throw Error(message);
    }
    m_target = target;
    ++m_session;
    m_transactionDepth = 0;
    m_busySpentMs = 0;
    m_busyCurrentMs = 0;
    m_lockSpentMs = 0;
    m_lockLimitMs = target.lockTimeoutMs;
    if (sqlite)
        installSqliteHandlers(db, target.busyTimeoutMs);
}

void TAdsConnection::reopenIfEnded()
{
    if (m_engine != sqldialect::Engine::Postgresql || !isConnected())
        return;
    {
        QSqlQuery probe(currentDatabase());
        if (probe.exec(QStringLiteral("SELECT 1")))
            return;
    }
    // Only the engine connection goes: the statements are released, the
    // data sets stay open on the rows they read.
    Q_EMIT aboutToDisconnect();
    {
        QSqlDatabase db = QSqlDatabase::database(m_connectionName, false);
        db.close();
    }
    QSqlDatabase::removeDatabase(m_connectionName);
    const clientconfig::AliasTarget target = m_target;
    try {
        connect();
    } catch (const Error &error) {
        throw Error(QStringLiteral("La session de la base \"%1\" a été coupée par %2 (serveur "
                                   "redémarré ou arrêté) et la reconnexion a échoué : le serveur "
                                   "est injoignable. Vérifiez que le serveur est démarré et "
                                   "joignable depuis ce poste, puis les clés host, port et "
                                   "service de la section [%3] de %4 ; rien n'a été modifié. "
                                   "Détail : %5")
                        .arg(AliasName, serverName(target), target.section,
                             clientconfig::clientFile(), error.message()));
    }
}

void TAdsConnection::disconnect()
{
    // Pending batches are dropped first, so that closing cannot fail.
    Q_EMIT aboutToDisconnect();
    const QVector<QPointer<TDataSet>> dataSets = m_dataSets;
    for (const QPointer<TDataSet> &dataSet : dataSets) {
        if (dataSet && dataSet->active())
            dataSet->close();
    }
    if (QSqlDatabase::contains(m_connectionName)) {
        {
            QSqlDatabase db = QSqlDatabase::database(m_connectionName, false);
            if (db.isOpen())
                db.close();
        }
        QSqlDatabase::removeDatabase(m_connectionName);
    }
    m_transactionDepth = 0;
}

QSqlDatabase TAdsConnection::database()
{
    connect();
    return QSqlDatabase::database(m_connectionName, false);
}

QSqlDatabase TAdsConnection::currentDatabase() const
{
    if (!QSqlDatabase::contains(m_connectionName))
        return {};
    return QSqlDatabase::database(m_connectionName, false);
}

void TAdsConnection::setWaitCallback(std::function<void()> callback)
{
    m_waitCallback = std::move(callback);
    m_sinceCallback.start();
    if (m_waitCallback) {
        m_busySpentMs = 0;
        m_busyCurrentMs = 0;
        m_lockSpentMs = 0;
    }
    // A commit's file syncs wait with it too (the sync VFS).
    if (m_waitCallback)
        sqlitesync::setThreadWait(this, [this] { callWaitCallback(); });
    else
        sqlitesync::setThreadWait(this, {});
}

bool TAdsConnection::callsBackOnSqlite()
{
    return CFP_SQLITE_WAIT_HANDLERS != 0;
}

void TAdsConnection::installSqliteHandlers(QSqlDatabase &db, int busyTimeoutMs)
{
#if CFP_SQLITE_WAIT_HANDLERS
    const QVariant handle = db.driver()->handle();
    if (!handle.isValid() || qstrcmp(handle.typeName(), "sqlite3*") != 0)
        return;
    sqlite3 *native = *static_cast<sqlite3 *const *>(handle.constData());
    if (!native)
        return;
    m_busyTimeoutMs = busyTimeoutMs;
    sqlite3_progress_handler(native, kProgressSteps, &TAdsConnection::onSqliteProgress, this);
    // Replaces the plain busy timeout: the same wait, with the callback in it.
    sqlite3_busy_handler(native, &TAdsConnection::onSqliteBusy, this);
#else
    // The driver's own SQLite may not be the one this program links:
    // its plain busy timeout stays.
    Q_UNUSED(db);
    Q_UNUSED(busyTimeoutMs);
#endif
}

#if CFP_SQLITE_WAIT_HANDLERS
namespace {

QVariant sqliteArgument(sqlite3_value *value)
{
    switch (sqlite3_value_type(value)) {
    case SQLITE_NULL:
        return {};
    case SQLITE_INTEGER:
        return qlonglong(sqlite3_value_int64(value));
    case SQLITE_FLOAT:
        return sqlite3_value_double(value);
    case SQLITE_BLOB:
        return QByteArray(static_cast<const char *>(sqlite3_value_blob(value)),
                          sqlite3_value_bytes(value));
    default:
        // As the driver reads a text column: SQLite's own UTF-16, so that a
        // NUL stays and an invalid byte is replaced the same way.
        return QString(static_cast<const QChar *>(sqlite3_value_text16(value)),
                       sqlite3_value_bytes16(value) / qsizetype(sizeof(QChar)));
    }
}

void callSqlFunction(sqlite3_context *context, int count, sqlite3_value **values)
{
    const auto &function = *static_cast<TAdsConnection::SqlFunction *>(sqlite3_user_data(context));
    QVariantList arguments;
    arguments.reserve(count);
    for (int i = 0; i < count; ++i)
        arguments << sqliteArgument(values[i]);
    try {
        const QVariant result = function(arguments);
        if (result.isNull()) {
            sqlite3_result_null(context);
        } else if (result.typeId() == QMetaType::QByteArray) {
            const QByteArray bytes = result.toByteArray();
            sqlite3_result_blob64(context, bytes.constData(), sqlite3_uint64(bytes.size()),
                                  SQLITE_TRANSIENT);
        } else {
            const QByteArray text = result.toString().toUtf8();
            sqlite3_result_text64(context, text.constData(), sqlite3_uint64(text.size()),
                                  SQLITE_TRANSIENT, SQLITE_UTF8);
        }
    } catch (const Error &error) {
        // An exception must not cross SQLite's C frames.
        const QByteArray message = error.message().toUtf8();
        sqlite3_result_error(context, message.constData(), int(message.size()));
    }
}

void freeSqlFunction(void *function)
{
    delete static_cast<TAdsConnection::SqlFunction *>(function);
}

} // namespace
#endif

bool TAdsConnection::addSqliteFunction(const QString &name, int arguments, SqlFunction function)
{
#if CFP_SQLITE_WAIT_HANDLERS
    QSqlDatabase db = database();
    if (m_engine != sqldialect::Engine::Sqlite)
        return false;
    const QVariant handle = db.driver()->handle();
    if (!handle.isValid() || qstrcmp(handle.typeName(), "sqlite3*") != 0)
        return false;
    sqlite3 *native = *static_cast<sqlite3 *const *>(handle.constData());
    if (!native)
        return false;
    // SQLite owns the copy from here: it frees it when the function is
    // replaced, when the connection closes, and when the call fails.
    const int status = sqlite3_create_function_v2(
        native, name.toUtf8().constData(), arguments, SQLITE_UTF8 | SQLITE_DETERMINISTIC,
        std::make_unique<SqlFunction>(std::move(function)).release(), &callSqlFunction, nullptr,
        nullptr, &freeSqlFunction);
    return status == SQLITE_OK;
#else
    Q_UNUSED(name);
    Q_UNUSED(arguments);
    Q_UNUSED(function);
    return false;
#endif
}

#if CFP_SQLITE_WAIT_HANDLERS
int TAdsConnection::onSqliteProgress(void *self)
{
    static_cast<TAdsConnection *>(self)->callWaitCallback();
    return 0;
}

int TAdsConnection::onSqliteBusy(void *self, int attempt)
{
    auto *connection = static_cast<TAdsConnection *>(self);
    // The statements of one operation share the limit: each new wait starts
    // where the earlier ones left it.
    if (attempt == 0) {
        connection->m_busySpentMs += connection->m_busyCurrentMs;
        connection->m_busyCurrentMs = 0;
        connection->m_busyWaited.start();
    }
    connection->m_busyCurrentMs = connection->m_busyWaited.elapsed();
    if (connection->m_busySpentMs + connection->m_busyCurrentMs >= connection->m_busyTimeoutMs) {
        t_lastBusyLimit = {connection->AliasName,
                           settingText(connection->m_target, "busy_timeout_ms"),
                           connection->m_busyTimeoutMs};
        return 0;
    }
    sqlite3_sleep(kBusySleepMs);
    connection->callWaitCallback();
    return 1;
}
#endif

void TAdsConnection::callWaitCallback()
{
    if (!m_waitCallback ||
        (m_sinceCallback.isValid() && m_sinceCallback.elapsed() < kWaitCallbackMs))
        return;
    m_waitCallback();
    m_sinceCallback.start();
}

bool TAdsConnection::waitsAsynchronously() const
{
    return m_engine == sqldialect::Engine::Postgresql && isConnected();
}

int TAdsConnection::lockTimeLeftMs() const
{
    return int(qBound(qint64(1), qint64(m_target.lockTimeoutMs) - m_lockSpentMs,
                      qint64(m_target.lockTimeoutMs)));
}

void TAdsConnection::spendLockTime(const QElapsedTimer &started)
{
    m_lockSpentMs += started.elapsed();
}

QString TAdsConnection::lockLimitSetting() const
{
    return QStringLiteral("SELECT set_config('lock_timeout', '%1', true)").arg(m_lockLimitMs);
}

QString TAdsConnection::transactionSettings()
{
    m_lockLimitMs = lockTimeLeftMs();
    // search_path as the role and database give it, whatever another
    // client of a pooled session set there.
    return QStringLiteral("SELECT set_config('lock_timeout', '%1', true), "
                          "set_config('statement_timeout', '%2', true), "
                          "set_config('TimeZone', 'UTC', true), "
                          "set_config('DateStyle', 'ISO, YMD', true), "
                          "set_config('client_min_messages', 'warning', true), "
                          "set_config('search_path', (SELECT reset_val FROM pg_catalog.pg_settings "
                          "WHERE name = 'search_path'), true)")
               .arg(m_lockLimitMs)
               .arg(qint64(m_target.statementTimeoutS) * 1000) +
           (m_largeWorkMemKb > 0 && m_largeWorkMemSession == m_session
                ? QStringLiteral(", ") + workMemConfig(m_largeWorkMemKb)
                : QString());
}

QString TAdsConnection::workMemConfig(qint64 kilobytes)
{
    // A larger setting is left as it is.
    return QStringLiteral("set_config('work_mem', CASE WHEN "
                          "pg_catalog.pg_size_bytes(current_setting('work_mem')) >= %1 * 1024 "
                          "THEN current_setting('work_mem') ELSE '%1kB' END, true)")
        .arg(kilobytes);
}

bool TAdsConnection::acceptsWrites()
{
    connect();
    if (m_engine != sqldialect::Engine::Postgresql)
        return true;
    sqldialect::Statement state;
    state.text = QStringLiteral("SELECT pg_catalog.pg_is_in_recovery() OR "
                                "current_setting('transaction_read_only') = 'on'");
    Fetched fetched;
    try {
        execWaiting(state, {}, &fetched);
    } catch (const Error &error) {
        throw Error(QStringLiteral("Lecture de l'état du serveur de la base \"%1\" impossible : ")
                        .arg(AliasName) +
                    error.message());
    }
    if (fetched.rows.size() == 0)
        throw Error(QStringLiteral("Lecture de l'état du serveur de la base \"%1\" impossible")
                        .arg(AliasName));
    return !fetched.rows.value(0, 0).toBool();
}

QString TAdsConnection::readOnlyMessage() const
{
    return QStringLiteral("La base \"%1\" est sur %2, serveur en lecture seule (réplique) : "
                          "rien ne peut y être écrit. Indiquez dans la section [%3] de %4 (clés "
                          "host et port, ou service) le serveur principal, qui accepte les "
                          "écritures.")
        .arg(AliasName, serverName(m_target), m_target.section, clientconfig::clientFile());
}

void TAdsConnection::requireWritable()
{
    if (!acceptsWrites())
        throw Error(readOnlyMessage());
}

QString TAdsConnection::lostMessage(const QString &context) const
{
    return QStringLiteral("%1 : la connexion à la base \"%2\" sur %3 a été interrompue (serveur "
                          "arrêté ou basculé, ou connexion coupée par un intermédiaire) ; le "
                          "serveur annule ce que la transaction en cours n'a pas validé. "
                          "Relancez l'opération.")
        .arg(context, AliasName, serverName(m_target));
}

QString TAdsConnection::serverStateMessage(const QString &context, const QString &sqlState) const
{
    // The server's session ended (an administrator, a shutdown, a pooler's
    // server connection gone): told as a lost connection, not its FATAL text.
    if (connectionLost() || sqlState.startsWith(QLatin1String("08")) ||
        sqlState.startsWith(QLatin1String("57P")))
        return lostMessage(context);
    // A write refused by a server in recovery or read-only, typically a
    // pooler failed over to a replica since the run's start: the same
    // message as the refusal before the searches.
    if (sqlState == QLatin1String(kReadOnlyTransaction))
        return readOnlyMessage();
    return {};
}

QString TAdsConnection::describeFailure(const QString &context, const QSqlError &error) const
{
    const QString state = serverStateMessage(context, error.nativeErrorCode());
    return state.isEmpty() ? describe(context, error) : state;
}

void TAdsConnection::attach(TDataSet *dataSet)
{
    if (!m_dataSets.contains(dataSet))
        m_dataSets.append(dataSet);
}

void TAdsConnection::detach(TDataSet *dataSet)
{
    m_dataSets.removeAll(dataSet);
}

LargeStatementMemory::LargeStatementMemory(TAdsConnection &connection, int megabytes)
{
    connection.connect();
    const qint64 wantedKb = qint64(megabytes) * 1024;
    const QString context = QStringLiteral("Réglage de la mémoire de la base impossible");
    if (connection.engine() == sqldialect::Engine::Postgresql) {
        // Never a session setting, which a pooled server session would keep
        // for its next clients: set for the current transaction, or else
        // sent with each statement (transactionSettings()) while this lives.
        if (connection.inTransaction()) {
            sqldialect::Statement raise;
            raise.text = QStringLiteral("SELECT ") + TAdsConnection::workMemConfig(wantedKb);
            try {
                connection.execWaiting(raise, {});
            } catch (const Error &error) {
                throw Error(context + QStringLiteral(" : ") + error.message());
            }
            return;
        }
        m_previousWorkMemKb = std::exchange(connection.m_largeWorkMemKb, wantedKb);
        m_previousWorkMemSession =
            std::exchange(connection.m_largeWorkMemSession, connection.m_session);
        m_connection = &connection;
        return;
    }
    QSqlQuery query(connection.database());
    // SQLite's cache_size in pages when positive, in KiB when negative.
    if (!query.exec(QStringLiteral("SELECT CASE WHEN cache_size < 0 THEN -cache_size ELSE "
                                   "cache_size * page_size / 1024 END FROM pragma_cache_size, "
                                   "pragma_page_size")) ||
        !query.next())
        throw Error(connection.describeFailure(context, query.lastError()));
    const qint64 currentKb = query.value(0).toLongLong();
    query.finish();
    if (currentKb >= wantedKb)
        return;
    if (!query.exec(QStringLiteral("PRAGMA cache_size = -%1").arg(wantedKb)))
        throw Error(connection.describeFailure(context, query.lastError()));
    m_restore = QStringLiteral("PRAGMA cache_size = -%1").arg(currentKb);
    m_connection = &connection;
}

LargeStatementMemory::~LargeStatementMemory()
{
    if (!m_connection)
        return;
    if (m_restore.isEmpty()) {
        m_connection->m_largeWorkMemKb = m_previousWorkMemKb;
        m_connection->m_largeWorkMemSession = m_previousWorkMemSession;
        return;
    }
    // A connection made again since has its default already.
    const QSqlDatabase db = m_connection->currentDatabase();
    if (!db.isOpen())
        return;
    QSqlQuery query(db);
    if (!query.exec(m_restore)) {
        // Only a larger setting stays, until the connection ends.
    }
}
