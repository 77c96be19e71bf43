#include "data/patho/sd_query.h"

#include "data/common/error.h"
#include "data/patho/odbc_statement.h"
#include "data/patho/odbc_worker.h"
#include "data/patho/sd_database.h"

#include <memory>
#include <vector>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

TSDQuery::TSDQuery(QObject *parent) : TDataSet(parent) {}

TSDQuery::~TSDQuery()
{
    close();
}

void TSDQuery::setSQL(const QString &text)
{
    close();
    m_sql = text;
    m_prepared = false;
    m_statements.clear();
    m_params.clear();
}

void TSDQuery::prepare()
{
    m_statements = sqldialect::prepare(m_sql, sqldialect::Engine::Odbc);
    m_prepared = true;
}

void TSDQuery::setParam(const QString &name, const QVariant &value)
{
    m_params.set(m_prepared ? m_statements : sqldialect::prepare(m_sql, sqldialect::Engine::Odbc),
                 name, value);
}

TSDDatabase *TSDQuery::database() const
{
    TSDDatabase *found = TSDDatabase::findByName(DatabaseName);
    if (!found) {
        throw Error(QStringLiteral("Aucune base de données nommée \"%1\" pour la requête")
                        .arg(DatabaseName));
    }
    return found;
}

void TSDQuery::attach(TSDDatabase *database)
{
    if (m_database == database)
        return;
    QObject::disconnect(m_closing);
    m_database = database;
    m_closing = QObject::connect(database, &TSDDatabase::aboutToDisconnect, this,
                                 &TSDQuery::databaseClosing);
}

void TSDQuery::databaseClosing()
{
    // The database has forgotten its open queries already.
    m_counted = false;
    if (active()) {
        clearResult();
        Q_EMIT afterClose();
    }
}

void TSDQuery::open()
{
    close();
    TSDDatabase *db = database();
    if (!m_prepared)
        prepare();
    db->connect();
    attach(db);
    db->queryOpened();
    m_counted = true;
    try {
        run(*db);
    } catch (...) {
        // A failed open counts as closed: the last one closes the connection.
        if (active())
            clearResult();
        m_counted = false;
        db->queryClosed();
        throw;
    }
    runAfterOpen();
}

void TSDQuery::close()
{
    if (!active())
        return;
    const bool held = recordCount() > 0;
    clearResult();
#if defined(__GLIBC__)
    // The rows were made on the search's worker, in its heap: back to the
    // system, or the next allocations of this thread come on top of them.
    if (held)
        malloc_trim(0);
#endif
    const bool counted = m_counted;
    m_counted = false;
    Q_EMIT afterClose();
    if (counted && m_database)
        m_database->queryClosed();
}

