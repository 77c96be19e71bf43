/*
 * Guards that open a transaction when built and roll it back when destroyed, unless commit() came
 * first. WriteTransaction guards on one connection share its m_transactionDepth: the first starts
 * a real transaction, later ones start savepoints, and they must end in the reverse order of their
 * start. Each keeps the m_session it started on, so that a guard whose connection was replaced
 * neither commits nor rolls back on the new one. DatabaseTransaction does the same for a plain
 * QSqlDatabase, without nesting.
 */
#include "data/local/write_transaction.h"

#include "data/common/error.h"
#include "data/local/ads_connection.h"

#include <QSqlError>
#include <QSqlQuery>

WriteTransaction::WriteTransaction(TAdsConnection &connection, const QString &what, Kind kind)
    : m_connection(connection), m_what(what)
{
    const QString context = QStringLiteral("Début de la transaction %1 impossible").arg(what);
    connection.connect();
    const bool sqlite = connection.engine() == sqldialect::Engine::Sqlite;
    // The second guard gets the savepoint cfp_1, the third cfp_2. A savepoint runs in the outer
    // transaction's mode, so `kind` has no effect here.
    if (connection.m_transactionDepth > 0) {
        m_savepoint = QStringLiteral("cfp_%1").arg(connection.m_transactionDepth);
        run(QStringLiteral("SAVEPOINT ") + m_savepoint, context);
    } else if (sqlite) {
        run(kind == Kind::Write ? QStringLiteral("BEGIN IMMEDIATE") : QStringLiteral("BEGIN"),
            context);
    } else {
        run(kind == Kind::ReadOnly ? QStringLiteral("BEGIN READ ONLY") : QStringLiteral("BEGIN"),
            context);
        // A constructor that throws gets no destructor call, so the ROLLBACK is sent here;
        // otherwise the session would stay inside the open transaction.
        try {
            run(connection.transactionSettings(), context);
        } catch (const Error &) {
            run(QStringLiteral("ROLLBACK"), context);
            throw;
        }
    }
    // Reached only when the start succeeded: a failed one leaves the depth unchanged.
    m_session = connection.m_session;
    ++connection.m_transactionDepth;
    m_open = true;
}

WriteTransaction::~WriteTransaction()
{
    rollback();
}

void WriteTransaction::rollback() noexcept
{
    if (!m_open)
        return;
    // Cleared first, so that a second call, or the destructor after this one, does nothing.
    m_open = false;
    // A connection made again since holds nothing of it.
    if (m_session != m_connection.m_session || !m_connection.isConnected())
        return;
    --m_connection.m_transactionDepth;
    QSqlQuery rollback(m_connection.currentDatabase());
    if (m_savepoint.isEmpty()) {
        rollback.exec(QStringLiteral("ROLLBACK"));
    } else if (rollback.exec(QStringLiteral("ROLLBACK TO SAVEPOINT ") + m_savepoint)) {
        // ROLLBACK TO undoes the statements but keeps the savepoint itself; RELEASE removes it.
        rollback.exec(QStringLiteral("RELEASE SAVEPOINT ") + m_savepoint);
        // The lock wait set since the savepoint went with it: the next
        // statement sets it again.
        m_connection.m_lockLimitMs = m_connection.m_target.lockTimeoutMs;
    }
}

void WriteTransaction::commit()
{
    if (!m_open || m_session != m_connection.m_session || !m_connection.isConnected()) {
        m_open = false;
        throw Error(QStringLiteral("Validation de la transaction %1 impossible : la connexion à "
                                   "la base \"%2\" a été interrompue, rien n'a été écrit")
                        .arg(m_what, m_connection.AliasName));
    }
    try {
        run(m_savepoint.isEmpty() ? QStringLiteral("COMMIT")
                                  : QStringLiteral("RELEASE SAVEPOINT ") + m_savepoint,
            QStringLiteral("Validation de la transaction %1 impossible").arg(m_what));
    } catch (const Error &) {
        // m_open is still true here, so rollback() does its work and lowers the depth; the
        // decrement below is not reached.
        rollback();
        throw;
    }
    m_open = false;
    --m_connection.m_transactionDepth;
}

QString WriteTransaction::rowLock() const
{
    return m_connection.engine() == sqldialect::Engine::Postgresql ? QStringLiteral(" FOR UPDATE")
                                                                   : QString();
}

void WriteTransaction::run(const QString &sql, const QString &context)
{
    QSqlQuery query(m_connection.database());
    if (!query.exec(sql))
        throw Error(m_connection.describeFailure(context, query.lastError()));
}

DatabaseTransaction::DatabaseTransaction(const QSqlDatabase &database, const QString &what)
    : m_database(database), m_what(what)
{
    if (!m_database.transaction()) {
        throw Error(TAdsConnection::describe(
            QStringLiteral("Début de la transaction %1 impossible").arg(what),
            m_database.lastError()));
    }
    m_open = true;
}

DatabaseTransaction::~DatabaseTransaction()
{
    if (m_open)
        m_database.rollback();
}

void DatabaseTransaction::commit()
{
    if (!m_open)
        throw Error(QStringLiteral("Validation de la transaction %1 impossible : elle est déjà "
                                   "terminée, rien n'a été écrit")
                        .arg(m_what));
    m_open = false;
    if (!m_database.commit()) {
        // The error is read before the rollback, which may replace it.
        const QString message = TAdsConnection::describe(
            QStringLiteral("Validation de la transaction %1 impossible").arg(m_what),
            m_database.lastError());
        m_database.rollback();
        throw Error(message);
    }
}
