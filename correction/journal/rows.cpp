#include "correction/journal/rows.h"

#include "correction/journal/item_digest.h"
#include "correction/sold_item_key.h"

#include <algorithm>
#include <QSqlDriver>
#include <QSqlRecord>
#include <vector>

// The journal's tables as the room reads them: identifiers quoted for the
// engine, the runs' and events' rows by column, a run's items in key order.
namespace journal {

namespace {

// Every item of a journal of schema `version`, as the chain reads them;
// `where` picks the run's.
QString chainItems(int version, const QString &where)
{
    return QStringLiteral("SELECT %1\nFROM %2%3")
        .arg(journalschema::columnNames(journalschema::Table::Item, version, journalschema::kRead)
                 .join(QStringLiteral(", ")),
             kItemTable, where);
}

// Key order: the key texts as UTF-8 bytes, the first column first.
bool keyLess(const ChainItem &a, const ChainItem &b)
{
    return a.order < b.order;
}

// A row of chainItems().
ChainItem chainItemAt(const TAdsQuery &rows, int row)
{
    ChainItem item;
    item.runId = rows.valueAt(row, QStringLiteral("RunId")).toLongLong();
    for (int k = 1; k <= kMaxSoldItemKeyColumns; ++k)
        item.key << rows.valueAt(row, QStringLiteral("Key%1").arg(k)).toString();
    item.order = chain::keyOrder(item.key);
    item.requisition = rows.valueAt(row, QStringLiteral("Requisition"));
    item.periode = rows.valueAt(row, QStringLiteral("periodeIntegre"));
    item.written = rows.valueAt(row, QStringLiteral("DateWritten"));
    item.restored = rows.valueAt(row, QStringLiteral("Restored"));
    item.storedHash = rows.valueAt(row, QStringLiteral("ItemHash")).toString();
    return item;
}

} // namespace

QString quoted(TAdsConnection &connection, const QString &identifier)
{
    return connection.database().driver()->escapeIdentifier(identifier, QSqlDriver::FieldName);
}

// SVendus row `s` bears item `i`'s key: the key's columns compared as the
// run recorded them (text) on PostgreSQL; on SQLite the column's affinity
// applies to the text, as to a bound key, and its index serves.
QString keyJoin(TAdsConnection &connection, const Journal &journal)
{
    const bool server = connection.engine() == sqldialect::Engine::Postgresql;
    QStringList parts;
    for (qsizetype i = 0; i < journal.keyColumns.size(); ++i) {
        const QString column = quoted(connection, journal.keyColumns[i]);
        parts << (server ? QStringLiteral("CAST(s.%1 AS text) = i.Key%2")
                         : QStringLiteral("s.%1 = i.Key%2"))
                     .arg(column)
                     .arg(i + 1);
    }
    return parts.join(QStringLiteral(" AND "));
}

// Items of one run, or of every run (id 0), by run then key.
QList<ChainItem> readChainItems(TAdsConnection &departement, int version, qint64 runId)
{
    Statement read(
        departement,
        chainItems(version, runId != 0 ? QStringLiteral(" WHERE RunId = :run") : QString()));
    if (runId != 0)
        read.bind(QStringLiteral("run"), runId);
    const TAdsQuery &rows = read.open();
    QList<ChainItem> items;
    items.reserve(rows.recordCount());
    for (int row = 0; row < rows.recordCount(); ++row)
        items.append(chainItemAt(rows, row));
    std::stable_sort(items.begin(), items.end(), [](const ChainItem &a, const ChainItem &b) {
        return a.runId != b.runId ? a.runId < b.runId : keyLess(a, b);
    });
    return items;
}

// Calls `each` with the items of run `runId` in key order: a row at a time
// when the engine orders them as the program does, otherwise read whole
// and sorted here.
// `each` returns false to stop there.
void forEachChainItem(TAdsConnection &departement, int version, qint64 runId,
                      const std::function<bool(const ChainItem &)> &each)
{
    const QString order = itemdigest::keyOrderBy(departement);
    if (order.isEmpty()) {
        for (const ChainItem &item : readChainItems(departement, version, runId)) {
            if (!each(item))
                return;
        }
        return;
    }
    const QString context =
        QStringLiteral("Lecture des lignes de l'opération n° %1 impossible").arg(runId);
    RunRowsRead reading(departement,
                        chainItems(version, QStringLiteral(" WHERE RunId = :run")) +
                            QStringLiteral("\nORDER BY ") + order,
                        runId, context);
    QSqlQuery &read = reading.query();
    const QSqlRecord columns = read.record();
    std::vector<int> keys;
    for (int k = 1; k <= kMaxSoldItemKeyColumns; ++k)
        keys.push_back(columns.indexOf(QStringLiteral("Key%1").arg(k)));
    const int requisition = columns.indexOf(QStringLiteral("Requisition"));
    const int periode = columns.indexOf(QStringLiteral("periodeIntegre"));
    const int written = columns.indexOf(QStringLiteral("DateWritten"));
    const int restored = columns.indexOf(QStringLiteral("Restored"));
    const int hash = columns.indexOf(QStringLiteral("ItemHash"));
    ChainItem item;
    item.runId = runId;
    while (read.next()) {
        item.key.clear();
        for (const int k : keys)
            item.key << read.value(k).toString();
        item.order = chain::keyOrder(item.key);
        item.requisition = read.value(requisition);
        item.periode = read.value(periode);
        item.written = read.value(written);
        item.restored = read.value(restored);
        item.storedHash = read.value(hash).toString();
        if (!each(item)) {
            // Read to its end all the same: a result left pending would
            // hold the connection (PostgreSQL's rows come one at a time).
            while (read.next()) {
            }
            break;
        }
    }
    reading.finish();
}

qint64 countItems(TAdsConnection &departement, qint64 runId)
{
    Statement count(
        departement,
        QStringLiteral("SELECT count(*) AS Items FROM CfpJournalItem WHERE RunId = :run"));
    return count.bind(QStringLiteral("run"), runId)
        .open()
        .value(QStringLiteral("Items"))
        .toLongLong();
}

QList<RunRow> rowsOf(const TAdsQuery &rows)
{
    QList<RunRow> result;
    for (int row = 0; row < rows.recordCount(); ++row) {
        RunRow values;
        for (const QString &name : rows.fieldNames())
            values.insert(name.toLower(), rows.valueAt(row, name));
        result.append(values);
    }
    return result;
}

// Every column the journal has: a schema-3 run also has its search counts.
QList<RunRow> readRunRows(TAdsConnection &departement, qint64 runId)
{
    Statement read(departement, QStringLiteral("SELECT * FROM CfpJournalRun") +
                                    (runId != 0 ? QStringLiteral("\nWHERE RunId = :run")
                                                : QStringLiteral("\nORDER BY RunId")));
    if (runId != 0)
        read.bind(QStringLiteral("run"), runId);
    return rowsOf(read.open());
}

// The schema and key events, in place order, or the one at `seq`.
QList<RunRow> readEventRows(TAdsConnection &departement, qint64 seq)
{
    Statement read(departement, QStringLiteral("SELECT * FROM CfpJournalEvent") +
                                    (seq != 0 ? QStringLiteral("\nWHERE EventSeq = :seq")
                                              : QStringLiteral("\nORDER BY EventSeq")));
    if (seq != 0)
        read.bind(QStringLiteral("seq"), seq);
    return rowsOf(read.open());
}

} // namespace journal
