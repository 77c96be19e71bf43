#include "correction/journal/readers.h"

#include "correction/journal/chain_append.h"
#include "correction/journal/rows.h"
#include "data/common/dates.h"
#include "data/common/error.h"
#include "data/local/ads_connection.h"
#include "data/local/ads_query.h"
#include "data/local/write_transaction.h"
#include "data/schema/journal_schema.h"

#include <QHash>
#include <QSqlQuery>
#include <QSqlRecord>
#include <QTimeZone>
#include <vector>

// The journal's readers: its runs, one run, the run that stamped an item,
// a run's items with their state now, and the chain's head as recorded.
namespace journal {

namespace {

// The latest run, not undone, that wrote this date on such an item.
constexpr auto kRunThatWrote = R"(SELECT max(i.RunId) AS RunId
FROM CfpJournalItem i
JOIN CfpJournalRun r ON r.RunId = i.RunId
WHERE i.Requisition = :Requisition AND i.periodeIntegre = :periodeIntegre
  AND i.DateWritten = :DateWritten AND r.UndoneAtUtc IS NULL)";

// The items of the run that a later run, not undone, stamped again.
constexpr auto kLaterRuns = R"(SELECT i1.Key1, i1.Key2, i1.Key3, i1.Key4, max(i2.RunId) AS Later
FROM CfpJournalItem i1
JOIN CfpJournalItem i2 ON i2.Key1 = i1.Key1 AND i2.Key2 = i1.Key2 AND i2.Key3 = i1.Key3
  AND i2.Key4 = i1.Key4
JOIN CfpJournalRun r ON r.RunId = i2.RunId
WHERE i1.RunId = :run AND i2.RunId > :after AND r.UndoneAtUtc IS NULL
GROUP BY i1.Key1, i1.Key2, i1.Key3, i1.Key4)";

// The run's items and the SVendus rows that bear each key now, in one
// reading: %1 is a key column of SVendus, %2 the join of s to i on the key,
// %3 the date the row bears now.
constexpr auto kItemsNow = R"(SELECT i.Key1, i.Key2, i.Key3, i.Key4, i.Requisition,
  i.periodeIntegre, i.DateWritten, i.Restored, count(s.%1) AS RowsWithKey,
  min(CAST(s.Requisition AS text)) AS NowRequisition,
  min(CAST(s.periodeIntegre AS text)) AS NowPeriode, %3 AS NowDate
FROM CfpJournalItem i
LEFT JOIN SVendus s ON %2
WHERE i.RunId = :run
GROUP BY i.Key1, i.Key2, i.Key3, i.Key4, i.Requisition, i.periodeIntegre, i.DateWritten,
  i.Restored
ORDER BY i.Key1, i.Key2, i.Key3, i.Key4)";

// PostgreSQL: the rows that bear the run's keys, locked until the commit.
constexpr auto kLockItemRows = R"(WITH locked AS (
  SELECT 1 FROM SVendus s
  WHERE EXISTS (SELECT 1 FROM CfpJournalItem i WHERE i.RunId = :run AND %1)
  FOR UPDATE OF s)
SELECT count(*) AS Locked FROM locked)";

Run readRun(const TAdsQuery &rows, int row)
{
    const auto value = [&](const char *field) { return rows.valueAt(row, QLatin1String(field)); };
    Run run;
    run.id = value("RunId").toLongLong();
    run.atUtc = dates::toDateTime(value("RunAtUtc"));
    run.atUtc.setTimeZone(QTimeZone::utc());
    run.user = value("OsUser").toString();
    run.machine = value("Machine").toString();
    run.toolVersion = value("ToolVersion").toString();
    run.facts.annee = value("Annee").toString();
    run.facts.datefin = dates::toDate(value("Datefin"));
    run.facts.searchStart = dates::toDate(value("SearchStart"));
    run.facts.searchEnd = dates::toDateTime(value("SearchEnd"));
    run.facts.searchStartYear = dates::toDate(value("SearchStartYear"));
    run.facts.found = value("Found").toInt();
    run.facts.transferred = value("Transferred").toInt();
    run.adjusted = value("Adjusted").toInt();
    const auto count = [&](const char *field) -> std::optional<int> {
        if (rows.fieldIndex(QLatin1String(field)) < 0 || value(field).isNull())
            return std::nullopt;
        return value(field).toInt();
    };
    run.facts.found1 = count("Found1");
    run.facts.found2 = count("Found2");
    run.facts.foundDistinct = count("FoundDistinct");
    if (rows.fieldIndex(QStringLiteral("RunHash")) >= 0)
        run.hash = value("RunHash").toString();
    if (!value("UndoneAtUtc").isNull()) {
        Undo undo;
        undo.atUtc = dates::toDateTime(value("UndoneAtUtc"));
        undo.atUtc.setTimeZone(QTimeZone::utc());
        undo.user = value("UndoneBy").toString();
        undo.machine = value("UndoneOn").toString();
        undo.restored = value("Restored").toInt();
        undo.skipped = value("Skipped").toInt();
        run.undo = undo;
    }
    return run;
}

