#pragma once

#include "correction/journal.h"
#include "correction/journal/records.h"
#include "data/common/error.h"
#include "data/local/ads_connection.h"
#include "data/local/ads_query.h"
#include "data/local/write_transaction.h"
#include "data/schema/journal_schema.h"

#include <functional>
#include <optional>
#include <QList>
#include <QSqlError>
#include <QSqlQuery>
#include <QString>
#include <QVariant>

// Within the journal's room (correction/journal/), how its files reach the
// journal's tables: the tables' names, one statement, a run's rows and the
// schema and key events, a run's items in key order a row at a time.
// Callers outside the room go through correction/journal.h.
namespace journal {

const QString kVersionTable = journalschema::tableName(journalschema::Table::Journal);
const QString kRunTable = journalschema::tableName(journalschema::Table::Run);
const QString kItemTable = journalschema::tableName(journalschema::Table::Item);

// One statement of the journal's room on the department connection.
class Statement {
public:
    Statement(TAdsConnection &connection, const QString &sql) : m_query(connection)
    {
        m_query.setSQL(sql);
        m_query.prepare();
    }
    Statement &bind(const QString &name, const QVariant &value)
    {
        m_query.setParam(name, value);
        return *this;
    }
    int exec() { return m_query.execSQL(); }
    TAdsQuery &open()
    {
        m_query.open();
        m_query.first();
        return m_query;
    }

private:
    TAdsQuery m_query;
};

QString quoted(TAdsConnection &connection, const QString &identifier);

// SVendus row `s` bears item `i`'s key.
QString keyJoin(TAdsConnection &connection, const Journal &journal);

// A run row's values by column (RunRow), every row of the result.
QList<RunRow> rowsOf(const TAdsQuery &rows);
// Every run (id 0, in number order) or one, every column the journal has.
QList<RunRow> readRunRows(TAdsConnection &departement, qint64 runId);
// The schema and key events, in place order, or the one at `seq`.
QList<RunRow> readEventRows(TAdsConnection &departement, qint64 seq = 0);

qint64 countItems(TAdsConnection &departement, qint64 runId);
// Items of one run, or of every run (id 0), by run then key, from a journal
// of schema `version`.
QList<ChainItem> readChainItems(TAdsConnection &departement, int version, qint64 runId);

// Reads a run's rows a row at a time, `sql` naming the run as ":run".
// Qt's PostgreSQL driver would prepare it with SQL's PREPARE, a name that a
// pooled server session keeps for other clients: there the run's number
// goes in the text and the read runs in a read-only transaction of its own
// (a savepoint inside the caller's), which carries the alias's settings.
class RunRowsRead {
public:
    RunRowsRead(TAdsConnection &departement, const QString &sql, qint64 runId,
                const QString &context)
        : m_context(context)
    {
        if (departement.engine() == sqldialect::Engine::Postgresql) {
            m_transaction.emplace(departement, QStringLiteral("de lecture du journal"),
                                  WriteTransaction::Kind::ReadOnly);
            m_query.emplace(departement.database());
            m_query->setForwardOnly(true);
            QString text = sql;
            if (!m_query->exec(text.replace(QStringLiteral(":run"), QString::number(runId))))
                throw Error(TAdsConnection::describe(context, m_query->lastError()));
            return;
        }
        m_query.emplace(departement.database());
        m_query->setForwardOnly(true);
        if (!m_query->prepare(sql))
            throw Error(TAdsConnection::describe(context, m_query->lastError()));
        m_query->bindValue(QStringLiteral(":run"), runId);
        if (!m_query->exec())
            throw Error(TAdsConnection::describe(context, m_query->lastError()));
    }
    QSqlQuery &query() { return *m_query; }
    // After the last row: the read's error, if any, then its end.
    void finish()
    {
        if (m_query->lastError().isValid())
            throw Error(TAdsConnection::describe(m_context, m_query->lastError()));
        m_query.reset();
        if (m_transaction)
            m_transaction->commit();
    }

private:
    QString m_context;
    // Declared first, so that the query ends before its transaction.
    std::optional<WriteTransaction> m_transaction;
    std::optional<QSqlQuery> m_query;
};

// The items of run `runId` in a journal of schema `version`, in key order;
// `each` returns false to stop.
void forEachChainItem(TAdsConnection &departement, int version, qint64 runId,
                      const std::function<bool(const ChainItem &)> &each);

} // namespace journal
