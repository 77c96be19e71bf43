#include "correction/journal/readers.h"

#include "correction/journal/chain_append.h"
#include "correction/journal/rows.h"
#include "data/common/dates.h"
#include "data/common/error.h"
#include "data/local/ads_connection.h"
#include "data/local/ads_query.h"
#include "data/local/write_transaction.h"
#include "data/schema/journal_schema.h"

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

// The run's items and the SVendus rows that bear each key now, in one
// reading: %1 is a key column of SVendus, %2 the join of s to i on the key,
// %3 the date the row bears now. LaterRun is the latest later run, not
// undone, that stamped the key again. Restorable is 1 where skipReason()
// gives none, so that the undo restores a set at a time: %4 is "the one
// row bears the recorded Requisition and periodeIntegre", %5 "and the date
// written".
constexpr auto kItemsNow = R"(SELECT n.*, CASE WHEN n.LaterRun IS NULL AND n.RowsWithKey = 1
  AND %4 AND %5 THEN 1 ELSE 0 END AS Restorable
FROM (SELECT i.Key1, i.Key2, i.Key3, i.Key4, i.Requisition, i.periodeIntegre, i.DateWritten,
  i.Restored, count(s.%1) AS RowsWithKey, min(CAST(s.Requisition AS text)) AS NowRequisition,
  min(CAST(s.periodeIntegre AS text)) AS NowPeriode, %3 AS NowDate, max(l.Later) AS LaterRun
FROM CfpJournalItem i
LEFT JOIN SVendus s ON %2
LEFT JOIN (SELECT i2.Key1, i2.Key2, i2.Key3, i2.Key4, max(i2.RunId) AS Later
  FROM CfpJournalItem i2
  JOIN CfpJournalRun r ON r.RunId = i2.RunId
  WHERE i2.RunId > :run AND r.UndoneAtUtc IS NULL
  GROUP BY i2.Key1, i2.Key2, i2.Key3, i2.Key4) l
  ON l.Key1 = i.Key1 AND l.Key2 = i.Key2 AND l.Key3 = i.Key3 AND l.Key4 = i.Key4
WHERE i.RunId = :run
GROUP BY i.Key1, i.Key2, i.Key3, i.Key4, i.Requisition, i.periodeIntegre, i.DateWritten,
  i.Restored) n)";

// The items, or those the undo leaves (%2), in key order.
constexpr auto kItemsNowInKeyOrder = "SELECT * FROM (%1) w%2\nORDER BY Key1, Key2, Key3, Key4";
constexpr auto kSkippedOnly = " WHERE w.Restorable = 0";

// The keys of the run's items that the undo restores, into %1.
constexpr auto kKeepRestorable = R"(INSERT INTO %1 (Key1, Key2, Key3, Key4, DateWritten)
SELECT Key1, Key2, Key3, Key4, DateWritten FROM (%2) r WHERE r.Restorable = 1)";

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
    forEachItemNow(departement, journal, id, lock, ItemsNow::All,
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

namespace {

// The items-now reading of run `:run` on this engine.
QString itemsNowSql(TAdsConnection &departement, const Journal &journal)
{
    const bool server = departement.engine() == sqldialect::Engine::Postgresql;
    // Recorded and borne alike, NULL being only equal to NULL (sameValue).
    const QString same = server ? QStringLiteral("n.Requisition IS NOT DISTINCT FROM "
                                                 "n.NowRequisition AND n.periodeIntegre IS NOT "
                                                 "DISTINCT FROM n.NowPeriode")
                                : QStringLiteral("n.Requisition IS n.NowRequisition AND "
                                                 "n.periodeIntegre IS n.NowPeriode");
    return QString::fromUtf8(kItemsNow).arg(
        quoted(departement, journal.keyColumns.first()), keyJoin(departement, journal),
        // Qt's PostgreSQL driver would read a timestamp in local time.
        server ? QStringLiteral("CAST(min(s.DateFacturation) AS date)")
               : QStringLiteral("min(s.DateFacturation)"),
        same,
        server ? QStringLiteral("n.NowDate = n.DateWritten")
               : QStringLiteral("date(n.NowDate) = date(n.DateWritten)"));
}

} // namespace

// The run's items with their state now, in key order, one at a time: the
// items' rows, the rows that bear each key now and the later runs come in
// one reading, a row at a time (`lock` first locks those rows on
// PostgreSQL).
void forEachItemNow(TAdsConnection &departement, const Journal &journal, qint64 id,
                    const WriteTransaction *lock, ItemsNow which,
                    const std::function<void(const Item &)> &each)
{
    if (lock && !lock->rowLock().isEmpty()) {
        Statement(departement, QString::fromUtf8(kLockItemRows).arg(keyJoin(departement, journal)))
            .bind(QStringLiteral("run"), id)
            .open();
    }
    // The rows that bear the key now: the recorded row is the one row with
    // the recorded Requisition and periodeIntegre, never the first of several.
    const QString context =
        QStringLiteral("Lecture des lignes de l'opération n° %1 impossible").arg(id);
    RunRowsRead reading(
        departement,
        QString::fromUtf8(kItemsNowInKeyOrder)
            .arg(itemsNowSql(departement, journal),
                 which == ItemsNow::Skipped ? QLatin1String(kSkippedOnly) : QLatin1String()),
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
    const int laterAt = column(QStringLiteral("LaterRun"));
    const int restorableAt = column(QStringLiteral("Restorable"));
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
        item.laterRun = read.value(laterAt).toLongLong();
        // The engine's judgement, on which the undo restores, is the program's.
        if ((read.value(restorableAt).toInt() == 1) != skipReason(item).isEmpty())
            throw Error(QStringLiteral("La ligne de clé %1 de l'opération n° %2 est jugée "
                                       "autrement par la base que par le programme (%3) : rien "
                                       "n'a été modifié")
                            .arg(item.key.join(QStringLiteral(", ")))
                            .arg(id)
                            .arg(skipReason(item).isEmpty()
                                     ? QStringLiteral("la base l'ignorerait")
                                     : QStringLiteral("la base la remettrait à vide")));
        each(item);
    }
    reading.finish();
}

int keepRestorableKeys(TAdsConnection &departement, const Journal &journal, qint64 id,
                       const QString &table)
{
    return Statement(
               departement,
               QString::fromUtf8(kKeepRestorable).arg(table, itemsNowSql(departement, journal)))
        .bind(QStringLiteral("run"), id)
        .exec();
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
    forEachItemNow(departement, journal, id, nullptr, ItemsNow::All, each);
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