void requireChained(const Journal &journal)
{
    if (!journal.chained())
        throw Error(QStringLiteral("Le journal des opérations est au schéma %1, sans chaîne "
                                   "d'empreintes : « cfp-admin journal create --upgrade » "
                                   "l'enchaîne, en une transaction")
                        .arg(journal.schemaVersion));
}

// The runs, with the columns the journal's schema has.
QString runColumns(const Journal &journal)
{
    return QStringLiteral("SELECT %1\nFROM %2")
        .arg(journalschema::columnNames(journalschema::Table::Run, journal.schemaVersion,
                                        journalschema::kRead)
                 .join(QStringLiteral(", ")),
             kRunTable);
}

// The same value, NULL being only equal to NULL.
bool sameValue(const QVariant &recorded, const QVariant &now)
{
    if (recorded.isNull() || now.isNull())
        return recorded.isNull() && now.isNull();
    return recorded.toString() == now.toString();
}

QList<Item> readItems(TAdsConnection &departement, const Journal &journal, qint64 id,
                      const WriteTransaction *lock)
{
    QList<Item> result;
    forEachItemNow(departement, journal, id, lock,
                   [&result](const Item &item) { result.append(item); });
    return result;
}

} // namespace

QList<Run> runs(TAdsConnection &departement, const Journal &journal)
{
    Statement read(departement, runColumns(journal) + QStringLiteral("\nORDER BY RunId DESC"));
    TAdsQuery &rows = read.open();
    QList<Run> result;
    for (int row = 0; row < rows.recordCount(); ++row)
        result.append(readRun(rows, row));
    return result;
}

Run run(TAdsConnection &departement, const Journal &journal, qint64 id)
{
    Statement read(departement, runColumns(journal) + QStringLiteral("\nWHERE RunId = :run"));
    TAdsQuery &rows = read.bind(QStringLiteral("run"), id).open();
    if (rows.recordCount() == 0)
        throw Error(QStringLiteral("Aucune opération n° %1 dans le journal (cfp-admin journal "
                                   "list donne les numéros)")
                        .arg(id));
    return readRun(rows, 0);
}

std::optional<Run> stampedBy(TAdsConnection &departement, const Journal &journal,
                             const QString &requisition, const QString &periodeIntegre,
                             const QDate &written)
{
    qint64 id = 0;
    {
        Statement read(departement, QString::fromUtf8(kRunThatWrote));
        TAdsQuery &rows = read.bind(QStringLiteral("Requisition"), requisition)
                              .bind(QStringLiteral("periodeIntegre"), periodeIntegre)
                              .bind(QStringLiteral("DateWritten"), written)
                              .open();
        rows.first();
        id = rows.value(QStringLiteral("RunId")).toLongLong();
    }
    if (id == 0)
        return std::nullopt;
    return run(departement, journal, id);
}

