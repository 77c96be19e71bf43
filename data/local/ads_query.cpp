/*
 * Splits one SQL text into statements for the connection's engine, runs them in order and keeps
 * the last one's rows as the data set's result. With a connection that waits asynchronously, each
 * statement goes to execWaiting(); otherwise each has its own QSqlQuery, compiled at first use and
 * kept for later runs. close() gives up the rows but keeps the compiled statements, while
 * release() drops both and leaves the parameter values, so that the next run prepares again by
 * itself.
 */
#include "data/local/ads_query.h"

#include "data/common/dates.h"
#include "data/common/error.h"
#include "data/local/ads_connection.h"

#include <QElapsedTimer>
#include <QSqlError>

TAdsQuery::TAdsQuery(TAdsConnection &connection, QObject *parent)
    : TDataSet(parent), m_connection(&connection)
{
    connection.attach(this);
    // Direct: the statements go on the thread that ends the connection,
    // theirs, before it ends.
    QObject::connect(&connection, &TAdsConnection::aboutToDisconnect, this, &TAdsQuery::release,
                     Qt::DirectConnection);
}

TAdsQuery::~TAdsQuery()
{
    // The connection must still exist here: it has to outlive its queries.
    m_connection->detach(this);
}

void TAdsQuery::setSQL(const QString &text)
{
    close();
    release();
    m_sql = text;
    m_params.clear();
}

void TAdsQuery::prepare()
{
    // Queries of an earlier engine connection go before a new one is made. This also closes an
    // open result.
    release();
    m_connection->connect();
    m_statements = sqldialect::prepare(m_sql, m_connection->engine());
    m_prepared.resize(m_statements.size());
    m_isPrepared = true;
    // Later statements may name tables that earlier ones create: they are
    // compiled when their turn comes. On PostgreSQL none is: each runs
    // through libpq's unnamed statement.
    if (!m_statements.isEmpty() && !m_connection->waitsAsynchronously())
        statement(0);
}

QSqlQuery &TAdsQuery::statement(int index)
{
    std::unique_ptr<QSqlQuery> &slot = m_prepared[size_t(index)];
    if (!slot) {
        auto query = std::make_unique<QSqlQuery>(m_connection->database());
        query->setForwardOnly(true);
        const sqldialect::Statement &source = m_statements[index];
        // Statements without parameters run as they are: PostgreSQL cannot
        // prepare DDL.
        if (!source.parameters.isEmpty() && !query->prepare(source.text)) {
            // No value is bound yet: the engine's text names no secret.
            throw Error(TAdsConnection::describe(
                QStringLiteral("Préparation de la requête impossible"), query->lastError()));
        }
        // Stored only once compiled: after a throw above, the slot stays empty and the next call
        // tries again.
        slot = std::move(query);
    }
    return *slot;
}

void TAdsQuery::setParam(const QString &name, const QVariant &value)
{
    // The names do not depend on the engine: no need to be prepared.
    const QVector<sqldialect::Statement> statements =
        m_isPrepared ? m_statements : sqldialect::prepare(m_sql, sqldialect::Engine::Sqlite);
    m_params.set(statements, name, value);
}

void TAdsQuery::open()
{
    close();
    run(true);
    // Not reached when run() throws: the data set then stays closed.
    runAfterOpen();
}

void TAdsQuery::close()
{
    // Keeps afterClose to one signal for each result closed, however often callers close.
    if (!active())
        return;
    clearResult();
    for (const auto &query : m_prepared) {
        if (query)
            query->finish();
    }
    Q_EMIT afterClose();
}

int TAdsQuery::execSQL()
{
    close();
    run(false);
    return m_rowsAffected;
}

int TAdsQuery::execStatements(int first, int count)
{
    close();
    run(false, first, count);
    return m_rowsAffected;
}

void TAdsQuery::AdsCloseSQLStatement()
{
    release();
}

void TAdsQuery::run(bool wantResult, int first, int count)
{
    // Comes before the range check, which needs the statements that prepare() splits.
    if (!m_isPrepared || !m_connection->isConnected())
        prepare();
    // A negative count runs to the last statement. With first 1 and count 2, end is 3 and the
    // statements at indexes 1 and 2 run; if the text holds only two, the error names them counting
    // from one, 2 to 3.
    const int end = count < 0 ? int(m_statements.size()) : first + count;
    if (first < 0 || end > m_statements.size()) {
        throw Error(QStringLiteral("La requête ne contient pas les instructions %1 à %2")
                        .arg(first + 1)
                        .arg(end));
    }
    // Overwritten by each statement, not summed: callers get the last one's count, or 0 when the
    // range is empty.
    m_rowsAffected = 0;
    for (int i = first; i < end; ++i) {
        const sqldialect::Statement &source = m_statements[i];
        const bool last = i + 1 == end;
        if (m_connection->waitsAsynchronously()) {
            if (last && wantResult) {
                TAdsConnection::Fetched fetched;
                m_rowsAffected =
                    m_connection->execWaiting(source, m_params.valuesFor(source), &fetched);
                setResult(std::move(fetched.names), std::move(fetched.rows));
            } else {
                m_rowsAffected = m_connection->execWaiting(source, m_params.valuesFor(source));
            }
            continue;
        }
        QSqlQuery &query = statement(i);
        bool ok = false;
        QElapsedTimer started;
        started.start();
        // statement() did not prepare these, so their text is passed at each run.
        if (source.parameters.isEmpty()) {
            ok = query.exec(source.text);
        } else {
            const QVariantList values = m_params.valuesFor(source);
            for (int position = 0; position < values.size(); ++position)
                query.bindValue(position, dates::toSqlValue(values[position]));
            ok = query.exec();
        }
        if (!ok) {
            // Only the engine's text: QPSQL may echo bound values in it, and
            // no query of this layer binds a secret.
            const QString message = m_connection->describe(
                QStringLiteral("Exécution de la requête impossible"), query.lastError(), started);
            query.finish();
            throw Error(message);
        }
        m_rowsAffected = query.numRowsAffected();
        if (last && wantResult) {
            TAdsConnection::Fetched fetched =
                TAdsConnection::fetchAll(query, QStringLiteral("Lecture du résultat impossible"));
            setResult(std::move(fetched.names), std::move(fetched.rows));
        } else {
            // Rows of a statement other than the last are dropped unread, and its cursor is closed
            // before the next one starts.
            query.finish();
        }
    }
    // Reached when the text holds no statement: the data set still opens, without columns or rows.
    if (wantResult && !active())
        setResult({}, RowSet());
}

void TAdsQuery::release()
{
    if (active()) {
        clearResult();
        Q_EMIT afterClose();
    }
    // Destroys the queries while the engine connection still exists, as aboutToDisconnect
    // requires.
    m_prepared.clear();
    m_statements.clear();
    m_isPrepared = false;
}