namespace {

// One run of the query's statements, by value: it is made on the worker
// thread, which may outlive the wait for it (the connection is shared).
struct RunRequest {
    std::shared_ptr<odbc::ConnectionHandle> connection;
    QVector<sqldialect::Statement> statements;
    QVector<QVariantList> values; // per statement, in marker order
    bool datesAsText = false;
    QStringList secrets;
    int queryTimeoutS = 0;
    std::shared_ptr<odbc::CallWatch> watch;
};

struct RunResult {
    QStringList names;
    RowSet rows;
};

SQLRETURN fetchedAs(odbc::Fetched fetched)
{
    return fetched == odbc::Fetched::Failed ? SQL_ERROR : SQL_SUCCESS;
}

RunResult runStatements(const RunRequest &request)
{
    const QString prepareError =
        QStringLiteral("Préparation de la requête de pathologie impossible");
    const QString executeError = QStringLiteral("Exécution de la requête de pathologie impossible");
    const QString readError =
        QStringLiteral("Lecture du résultat de la requête de pathologie impossible");
    const SQLHDBC connection = request.connection->get();
    odbc::CallWatch &watch = *request.watch;
    const auto progress = [&watch] { watch.progress(); };
    RunResult result;
    for (qsizetype s = 0; s < request.statements.size(); ++s) {
        const sqldialect::Statement &source = request.statements[s];
        const odbc::StatementHandle statement(connection);
        const auto failure = [&](const QString &context) {
            return Error(
                odbc::describe(context, SQL_HANDLE_STMT, statement.get(), request.secrets));
        };
        if (statement.get() == SQL_NULL_HSTMT) {
            throw Error(odbc::describe(prepareError, SQL_HANDLE_DBC, connection, request.secrets));
        }
        const auto onStatement = [&](const std::function<SQLRETURN()> &run) {
            return watch.call(SQL_HANDLE_STMT, statement.get(), run);
        };
        // A second later than the watch, which cancels first with a message
        // of ours; a driver may ignore it (the SQLite ODBC driver does).
        SQLSetStmtAttrW(statement.get(), SQL_ATTR_QUERY_TIMEOUT,
                        // NOLINTNEXTLINE(performance-no-int-to-ptr)
                        reinterpret_cast<SQLPOINTER>(quintptr(request.queryTimeoutS + 1)),
                        SQL_IS_UINTEGER);
        // Compiled before any value is bound: the driver's text cannot
        // carry one. SQLite waits here for a database another program holds.
        if (!SQL_SUCCEEDED(onStatement([&] {
                return SQLPrepareW(
                    statement.get(),
                    const_cast<SQLWCHAR *>(reinterpret_cast<const SQLWCHAR *>(source.text.utf16())),
                    SQLINTEGER(source.text.size()));
            })))
            throw failure(prepareError);
        const QVariantList &values = request.values[s];
        std::vector<odbc::Parameter> parameters(size_t(values.size()));
        for (qsizetype p = 0; p < values.size(); ++p) {
            if (!SQL_SUCCEEDED(odbc::bindValue(statement.get(), SQLUSMALLINT(p + 1), values[p],
                                               request.datesAsText, parameters[size_t(p)]))) {
                throw failure(
                    QStringLiteral("Le paramètre :%1 de la requête de pathologie est refusé")
                        .arg(source.parameters[p]));
            }
        }
        const auto execute = [&] { return SQLExecute(statement.get()); };
        const SQLRETURN executed = onStatement(execute);
        if (!SQL_SUCCEEDED(executed) && executed != SQL_NO_DATA)
            throw failure(executeError);
        if (s + 1 < request.statements.size())
            continue;

        QVector<odbc::Column> columns;
        if (!odbc::describeColumns(statement.get(), columns))
            throw failure(readError);
        result.names.clear();
        for (const odbc::Column &column : std::as_const(columns))
            result.names << column.name;
        if (columns.isEmpty())
            break;
        result.rows = RowSet(int(columns.size()));
        odbc::Fetched fetched = odbc::Fetched::Refused;
        onStatement([&] {
            fetched = odbc::fetchInBlocks(statement.get(), columns, result.rows, progress);
            return fetchedAs(fetched);
        });
        if (fetched == odbc::Fetched::Truncated) {
            // A value longer than its column said (SQLite does not enforce
            // lengths): the same statement again, every value in pieces.
            result.rows.clearRows();
            SQLCloseCursor(statement.get());
            const SQLRETURN again = onStatement(execute);
            if (!SQL_SUCCEEDED(again) && again != SQL_NO_DATA)
                throw failure(executeError);
            fetched = odbc::Fetched::Refused;
        }
        if (fetched == odbc::Fetched::Refused && !SQL_SUCCEEDED(onStatement([&] {
                return odbc::fetchRowByRow(statement.get(), columns, result.rows, progress)
                           ? SQL_SUCCESS
                           : SQL_ERROR;
            })))
            throw failure(readError);
        if (fetched == odbc::Fetched::Failed)
            throw failure(readError);
    }
#if defined(__GLIBC__)
    // The driver's copy of the result, freed with its statement, stays in
    // this worker's heap, where the window thread's later allocations (the
    // update's page cache) cannot reuse it: about 10 MB at 3M items. Back to
    // the system, here rather than on the window's thread.
    malloc_trim(0);
#endif
    return result;
}

} // namespace

void TSDQuery::run(TSDDatabase &database)
{
    RunRequest request;
    request.connection = database.connectionHandle();
    request.statements = m_statements;
    for (const sqldialect::Statement &source : std::as_const(m_statements))
        request.values.append(m_params.valuesFor(source));
    request.datesAsText = database.comparesDatesAsText();
    request.secrets = database.secrets();
    request.queryTimeoutS = database.queryTimeoutS();
    request.watch = database.newQueryWatch();
    const std::shared_ptr<odbc::CallWatch> watch = request.watch;
    // Only the worker uses the connection until it returns, or for good
    // once given up on: the database lets go of it then.
    try {
        RunResult result =
            odbc::runOffThread([request = std::move(request)] { return runStatements(request); },
                               database.waitCallback(), watch);
        setResult(std::move(result.names), std::move(result.rows));
    } catch (const Error &) {
        if (watch->ranOut())
            database.disconnect();
        throw;
    }
}
