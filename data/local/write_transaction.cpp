/*
 * Opens a transaction in the constructor and closes it in commit() or else in the destructor,
 * m_open turning true once BEGIN has succeeded and false once COMMIT has.
 */
#include "data/local/write_transaction.h"

#include "data/common/error.h"
#include "data/local/ads_connection.h"

#include <QSqlError>
#include <QSqlQuery>

WriteTransaction::WriteTransaction(TAdsConnection &connection, const QString &what)
    : m_connection(connection), m_what(what)
{
    run(connection.engine() == sqldialect::Engine::Sqlite ? QStringLiteral("BEGIN IMMEDIATE")
                                                          : QStringLiteral("BEGIN"),
        QStringLiteral("Début de la transaction %1 impossible").arg(what));
    // A throw from run() leaves the constructor, and the destructor then never runs.
    m_open = true;
}

WriteTransaction::~WriteTransaction()
{
    // A failed COMMIT leaves m_open true, so the ROLLBACK runs here; its own result is ignored,
    // since a destructor must not throw.
    if (m_open && m_connection.isConnected()) {
        QSqlQuery rollback(m_connection.currentDatabase());
        rollback.exec(QStringLiteral("ROLLBACK"));
    }
}

void WriteTransaction::commit()
{
    run(QStringLiteral("COMMIT"),
        QStringLiteral("Validation de la transaction %1 impossible").arg(m_what));
    m_open = false;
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
        throw Error(TAdsConnection::describe(context, query.lastError()));
}
