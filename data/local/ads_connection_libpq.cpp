// TAdsConnection's libpq path on PostgreSQL: statements run through
// libpq's asynchronous calls so that the wait callback runs while the server
// works, and COPY … FROM STDIN.
#include "data/common/dates.h"
#include "data/common/error.h"
#include "data/local/ads_connection.h"
#include "data/local/pg_types.h"

#include <libpq-fe.h>
#include <poll.h>
#include <QByteArray>
#include <QSqlDriver>
#include <vector>

namespace {

// NULL as Qt's drivers bind it: a null text or byte array too.
bool isSqlNull(const QVariant &value)
{
    return value.isNull() || (value.typeId() == QMetaType::QString && value.toString().isNull()) ||
           (value.typeId() == QMetaType::QByteArray && value.toByteArray().isNull());
}

// Qt's driver reads a forward-only result row by row and leaves the end of
// one read to its last row for its own next statement: taken before a
// statement that does not go through the driver.
void takePendingResults(PGconn *native)
{
    while (PQtransactionStatus(native) == PQTRANS_ACTIVE) {
        PGresult *rest = PQgetResult(native);
        if (!rest)
            break;
        PQclear(rest);
    }
}

} // namespace

int TAdsConnection::execWaiting(const sqldialect::Statement &statement, const QVariantList &values,
                                Fetched *fetched)
{
    const QString context = QStringLiteral("Exécution de la requête impossible");
    PGconn *native = pgConnection(context);

    const QByteArray sql = sqldialect::numbered(statement).toUtf8();
    std::vector<QByteArray> texts;
    texts.reserve(size_t(values.size()));
    std::vector<const char *> pointers;
    for (const QVariant &value : values) {
        if (isSqlNull(value)) {
            pointers.push_back(nullptr);
        } else {
            texts.push_back(dates::toSqlValue(value).toString().toUtf8());
            pointers.push_back(texts.back().constData());
        }
    }
    const auto failure = [&](const char *text) {
        if (PQstatus(native) == CONNECTION_BAD)
            return Error(lostMessage(context));
        return Error(context + QStringLiteral(" : ") + QString::fromUtf8(text).trimmed());
    };
    // Outside a transaction of the tool's, the statement and the alias's
    // settings for it go in one pipeline, one implicit transaction: the
    // server session that runs it, pooled or not, applies the tool's bounds
    // and search path to it alone. Inside one, the same pipeline lowers the
    // transaction's lock wait to what the operation has left, no round trip
    // of its own.
    QByteArray settings;
    if (!inTransaction()) {
        settings = transactionSettings().toUtf8();
    } else if (m_lockLimitMs > lockTimeLeftMs()) {
        m_lockLimitMs = lockTimeLeftMs();
        settings = lockLimitSetting().toUtf8();
    }
    const bool ownSettings = !settings.isEmpty();
    takePendingResults(native);
    QElapsedTimer started;
    started.start();
    if (ownSettings) {
        if (!PQenterPipelineMode(native) ||
            !PQsendQueryParams(native, settings.constData(), 0, nullptr, nullptr, nullptr, nullptr,
                               0)) {
            const Error error = failure(PQerrorMessage(native));
            PQexitPipelineMode(native);
            throw error;
        }
    }
    if (!PQsendQueryParams(native, sql.constData(), int(pointers.size()), nullptr, pointers.data(),
                           nullptr, nullptr, 0) ||
        (ownSettings && !PQpipelineSync(native))) {
        throw failure(PQerrorMessage(native));
    }
    QByteArray error;
    QString errorState;
    const auto keepError = [&](const PGresult *result) {
        if (!error.isEmpty())
            return;
        error = PQresultErrorMessage(result);
        errorState = QString::fromLatin1(PQresultErrorField(result, PG_DIAG_SQLSTATE));
        if (error.isEmpty())
            error = "pipeline aborted";
    };
    if (ownSettings) {
        for (;;) {
            waitForServer(native, context);
            PGresult *result = PQgetResult(native);
            if (!result)
                break;
            if (PQresultStatus(result) != PGRES_TUPLES_OK &&
                PQresultStatus(result) != PGRES_SINGLE_TUPLE)
                keepError(result);
            PQclear(result);
        }
    }
    // Rows one at a time: a large result held whole in libpq's memory
    // beside the rows read from it would double the peak. Refused, the
    // mode leaves the result in one piece, which reads the same.
    if (fetched)
        PQsetSingleRowMode(native);
    int rows = 0;
    bool named = false;
    for (;;) {
        waitForServer(native, context);
        PGresult *result = PQgetResult(native);
        if (!result)
            break;
        const ExecStatusType status = PQresultStatus(result);
        const bool hasRows = status == PGRES_TUPLES_OK || status == PGRES_SINGLE_TUPLE;
        if (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK)
            rows = QByteArray(PQcmdTuples(result)).toInt();
        if (hasRows && fetched && error.isEmpty()) {
            const int columns = PQnfields(result);
            if (!named) {
                fetched->names.clear();
                for (int c = 0; c < columns; ++c)
                    fetched->names << QString::fromUtf8(PQfname(result, c));
                fetched->rows = RowSet(columns);
                named = true;
            }
            QVector<QVariant> row(columns);
            for (int r = 0; r < PQntuples(result); ++r) {
                for (int c = 0; c < columns; ++c)
                    row[c] = pgtypes::valueAt(result, r, c);
                fetched->rows.append(row);
            }
        } else if (!hasRows && status != PGRES_COMMAND_OK) {
            keepError(result);
        }
        PQclear(result);
    }
    if (ownSettings) {
        // The pipeline's end, then the connection as it was.
        waitForServer(native, context);
        if (PGresult *sync = PQgetResult(native))
            PQclear(sync);
        if (!PQexitPipelineMode(native) && PQstatus(native) != CONNECTION_BAD)
            throw failure(PQerrorMessage(native));
    }
    spendLockTime(started);
    if (!error.isEmpty())
        throw serverError(context, error.constData(), errorState, started.elapsed());
    if (PQstatus(native) == CONNECTION_BAD)
        throw Error(lostMessage(context));
    return rows;
}