// With `lock`, the rows of SVendus read stay locked until its commit.
// The run's items with their state now, in key order, one at a time: the
// items' rows and the rows that bear each key now come in one reading, a
// row at a time (`lock` first locks those rows on PostgreSQL).
void forEachItemNow(TAdsConnection &departement, const Journal &journal, qint64 id,
                    const WriteTransaction *lock, const std::function<void(const Item &)> &each)
{
    if (lock && !lock->rowLock().isEmpty()) {
        Statement(departement, QString::fromUtf8(kLockItemRows).arg(keyJoin(departement, journal)))
            .bind(QStringLiteral("run"), id)
            .open();
    }
    // The items a later run stamped again: as many as that run overlaps.
    QHash<QString, qint64> laterRuns;
    {
        Statement later(departement, QString::fromUtf8(kLaterRuns));
        TAdsQuery &rows =
            later.bind(QStringLiteral("run"), id).bind(QStringLiteral("after"), id).open();
        for (int row = 0; row < rows.recordCount(); ++row) {
            QStringList key;
            for (qsizetype k = 0; k < journal.keyColumns.size(); ++k)
                key << rows.valueAt(row, QStringLiteral("Key%1").arg(k + 1)).toString();
            laterRuns.insert(key.join(QChar(0)),
                             rows.valueAt(row, QStringLiteral("Later")).toLongLong());
        }
    }
    // The rows that bear the key now: the recorded row is the one row with
    // the recorded Requisition and periodeIntegre, never the first of several.
    const bool server = departement.engine() == sqldialect::Engine::Postgresql;
    const QString context =
        QStringLiteral("Lecture des lignes de l'opération n° %1 impossible").arg(id);
    RunRowsRead reading(departement,
                        QString::fromUtf8(kItemsNow).arg(
                            quoted(departement, journal.keyColumns.first()),
                            keyJoin(departement, journal),
                            // Qt's PostgreSQL driver would read a timestamp in local time.
                            server ? QStringLiteral("CAST(min(s.DateFacturation) AS date)")
                                   : QStringLiteral("min(s.DateFacturation)")),
                        id, context);
    QSqlQuery &read = reading.query();
    const QSqlRecord columns = read.record();
    const auto column = [&columns](const QString &name) { return columns.indexOf(name); };
    std::vector<int> keys;
    for (qsizetype k = 0; k < journal.keyColumns.size(); ++k)
        keys.push_back(column(QStringLiteral("Key%1").arg(k + 1)));
    const int requisitionAt = column(QStringLiteral("Requisition"));
    const int periodeAt = column(QStringLiteral("periodeIntegre"));
    const int writtenAt = column(QStringLiteral("DateWritten"));
    const int restoredAt = column(QStringLiteral("Restored"));
    const int rowsAt = column(QStringLiteral("RowsWithKey"));
    const int nowRequisitionAt = column(QStringLiteral("NowRequisition"));
    const int nowPeriodeAt = column(QStringLiteral("NowPeriode"));
    const int nowDateAt = column(QStringLiteral("NowDate"));
    while (read.next()) {
        Item item;
        for (const int k : keys)
            item.key << read.value(k).toString();
        const QVariant requisition = read.value(requisitionAt);
        const QVariant periode = read.value(periodeAt);
        item.requisition = requisition.toString();
        item.periodeIntegre = periode.toString();
        item.written = dates::toDate(read.value(writtenAt));
        const QVariant restored = read.value(restoredAt);
        if (!restored.isNull())
            item.restored = restored.toInt() != 0;
        item.rowsWithKey = read.value(rowsAt).toInt();
        if (item.rowsWithKey == 1) {
            const QVariant nowRequisition = read.value(nowRequisitionAt);
            const QVariant nowPeriode = read.value(nowPeriodeAt);
            item.nowRequisition = nowRequisition.toString();
            item.nowPeriodeIntegre = nowPeriode.toString();
            item.sameRow = sameValue(requisition, nowRequisition) && sameValue(periode, nowPeriode);
            const QVariant date = read.value(nowDateAt);
            item.current = date.isNull() ? QDate() : dates::toDate(date);
        }
        if (!laterRuns.isEmpty())
            item.laterRun = laterRuns.value(item.key.join(QChar(0)), 0);
        each(item);
    }
    reading.finish();
}

QList<Item> items(TAdsConnection &departement, const Journal &journal, qint64 id)
{
    run(departement, journal, id);
    return readItems(departement, journal, id, nullptr);
}

void forEachItem(TAdsConnection &departement, const Journal &journal, qint64 id,
                 const std::function<void(const Item &)> &each)
{
    run(departement, journal, id);
    forEachItemNow(departement, journal, id, nullptr, each);
}

ChainHead head(TAdsConnection &departement, const Journal &journal)
{
    requireChained(journal);
    Statement read(departement, QString::fromUtf8(kReadChain));
    const TAdsQuery &rows = read.open();
    ChainHead result;
    result.events = rows.value(QStringLiteral("ChainLength")).toLongLong();
    result.hash = rows.value(QStringLiteral("ChainHead")).toString();
    result.chainedAtUpgrade = rows.value(QStringLiteral("ChainedAtUpgrade")).toInt();
    result.upgradedAtUtc = rows.value(QStringLiteral("UpgradedAtUtc")).toString();
    return result;
}

} // namespace journal
