/*
 * Loads many rows into one table, by a COPY stream on PostgreSQL and otherwise by INSERT
 * statements that each carry a group of rows. add() converts the values and streams or gathers
 * them; finish() must follow the last row, as it ends the COPY or sends the incomplete group.
 * Starting, committing and rolling back the transaction stay with the caller.
 */
#include "data/local/bulk_insert.h"

#include "data/common/dates.h"
#include "data/common/error.h"
#include "data/local/ads_connection.h"

#include <algorithm>
#include <QSqlError>
#include <utility>

// 10 columns give 256 / 10 = 25 rows per statement, hence 250 parameters. 300 columns give 0,
// raised to 1, and an empty column list counts as one column to avoid dividing by zero. m_columns
// must stay declared before m_rowsPerStatement, which reads it.
BulkInsert::BulkInsert(TAdsConnection &connection, QString table, QStringList columns,
                       QString context)
    : m_connection(connection), m_table(std::move(table)), m_columns(std::move(columns)),
      m_context(std::move(context)),
      m_rowsPerStatement(
          std::max(1, kParametersPerStatement / int(std::max<qsizetype>(1, m_columns.size()))))
{
}

BulkInsert::~BulkInsert()
{
    if (m_copying)
        m_connection.abortCopy();
}

void BulkInsert::add(const QVector<QVariant> &row)
{
    if (m_connection.engine() == sqldialect::Engine::Postgresql) {
        if (!m_copying) {
            m_connection.beginCopy(m_table, m_columns, m_context);
            // Set only once the COPY has begun, so the destructor does not abort one that never
            // started.
            m_copying = true;
        }
        QVector<QVariant> values;
        values.reserve(row.size());
        for (const QVariant &value : row)
            values.append(dates::toSqlValue(value));
        m_connection.copyRow(values);
        return;
    }
    // Values lie end to end without row marks: with 3 columns, the second row starts at index 3. A
    // row with too few or too many values would shift those after it.
    for (const QVariant &value : row)
        m_pending.append(dates::toSqlValue(value));
    if (++m_pendingRows == m_rowsPerStatement)
        flushPending();
}

void BulkInsert::finish()
{
    if (m_copying) {
        // Still copying if the end could not be sent: the destructor ends it.
        m_connection.endCopy();
        m_copying = false;
        return;
    }
    flushPending();
}

std::unique_ptr<QSqlQuery> BulkInsert::prepareInsert(int rowCount) const
{
    // For 2 columns and 3 rows the statement ends in VALUES (?,?), (?,?), (?,?).
    const QString group =
        QLatin1Char('(') +
        QStringList(m_columns.size(), QStringLiteral("?")).join(QLatin1Char(',')) +
        QLatin1Char(')');
    auto insert = std::make_unique<QSqlQuery>(m_connection.database());
    if (!insert->prepare(QStringLiteral("INSERT INTO %1 (%2) VALUES %3")
                             .arg(m_table, m_columns.join(QStringLiteral(", ")),
                                  QStringList(rowCount, group).join(QStringLiteral(", "))))) {
        throw Error(TAdsConnection::describe(m_context, insert->lastError()));
    }
    return insert;
}

void BulkInsert::flushPending()
{
    if (m_pendingRows == 0)
        return;
    const int rowCount = m_pendingRows;
    m_pendingRows = 0;
    std::unique_ptr<QSqlQuery> oneOff;
    QSqlQuery *insert = nullptr;
    // Only the full-size statement is worth keeping. With 10 columns, 60 rows go as two groups of
    // 25 through m_fullInsert, then 10 through a statement used once.
    if (rowCount == m_rowsPerStatement) {
        if (!m_fullInsert)
            m_fullInsert = prepareInsert(rowCount);
        insert = m_fullInsert.get();
    } else {
        oneOff = prepareInsert(rowCount);
        insert = oneOff.get();
    }
    for (int i = 0; i < m_pending.size(); ++i)
        insert->bindValue(i, m_pending[i]);
    // Bound copies: the vector keeps its room for the next rows.
    m_pending.clear();
    if (!insert->exec())
        throw Error(TAdsConnection::describe(m_context, insert->lastError()));
}