Error TAdsConnection::serverError(const QString &context, const char *message,
                                  const QString &sqlState, qint64 elapsedMs) const
{
    const QString state = serverStateMessage(context, sqlState);
    if (!state.isEmpty())
        return Error(state);
    const QString wait = waitExplanation(sqlState, elapsedMs);
    return Error(context + QStringLiteral(" : ") +
                 (wait.isEmpty() ? QString::fromUtf8(message).trimmed() : wait));
}

bool TAdsConnection::connectionLost() const
{
    if (m_engine != sqldialect::Engine::Postgresql)
        return false;
    // Qt's driver says a connection that libpq lost is closed: its handle
    // is asked whatever the driver says.
    const QSqlDatabase db = currentDatabase();
    const QVariant handle = db.isValid() ? db.driver()->handle() : QVariant();
    if (!handle.isValid() || qstrcmp(handle.typeName(), "pg_conn*") != 0)
        return false;
    PGconn *native = *static_cast<PGconn *const *>(handle.constData());
    return native && PQstatus(native) == CONNECTION_BAD;
}

PGconn *TAdsConnection::pgConnection(const QString &context)
{
    QSqlDatabase db = database();
    const QVariant handle = db.driver()->handle();
    if (!handle.isValid() || qstrcmp(handle.typeName(), "pg_conn*") != 0)
        throw Error(context + QStringLiteral(" : connexion PostgreSQL inaccessible"));
    return *static_cast<PGconn *const *>(handle.constData());
}

namespace {

// The longest wait for the server between two calls of the wait callback.
constexpr int kPollMs = 2;

} // namespace

void TAdsConnection::waitForServer(PGconn *native, const QString &context)
{
    for (;;) {
        // What is in already first: reading on while rows wait would pile
        // the whole result up in libpq's buffer, moved again at each read.
        if (!PQisBusy(native))
            return;
        if (!PQconsumeInput(native)) {
            if (PQstatus(native) == CONNECTION_BAD)
                throw Error(lostMessage(context));
            throw Error(context + QStringLiteral(" : ") +
                        QString::fromUtf8(PQerrorMessage(native)).trimmed());
        }
        if (!PQisBusy(native))
            return;
        callWaitCallback();
        // Woken by the server's next bytes: a large result arrives in many
        // pieces, and a fixed sleep between them would cost more than the
        // result itself.
        pollfd socket{PQsocket(native), POLLIN, 0};
        ::poll(&socket, 1, kPollMs);
    }
}

namespace {

// Rows go to the server in pieces of about this size.
constexpr qsizetype kCopyPieceBytes = qsizetype(64) * 1024;

// A value in COPY's text format: \N for NULL, bytes in bytea's hex form,
// the rest as its text, with the format's own escapes.
void appendCopyField(QByteArray &line, const QVariant &value)
{
    if (isSqlNull(value)) {
        line += "\\N";
        return;
    }
    QByteArray text;
    switch (value.typeId()) {
    case QMetaType::QByteArray:
        text = "\\x" + value.toByteArray().toHex();
        break;
    case QMetaType::Bool:
        text = value.toBool() ? "t" : "f";
        break;
    default:
        text = value.toString().toUtf8();
    }
    for (const char c : std::as_const(text)) {
        switch (c) {
        case '\\':
            line += "\\\\";
            break;
        case '\t':
            line += "\\t";
            break;
        case '\n':
            line += "\\n";
            break;
        case '\r':
            line += "\\r";
            break;
        default:
            line += c;
        }
    }
}

} // namespace

