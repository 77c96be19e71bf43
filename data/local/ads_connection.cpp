#include "data/local/ads_connection.h"

#include "data/common/dataset.h"
#include "data/common/dates.h"
#include "data/common/error.h"
#include "data/local/sqlite_sync_vfs.h"

#include <libpq-fe.h>
#include <QAtomicInt>
#include <QDate>
#include <QDateTime>
#include <QFileInfo>
#include <QSqlDriver>
#include <QSqlError>
#include <QSqlField>
#include <QSqlQuery>
#include <QSqlRecord>
#include <QSqlResult>
#include <QThread>
#include <QTime>
#if CFP_SQLITE_WAIT_HANDLERS
#include <sqlite3.h>
#endif
#include <vector>

namespace {
QAtomicInt g_connectionCounter;

// Between two calls of the wait callback: repaint stays smooth, and the
// statement pays for a check every few thousand steps only.
constexpr qint64 kWaitCallbackMs = 15;
constexpr int kProgressSteps = 20000;
constexpr int kBusySleepMs = 10;

bool isBusy(const QSqlError &error)
{
    // SQLITE_BUSY (5) and SQLITE_LOCKED (6), as QSQLITE reports them.
    const QString code = error.nativeErrorCode();
    return code == QLatin1String("5") || code == QLatin1String("6") ||
           error.databaseText().contains(QLatin1String("database is locked"));
}

// Type identifiers of PostgreSQL's catalog (pg_type.oid), fixed since long.
enum PgType : Oid {
    kBool = 16,
    kBytea = 17,
    kInt8 = 20,
    kInt2 = 21,
    kInt4 = 23,
    kOid = 26,
    kFloat4 = 700,
    kFloat8 = 701,
    kDate = 1082,
    kTime = 1083,
    kTimestamp = 1114,
    kTimestampTz = 1184,
    kNumeric = 1700,
};

// A value of a text-format result, as QPSQL reads the same column; dates
// as stored (dates::fromEngineText).
QVariant pgValue(const PGresult *result, int row, int column)
{
    if (PQgetisnull(result, row, column))
        return {};
    const char *text = PQgetvalue(result, row, column);
    const QString value = QString::fromUtf8(text, PQgetlength(result, row, column));
    switch (PQftype(result, column)) {
    case kBool:
        return value == QLatin1String("t");
    case kInt8:
        // As QPSQL reads it: unsigned when not negative.
        if (value.startsWith(QLatin1Char('-')))
            return value.toLongLong();
        return value.toULongLong();
    case kInt2:
    case kInt4:
    case kOid:
        return value.toInt();
    case kFloat4:
    case kFloat8:
    case kNumeric:
        return value.toDouble();
    case kDate:
        return dates::fromEngineText(value, dates::EngineType::Date);
    case kTime:
        return QTime::fromString(value, Qt::ISODateWithMs);
    case kTimestamp:
        return dates::fromEngineText(value, dates::EngineType::DateTime);
    case kTimestampTz:
        return dates::fromEngineText(value, dates::EngineType::DateTimeWithZone);
    case kBytea: {
        size_t length = 0;
        unsigned char *bytes =
            PQunescapeBytea(reinterpret_cast<const unsigned char *>(text), &length);
        const QByteArray data(reinterpret_cast<const char *>(bytes), qsizetype(length));
        PQfreemem(bytes);
        return data;
    }
    default:
        return value;
    }
}

bool isDateType(Oid type)
{
    return type == kDate || type == kTimestamp || type == kTimestampTz;
}

// QPSQL reads a timestamp without zone in the process's local time (void in
// an hour the zone skips, the zero date once read) and "infinity" as a void
// date: the dates of the row are read again from the result's text, as the
// libpq path reads them.
void readPgDates(const QSqlQuery &query, QVector<QVariant> &row)
{
    const QVariant handle = query.result() ? query.result()->handle() : QVariant();
    const bool isResult = handle.isValid() && (qstrcmp(handle.typeName(), "pg_result*") == 0 ||
                                               qstrcmp(handle.typeName(), "PGresult*") == 0);
    const PGresult *result =
        isResult ? *static_cast<PGresult *const *>(handle.constData()) : nullptr;
    // Forward-only, QPSQL holds one row at a time (libpq's single-row mode).
    const int at = query.isForwardOnly() ? 0 : query.at();
    if (!result || at < 0 || at >= PQntuples(result) || PQnfields(result) != row.size()) {
        throw Error(QStringLiteral("Lecture des dates impossible : le pilote Qt SQL QPSQL ne "
                                   "donne pas accès au texte du résultat"));
    }
    for (int c = 0; c < row.size(); ++c) {
        if (isDateType(PQftype(result, c)))
            row[c] = pgValue(result, at, c);
    }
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
    if (isBusy(error)) {
        return QStringLiteral("%1 : la base de données est occupée, un autre programme la "
                              "verrouille encore après le délai d'attente (%2)")
            .arg(context, detail);
    }
    return detail.isEmpty() ? context : context + QStringLiteral(" : ") + detail;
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
    while (query.next()) {
        QVector<QVariant> row(record.count());
        for (int c = 0; c < record.count(); ++c)
            row[c] = query.value(c);
        if (pgDates)
            readPgDates(query, row);
        result.rows.append(std::move(row));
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

    const bool sqlite = target.engine == clientconfig::AliasTarget::Engine::Sqlite;
    QSqlDatabase db = QSqlDatabase::addDatabase(
        sqlite ? QStringLiteral("QSQLITE") : QStringLiteral("QPSQL"), m_connectionName);
    if (!db.isValid()) {
        QSqlDatabase::removeDatabase(m_connectionName);
        throw Error(QStringLiteral("Le pilote Qt SQL %1 n'est pas installé")
                        .arg(sqlite ? QStringLiteral("QSQLITE") : QStringLiteral("QPSQL")));
    }
    if (sqlite) {
        m_engine = sqldialect::Engine::Sqlite;
        // Opening a missing file would create an empty database and hide
        // a wrong path behind "no such table".
        if (!QFileInfo(target.path).isFile()) {
            db = QSqlDatabase();
            QSqlDatabase::removeDatabase(m_connectionName);
            throw Error(QStringLiteral("Base de données \"%1\" introuvable : %2")
                            .arg(AliasName, target.path));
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
        db.setConnectOptions(options.join(QLatin1Char(';')));
    }
    if (sqlite && callsBackOnSqlite())
        sqlitesync::install();
    if (!db.open()) {
        const QString message = describe(
            QStringLiteral("Connexion à la base \"%1\" impossible").arg(AliasName), db.lastError());
        db = QSqlDatabase();
        QSqlDatabase::removeDatabase(m_connectionName);
        throw Error(message);
    }
    if (sqlite)
        installSqliteHandlers(db, target.busyTimeoutMs);
    if (!sqlite) {
        // Dates are read from their text (readPgDates); the session's zone
        // only decides how a timestamp with zone is printed: in UTC, as the
        // tool reads it.
        QSqlQuery setup(db);
        if (!setup.exec(QStringLiteral("SET TimeZone = 'UTC'; SET DateStyle = 'ISO, YMD'"))) {
            const QString message = describe(
                QStringLiteral("Préparation de la session \"%1\" impossible").arg(AliasName),
                setup.lastError());
            setup = QSqlQuery();
            db.close();
            db = QSqlDatabase();
            QSqlDatabase::removeDatabase(m_connectionName);
            throw Error(message);
        }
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
int TAdsConnection::onSqliteProgress(void *self)
{
    static_cast<TAdsConnection *>(self)->callWaitCallback();
    return 0;
}

int TAdsConnection::onSqliteBusy(void *self, int attempt)
{
    auto *connection = static_cast<TAdsConnection *>(self);
    if (attempt == 0)
        connection->m_busyWaited.start();
    if (connection->m_busyWaited.elapsed() >= connection->m_busyTimeoutMs)
        return 0;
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
    return m_engine == sqldialect::Engine::Postgresql && bool(m_waitCallback) && isConnected();
}

int TAdsConnection::execWaiting(const sqldialect::Statement &statement, const QVariantList &values,
                                Fetched *fetched)
{
    const QString context = QStringLiteral("Exécution de la requête impossible");
    QSqlDatabase db = database();
    const QVariant handle = db.driver()->handle();
    if (!handle.isValid() || qstrcmp(handle.typeName(), "pg_conn*") != 0)
        throw Error(context + QStringLiteral(" : connexion PostgreSQL inaccessible"));
    PGconn *native = *static_cast<PGconn *const *>(handle.constData());

    const QByteArray sql = sqldialect::numbered(statement).toUtf8();
    std::vector<QByteArray> texts;
    texts.reserve(size_t(values.size()));
    std::vector<const char *> pointers;
    for (const QVariant &value : values) {
        if (value.isNull()) {
            pointers.push_back(nullptr);
        } else {
            texts.push_back(dates::toSqlValue(value).toString().toUtf8());
            pointers.push_back(texts.back().constData());
        }
    }
    const auto failure = [&](const char *text) {
        return Error(context + QStringLiteral(" : ") + QString::fromUtf8(text).trimmed());
    };
    if (!PQsendQueryParams(native, sql.constData(), int(pointers.size()), nullptr, pointers.data(),
                           nullptr, nullptr, 0)) {
        throw failure(PQerrorMessage(native));
    }
    for (;;) {
        if (!PQconsumeInput(native))
            throw failure(PQerrorMessage(native));
        if (!PQisBusy(native))
            break;
        callWaitCallback();
        QThread::msleep(2);
    }
    int rows = 0;
    QByteArray error;
    while (PGresult *result = PQgetResult(native)) {
        const ExecStatusType status = PQresultStatus(result);
        if (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK)
            rows = QByteArray(PQcmdTuples(result)).toInt();
        if (status == PGRES_TUPLES_OK && fetched && error.isEmpty()) {
            const int columns = PQnfields(result);
            const int count = PQntuples(result);
            fetched->names.clear();
            for (int c = 0; c < columns; ++c)
                fetched->names << QString::fromUtf8(PQfname(result, c));
            fetched->rows.clear();
            fetched->rows.reserve(count);
            for (int r = 0; r < count; ++r) {
                QVector<QVariant> row(columns);
                for (int c = 0; c < columns; ++c)
                    row[c] = pgValue(result, r, c);
                fetched->rows.append(std::move(row));
            }
        } else if (error.isEmpty())
            error = PQresultErrorMessage(result);
        PQclear(result);
    }
    if (!error.isEmpty())
        throw failure(error.constData());
    return rows;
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