void TAdsConnection::beginCopy(const QString &table, const QStringList &columns,
                               const QString &context)
{
    PGconn *native = pgConnection(context);
    const auto failure = [&](const char *text) {
        return Error(context + QStringLiteral(" : ") + QString::fromUtf8(text).trimmed());
    };
    takePendingResults(native);
    QString copy =
        QStringLiteral("COPY %1 (%2) FROM STDIN").arg(table, columns.join(QStringLiteral(", ")));
    // Its table lock waits at most what the operation has left, set in the
    // same message (a pipeline cannot hold a COPY).
    if (inTransaction() && m_lockLimitMs > lockTimeLeftMs()) {
        m_lockLimitMs = lockTimeLeftMs();
        copy = lockLimitSetting() + QStringLiteral("; ") + copy;
    }
    const QByteArray sql = copy.toUtf8();
    m_copyStarted.start();
    if (!PQsendQuery(native, sql.constData()))
        throw failure(PQerrorMessage(native));
    QByteArray error;
    QString errorState;
    bool ready = false;
    for (;;) {
        waitForServer(native, context);
        PGresult *result = PQgetResult(native);
        if (!result)
            break;
        const ExecStatusType status = PQresultStatus(result);
        if (status == PGRES_COPY_IN) {
            ready = true;
        } else if (status != PGRES_TUPLES_OK && error.isEmpty()) {
            error = PQresultErrorMessage(result);
            errorState = QString::fromLatin1(PQresultErrorField(result, PG_DIAG_SQLSTATE));
        }
        PQclear(result);
        if (ready)
            break;
    }
    // Only the wait for the table counts: the rows' time is the caller's.
    spendLockTime(m_copyStarted);
    if (!ready) {
        throw serverError(context, error.isEmpty() ? PQerrorMessage(native) : error.constData(),
                          errorState, m_copyStarted.elapsed());
    }
    m_copying = true;
    m_copyContext = context;
    m_copyBuffer.clear();
}

void TAdsConnection::copyRow(const QVector<QVariant> &values)
{
    for (qsizetype i = 0; i < values.size(); ++i) {
        if (i > 0)
            m_copyBuffer += '\t';
        appendCopyField(m_copyBuffer, values[i]);
    }
    m_copyBuffer += '\n';
    if (m_copyBuffer.size() >= kCopyPieceBytes)
        sendCopyBuffer();
}

void TAdsConnection::sendCopyBuffer()
{
    PGconn *native = pgConnection(m_copyContext);
    if (!m_copyBuffer.isEmpty() &&
        PQputCopyData(native, m_copyBuffer.constData(), int(m_copyBuffer.size())) != 1) {
        if (PQstatus(native) == CONNECTION_BAD)
            throw Error(lostMessage(m_copyContext));
        throw Error(m_copyContext + QStringLiteral(" : ") +
                    QString::fromUtf8(PQerrorMessage(native)).trimmed());
    }
    m_copyBuffer.clear();
}

void TAdsConnection::endCopy()
{
    // Until the end is sent, a failure leaves the copy for abortCopy().
    sendCopyBuffer();
    PGconn *native = pgConnection(m_copyContext);
    const auto failure = [&](const char *text) {
        if (PQstatus(native) == CONNECTION_BAD)
            return Error(lostMessage(m_copyContext));
        return Error(m_copyContext + QStringLiteral(" : ") + QString::fromUtf8(text).trimmed());
    };
    if (PQputCopyEnd(native, nullptr) != 1)
        throw failure(PQerrorMessage(native));
    m_copying = false;
    waitForServer(native, m_copyContext);
    QByteArray error;
    QString errorState;
    while (PGresult *result = PQgetResult(native)) {
        if (PQresultStatus(result) != PGRES_COMMAND_OK && error.isEmpty()) {
            error = PQresultErrorMessage(result);
            errorState = QString::fromLatin1(PQresultErrorField(result, PG_DIAG_SQLSTATE));
        }
        PQclear(result);
    }
    if (!error.isEmpty())
        throw serverError(m_copyContext, error.constData(), errorState, m_copyStarted.elapsed());
}

void TAdsConnection::abortCopy() noexcept
{
    if (!m_copying)
        return;
    m_copying = false;
    m_copyBuffer.clear();
    const QSqlDatabase db = currentDatabase();
    const QVariant handle = db.isOpen() ? db.driver()->handle() : QVariant();
    if (!handle.isValid() || qstrcmp(handle.typeName(), "pg_conn*") != 0)
        return;
    PGconn *native = *static_cast<PGconn *const *>(handle.constData());
    if (PQputCopyEnd(native, "annulé") != 1)
        return;
    // The server answers the cancelled copy with an error; a broken
    // connection answers nothing more.
    while (PGresult *result = PQgetResult(native)) {
        const bool stillCopying = PQresultStatus(result) == PGRES_COPY_IN;
        PQclear(result);
        if (stillCopying)
            break;
    }
}
