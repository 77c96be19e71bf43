/*
 * Records in SVendus' own database what a billing update changed, so that the update can be
 * listed, checked and undone. find() reads the single CfpJournal row into a Journal, and its
 * chained() and signs() then decide whether digests, events, checkpoints and the witness take
 * part. A run or an undo works in one write transaction: it locks the chain's head, writes its
 * rows, digests them together with the previous head, and stores the new length and head. After
 * that commit a checkpoint of the head is signed and stored, then kept in this workstation's
 * witness. verify() replays the chain from its first place, while checkWitness() makes a shorter
 * comparison with the kept checkpoint.
 */
#include "correction/journal.h"

#include "correction/journal_chain.h"
#include "correction/journal_checkpoint.h"
#include "correction/journal_item_digest.h"
#include "correction/journal_witness.h"
#include "correction/run_guard.h"
#include "correction/sold_item_key.h"
#include "data/common/dates.h"
#include "data/common/error.h"
#include "data/local/ads_connection.h"
#include "data/local/ads_query.h"
#include "data/local/bulk_insert.h"
#include "data/local/catalog.h"
#include "data/local/write_transaction.h"
#include "data/schema/journal_schema.h"

#include <QHash>
#include <QRegularExpression>
#include <QSet>
#include <QSqlDriver>
#include <QSqlError>
#include <QSqlQuery>
#include <QSqlRecord>
#include <QSysInfo>
#include <QTimeZone>
#include <sodium.h>

#ifdef Q_OS_UNIX
#include <pwd.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#ifndef CFP_VERSION
#error "CFP_VERSION must name the tool's version"
#endif

namespace journal {

namespace {

// The presence of this table is how find() and create() tell that a journal exists. It holds one
// row, and find() refuses the journal when the count is anything else, because the statements that
// update it have no WHERE clause.
const QString kVersionTable = QStringLiteral("CfpJournal");
const QString kRunTable = QStringLiteral("CfpJournalRun");
const QString kItemTable = QStringLiteral("CfpJournalItem");

// The item columns that hold SVendus' values; an earlier version made them
// varchar(100), varchar(10) and varchar(20), which PostgreSQL enforces.
const QStringList &itemTextColumns()
{
    static const QStringList columns{
        QStringLiteral("Key1"), QStringLiteral("Key2"),        QStringLiteral("Key3"),
        QStringLiteral("Key4"), QStringLiteral("Requisition"), QStringLiteral("periodeIntegre")};
    return columns;
}

// The chain's length and head are not named here, so they start with the table's defaults.
// create() sets them with advanceChain() later in the same transaction, once the first events have
// been appended.
constexpr auto kInsertVersion = "INSERT INTO CfpJournal (SchemaVersion, KeyColumns, JournalId) "
                                "VALUES (:version, :keys, :id)";
// Reads all columns because the journal's schema is not known yet at this point: JournalId, for
// instance, is there from schema 3 on, and naming it would make the statement fail on a lower one.
constexpr auto kReadVersion = "SELECT * FROM CfpJournal";

// %1 and %2: schema 3's search counts, or nothing.
constexpr auto kInsertRun = R"(INSERT INTO CfpJournalRun (RunAtUtc, OsUser, Machine, ToolVersion,
  Annee, Datefin, SearchStart, SearchEnd, SearchStartYear, Found, Transferred, Adjusted%1)
VALUES (:at, :user, :machine, :version, :annee, :datefin, :start, :end, :startYear, :found,
  :transferred, -1%2)
RETURNING RunId)";
// The run is inserted with Adjusted at -1, since its items need the RunId before the number of
// changed rows is known. This statement has to run before the run is digested, as Adjusted is one
// of the fields runRecord() covers.
constexpr auto kSetAdjusted = "UPDATE CfpJournalRun SET Adjusted = :adjusted WHERE RunId = :run";

// runColumns() fills %1 with the columns that the journal's schema adds, or with nothing.
// readRun() then tests for those columns by name, so a journal of schema 1 can still be listed.
constexpr auto kRunColumns = R"(SELECT RunId, RunAtUtc, OsUser, Machine, ToolVersion, Annee,
  Datefin, SearchStart, SearchEnd, SearchStartYear, Found, Transferred, Adjusted, UndoneAtUtc,
  UndoneBy, UndoneOn, Restored, Skipped%1
FROM CfpJournalRun)";
constexpr auto kChainRunColumns = ", RunSeq, RunHash, UndoSeq, UndoHash";
// Starts with a comma because it is glued after the last fixed column, both in kRunColumns and in
// the column list of kInsertRun.
constexpr auto kCountColumns = ", Found1, Found2, FoundDistinct";

// Must stay without a trailing clause: readChain() appends the engine's row lock to this text when
// it is called for writing.
constexpr auto kReadChain =
    "SELECT ChainLength, ChainHead, ChainedAtUpgrade, UpgradedAtUtc FROM CfpJournal";
// Has no WHERE clause and relies on CfpJournal holding a single row, which find() checks.
constexpr auto kAdvanceChain = "UPDATE CfpJournal SET ChainLength = :length, ChainHead = :head";
constexpr auto kChainRun =
    "UPDATE CfpJournalRun SET RunSeq = :seq, RunHash = :hash WHERE RunId = :run";
constexpr auto kChainUndo =
    "UPDATE CfpJournalRun SET UndoSeq = :seq, UndoHash = :hash WHERE RunId = :run";
constexpr auto kChainItem = R"(UPDATE CfpJournalItem SET ItemHash = :hash
WHERE RunId = :run AND Key1 = :k1 AND Key2 = :k2 AND Key3 = :k3 AND Key4 = :k4)";
// Every item, or those of one run (%1), as the chain reads them.
constexpr auto kChainItems = R"(SELECT RunId, Key1, Key2, Key3, Key4, Requisition, periodeIntegre,
  DateWritten, Restored, ItemHash
FROM CfpJournalItem%1)";

// The first run number that items bear with no run of that number.
constexpr auto kOrphanItems = R"(SELECT min(RunId) AS RunId FROM CfpJournalItem
WHERE RunId NOT IN (SELECT RunId FROM CfpJournalRun))";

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

// The keys an undo restores, then the rows and the items, set by set.
constexpr auto kCreateUndoKeys = R"(CREATE TEMP TABLE cfp_undo_keys (Key1 text NOT NULL,
  Key2 text NOT NULL, Key3 text NOT NULL, Key4 text NOT NULL,
  PRIMARY KEY (Key1, Key2, Key3, Key4)))";
// undo() creates and drops the table inside one transaction. A temporary table lives as long as
// the connection, so without the drop a second undo on the same connection would fail when it
// creates the table again.
constexpr auto kDropUndoKeys = "DROP TABLE cfp_undo_keys";
// %1 is keyJoin() and %2 is carriesWritten(). The date condition leaves alone a row whose date is
// no longer the one the run wrote; undo() then counts fewer rows than it expected and throws,
// which abandons the whole undo.
constexpr auto kRestoreRows = R"(UPDATE SVendus AS s SET DateFacturation = NULL
FROM cfp_undo_keys k
JOIN CfpJournalItem i ON i.RunId = :run AND i.Key1 = k.Key1 AND i.Key2 = k.Key2
  AND i.Key3 = k.Key3 AND i.Key4 = k.Key4
WHERE %1 AND %2)";
// Writes 1 on the items whose key is in the temporary table and 0 on the run's other items, so
// that a skipped item is recorded as well. It has to come before the table is dropped and before
// chainUndo(), whose digest covers Restored.
constexpr auto kMarkRestored = R"(UPDATE CfpJournalItem
SET Restored = CASE WHEN EXISTS (SELECT 1 FROM cfp_undo_keys k
  WHERE k.Key1 = CfpJournalItem.Key1 AND k.Key2 = CfpJournalItem.Key2
    AND k.Key3 = CfpJournalItem.Key3 AND k.Key4 = CfpJournalItem.Key4) THEN 1 ELSE 0 END
WHERE RunId = :run)";

// The condition on UndoneAtUtc makes this change no row when the run is already undone. undo()
// requires exactly one changed row and throws otherwise, so one run cannot record two undos.
constexpr auto kRecordUndo = R"(UPDATE CfpJournalRun
SET UndoneAtUtc = :at, UndoneBy = :user, UndoneOn = :machine, Restored = :restored,
  Skipped = :skipped
WHERE RunId = :run AND UndoneAtUtc IS NULL)";

// What this version reads, per table, in a journal of schema 1; schema 2
// adds its chain columns.
QList<QPair<QString, QStringList>> expectedColumns(int schemaVersion)
{
    QList<QPair<QString, QStringList>> tables{
        {kVersionTable, {QStringLiteral("SchemaVersion"), QStringLiteral("KeyColumns")}},
        {kRunTable,
         QStringLiteral("RunId RunAtUtc OsUser Machine ToolVersion Annee Datefin SearchStart "
                        "SearchEnd SearchStartYear Found Transferred Adjusted UndoneAtUtc "
                        "UndoneBy UndoneOn Restored Skipped")
             .split(QLatin1Char(' '))},
        {kItemTable, QStringLiteral("RunId Key1 Key2 Key3 Key4 Requisition periodeIntegre "
                                    "DateWritten Restored")
                         .split(QLatin1Char(' '))}};
    // Adds to the tables above the columns each later schema brought, version by version. For
    // schemaVersion 3 the loop takes versions 2 and 3; for 1 it does not run, which gives find()
    // the list it can check before it knows the real version.
    for (int version = 2; version <= schemaVersion; ++version) {
        for (const journalschema::AddedColumn &column : journalschema::addedColumns(version)) {
            for (auto &[table, columns] : tables) {
                if (table == column.table)
                    columns << column.name;
            }
        }
    }
    // These two tables arrive whole with schema 3, so they are added as entries of their own and
    // not as further columns of a table listed above.
    if (schemaVersion >= 3) {
        tables.append({QStringLiteral("CfpJournalEvent"),
                       QStringLiteral("EventSeq Kind AtUtc OsUser Machine ToolVersion "
                                      "SchemaVersion FromVersion JournalId KeyColumns "
                                      "ChainedAtUpgrade PublicKey EventHash")
                           .split(QLatin1Char(' '))});
        tables.append(
            {QStringLiteral("CfpJournalCheckpoint"),
             QStringLiteral("Events Head SignedAtUtc Machine KeyId Note").split(QLatin1Char(' '))});
    }
    return tables;
}

// One statement of this file on the department connection.
class Statement {
public:
    // The text is prepared here, so a wrong statement shows before a value is bound, and one
    // Statement can be bound and executed repeatedly, as upgrade() does for its items.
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
    // Returns the number of rows changed. undo() depends on it twice: to compare the restored rows
    // with the expected count, and to see that its record went into exactly one run.
    int exec() { return m_query.execSQL(); }
    // The reference returned is to this object's own query, so the Statement must live as long as
    // the rows are read. Callers that loop over rows therefore keep it in a named variable; a
    // temporary serves only when one value is taken in the same expression.
    TAdsQuery &open()
    {
        m_query.open();
        m_query.first();
        return m_query;
    }

private:
    TAdsQuery m_query;
};

// Key column names come from the CfpJournal table or the catalogue and are put into the
// statement's text, where a parameter cannot stand. The driver's escaping keeps a name with
// unusual characters or capitals a single identifier.
QString quoted(TAdsConnection &connection, const QString &identifier)
{
    return connection.database().driver()->escapeIdentifier(identifier, QSqlDriver::FieldName);
}

// The key values as the item table holds them: text, unused parts empty,
// never NULL (a null QString binds as NULL, which no row's '' equals).
QStringList keyTexts(const QStringList &values)
{
    QStringList texts = values;
    // Pads the key to four parts. A key of one column with the value 12 becomes "12", "", "", "",
    // the form in which Key1 to Key4 are stored and compared.
    while (texts.size() < kMaxSoldItemKeyColumns)
        texts << QStringLiteral("");
    return texts;
}

// SVendus row `s` bears item `i`'s key: the key's columns compared as the
// run recorded them (text) on PostgreSQL; on SQLite the column's affinity
// applies to the text, as to a bound key, and its index serves.
QString keyJoin(TAdsConnection &connection, const Journal &journal)
{
    const bool server = connection.engine() == sqldialect::Engine::Postgresql;
    QStringList parts;
    // The list counts from 0 and the item columns from 1, hence i + 1. With key columns A and B,
    // SQLite gets s."A" = i.Key1 AND s."B" = i.Key2, and PostgreSQL the same with each column of s
    // cast to text.
    for (qsizetype i = 0; i < journal.keyColumns.size(); ++i) {
        const QString column = quoted(connection, journal.keyColumns[i]);
        parts << (server ? QStringLiteral("CAST(s.%1 AS text) = i.Key%2")
                         : QStringLiteral("s.%1 = i.Key%2"))
                     .arg(column)
                     .arg(i + 1);
    }
    return parts.join(QStringLiteral(" AND "));
}

// The row still carries the date the run wrote on item `i`.
QString carriesWritten(TAdsConnection &connection)
{
    // Both forms compare days, so a time of day stored in DateFacturation does not make the row
    // look changed.
    return connection.engine() == sqldialect::Engine::Postgresql
               ? QStringLiteral("CAST(s.DateFacturation AS date) = i.DateWritten")
               : QStringLiteral("date(s.DateFacturation) = date(i.DateWritten)");
}

// Binds k1 to k4, the names kChainItem uses. The padding in keyTexts() is what gives the unused
// parts a value, so that no parameter of the statement stays unbound for a short key.
void bindItemKey(Statement &statement, const QStringList &key)
{
    const QStringList texts = keyTexts(key);
    for (qsizetype i = 0; i < texts.size(); ++i)
        statement.bind(QStringLiteral("k%1").arg(i + 1), texts[i]);
}

// Turns one row of a runColumns() read into a Run. The base columns are read directly; those a
// lower schema lacks are looked up first, because the select leaves them out.
Run readRun(const TAdsQuery &rows, int row)
{
    const auto value = [&](const char *field) { return rows.valueAt(row, QLatin1String(field)); };
    Run run;
    run.id = value("RunId").toLongLong();
    run.atUtc = dates::toDateTime(value("RunAtUtc"));
    // setTimeZone() keeps the clock reading and changes only the zone it is read in. A stored
    // 10:00 thus becomes 10:00 UTC, with no shift by the workstation's offset.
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
    // Gives no value both when the column is absent and when it is NULL, so that a count nobody
    // recorded does not appear as a count of zero.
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
    // run.undo is set exactly when UndoneAtUtc has a value. undo() tests that optional to refuse a
    // second undo, so it must not be filled for a run that still stands.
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

// Ending shared by the errors of find() and requireColumns(), which only read: whoever gets such a
// message knows that neither SVendus nor the journal was written by the check.
QString noJournalAnswer()
{
    return QStringLiteral("ni ligne ni journal n'ont été modifiés");
}

// Ignores case because PostgreSQL folds unquoted names to lower case, so "RunId" comes back as
// "runid". The pointer returned goes into the caller's list, which must outlive it and stay
// unchanged.
const catalog::Column *columnNamed(const QList<catalog::Column> &columns, const QString &name)
{
    const auto found = std::find_if(columns.cbegin(), columns.cend(), [&](const auto &column) {
        return column.name.compare(name, Qt::CaseInsensitive) == 0;
    });
    return found == columns.cend() ? nullptr : &*found;
}

// The longest text of a PostgreSQL type (as format_type() names it), or -1
// when it has no bound this knows.
int textWidth(const QString &type)
{
    // For example "character varying(10)" gives 10, "integer" gives 11, the length of -2147483648,
    // and "text" gives -1. The pattern is anchored at both ends, so a type with something after
    // the length is not taken for a bounded one.
    static const QRegularExpression bounded(
        QStringLiteral(R"(^(?:character varying|character)\((\d+)\)$)"));
    const QRegularExpressionMatch match = bounded.match(type);
    if (match.hasMatch())
        return match.captured(1).toInt();
    // With the sign.
    static const QHash<QString, int> integers{{QStringLiteral("smallint"), 6},
                                              {QStringLiteral("integer"), 11},
                                              {QStringLiteral("bigint"), 20}};
    return integers.value(type, -1);
}

// PostgreSQL enforces a varchar's length: a journal of an earlier version
// (schema 1 with varchar(10) for Requisition) must take what SVendus may
// hold, or a run would fail on a longer value. SQLite keeps any text.
void requireRoom(TAdsConnection &departement, const Journal &journal)
{
    // Where the engine does not enforce the declared length, a long value is stored whole and
    // there is nothing to compare.
    if (!catalog::enforcesDeclaredLength(departement))
        return;
    const QList<catalog::Column> items = catalog::columns(departement, kItemTable);
    const QList<catalog::Column> svendus = catalog::columns(departement, QStringLiteral("SVendus"));
    QList<QPair<QString, QString>> sources; // item column, SVendus column
    // Pairs each item column with the SVendus column it is filled from. The key part depends on
    // the journal: with two key columns only Key1 and Key2 are checked, since the others hold
    // empty text.
    for (qsizetype i = 0; i < journal.keyColumns.size(); ++i)
        sources.append({QStringLiteral("Key%1").arg(i + 1), journal.keyColumns[i]});
    sources.append({QStringLiteral("Requisition"), QStringLiteral("Requisition")});
    sources.append({QStringLiteral("periodeIntegre"), QStringLiteral("periodeIntegre")});
    QStringList narrow;
    for (const auto &[itemName, sourceName] : std::as_const(sources)) {
        const catalog::Column *item = columnNamed(items, itemName);
        const catalog::Column *source = columnNamed(svendus, sourceName);
        if (!item || !source)
            continue; // find() and the update name what is missing
        const int room = textWidth(item->type);
        const int need = textWidth(source->type);
        // An item column without a known bound (-1) has room. Otherwise it is too narrow when the
        // source is longer or has no known bound: room 10 with need 20 is reported, as is room 10
        // with need -1, while room 20 with need 11 passes.
        if (room >= 0 && (need < 0 || need > room)) {
            narrow << QStringLiteral("%1 (%2) pour SVendus.%3 (%4)")
                          .arg(itemName, item->type, source->name, source->type);
        }
    }
    if (!narrow.isEmpty()) {
        throw Error(QStringLiteral("Le journal des opérations, créé par une version antérieure, "
                                   "ne peut pas tenir toutes les valeurs de SVendus : colonnes "
                                   "%1 de la table CfpJournalItem ; « cfp-admin journal create » "
                                   "les élargit (type text) sans rien changer d'autre")
                        .arg(narrow.join(QStringLiteral(", "))));
    }
}

// The item columns, in the order insertItems gives their values.
QStringList itemColumns(const Journal &journal)
{
    // Restored is left out, so a new item keeps the column's default until an undo writes it. A
    // column added here needs its value at the same position in insertItems().
    QStringList columns{QStringLiteral("RunId"),          QStringLiteral("Key1"),
                        QStringLiteral("Key2"),           QStringLiteral("Key3"),
                        QStringLiteral("Key4"),           QStringLiteral("Requisition"),
                        QStringLiteral("periodeIntegre"), QStringLiteral("DateWritten")};
    // Stays last, because insertItems() appends the digest after the other values, and only for a
    // chained journal.
    if (journal.chained())
        columns << QStringLiteral("ItemHash");
    return columns;
}

using itemdigest::keyOrder;

// An item row as the chain reads it.
struct ChainItem {
    qint64 runId = 0;
    QStringList key;  // the four key texts
    // Kept beside the key so that sorting and the order check in firstBreak() do not rebuild it at
    // each comparison. insertItems() leaves it empty, as RunDigests::add() makes its own.
    QByteArray order; // keyOrder(key)
    QVariant requisition;
    QVariant periode;
    QVariant written;
    QVariant restored;
    QString storedHash;

    // The item's own digest, over what the run recorded of it.
    QByteArray digest() const
    {
        // Restored is deliberately not covered: an undo changes it later, and the item must go on
        // matching the ItemHash stored by its run. The undo's own record covers Restored instead.
        return itemdigest::itemDigest(runId, key, requisition, periode, written);
    }
    QString keyText(qsizetype columns) const
    {
        // Cuts the padding off for messages: with one key column the text is "12" and not "12, , ,
        // ".
        return key.mid(0, columns).join(QStringLiteral(", "));
    }
};

// Key order: the key texts as UTF-8 bytes, the first column first.
bool keyLess(const ChainItem &a, const ChainItem &b)
{
    return a.order < b.order;
}

// A row of kChainItems.
ChainItem chainItemAt(const TAdsQuery &rows, int row)
{
    ChainItem item;
    item.runId = rows.valueAt(row, QStringLiteral("RunId")).toLongLong();
    for (int k = 1; k <= kMaxSoldItemKeyColumns; ++k)
        item.key << rows.valueAt(row, QStringLiteral("Key%1").arg(k)).toString();
    item.order = keyOrder(item.key);
    item.requisition = rows.valueAt(row, QStringLiteral("Requisition"));
    item.periode = rows.valueAt(row, QStringLiteral("periodeIntegre"));
    item.written = rows.valueAt(row, QStringLiteral("DateWritten"));
    item.restored = rows.valueAt(row, QStringLiteral("Restored"));
    item.storedHash = rows.valueAt(row, QStringLiteral("ItemHash")).toString();
    return item;
}

// Items of one run, or of every run (id 0), by run then key.
QList<ChainItem> readChainItems(TAdsConnection &departement, qint64 runId)
{
    // The WHERE clause and the binding below depend on the same test of runId; they have to change
    // together, or the statement would have a parameter without a value or a value without a
    // parameter.
    Statement read(departement,
                   QString::fromUtf8(kChainItems)
                       .arg(runId != 0 ? QStringLiteral(" WHERE RunId = :run") : QString()));
    if (runId != 0)
        read.bind(QStringLiteral("run"), runId);
    const TAdsQuery &rows = read.open();
    QList<ChainItem> items;
    items.reserve(rows.recordCount());
    for (int row = 0; row < rows.recordCount(); ++row)
        items.append(chainItemAt(rows, row));
    // Sorted here and not by the engine, whose text collation may order the keys differently from
    // their UTF-8 bytes. The digest of a run depends on this order, so it must be the same on each
    // engine.
    std::stable_sort(items.begin(), items.end(), [](const ChainItem &a, const ChainItem &b) {
        return a.runId != b.runId ? a.runId < b.runId : keyLess(a, b);
    });
    return items;
}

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
        // Opens the transaction before the query on PostgreSQL. Both are members, so an exception
        // later in the read destroys the query first and then the transaction, which ends without
        // a commit.
        if (departement.engine() == sqldialect::Engine::Postgresql) {
            m_transaction.emplace(departement, QStringLiteral("de lecture du journal"),
                                  WriteTransaction::Kind::ReadOnly);
            m_query.emplace(departement.database());
            // Forward only: the driver need not keep the rows already passed, so the memory used
            // does not grow with the number of items. The caller can therefore go through the
            // result just once, with next().
            m_query->setForwardOnly(true);
            QString text = sql;
            // The run number is formatted from an integer, so what is put into the text in place
            // of :run is a number and needs no quoting.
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
        // next() returns false at the end of the rows and also when the read fails. Without this
        // test a read broken off halfway would pass for a shorter run, and its digest or count
        // would be taken over too few items.
        if (m_query->lastError().isValid())
            throw Error(TAdsConnection::describe(m_context, m_query->lastError()));
        // The result is released first, since the transaction cannot be ended cleanly while a
        // query still reads inside it.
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

// Calls `each` with the items of run `runId` in key order: a row at a time
// when the engine orders them as the program does, otherwise read whole
// and sorted here.
// `each` returns false to stop there.
void forEachChainItem(TAdsConnection &departement, qint64 runId,
                      const std::function<bool(const ChainItem &)> &each)
{
    // An empty text means that the engine cannot give the byte order of the keys itself. The run
    // is then read whole and sorted in memory, and the caller gets the items in the same order as
    // on the other path.
    const QString order = itemdigest::keyOrderBy(departement);
    if (order.isEmpty()) {
        for (const ChainItem &item : readChainItems(departement, runId)) {
            if (!each(item))
                return;
        }
        return;
    }
    const QString context =
        QStringLiteral("Lecture des lignes de l'opération n° %1 impossible").arg(runId);
    RunRowsRead reading(departement,
                        QString::fromUtf8(kChainItems).arg(QStringLiteral(" WHERE RunId = :run")) +
                            QStringLiteral("\nORDER BY ") + order,
                        runId, context);
    QSqlQuery &read = reading.query();
    // Column positions are looked up once before the loop; a lookup by name for each row would be
    // repeated for as many items as the run has.
    const QSqlRecord columns = read.record();
    std::vector<int> keys;
    for (int k = 1; k <= kMaxSoldItemKeyColumns; ++k)
        keys.push_back(columns.indexOf(QStringLiteral("Key%1").arg(k)));
    const int requisition = columns.indexOf(QStringLiteral("Requisition"));
    const int periode = columns.indexOf(QStringLiteral("periodeIntegre"));
    const int written = columns.indexOf(QStringLiteral("DateWritten"));
    const int restored = columns.indexOf(QStringLiteral("Restored"));
    const int hash = columns.indexOf(QStringLiteral("ItemHash"));
    // One object serves for the whole read, so `each` gets a reference whose content changes with
    // the next row. A caller that needs a value afterwards has to copy it, as firstBreak() does
    // with the previous order.
    ChainItem item;
    item.runId = runId;
    while (read.next()) {
        // The object still holds the previous row's parts, and the loop below appends, so the list
        // has to be emptied first.
        item.key.clear();
        for (const int k : keys)
            item.key << read.value(k).toString();
        item.order = keyOrder(item.key);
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

// The number of items is written into a run's or an undo's record ahead of the items' digests, so
// it has to be known before they are streamed.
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

// A run row's values by column, as the chain reads them.
using RunRow = QHash<QString, QVariant>;

QList<RunRow> rowsOf(const TAdsQuery &rows)
{
    QList<RunRow> result;
    for (int row = 0; row < rows.recordCount(); ++row) {
        RunRow values;
        // Names are stored in lower case and field() lowers the name it looks for, so the two
        // engines' different spelling of the same column does not matter.
        for (const QString &name : rows.fieldNames())
            values.insert(name.toLower(), rows.valueAt(row, name));
        result.append(values);
    }
    return result;
}

// Every column the journal has: a schema-3 run also has its search counts.
QList<RunRow> readRunRows(TAdsConnection &departement, qint64 runId)
{
    // Number 0 stands for all runs, given in RunId order. As in readChainItems(), the clause and
    // the binding below rest on the same test.
    Statement read(departement, QStringLiteral("SELECT * FROM CfpJournalRun") +
                                    (runId != 0 ? QStringLiteral("\nWHERE RunId = :run")
                                                : QStringLiteral("\nORDER BY RunId")));
    if (runId != 0)
        read.bind(QStringLiteral("run"), runId);
    return rowsOf(read.open());
}

// The schema and key events, in place order, or the one at `seq`.
QList<RunRow> readEventRows(TAdsConnection &departement, qint64 seq = 0)
{
    Statement read(departement, QStringLiteral("SELECT * FROM CfpJournalEvent") +
                                    (seq != 0 ? QStringLiteral("\nWHERE EventSeq = :seq")
                                              : QStringLiteral("\nORDER BY EventSeq")));
    if (seq != 0)
        read.bind(QStringLiteral("seq"), seq);
    return rowsOf(read.open());
}

// A column the row does not have gives an invalid QVariant, which counts as NULL. The callers can
// thus test RunSeq or UndoSeq with isNull() without asking first whether the column exists.
QVariant field(const RunRow &row, const char *name)
{
    return row.value(QString::fromLatin1(name).toLower());
}

// The run's record up to its items' digests, which the caller appends in
// key order (runDigest, chainRun).
chain::Record runRecord(const RunRow &run, const QByteArray &previous, qint64 seq, qint64 items,
                        bool three)
{
    // The label and the order of the calls are the format of the digest. Changing, adding or
    // moving a field would change the digest computed for runs already in a journal, and verify()
    // would then report them as modified.
    chain::Record record(three ? "cfp-journal/run/3" : "cfp-journal/run/2");
    record.digest(previous)
        .integer(seq)
        .integer(field(run, "RunId"))
        .utcTimestamp(field(run, "RunAtUtc"))
        .text(field(run, "OsUser"))
        .text(field(run, "Machine"))
        .text(field(run, "ToolVersion"))
        .text(field(run, "Annee"))
        .date(field(run, "Datefin"))
        .date(field(run, "SearchStart"))
        .localTimestamp(field(run, "SearchEnd"))
        .date(field(run, "SearchStartYear"))
        .integer(field(run, "Found"))
        .integer(field(run, "Transferred"))
        .integer(field(run, "Adjusted"));
    // A schema 3 run covers its three search counts under a label of its own. Callers must pass
    // the same value when writing and when verifying: firstBreak() uses whether a schema event
    // came before the run.
    if (three)
        record.integer(field(run, "Found1"))
            .integer(field(run, "Found2"))
            .integer(field(run, "FoundDistinct"));
    // With the count in the record, an item added to a run changes the run's digest even before
    // the item's own digest is taken in.
    record.integer(items);
    return record;
}

// A schema event: what the journal is, as CfpJournal must go on saying.
QByteArray schemaDigest(const RunRow &event, const QByteArray &previous, qint64 seq)
{
    // The previous digest goes in first, which ties the event to all that precedes it. The label
    // differs from those of keys, runs and undos, so events of two kinds with similar fields do
    // not share a digest.
    chain::Record record("cfp-journal/schema/3");
    return record.digest(previous)
        .integer(seq)
        .utcTimestamp(field(event, "AtUtc"))
        .text(field(event, "OsUser"))
        .text(field(event, "Machine"))
        .text(field(event, "ToolVersion"))
        .integer(field(event, "SchemaVersion"))
        .integer(field(event, "FromVersion"))
        .text(field(event, "JournalId"))
        .text(field(event, "KeyColumns"))
        .integer(field(event, "ChainedAtUpgrade"))
        .sha256();
}

// A key event: a workstation's public key, whose checkpoints verify knows.
QByteArray keyDigest(const RunRow &event, const QByteArray &previous, qint64 seq)
{
    // Machine and PublicKey are both covered because registeredKeys() derives the key's id from
    // the two: changing either in the table breaks the event's digest.
    chain::Record record("cfp-journal/key/3");
    return record.digest(previous)
        .integer(seq)
        .utcTimestamp(field(event, "AtUtc"))
        .text(field(event, "OsUser"))
        .text(field(event, "Machine"))
        .text(field(event, "ToolVersion"))
        .text(field(event, "PublicKey"))
        .sha256();
}

// The undo's digest: the previous event's, its place, the run's number,
// the undo's fields, then each item's digest and what the undo did to it.
chain::Record undoRecord(const RunRow &run, const QByteArray &previous, qint64 seq, qint64 items)
{
    // Built from the run's row after kRecordUndo has filled the undo columns; called earlier, it
    // would cover empty fields. The run's number ties the undo to the run whose items follow in
    // the record.
    chain::Record record("cfp-journal/undo/2");
    record.digest(previous)
        .integer(seq)
        .integer(field(run, "RunId"))
        .utcTimestamp(field(run, "UndoneAtUtc"))
        .text(field(run, "UndoneBy"))
        .text(field(run, "UndoneOn"))
        .integer(field(run, "Restored"))
        .integer(field(run, "Skipped"))
        .integer(items);
    return record;
}

// The digests of a run's items as its insert computes them, each beside
// its key's order, in one buffer: a run may record a million items, and
// this is all the chain keeps of them until the run's digest.
class RunDigests {
public:
    void add(const QStringList &key, const QByteArray &digest)
    {
        // The offset is taken before the bytes are appended. With a 9-byte order and a 32-byte
        // SHA-256 digest, the first entry is {0, 9} and the second starts at 41.
        const QByteArray order = keyOrder(key);
        m_entries.push_back({m_bytes.size(), order.size()});
        m_bytes += order;
        m_bytes += digest;
    }
    qint64 count() const { return qint64(m_entries.size()); }
    // The digests in key order, into the run's record.
    void appendInKeyOrder(chain::Record &record)
    {
        // Compares the common part as unsigned bytes, then puts the shorter one first: "AB" comes
        // before "ABC". It must agree with keyLess() and with the engine's order, since the run's
        // digest is checked later with items read that way.
        const auto less = [this](const Entry &a, const Entry &b) {
            const int common =
                std::memcmp(m_bytes.constData() + a.start, m_bytes.constData() + b.start,
                            std::size_t(std::min(a.orderBytes, b.orderBytes)));
            return common != 0 ? common < 0 : a.orderBytes < b.orderBytes;
        };
        // Rows that already come in key order cost one pass and no sort. Only the entries are
        // moved, the bytes stay where they were written.
        if (!std::is_sorted(m_entries.begin(), m_entries.end(), less))
            std::stable_sort(m_entries.begin(), m_entries.end(), less);
        // Each digest lies right after its order bytes, so start + orderBytes is its position; for
        // the entry {41, 9} the slice begins at byte 50.
        for (const Entry &entry : m_entries)
            record.digest(m_bytes.sliced(entry.start + entry.orderBytes, chain::kDigestBytes));
    }

private:
    // Holds offsets and not pointers, because m_bytes may move in memory each time add() makes it
    // grow.
    struct Entry {
        qsizetype start;
        qsizetype orderBytes;
    };
    QByteArray m_bytes;
    std::vector<Entry> m_entries;
};

struct ChainState {
    // Number of events in the chain, and so also the place of the last one: with a length of 4 the
    // next event takes place 5.
    qint64 length = 0;
    QByteArray head; // empty before the first event
};

// The version row's chain; with `lock`, locked until the commit, so that
// the journal's writers (runs and undos) append one after the other.
ChainState readChain(TAdsConnection &departement, const WriteTransaction *lock)
{
    Statement read(departement,
                   QString::fromUtf8(kReadChain) + (lock ? lock->rowLock() : QString()));
    const TAdsQuery &rows = read.open();
    ChainState state;
    state.length = rows.value(QStringLiteral("ChainLength")).toLongLong();
    // The head is stored as hexadecimal text. Text that does not decode would give an empty array,
    // which means a chain without events, so the raw text is kept below and the comparison in
    // firstBreak() fails as it should.
    const QString head = rows.value(QStringLiteral("ChainHead")).toString();
    state.head = chain::fromHex(head);
    if (!head.isEmpty() && state.head.isEmpty())
        state.head = head.toUtf8(); // kept as read: verify() names it
    return state;
}

// Whoever appends events calls this before the commit. Otherwise CfpJournal would still give the
// old length and head, and the next event would be placed on top of one already recorded.
void advanceChain(TAdsConnection &departement, const ChainState &state)
{
    Statement(departement, QString::fromUtf8(kAdvanceChain))
        .bind(QStringLiteral("length"), state.length)
        .bind(QStringLiteral("head"), chain::toHex(state.head))
        .exec();
}

// Inserts the rows the update returned as the run's items, with their
// digest when the journal is chained; returns the digests.
RunDigests insertItems(TAdsConnection &departement, const Journal &journal,
                       const TAdsQuery &changed, qint64 runId)
{
    // Looks up the columns named in runUpdate()'s RETURNING clause. k1 to k4 are returned whatever
    // the key's size, the unused ones as empty text, so this loop needs no case for a short key.
    std::vector<int> keyColumns;
    for (qsizetype k = 1; k <= kMaxSoldItemKeyColumns; ++k)
        keyColumns.push_back(changed.fieldIndex(QStringLiteral("k%1").arg(k)));
    const int requisition = changed.fieldIndex(QStringLiteral("Requisition"));
    const int periode = changed.fieldIndex(QStringLiteral("periodeIntegre"));
    const int written = changed.fieldIndex(QStringLiteral("DateFacturation"));
    BulkInsert insert(departement, kItemTable, itemColumns(journal),
                      QStringLiteral("Écriture des lignes du journal impossible"));
    RunDigests digests;
    QVector<QVariant> values;
    for (int row = 0; row < changed.recordCount(); ++row) {
        ChainItem item;
        item.runId = runId;
        for (const int column : keyColumns)
            item.key << changed.valueAt(row, column).toString();
        item.requisition = changed.valueAt(row, requisition);
        item.periode = changed.valueAt(row, periode);
        item.written = changed.valueAt(row, written);
        values.clear();
        values << item.runId;
        for (const QString &part : std::as_const(item.key))
            values << part;
        // The values follow the order of itemColumns(): run, four key parts, Requisition,
        // periodeIntegre, date, then the digest if there is one.
        values << item.requisition << item.periode << item.written;
        // The digest is taken from the same values that are inserted, and kept twice: as text in
        // the item's row, where a changed item can be named, and in the buffer, for the run's
        // digest. Without a chain the returned object stays empty.
        if (journal.chained()) {
            const QByteArray digest = item.digest();
            values << chain::toHex(digest);
            digests.add(item.key, digest);
        }
        insert.add(values);
    }
    insert.finish();
    return digests;
}

// Appends a run to the chain locked in `state`: its row as written, its
// items' digests.
void recordRunDigest(TAdsConnection &departement, qint64 runId, ChainState &state,
                     const QByteArray &digest)
{
    // Moves the state in memory and gives the run its place: from length 4 the run gets RunSeq 5
    // and its digest becomes the head. The CfpJournal row follows only when the caller runs
    // advanceChain().
    ++state.length;
    state.head = digest;
    Statement(departement, QString::fromUtf8(kChainRun))
        .bind(QStringLiteral("seq"), state.length)
        .bind(QStringLiteral("hash"), chain::toHex(digest))
        .bind(QStringLiteral("run"), runId)
        .exec();
}

void chainRun(TAdsConnection &departement, qint64 runId, ChainState &state, RunDigests &items,
              bool three)
{
    // The row is read back instead of being rebuilt from the values that were bound, so the digest
    // covers what the engine stored, which is what verify() will read. Adjusted must therefore
    // have its final value by now.
    const QList<RunRow> rows = readRunRows(departement, runId);
    chain::Record record =
        runRecord(rows.value(0), state.head, state.length + 1, items.count(), three);
    items.appendInKeyOrder(record);
    recordRunDigest(departement, runId, state, record.sha256());
}

// Appends a run whose items the engine wrote and digested: its digest over
// theirs as the engine reads them in key order.
void chainWrittenRun(TAdsConnection &departement, qint64 runId, ChainState &state, qint64 items,
                     bool three)
{
    const QList<RunRow> rows = readRunRows(departement, runId);
    // The record stops after the item count; the items' digests are added to it by
    // itemdigest::runDigest(), in key order. The state is still unchanged here, so length + 1 is
    // the place that recordRunDigest() will store.
    const chain::Record start =
        runRecord(rows.value(0), state.head, state.length + 1, items, three);
    recordRunDigest(departement, runId, state, itemdigest::runDigest(departement, runId, start));
}

// Appends a run whose items are in the journal already (an upgrade).
void chainRecordedRun(TAdsConnection &departement, qint64 runId, ChainState &state)
{
    if (!itemdigest::keyOrderBy(departement).isEmpty()) {
        // The last argument is true because upgrade() has already appended the schema event:
        // firstBreak() expects the schema 3 record for a run that comes after one, even a run made
        // under schema 1.
        chainWrittenRun(departement, runId, state, countItems(departement, runId), true);
        return;
    }
    // Without an engine order the items are read whole and their digests computed from their
    // values, then chained like those of a new run.
    RunDigests items;
    for (const ChainItem &item : readChainItems(departement, runId))
        items.add(item.key, item.digest());
    chainRun(departement, runId, state, items, true);
}

// Runs after the items have been marked and the undo recorded, since it reads both back. The items
// go through one at a time, so a run with many items is not held in memory.
void chainUndo(TAdsConnection &departement, qint64 runId, ChainState &state)
{
    const QList<RunRow> rows = readRunRows(departement, runId);
    itemdigest::StreamedRecord record(
        undoRecord(rows.value(0), state.head, state.length + 1, countItems(departement, runId)));
    forEachChainItem(departement, runId, [&record](const ChainItem &item) {
        // Adds the item's recomputed digest and what the undo did to it. Taking the digest from
        // the item's values and not from ItemHash makes the undo depend on the values themselves;
        // firstBreak() builds the same record.
        record.add(chain::Record("").digest(item.digest()).integer(item.restored));
        return true;
    });
    const QByteArray digest = record.sha256();
    ++state.length;
    state.head = digest;
    Statement(departement, QString::fromUtf8(kChainUndo))
        .bind(QStringLiteral("seq"), state.length)
        .bind(QStringLiteral("hash"), chain::toHex(digest))
        .bind(QStringLiteral("run"), runId)
        .exec();
}

// EventHash is filled by a second statement, because the digest is computed from the row once it
// has been stored and read back.
constexpr auto kInsertEvent = R"(INSERT INTO CfpJournalEvent (EventSeq, Kind, AtUtc, OsUser,
  Machine, ToolVersion, SchemaVersion, FromVersion, JournalId, KeyColumns, ChainedAtUpgrade,
  PublicKey, EventHash)
VALUES (:seq, :kind, :at, :user, :machine, :version, :schema, :from, :id, :keys, :chained,
  :publicKey, '')
)";
constexpr auto kSetEventHash = "UPDATE CfpJournalEvent SET EventHash = :hash WHERE EventSeq = :seq";

// What a schema event or a key event records; the rest stays NULL.
struct EventValues {
    QString kind; // "schema" or "key"
    // These fields are QVariant so that those a kind does not use bind as NULL: a key event fills
    // publicKey alone, and a schema event fills the other five.
    QVariant schemaVersion;
    QVariant fromVersion;
    QVariant journalId;
    QVariant keyColumns;
    QVariant chainedAtUpgrade;
    QVariant publicKey;
};

// Appends a schema or key event to the chain locked in `state`, its digest
// computed from the row as the engine stored it.
void appendEvent(TAdsConnection &departement, ChainState &state, const EventValues &values)
{
    // The place comes from the chain state and not from a counter of the table, as runs and undos
    // draw their places from the same sequence. The state must have been read under the lock, or
    // two programs could take the same place.
    const qint64 seq = state.length + 1;
    Statement(departement, QString::fromUtf8(kInsertEvent))
        .bind(QStringLiteral("seq"), seq)
        .bind(QStringLiteral("kind"), values.kind)
        .bind(QStringLiteral("at"), QDateTime::currentDateTimeUtc())
        .bind(QStringLiteral("user"), osUser())
        .bind(QStringLiteral("machine"), machineName())
        .bind(QStringLiteral("version"), QStringLiteral(CFP_VERSION))
        .bind(QStringLiteral("schema"), values.schemaVersion)
        .bind(QStringLiteral("from"), values.fromVersion)
        .bind(QStringLiteral("id"), values.journalId)
        .bind(QStringLiteral("keys"), values.keyColumns)
        .bind(QStringLiteral("chained"), values.chainedAtUpgrade)
        .bind(QStringLiteral("publicKey"), values.publicKey)
        .exec();
    // Reading the row back matters for values that the engine may store in another form, such as
    // the time. A digest over the bound values could differ from the one verify() computes from
    // the table.
    const RunRow row = readEventRows(departement, seq).value(0);
    const QByteArray digest = values.kind == QLatin1String("schema")
                                  ? schemaDigest(row, state.head, seq)
                                  : keyDigest(row, state.head, seq);
    Statement(departement, QString::fromUtf8(kSetEventHash))
        .bind(QStringLiteral("hash"), chain::toHex(digest))
        .bind(QStringLiteral("seq"), seq)
        .exec();
    // The state moves once the hash is stored; the event just digested needed the previous head
    // and length until then.
    state.length = seq;
    state.head = digest;
}

// The journal's keys, by key id: the key events' public keys (base64).
struct RegisteredKey {
    QByteArray publicKey;
    QString machine;
    // Place of the event that registered the key. extendsBy() compares it with a checkpoint's
    // count, so that a key is accepted only for checkpoints that already include its registration.
    qint64 seq = 0;
};
QHash<QByteArray, RegisteredKey> registeredKeys(const QList<RunRow> &events)
{
    QHash<QByteArray, RegisteredKey> keys;
    for (const RunRow &event : events) {
        if (field(event, "Kind").toString() != QLatin1String("key"))
            continue;
        RegisteredKey key;
        key.publicKey = QByteArray::fromBase64(field(event, "PublicKey").toString().toLatin1());
        key.machine = field(event, "Machine").toString();
        key.seq = field(event, "EventSeq").toLongLong();
        // The id is derived from the machine's name together with the key. The same key under
        // another host name is therefore another entry, and registerKey() appends an event for it.
        keys.insert(checkpoint::keyId(checkpoint::keyName(key.machine), key.publicKey), key);
    }
    return keys;
}

// This workstation's key is registered by an event before its first
// event in a journal, so that verify knows who signed its checkpoints.
void registerKey(TAdsConnection &departement, ChainState &state, const checkpoint::SigningKey &key)
{
    // Appends at most one event, and may move `state`. A caller that has nothing else to append
    // still has to run advanceChain() when the length changed, as currentCheckpoint() does.
    const QByteArray id = checkpoint::keyId(checkpoint::keyName(machineName()), key.publicKey());
    if (registeredKeys(readEventRows(departement)).contains(id))
        return;
    EventValues values;
    values.kind = QStringLiteral("key");
    values.publicKey = QString::fromLatin1(key.publicKey().toBase64());
    appendEvent(departement, state, values);
}

// The engine's own run counter, which a deleted tail leaves behind:
// SQLite's sqlite_sequence, which rolls back with the run that failed.
// PostgreSQL's sequence does not (a run killed before its commit consumes a
// number), so it would raise false alarms: there the witness catches a
// deleted tail. Nothing when the engine has not numbered a run yet.
std::optional<qint64> runCounter(TAdsConnection &departement)
{
    if (departement.engine() != sqldialect::Engine::Sqlite)
        return std::nullopt;
    Statement read(departement,
                   QStringLiteral("SELECT seq FROM sqlite_sequence WHERE name = 'CfpJournalRun'"));
    const TAdsQuery &rows = read.open();
    if (rows.recordCount() == 0)
        return std::nullopt;
    return rows.value(QStringLiteral("seq")).toLongLong();
}

// This text goes into the note and, unchanged, into the table, so the two can agree to the second.
// heldText() reads it back as an ISO date.
QString utcSeconds(const QDateTime &at)
{
    return at.toUTC().toString(QStringLiteral("yyyy-MM-ddTHH:mm:ssZ"));
}

constexpr auto kInsertCheckpoint = R"(INSERT INTO CfpJournalCheckpoint (Events, Head, SignedAtUtc,
  Machine, KeyId, Note)
VALUES (:events, :head, :at, :machine, :keyId, :note))";
constexpr auto kCheckpoints =
    "SELECT Events, Head, SignedAtUtc, Machine, KeyId, Note FROM CfpJournalCheckpoint";

Checkpoint checkpointOf(const checkpoint::Note &note, const QByteArray &publicKey)
{
    Checkpoint result;
    result.events = note.events;
    result.head = chain::toHex(note.head);
    result.signedAtUtc = note.time;
    // value(0) gives an empty signature, and so an empty name, for a note that nobody signed,
    // where an index would read past the list.
    result.machine = note.signatures.value(0).name;
    result.fingerprint = checkpoint::fingerprint(publicKey);
    result.note = note.text();
    return result;
}

// Signs (events, head) with this workstation's key and stores it, in a
// transaction of its own, after the event's commit.
Checkpoint storeCheckpoint(TAdsConnection &departement, const Journal &journal,
                           const ChainState &state, const checkpoint::SigningKey &key)
{
    // Origin, count, head and time have to be set before signNote(), as the signature is made over
    // the note. The origin contains the journal's id, so a checkpoint cannot serve for another
    // journal.
    checkpoint::Note note;
    note.origin = checkpoint::originOf(journal.id);
    note.events = state.length;
    note.head = state.head;
    note.time = utcSeconds(QDateTime::currentDateTimeUtc());
    const QString name = checkpoint::keyName(machineName());
    key.signNote(note, name);
    WriteTransaction transaction(departement, QStringLiteral("du journal"));
    // Count and head are stored as columns beside the full note, which lets queries sort and
    // compare without parsing it. checkpointBreak() checks that the columns still say what the
    // note says.
    Statement(departement, QString::fromUtf8(kInsertCheckpoint))
        .bind(QStringLiteral("events"), note.events)
        .bind(QStringLiteral("head"), chain::toHex(note.head))
        .bind(QStringLiteral("at"), note.time)
        .bind(QStringLiteral("machine"), name)
        .bind(QStringLiteral("keyId"), QString::fromLatin1(note.signatures[0].keyId.toHex()))
        .bind(QStringLiteral("note"), QString::fromUtf8(note.text()))
        .exec();
    transaction.commit();
    return checkpointOf(note, key.publicKey());
}

// The witness now holds `note` for the journal.
void witnessHolds(const Journal &journal, const QByteArray &note, const checkpoint::SigningKey &key)
{
    // Reads the whole witness, replaces this journal's note and writes it back, because the same
    // file also holds the notes of other journals this workstation has met.
    witness::Held held = witness::read(key);
    held.notes.insert(journal.id, note);
    witness::write(held.notes, key);
}

// After an event's commit: its checkpoint, then the witness. The event
// stays whatever happens here; the next start signs what is missing.
void afterEvent(TAdsConnection &departement, const Journal &journal, const ChainState &state,
                const checkpoint::SigningKey &key)
{
    // The event is already committed, so a failure here must not look like a failed run or undo.
    // The message says that the event is recorded; checkWitness() finds the missing checkpoint
    // later and has it signed through currentCheckpoint().
    try {
        const Checkpoint signed_ = storeCheckpoint(departement, journal, state, key);
        witnessHolds(journal, signed_.note, key);
    } catch (const Error &error) {
        throw Error(QStringLiteral("L'événement n° %1 est enregistré dans le journal, mais son "
                                   "point de contrôle n'a pas pu être signé ou retenu (%2) : le "
                                   "prochain démarrage le signera")
                        .arg(state.length)
                        .arg(error.message()));
    }
}

QString runName(qint64 id)
{
    return QStringLiteral("l'opération n° %1").arg(id);
}

QString undoName(qint64 id)
{
    return QStringLiteral("l'annulation de l'opération n° %1").arg(id);
}

QString capitalised(const QString &text)
{
    return text.left(1).toUpper() + text.mid(1);
}

// The chain walked from its first event; the first finding, empty when
// every digest, place and count holds.
QString eventName(const RunRow &event)
{
    // A kind other than "key" is named as a schema event. firstBreak() uses the name before it
    // looks at the kind, and tests for an unknown kind on its own.
    const qint64 seq = field(event, "EventSeq").toLongLong();
    return field(event, "Kind").toString() == QLatin1String("key")
               ? QStringLiteral("l'enregistrement de la clé du poste %1 (événement n° %2)")
                     .arg(field(event, "Machine").toString())
                     .arg(seq)
               : QStringLiteral("l'événement de schéma n° %1").arg(seq);
}

// What CfpJournal says against what its last schema event recorded.
QString journalRowBreak(TAdsConnection &departement, const RunRow &schema)
{
    Statement read(departement, QStringLiteral("SELECT * FROM CfpJournal"));
    const RunRow row = rowsOf(read.open()).value(0);
    for (const char *name : {"SchemaVersion", "KeyColumns", "JournalId", "ChainedAtUpgrade"}) {
        const QVariant now = field(row, name);
        const QVariant then = field(schema, name);
        // NULL and empty text both become an empty string, so NULL is compared first; otherwise a
        // JournalId changed from empty to NULL would go unnoticed.
        if (now.isNull() != then.isNull() || now.toString() != then.toString())
            return QStringLiteral("La colonne %1 de la table CfpJournal (« %2 ») n'est plus ce "
                                  "que %3 a enregistré (« %4 ») : elle a été modifiée")
                .arg(QLatin1String(name), now.toString(), eventName(schema), then.toString());
    }
    return {};
}

QString counterBreak(TAdsConnection &departement, const QList<RunRow> &runs)
{
    const std::optional<qint64> counter = runCounter(departement);
    qint64 last = 0;
    for (const RunRow &run : runs)
        last = std::max(last, field(run, "RunId").toLongLong());
    // A counter beyond the last run means that runs at the end were deleted: counter 7 with run 5
    // as the last one is reported. With no runs left, `last` is 0 and a counter of 1 or more is
    // enough. Without a counter nothing is concluded.
    if (counter && *counter > last)
        return QStringLiteral("Le compteur des opérations de la base en est au n° %1, la "
                              "dernière opération du journal est la n° %2 : la ou les dernières "
                              "opérations ont été supprimées")
            .arg(*counter)
            .arg(last);
    return {};
}

// Whether the chain whose event digests are `digests` extends `note`;
// the finding, "where, ligne n : ...", empty when it does.
QString extendsBy(const Journal &journal, const checkpoint::Note &note,
                  const QList<QByteArray> &digests, const QHash<QByteArray, RegisteredKey> &keys,
                  const QString &where)
{
    const auto at = [&](int line) {
        return (where.isEmpty() ? QStringLiteral("ligne %1").arg(line)
                                : QStringLiteral("%1, ligne %2").arg(where).arg(line)) +
               QStringLiteral(" : ");
    };
    if (note.origin != checkpoint::originOf(journal.id))
        return at(1) + QStringLiteral("ce point de contrôle est celui du journal « %1 », pas de "
                                      "celui-ci (« %2 »)")
                           .arg(note.origin, checkpoint::originOf(journal.id));
    // Looks for the first signature made by a key this chain knows; a note may bear others. The
    // checks go from identity to content, so the count and the head are compared only once the
    // signature has been found to match.
    const checkpoint::Signature *held = nullptr;
    const RegisteredKey *signer = nullptr;
    for (const checkpoint::Signature &signature : note.signatures) {
        const auto found = keys.constFind(signature.keyId);
        // The key must have been registered within the events the note counts. A key whose event
        // has place 2 can sign for 2 events or more, and is not accepted for a note of 1 event.
        if (found != keys.cend() && found->seq <= note.events) {
            held = &signature;
            signer = &*found;
            break;
        }
    }
    if (!held)
        return at(note.signatures.first().line) +
               QStringLiteral("la clé « %1 » qui l'a signé n'est pas enregistrée dans le journal "
                              "(journal réécrit, ou clé d'un autre)")
                   .arg(note.signatures.first().name);
    if (!checkpoint::signatureHolds(note, *held, signer->publicKey))
        return at(held->line) +
               QStringLiteral("la signature de « %1 » ne correspond pas au point de contrôle : "
                              "l'un ou l'autre a été modifié")
                   .arg(held->name);
    // Fewer digests than events in the note means that the chain became shorter since it was
    // signed. The test also has to come before the lookup below, which would otherwise read past
    // the list.
    if (note.events > digests.size())
        return at(2) + QStringLiteral("le point de contrôle compte %1 événement(s), le journal "
                                      "n'en a plus que %2 : la fin du journal a été supprimée")
                           .arg(note.events)
                           .arg(digests.size());
    if (note.events == 0)
        return {};
    // The count is also the place of the last event covered, and the list starts at 0: a note of 5
    // events is compared with digests[4]. A count of 0 was returned above, since it has no digest
    // to compare.
    const QByteArray &now = digests[note.events - 1];
    if (now != note.head)
        return at(3) + QStringLiteral("l'événement n° %1 du journal a l'empreinte %2, le point "
                                      "de contrôle %3 : le journal a été réécrit depuis")
                           .arg(note.events)
                           .arg(chain::shortForm(chain::toHex(now)),
                                chain::shortForm(chain::toHex(note.head)));
    return {};
}

// Each stored checkpoint: this journal's, signed by a key the chain
// registered before it, of an event that still has its head.
QString checkpointBreak(TAdsConnection &departement, const Journal &journal,
                        const QList<QByteArray> &digests,
                        const QHash<QByteArray, RegisteredKey> &keys)
{
    Statement read(departement,
                   QString::fromUtf8(kCheckpoints) + QStringLiteral(" ORDER BY Events"));
    // Read in order of their event count, so the finding concerns the earliest checkpoint that
    // fails.
    const TAdsQuery &rows = read.open();
    for (int row = 0; row < rows.recordCount(); ++row) {
        const qint64 events = rows.valueAt(row, QStringLiteral("Events")).toLongLong();
        const QString where = QStringLiteral("Le point de contrôle de %1 événement(s) signé par %2")
                                  .arg(events)
                                  .arg(rows.valueAt(row, QStringLiteral("Machine")).toString());
        const QString text = rows.valueAt(row, QStringLiteral("Note")).toString();
        QString finding;
        try {
            const checkpoint::Note note = checkpoint::parse(text.toUtf8(), QStringLiteral("Il"));
            // Count and head exist both as columns and inside the signed note. The signature
            // covers the note alone, so a changed column would go unnoticed without this
            // comparison.
            if (note.events != events ||
                chain::toHex(note.head) != rows.valueAt(row, QStringLiteral("Head")).toString())
                return where + QStringLiteral(" ne dit plus ce que porte sa note : il a été "
                                              "modifié");
            finding = extendsBy(journal, note, digests, keys, QString());
        } catch (const Error &error) {
            return where +
                   QStringLiteral(" est illisible (%1) : il a été modifié").arg(error.message());
        }
        if (!finding.isEmpty())
            return where + QStringLiteral(" : ") + finding;
    }
    return {};
}

// Returns the first finding, or empty text when the chain holds. It places runs, undos and events
// in one sequence, recomputes each digest from the table, and then compares the end with
// `recorded`. `walked` gives the last event that held, and `digests` is filled only when the walk
// reaches the end of the sequence.
QString firstBreak(TAdsConnection &departement, const Journal &journal, const ChainState &recorded,
                   ChainState &walked, QList<QByteArray> *digests = nullptr)
{
    const QList<RunRow> runs = readRunRows(departement, 0);
    const QList<RunRow> otherEvents =
        journal.signs() ? readEventRows(departement) : QList<RunRow>();

    enum class Kind { Run, Undo, Other };
    // `run` points into `runs` or `otherEvents`, so these two lists must stay unchanged while the
    // walk goes on.
    struct Event {
        qint64 seq;
        qint64 runId;
        Kind kind;
        const RunRow *run;
    };
    QList<Event> events;
    for (const RunRow &event : otherEvents)
        events.append({field(event, "EventSeq").toLongLong(), 0, Kind::Other, &event});
    // Rows without a place are collected and reported after the walk, so that a break inside the
    // chain is named before them.
    QStringList outside; // rows with no place in the chain
    // One row can give two events at different places: a run appended at place 4 and undone at
    // place 6 appears once as a run and once as an undo, with other events in between.
    for (const RunRow &run : runs) {
        const qint64 id = field(run, "RunId").toLongLong();
        const QVariant runSeq = field(run, "RunSeq");
        if (runSeq.isNull())
            outside << capitalised(runName(id)) +
                           QStringLiteral(" a été ajoutée : elle n'a pas de place dans la chaîne");
        else
            events.append({runSeq.toLongLong(), id, Kind::Run, &run});
        const QVariant undoSeq = field(run, "UndoSeq");
        if (!undoSeq.isNull())
            events.append({undoSeq.toLongLong(), id, Kind::Undo, &run});
        else if (!field(run, "UndoneAtUtc").isNull())
            outside << capitalised(undoName(id)) +
                           QStringLiteral(" a été ajoutée : elle n'a pas de place dans la chaîne");
    }
    // Two events that claim the same place are ordered by run number, so the same finding comes
    // out at each call.
    std::stable_sort(events.begin(), events.end(), [](const Event &a, const Event &b) {
        return a.seq != b.seq ? a.seq < b.seq : a.runId < b.runId;
    });

    const qsizetype keyColumns = journal.keyColumns.size();
    walked = {};
    QList<QByteArray> walkedDigests;
    const RunRow *schema = nullptr; // the last schema event walked
    QString before;                 // the last event that held, for a missing one
    for (const Event &event : std::as_const(events)) {
        const QString name = event.kind == Kind::Other  ? eventName(*event.run)
                             : event.kind == Kind::Undo ? undoName(event.runId)
                                                        : runName(event.runId);
        const qint64 expected = walked.length + 1;
        // With the places 1, 2, 2 the third event finds 3 expected and claims 2, so it is reported
        // as added.
        if (event.seq < expected)
            return capitalised(name) +
                   QStringLiteral(" a été ajoutée : sa place n° %1 dans la chaîne est déjà celle "
                                  "d'un autre événement")
                       .arg(event.seq);
        // With the places 1, 2, 4 the third event finds 3 expected, so event 3 is reported as
        // missing between its two neighbours. When the first event is missing there is no
        // neighbour before it, and only the next one is named.
        if (event.seq > expected)
            return QStringLiteral("L'événement n° %1 de la chaîne manque, %2 : une opération ou "
                                  "une annulation a été supprimée")
                .arg(expected)
                .arg(before.isEmpty()
                         ? QStringLiteral("avant ") + name
                         : QStringLiteral("entre ") + before + QStringLiteral(" et ") + name);
        // The event's items a row at a time, its record hashed as they come.
        const qint64 count = countItems(departement, event.runId);
        QByteArray digest;
        // Rows of CfpJournalEvent have no items and use the digest of their kind. A row of neither
        // kind is refused here, before a digest is chosen for it.
        if (event.kind == Kind::Other) {
            const bool key = field(*event.run, "Kind").toString() == QLatin1String("key");
            if (!key && field(*event.run, "Kind").toString() != QLatin1String("schema"))
                return capitalised(name) + QStringLiteral(" est d'une sorte inconnue : il a été "
                                                          "ajouté");
            digest = key ? keyDigest(*event.run, walked.head, event.seq)
                         : schemaDigest(*event.run, walked.head, event.seq);
            // From here on the runs that follow are digested as schema 3 runs. In a journal that
            // was chained under schema 2, the runs before this event keep the shorter record.
            if (!key)
                schema = event.run;
        } else if (event.kind == Kind::Undo) {
            // The same record as chainUndo() builds, from the rows as they are now. The items are
            // not compared one by one here; that was done when the walk passed the run itself.
            itemdigest::StreamedRecord record(
                undoRecord(*event.run, walked.head, event.seq, count));
            forEachChainItem(departement, event.runId, [&record](const ChainItem &item) {
                record.add(chain::Record("").digest(item.digest()).integer(item.restored));
                return true;
            });
            digest = record.sha256();
        } else {
            // Runs after a schema event are of its version.
            itemdigest::StreamedRecord record(
                runRecord(*event.run, walked.head, event.seq, count, schema != nullptr));
            QString finding;
            QByteArray previousOrder;
            qint64 items = 0;
            forEachChainItem(departement, event.runId, [&](const ChainItem &item) {
                const QString itemName =
                    QStringLiteral("La ligne de clé %1 de %2").arg(item.keyText(keyColumns), name);
                // The run gave each of its items a hash, and the keys of a run are distinct, so
                // the orders must strictly increase. An item without a hash, or one whose key
                // repeats the previous one, did not come from the run.
                if (item.storedHash.isEmpty() || (items > 0 && !(previousOrder < item.order))) {
                    finding = itemName + QStringLiteral(" a été ajoutée : l'opération ne l'a pas "
                                                        "inscrite");
                    return false;
                }
                const QByteArray own = item.digest();
                // Compared item by item so that the message can name the changed key; the run's
                // digest alone would only say that something in the run differs.
                if (chain::toHex(own) != item.storedHash) {
                    finding = itemName + QStringLiteral(" a été modifiée : elle ne correspond plus "
                                                        "à ce que l'opération a inscrit");
                    return false;
                }
                record.add(chain::Record("").digest(own));
                previousOrder = item.order;
                ++items;
                return true;
            });
            if (!finding.isEmpty())
                return finding;
            const qint64 adjusted = field(*event.run, "Adjusted").toLongLong();
            // Adjusted is the number of items the run wrote: with 120 recorded and 118 found, two
            // are reported missing. A surplus is not tested here; it changes the count inside the
            // record, and so the digest compared below.
            if (items < adjusted)
                return QStringLiteral("%1 ligne(s) de %2 manquent : elle en a inscrit %3, le "
                                      "journal en a %4")
                    .arg(adjusted - items)
                    .arg(name)
                    .arg(adjusted)
                    .arg(items);
            digest = record.sha256();
        }
        const QString stored = field(*event.run, event.kind == Kind::Other  ? "EventHash"
                                                 : event.kind == Kind::Undo ? "UndoHash"
                                                                            : "RunHash")
                                   .toString();
        if (chain::toHex(digest) != stored)
            return capitalised(name) +
                   QStringLiteral(" ne correspond plus à son empreinte : ses champs, ses lignes ou "
                                  "son empreinte ont été modifiés");
        // The state moves only after the event's digest has matched, and this digest goes into the
        // next event's record. The first event that differs is thus the one named, and `walked`
        // stays at the last one that held.
        walked.length = event.seq;
        walked.head = digest;
        walkedDigests.append(digest);
        before = name;
    }
    if (digests)
        *digests = walkedDigests;
    if (!outside.isEmpty())
        return outside.first();
    {
        // min() over no rows still returns one row, with NULL, which is the answer when each item
        // has its run. Otherwise the first key of that run is read, and the callback's false stops
        // after one item.
        Statement orphan(departement, QString::fromUtf8(kOrphanItems));
        const QVariant runId = orphan.open().value(QStringLiteral("RunId"));
        if (!runId.isNull()) {
            QString key;
            forEachChainItem(departement, runId.toLongLong(), [&](const ChainItem &item) {
                key = item.keyText(keyColumns);
                return false;
            });
            return QStringLiteral("La ligne de clé %1 a été ajoutée : elle est rattachée à %2, "
                                  "absente du journal")
                .arg(key, runName(runId.toLongLong()));
        }
    }
    // The walk alone cannot see that events at the end are gone, as the remaining ones still
    // follow each other. The length in CfpJournal shows it: 9 recorded and 7 walked means that two
    // are missing.
    if (recorded.length > walked.length)
        return QStringLiteral("Le ou les %1 dernier(s) événement(s) de la chaîne manquent (la "
                              "table CfpJournal en compte %2, le journal %3) : une opération ou "
                              "une annulation a été supprimée")
            .arg(recorded.length - walked.length)
            .arg(recorded.length)
            .arg(walked.length);
    // Covers the remaining differences: a recorded length below the walked one, or the same length
    // with another head.
    if (recorded.length != walked.length || recorded.head != walked.head)
        return QStringLiteral("La tête de la chaîne enregistrée dans la table CfpJournal (%1 "
                              "événement(s), %2) n'est pas celle du journal (%3 événement(s), "
                              "%4) : elle a été modifiée")
            .arg(recorded.length)
            .arg(chain::shortForm(chain::toHex(recorded.head)))
            .arg(walked.length)
            .arg(chain::shortForm(chain::toHex(walked.head)));
    // A journal that signs has a schema event that says what CfpJournal must contain. Its row, the
    // run counter and the stored checkpoints are checked in turn, and the first finding is
    // returned.
    if (journal.signs()) {
        if (!schema)
            return QStringLiteral("L'événement de schéma du journal manque : la table "
                                  "CfpJournalEvent a été modifiée");
        QString finding = journalRowBreak(departement, *schema);
        if (finding.isEmpty())
            finding = counterBreak(departement, runs);
        if (finding.isEmpty())
            finding =
                checkpointBreak(departement, journal, walkedDigests, registeredKeys(otherEvents));
        return finding;
    }
    return counterBreak(departement, runs);
}

void requireChained(const Journal &journal)
{
    if (!journal.chained())
        throw Error(QStringLiteral("Le journal des opérations est au schéma %1, sans chaîne "
                                   "d'empreintes : « cfp-admin journal create --upgrade » "
                                   "l'enchaîne, en une transaction")
                        .arg(journal.schemaVersion));
}
} // namespace

QString osUser()
{
#ifdef Q_OS_UNIX
    // The account the process runs as; USER and LOGNAME are whatever the
    // caller set, so they are only shown beside it when they differ.
    QString account = QStringLiteral("uid %1").arg(geteuid());
    // Working space for getpwuid_r(), which puts there the texts that the fields of `entry` point
    // to. The name has to be copied before the buffer goes.
    std::vector<char> buffer(16384);
    struct passwd entry {};
    struct passwd *found = nullptr;
    // getpwuid_r() also returns 0 when there is no entry for the account, and then leaves `found`
    // null, so both are tested. Without a name the text stays "uid" followed by the number.
    if (getpwuid_r(geteuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found &&
        found->pw_name && *found->pw_name)
        account = QString::fromLocal8Bit(found->pw_name);
    QStringList others;
    // Variables that differ from the account are added in parentheses: account batch with
    // USER=root gives "batch (USER=root)". The whole text is then cut to 100 characters.
    for (const char *name : {"USER", "LOGNAME"}) {
        const QString given = qEnvironmentVariable(name);
        if (!given.isEmpty() && given != account)
            others << QLatin1String(name) + QLatin1Char('=') + given;
    }
    if (!others.isEmpty())
        account += QStringLiteral(" (") + others.join(QStringLiteral(", ")) + QLatin1Char(')');
    return account.left(100);
#else
    for (const char *name : {"USER", "USERNAME", "LOGNAME"}) {
        const QString user = qEnvironmentVariable(name);
        if (!user.isEmpty())
            return user.left(100);
    }
    return QStringLiteral("inconnu");
#endif
}

QString machineName()
{
    const QString name = QSysInfo::machineHostName();
    return name.isEmpty() ? QStringLiteral("inconnue") : name.left(100);
}

namespace {

// Throws Error naming a table or a column of `tables` that the journal lacks.
void requireColumns(TAdsConnection &departement, const QList<QPair<QString, QStringList>> &tables)
{
    for (const auto &[table, wanted] : tables) {
        const QList<catalog::Column> present = catalog::columns(departement, table);
        QStringList missing;
        for (const QString &column : wanted) {
            const bool found = std::any_of(present.cbegin(), present.cend(), [&](const auto &c) {
                return c.name.compare(column, Qt::CaseInsensitive) == 0;
            });
            if (!found)
                missing << column;
        }
        // A table that does not exist has no columns at all. It is tested first, because the
        // message below would otherwise list all of its columns as missing.
        if (present.isEmpty()) {
            throw Error(QStringLiteral("Le journal des opérations est incomplet : la table %1 "
                                       "n'existe pas (%2)")
                            .arg(table, noJournalAnswer()));
        }
        if (!missing.isEmpty()) {
            throw Error(QStringLiteral("Le journal des opérations a été modifié : la table %1 n'a "
                                       "plus la ou les colonnes %2 (%3)")
                            .arg(table, missing.join(QStringLiteral(", ")), noJournalAnswer()));
        }
    }
}

} // namespace

// No version table means no journal, and gives no value. Irregular contents throw, except a
// declared schema below the one the tables show: this comes back in `tampering`, so that verify()
// can report it while the writing functions refuse.
std::optional<Journal> find(TAdsConnection &departement)
{
    if (catalog::columns(departement, kVersionTable).isEmpty())
        return std::nullopt;
    // The columns of schema 1 are common to all schemas and can be checked before the version is
    // read. Those of later schemas are checked further down, once the version is settled.
    requireColumns(departement, expectedColumns(1));
    Statement read(departement, QString::fromUtf8(kReadVersion));
    TAdsQuery &rows = read.open();
    if (rows.recordCount() != 1) {
        throw Error(QStringLiteral("La table %1 du journal doit avoir une seule ligne, elle en a "
                                   "%2 (%3)")
                        .arg(kVersionTable)
                        .arg(rows.recordCount())
                        .arg(noJournalAnswer()));
    }
    Journal journal;
    journal.schemaVersion = rows.value(QStringLiteral("SchemaVersion")).toInt();
    if (journal.schemaVersion > kSchemaVersion) {
        throw Error(QStringLiteral("Le journal des opérations a été créé par une version plus "
                                   "récente de l'outil (schéma %1, cette version connaît le "
                                   "schéma %2) : mettez l'outil à jour (%3)")
                        .arg(journal.schemaVersion)
                        .arg(kSchemaVersion)
                        .arg(noJournalAnswer()));
    }
    if (journal.schemaVersion < 1) {
        throw Error(QStringLiteral("La table %1 du journal porte une version de schéma invalide "
                                   "(%2) (%3)")
                        .arg(kVersionTable)
                        .arg(journal.schemaVersion)
                        .arg(noJournalAnswer()));
    }
    // The columns a journal has say which schema made it; a declared
    // version below them is an edit, never an older journal.
    const QList<catalog::Column> own = catalog::columns(departement, kVersionTable);
    // Looks at the columns of the version table alone; the event table is looked up separately, so
    // the loss of just one of the two marks does not hide a schema 3 journal.
    const auto has = [&own](const char *name) {
        return columnNamed(own, QLatin1String(name)) != nullptr;
    };
    const int present =
        !catalog::columns(departement, QStringLiteral("CfpJournalEvent")).isEmpty() ||
                has("JournalId")
            ? 3
        : has("ChainLength") ? 2
                             : 1;
    // For example, a row that declares 1 in a table with ChainLength gives `present` 2. The
    // version is raised to 2, so that the chain's columns are required and read, and the mismatch
    // is kept as text.
    if (present > journal.schemaVersion) {
        journal.tampering =
            QStringLiteral("La table CfpJournal déclare le schéma %1, mais le journal a les "
                           "tables et colonnes du schéma %2 : sa version a été modifiée")
                .arg(journal.schemaVersion)
                .arg(present);
        journal.schemaVersion = present;
    }
    if (journal.chained())
        requireColumns(departement, expectedColumns(journal.schemaVersion));
    if (journal.signs())
        journal.id = rows.value(QStringLiteral("JournalId")).toString();
    // The key columns are glued into statements: they must be SVendus' own.
    const QStringList named =
        rows.value(QStringLiteral("KeyColumns")).toString().split(QLatin1Char(','));
    const QList<catalog::Column> svendus = catalog::columns(departement, QStringLiteral("SVendus"));
    for (const QString &name : named) {
        const auto found = std::find_if(svendus.cbegin(), svendus.cend(), [&](const auto &c) {
            return c.name.compare(name.trimmed(), Qt::CaseInsensitive) == 0;
        });
        if (found == svendus.cend()) {
            throw Error(QStringLiteral("La colonne %1, clé des lignes du journal, n'existe plus "
                                       "dans SVendus (%2)")
                            .arg(name.trimmed(), noJournalAnswer()));
        }
        // Takes the catalogue's spelling and not the recorded one: quoted() makes the name
        // case-sensitive on PostgreSQL, where "ID" and "id" are two columns.
        journal.keyColumns << found->name;
    }
    if (journal.keyColumns.isEmpty() || journal.keyColumns.size() > kMaxSoldItemKeyColumns)
        throw Error(
            QStringLiteral("La clé enregistrée dans la table %1 du journal est invalide (%2)")
                .arg(kVersionTable, noJournalAnswer()));
    return journal;
}

namespace {

// Creates and upgrades wait for each other: the second reads the journal
// as the first left it. SQLite's BEGIN IMMEDIATE is that lock already.
void lockJournalSchema(TAdsConnection &departement)
{
    // The lock lasts until the end of the transaction, so this has to be called after the
    // WriteTransaction is open and before the journal is read.
    if (departement.engine() == sqldialect::Engine::Postgresql)
        Statement(departement,
                  QStringLiteral("SELECT pg_advisory_xact_lock(hashtext('CfpJournal')) AS l"))
            .open();
}

QString newJournalId()
{
    // sodium_init() returns 1 when the library is already initialised and a negative value on
    // failure, so repeated calls are fine and only a negative result is an error.
    if (sodium_init() < 0)
        throw Error(QStringLiteral("La bibliothèque de chiffrement (libsodium) ne démarre pas : "
                                   "l'identité du journal ne peut pas être tirée"));
    // The array is left uninitialised because randombytes_buf() fills it whole. 16 bytes give an
    // id of 32 hexadecimal characters.
    QByteArray id(16, Qt::Uninitialized);
    randombytes_buf(id.data(), size_t(id.size()));
    return QString::fromLatin1(id.toHex());
}

QString storedKeyColumns(TAdsConnection &departement)
{
    // Read from the table and not taken from the Journal, whose names have the catalogue's
    // spelling. journalRowBreak() later compares the event with this very column.
    Statement read(departement, QStringLiteral("SELECT KeyColumns FROM CfpJournal"));
    return read.open().value(QStringLiteral("KeyColumns")).toString();
}

EventValues schemaEvent(TAdsConnection &departement, const QString &id, int from, int chained)
{
    // `from` is 0 for a new journal and the previous schema for an upgraded one. `chained` must
    // equal ChainedAtUpgrade in CfpJournal, as journalRowBreak() compares the two.
    EventValues values;
    values.kind = QStringLiteral("schema");
    values.schemaVersion = kSchemaVersion;
    values.fromVersion = from;
    values.journalId = id;
    values.keyColumns = storedKeyColumns(departement);
    values.chainedAtUpgrade = chained;
    return values;
}

} // namespace

Created create(TAdsConnection &departement)
{
    // Creates the tables, the version row and the first events. Everything that can refuse without
    // a lock is done first: an existing journal, the key of SVendus, and the signing key.
    departement.connect();
    // Made by another program since the caller looked: the same answer as
    // when it is found under the lock below.
    if (!catalog::columns(departement, kVersionTable).isEmpty()) {
        const std::optional<Journal> there = find(departement);
        // An existing journal at the current schema and without a mismatch is a success, flagged
        // by true, so asking twice does no harm. Another one is left for upgrade() and answered
        // with an error.
        if (there && there->schemaVersion == kSchemaVersion && there->tampering.isEmpty())
            return {*there, true};
        throw Error(QStringLiteral("Le journal des opérations existe déjà dans la base de l'alias "
                                   "« BM » : rien n'a été modifié"));
    }
    const SoldItemKey key = soldItemKey(departement);
    try {
        // An undo finds a row by its key alone, so a key borne by several rows would make the
        // journal useless. The message is completed to say that nothing was created.
        requireOneRowPerKey(departement, key.columns);
    } catch (const Error &error) {
        throw Error(error.message() + QStringLiteral(" (le journal n'a pas été créé)"));
    }
    // Loaded, or made, before the transaction opens: when the key cannot be had, the database has
    // not been touched.
    const checkpoint::SigningKey signing = checkpoint::SigningKey::loadOrCreate();
    Created created;
    created.journal = Journal{kSchemaVersion, key.columns, newJournalId(), {}};
    WriteTransaction transaction(departement, QStringLiteral("du journal"));
    lockJournalSchema(departement);
    // Another program created it while this one waited for the lock.
    if (!catalog::columns(departement, kVersionTable).isEmpty()) {
        const std::optional<Journal> there = find(departement);
        if (there && there->schemaVersion == kSchemaVersion && there->tampering.isEmpty())
            return {*there, true};
        throw Error(QStringLiteral("Le journal des opérations existe déjà dans la base de l'alias "
                                   "« BM » : rien n'a été modifié"));
    }
    Statement create(departement,
                     journalschema::createTables(departement.engine()).join(QStringLiteral(";\n")));
    create.exec();
    Statement version(departement, QString::fromUtf8(kInsertVersion));
    version.bind(QStringLiteral("version"), kSchemaVersion)
        .bind(QStringLiteral("keys"), key.columns.join(QLatin1Char(',')))
        .bind(QStringLiteral("id"), created.journal.id)
        .exec();
    // The chain starts empty. The schema event takes place 1 and this workstation's key place 2,
    // so a new journal has a length of 2 and its first checkpoint counts 2 events.
    ChainState state;
    appendEvent(departement, state, schemaEvent(departement, created.journal.id, 0, 0));
    registerKey(departement, state, signing);
    advanceChain(departement, state);
    // The checkpoint must come after this commit, as storeCheckpoint() opens a transaction of its
    // own and signs a head that has to be in the database already.
    transaction.commit();
    afterEvent(departement, created.journal, state, signing);
    return created;
}

// Does up to two things in one transaction: it widens the bounded item columns and, when `chain`
// is true, brings the journal to the current schema. The outcome says which of them took place.
Upgrade upgrade(TAdsConnection &departement, bool chain)
{
    Upgrade outcome;
    WriteTransaction transaction(departement, QStringLiteral("du journal"));
    lockJournalSchema(departement);
    // Read under the lock: a concurrent upgrade has committed or not begun.
    const std::optional<Journal> found = find(departement);
    if (!found) {
        throw Error(QStringLiteral("La base de l'alias « BM » n'a pas de journal des opérations "
                                   "à mettre à jour"));
    }
    if (!found->tampering.isEmpty())
        throw Error(found->tampering + QStringLiteral(" ; rien n'a été modifié"));
    outcome.fromVersion = found->schemaVersion;
    outcome.version = found->schemaVersion;
    QStringList alterations;
    if (catalog::enforcesDeclaredLength(departement)) {
        const QList<catalog::Column> present = catalog::columns(departement, kItemTable);
        for (const QString &name : itemTextColumns()) {
            const catalog::Column *column = columnNamed(present, name);
            // A type with a known width is changed to text: varchar(20) gives 20 and is widened,
            // text gives -1 and is left. Running this again therefore finds nothing more to do.
            if (column && textWidth(column->type) >= 0) {
                outcome.widened << name;
                alterations << QStringLiteral("ALTER COLUMN %1 TYPE text")
                                   .arg(quoted(departement, column->name));
            }
        }
    }
    const int from = found->schemaVersion;
    const bool upgrades = chain && from < kSchemaVersion;
    if (alterations.isEmpty() && !upgrades) {
        // Returns without a commit, as nothing has been written; the end of the transaction only
        // frees the lock.
        outcome.already = true;
        return outcome;
    }
    if (!alterations.isEmpty()) {
        Statement(departement, QStringLiteral("ALTER TABLE CfpJournalItem %1")
                                   .arg(alterations.join(QStringLiteral(", "))))
            .exec();
    }
    if (!upgrades) {
        transaction.commit();
        return outcome;
    }
    const checkpoint::SigningKey signing = checkpoint::SigningKey::loadOrCreate();
    Journal upgraded = *found;
    upgraded.schemaVersion = kSchemaVersion;
    upgraded.id = newJournalId();
    // From schema 1 this adds the columns of versions 2 and 3, from schema 2 those of version 3
    // alone.
    for (int version = from + 1; version <= kSchemaVersion; ++version) {
        for (const journalschema::AddedColumn &column : journalschema::addedColumns(version))
            Statement(departement, journalschema::addColumn(column)).exec();
    }
    for (const QString &statement : journalschema::eventTables(departement.engine()))
        Statement(departement, statement).exec();
    ChainState state;
    qint64 chainedAtUpgrade = 0;
    if (from == 1) {
        // What the journal holds is chained as it stands now, after the
        // schema's event: runs in number order, then undos in the order
        // they were made; the items digested in one statement where the
        // engine digests the rows as stored.
        if (!itemdigest::digestStoredItems(departement)) {
            // One prepared statement is bound anew for each item. The hashes have to be stored
            // before the runs are chained, since firstBreak() refuses an item without one.
            Statement itemHash(departement, QString::fromUtf8(kChainItem));
            for (const ChainItem &item : readChainItems(departement, 0)) {
                itemHash.bind(QStringLiteral("hash"), chain::toHex(item.digest()))
                    .bind(QStringLiteral("run"), item.runId);
                bindItemKey(itemHash, item.key);
                itemHash.exec();
            }
        }
        const QList<RunRow> runs = readRunRows(departement, 0);
        QList<std::pair<QDateTime, qint64>> undos;
        for (const RunRow &run : runs) {
            if (!field(run, "UndoneAtUtc").isNull())
                undos.append({dates::toDateTime(field(run, "UndoneAtUtc")),
                              field(run, "RunId").toLongLong()});
        }
        // Counts what existed before the upgrade: 3 runs of which one is undone give 4. The schema
        // event takes place 1, these four take 2 to 5, and this workstation's key comes after them
        // at place 6.
        chainedAtUpgrade = runs.size() + undos.size();
        // Goes before the schema event, so that the id and the count in this row are the ones the
        // event records.
        Statement(departement,
                  QStringLiteral("UPDATE CfpJournal SET JournalId = :id, ChainedAtUpgrade = "
                                 ":events, UpgradedAtUtc = :at"))
            .bind(QStringLiteral("id"), upgraded.id)
            .bind(QStringLiteral("events"), chainedAtUpgrade)
            .bind(QStringLiteral("at"), utcSeconds(QDateTime::currentDateTimeUtc()))
            .exec();
        appendEvent(departement, state,
                    schemaEvent(departement, upgraded.id, from, int(chainedAtUpgrade)));
        for (const RunRow &run : runs)
            chainRecordedRun(departement, field(run, "RunId").toLongLong(), state);
        // Sorted by time, then by run number when two undos bear the same time, so the order does
        // not depend on how the rows were read.
        std::sort(undos.begin(), undos.end());
        for (const auto &[at, id] : std::as_const(undos))
            chainUndo(departement, id, state);
        outcome.chained = int(chainedAtUpgrade);
    } else {
        // The chain goes on; the schema's event says what it is from now.
        state = readChain(departement, &transaction);
        Statement(departement, QStringLiteral("UPDATE CfpJournal SET JournalId = :id"))
            .bind(QStringLiteral("id"), upgraded.id)
            .exec();
        Statement read(departement, QString::fromUtf8(kReadChain));
        // Carried over unchanged from the row, because the event must agree with CfpJournal when
        // verify() compares them. The journal was chained earlier, and this upgrade chains no old
        // run again.
        chainedAtUpgrade = read.open().value(QStringLiteral("ChainedAtUpgrade")).toLongLong();
        appendEvent(departement, state,
                    schemaEvent(departement, upgraded.id, from, int(chainedAtUpgrade)));
    }
    Statement(departement, QStringLiteral("UPDATE CfpJournal SET SchemaVersion = :version"))
        .bind(QStringLiteral("version"), kSchemaVersion)
        .exec();
    registerKey(departement, state, signing);
    advanceChain(departement, state);
    transaction.commit();
    outcome.version = kSchemaVersion;
    afterEvent(departement, upgraded, state, signing);
    return outcome;
}

// Refuses a journal before something is added to it: a declared schema that does not fit the
// tables, a key that several rows of SVendus share, or item columns too narrow for the values to
// come.
void requireUsable(TAdsConnection &departement, const Journal &journal)
{
    if (!journal.tampering.isEmpty())
        throw Error(journal.tampering + QStringLiteral(" ; « cfp-admin journal verify » le dit, "
                                                       "rien n'est ajouté à ce journal"));
    requireOneRowPerKey(departement, journal.keyColumns);
    requireRoom(departement, journal);
}

namespace {
// The run's items are all among its own access numbers.
void requireOwnItems(TAdsConnection &departement, qint64 runId, int transferred)
{
    // Compares the Requisition values the run recorded with the access numbers it transferred. It
    // has to be called before the commit, so that an error takes the update back with it.
    runguard::requireOwnTransfer(departement, transferred,
                                 QStringLiteral("SELECT Requisition FROM ") + kItemTable +
                                     QStringLiteral(" WHERE RunId = :run"),
                                 {{QStringLiteral("run"), runId}});
}
} // namespace

// Runs the billing update and records it in one transaction, so neither stays without the other,
// and returns the number of rows changed. The run's row comes first for its number, then the
// update with its items, then the count, and last the digest, which covers all of these.
int runUpdate(TAdsConnection &departement, const Journal &journal, const QString &updateSql,
              const QVariantMap &parameters, const RunFacts &facts, AfterCommit *afterCommit)
{
    QStringList keys;
    for (qsizetype i = 0; i < kMaxSoldItemKeyColumns; ++i) {
        // Builds four columns k1 to k4 whatever the key's size. For a key of one column A the
        // result is CAST("A" AS text) AS k1, '' AS k2, '' AS k3, '' AS k4.
        keys << (i < journal.keyColumns.size()
                     ? QStringLiteral("CAST(%1 AS text)")
                           .arg(quoted(departement, journal.keyColumns[i]))
                     : QStringLiteral("''")) +
                    QStringLiteral(" AS k%1").arg(i + 1);
    }
    // The rows recorded are the rows the update returns: exactly those it
    // changed, whatever another program commits meanwhile. Its text is the
    // run's own, followed by its RETURNING clause.
    const QString returning =
        updateSql + QStringLiteral("\nRETURNING %1, CAST(Requisition AS text) AS Requisition, "
                                   "CAST(periodeIntegre AS text) AS periodeIntegre, "
                                   "DateFacturation")
                        .arg(keys.join(QStringLiteral(", ")));
    // Refused at once when the mismatch is already known, before a signing key is loaded and a
    // transaction opened.
    if (!journal.tampering.isEmpty())
        requireUsable(departement, journal);
    std::optional<checkpoint::SigningKey> signing;
    // Loaded ahead of the transaction, so that a missing or unreadable key stops the run before
    // the update starts and no lock is held while it is read.
    if (journal.signs())
        signing.emplace(checkpoint::SigningKey::loadOrCreate());
    std::optional<ChainState> chain;
    int adjusted = 0;
    try {
        WriteTransaction transaction(departement, QStringLiteral("du journal"));
        // Runs and undos append to the chain one after the other.
        if (journal.chained())
            chain = readChain(departement, &transaction);
        // Checked inside the transaction, hence on the same state of SVendus' keys and columns as
        // the update that follows.
        requireUsable(departement, journal);
        const bool engineWrites = itemdigest::writesItems(departement);
        if (signing)
            registerKey(departement, *chain, *signing);
        const bool counts = journal.signs();
        // Both texts begin with a comma or are empty, so the same statement serves a journal with
        // the search counts and one without. The binding below depends on the same `counts`.
        Statement insertRun(
            departement,
            QString::fromUtf8(kInsertRun)
                .arg(counts ? QLatin1String(kCountColumns) : QLatin1String(),
                     counts ? QLatin1String(", :found1, :found2, :distinct") : QLatin1String()));
        insertRun.bind(QStringLiteral("at"), QDateTime::currentDateTimeUtc())
            .bind(QStringLiteral("user"), osUser())
            .bind(QStringLiteral("machine"), machineName())
            .bind(QStringLiteral("version"), QStringLiteral(CFP_VERSION))
            .bind(QStringLiteral("annee"), facts.annee)
            .bind(QStringLiteral("datefin"), facts.datefin)
            .bind(QStringLiteral("start"), facts.searchStart)
            .bind(QStringLiteral("end"), facts.searchEnd)
            .bind(QStringLiteral("startYear"), facts.searchStartYear)
            .bind(QStringLiteral("found"), facts.found)
            .bind(QStringLiteral("transferred"), facts.transferred);
        if (counts) {
            // A missing count is bound as a NULL of integer type and not as 0, so that "not
            // recorded" stays different from "none found" in the row and in the digest.
            const auto count = [](const std::optional<int> &value) {
                return value ? QVariant(*value) : QVariant(QMetaType(QMetaType::Int));
            };
            insertRun.bind(QStringLiteral("found1"), count(facts.found1))
                .bind(QStringLiteral("found2"), count(facts.found2))
                .bind(QStringLiteral("distinct"), count(facts.foundDistinct));
        }
        // The row's own number, whatever a trigger on the table inserts elsewhere.
        const qint64 runId = insertRun.open().value(QStringLiteral("RunId")).toLongLong();

        RunDigests digests;
        // Either the engine writes the items in the course of the update, or the returned rows are
        // read here and inserted by insertItems(). Both ways use the columns of itemColumns() and
        // give `adjusted`; `digests` is filled only by the second.
        if (engineWrites) {
            itemdigest::ItemSource source;
            for (const QString &column : journal.keyColumns)
                source.keyColumns << quoted(departement, column);
            source.columns = itemColumns(journal);
            source.chained = journal.chained();
            adjusted =
                itemdigest::updateRecordingItems(departement, source, updateSql, parameters, runId);
        } else {
            // The returned rows released before the chain's statements.
            Statement update(departement, returning);
            for (auto it = parameters.cbegin(); it != parameters.cend(); ++it)
                update.bind(it.key(), it.value());
            const TAdsQuery &changed = update.open();
            digests = insertItems(departement, journal, changed, runId);
            adjusted = changed.recordCount();
        }
        // Has to come before the chain is extended, because the run's row is read back for its
        // digest and must carry the final count.
        Statement(departement, QString::fromUtf8(kSetAdjusted))
            .bind(QStringLiteral("adjusted"), adjusted)
            .bind(QStringLiteral("run"), runId)
            .exec();
        if (chain) {
            // The digest is computed the way the items were written: by reading the stored hashes
            // in key order, or from the digests collected during the insert. Both must give the
            // same result, as verify() does not know which was used.
            if (engineWrites)
                chainWrittenRun(departement, runId, *chain, adjusted, journal.signs());
            else
                chainRun(departement, runId, *chain, digests, journal.signs());
            advanceChain(departement, *chain);
        }
        // The last check before the commit: an item outside the run's own access numbers throws,
        // and the update, the run and its place in the chain are all given up together.
        requireOwnItems(departement, runId, facts.transferred);
        transaction.commit();
    } catch (const Error &error) {
        throw Error(QStringLiteral("La mise à jour des dates de facturation et son journal ont été "
                                   "annulés, rien n'a été écrit : ") +
                    error.message());
    }
    // The update is committed by now and outside the try block, so an error from here on does not
    // get the message that everything was cancelled.
    if (signing) {
        // With `afterCommit` the signing is handed to the caller to run when it chooses. The
        // function holds the connection by reference, which must outlive it, and its own copies of
        // the journal and the chain state.
        if (afterCommit) {
            // The key stays in its wiped memory, shared rather than copied.
            auto key = std::make_shared<checkpoint::SigningKey>(std::move(*signing));
            *afterCommit = [&departement, journal, state = *chain, key] {
                afterEvent(departement, journal, state, *key);
            };
        } else {
            afterEvent(departement, journal, *chain, *signing);
        }
    }
    return adjusted;
}

namespace {

QString runColumns(const Journal &journal)
{
    return QString::fromUtf8(kRunColumns)
        .arg((journal.chained() ? QLatin1String(kChainRunColumns) : QLatin1String()) +
             (journal.signs() ? QLatin1String(kCountColumns) : QLatin1String()));
}

} // namespace

// Newest first. The runs are read whole, without their items.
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
    // An unknown number throws here; items() and forEachItem() call this function just for that
    // check.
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
    // Number 0 means that no run was found: max() over no rows returns NULL, which converts to 0.
    // The block ends the first statement before run() starts another on the same connection.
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

// The same value, NULL being only equal to NULL.
bool sameValue(const QVariant &recorded, const QVariant &now)
{
    // The two sides can come in different types from the engine, so they are compared as text.
    // NULL is settled first, because its text would equal that of an empty value.
    if (recorded.isNull() || now.isNull())
        return recorded.isNull() && now.isNull();
    return recorded.toString() == now.toString();
}

// With `lock`, the rows of SVendus read stay locked until its commit.
// The run's items with their state now, in key order, one at a time: the
// items' rows and the rows that bear each key now come in one reading, a
// row at a time (`lock` first locks those rows on PostgreSQL).
void forEachItemNow(TAdsConnection &departement, const Journal &journal, qint64 id,
                    const WriteTransaction *lock, const std::function<void(const Item &)> &each)
{
    // rowLock() is empty where the engine has no row locks, and the step is then left out. The
    // statement is opened only to take the locks; its count is not used.
    if (lock && !lock->rowLock().isEmpty()) {
        Statement(departement, QString::fromUtf8(kLockItemRows).arg(keyJoin(departement, journal)))
            .bind(QStringLiteral("run"), id)
            .open();
    }
    // The items a later run stamped again: as many as that run overlaps.
    QHash<QString, qint64> laterRuns;
    {
        // Finds, for the items of run `id`, the highest later run that stamped the same key and is
        // not undone. Read before the main query starts, as a single map for the whole run.
        Statement later(departement, QString::fromUtf8(kLaterRuns));
        TAdsQuery &rows =
            later.bind(QStringLiteral("run"), id).bind(QStringLiteral("after"), id).open();
        for (int row = 0; row < rows.recordCount(); ++row) {
            QStringList key;
            for (qsizetype k = 0; k < journal.keyColumns.size(); ++k)
                key << rows.valueAt(row, QStringLiteral("Key%1").arg(k + 1)).toString();
            // The parts are joined with a null character, so that the keys ("1", "23") and ("12",
            // "3") stay different. The lookup further down must join them in the same way.
            laterRuns.insert(key.join(QChar(0)),
                             rows.valueAt(row, QStringLiteral("Later")).toLongLong());
        }
    }
    // The rows that bear the key now: the recorded row is the one row with
    // the recorded Requisition and periodeIntegre, never the first of several.
    const bool server = departement.engine() == sqldialect::Engine::Postgresql;
    const QString context =
        QStringLiteral("Lecture des lignes de l'opération n° %1 impossible").arg(id);
    // The column counted is one of SVendus' own: after the LEFT JOIN it is NULL when no row bears
    // the key, so the count is 0, where count(*) would give 1.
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
        // Three states: no value while the run is not undone, true for a restored item, false for
        // one the undo skipped.
        if (!restored.isNull())
            item.restored = restored.toInt() != 0;
        item.rowsWithKey = read.value(rowsAt).toInt();
        // The Now columns come from min(). Over a single row this is the row's own value; over
        // several it could mix values of different rows, so nothing is taken from them. The item
        // then keeps its defaults, and skipReason() stops at the row count.
        if (item.rowsWithKey == 1) {
            const QVariant nowRequisition = read.value(nowRequisitionAt);
            const QVariant nowPeriode = read.value(nowPeriodeAt);
            item.nowRequisition = nowRequisition.toString();
            item.nowPeriodeIntegre = nowPeriode.toString();
            item.sameRow = sameValue(requisition, nowRequisition) && sameValue(periode, nowPeriode);
            const QVariant date = read.value(nowDateAt);
            item.current = date.isNull() ? QDate() : dates::toDate(date);
        }
        // 0 means that no later run stamped the item, which is how skipReason() reads it.
        if (!laterRuns.isEmpty())
            item.laterRun = laterRuns.value(item.key.join(QChar(0)), 0);
        each(item);
    }
    reading.finish();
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

QList<Item> items(TAdsConnection &departement, const Journal &journal, qint64 id)
{
    // Called for its error on an unknown number; without it such a number would give an empty
    // list, the same as a run that changed nothing.
    run(departement, journal, id);
    return readItems(departement, journal, id, nullptr);
}

void forEachItem(TAdsConnection &departement, const Journal &journal, qint64 id,
                 const std::function<void(const Item &)> &each)
{
    run(departement, journal, id);
    forEachItemNow(departement, journal, id, nullptr, each);
}

// Empty text means that the item can be restored. The order of the tests matters: sameRow and
// current are filled only when exactly one row bears the key, so the row counts have to be tested
// before them.
QString skipReason(const Item &item)
{
    if (item.laterRun != 0)
        return QStringLiteral("reprise par l'opération n° %1, plus récente et non annulée : "
                              "annulez-la d'abord")
            .arg(item.laterRun);
    if (item.rowsWithKey == 0)
        return QStringLiteral("la ligne n'existe plus dans SVendus");
    if (item.rowsWithKey > 1)
        return QStringLiteral("%1 lignes de SVendus portent cette clé : aucune n'est remise à vide")
            .arg(item.rowsWithKey);
    if (!item.sameRow)
        return QStringLiteral("n'est plus la ligne inscrite (Requisition %1 / periodeIntegre %2 "
                              "au lieu de %3 / %4)")
            .arg(item.nowRequisition, item.nowPeriodeIntegre, item.requisition,
                 item.periodeIntegre);
    if (item.current.isNull())
        return QStringLiteral("sa date de facturation a déjà été remise à vide");
    // The row was emptied and billed again, or its date was changed. Restoring it would wipe a
    // date the run did not write.
    if (item.current != item.written)
        return QStringLiteral("facturée à nouveau depuis, au %1")
            .arg(dates::toListingText(item.current));
    return {};
}

// Looks at the run twice: once without a lock to prepare the preview for `confirm`, then again
// inside the transaction to decide. No value is returned when `confirm` refuses, and nothing has
// been written to SVendus by then.
std::optional<UndoOutcome>
undo(TAdsConnection &departement, const Journal &journal, qint64 id,
     const std::function<bool(const Run &, const UndoPreview &)> &confirm)
{
    // Used before the preview and again under the lock, because another program may undo the same
    // run while the user is being asked.
    const auto refuseUndone = [&](const Run &run) {
        if (run.undo) {
            throw Error(QStringLiteral("L'opération n° %1 a déjà été annulée le %2 par %3 : rien "
                                       "n'a été modifié")
                            .arg(id)
                            .arg(run.undo->atUtc.toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")) +
                                     QStringLiteral(" UTC"),
                                 run.undo->user));
        }
    };
    // An undo is an event of the chain: it is appended to a chain that holds.
    const auto refuseBroken = [&](const Verification &verification) {
        if (!verification.intact) {
            throw Error(QStringLiteral("L'opération n° %1 ne peut pas être annulée : la chaîne du "
                                       "journal ne se vérifie pas (%2) ; rien n'a été modifié")
                            .arg(id)
                            .arg(verification.finding));
        }
    };
    const Run before = run(departement, journal, id);
    refuseUndone(before);
    if (!journal.tampering.isEmpty())
        refuseBroken(Verification{false, journal.tampering, {}});
    std::optional<checkpoint::SigningKey> signing;
    if (journal.signs())
        signing.emplace(checkpoint::SigningKey::loadOrCreate());
    std::optional<Verification> verified;
    // Walking the chain can take long, so it is done before the transaction opens. The head it
    // found is kept, to tell under the lock whether something was appended since.
    if (journal.chained()) {
        verified = verify(departement, journal);
        refuseBroken(*verified);
    }
    UndoPreview preview;
    // Only the skipped items are collected; the others are just counted, so the preview stays
    // small for a run in which most items can be restored.
    forEachItemNow(departement, journal, id, nullptr, [&preview](const Item &item) {
        ++preview.items;
        if (!skipReason(item).isEmpty())
            preview.skipped.append(item);
    });
    if (!confirm(before, preview))
        return std::nullopt;

    WriteTransaction transaction(departement, QStringLiteral("du journal"));
    std::optional<ChainState> chain;
    if (verified) {
        // When length and head are still those verified, the verification holds and is not
        // repeated. Otherwise the chain is walked again while the lock keeps further events out.
        chain = readChain(departement, &transaction);
        // Another event came meanwhile: the chain is verified again, locked.
        if (chain->length != verified->head.events ||
            chain::toHex(chain->head) != verified->head.hash)
            refuseBroken(verify(departement, journal));
    }
    // Read again under the lock: a concurrent undo of the same run, or a
    // row billed again meanwhile, shows here.
    refuseUndone(run(departement, journal, id));
    // The items' rows restored and the items marked a set at a time, on the
    // decisions taken item by item as they are read again under the lock;
    // the keys to restore wait in one buffer, the result being read.
    UndoOutcome outcome;
    QByteArray restoring; // each key part: its UTF-16 length, then its UTF-16
    // Decides each item anew, so the outcome can differ from the preview. The keys go into the
    // buffer and not directly into the temporary table, since the connection is still busy with
    // the rows being read.
    forEachItemNow(departement, journal, id, &transaction, [&](const Item &item) {
        if (!skipReason(item).isEmpty()) {
            outcome.skipped.append(item);
            return;
        }
        // Four parts are written for each key, absent ones with length 0. The key "12" takes 4 + 4
        // bytes for its first part and 4 for each of the other three, 20 in all.
        for (int k = 0; k < kMaxSoldItemKeyColumns; ++k) {
            const QString part = item.key.value(k, QStringLiteral(""));
            const auto length = qint32(part.size());
            restoring.append(reinterpret_cast<const char *>(&length), sizeof length);
            restoring.append(reinterpret_cast<const char *>(part.constData()),
                             part.size() * qsizetype(sizeof(QChar)));
        }
        ++outcome.restored;
    });
    Statement(departement, QString::fromUtf8(kCreateUndoKeys)).exec();
    {
        BulkInsert keys(departement, QStringLiteral("cfp_undo_keys"),
                        {QStringLiteral("Key1"), QStringLiteral("Key2"), QStringLiteral("Key3"),
                         QStringLiteral("Key4")},
                        QStringLiteral("Annulation impossible"));
        QVector<QVariant> values;
        // The loop has no step of its own: `at` moves past each length and text as they are read,
        // in the same order as they were written above.
        for (qsizetype at = 0; at < restoring.size();) {
            values.clear();
            for (int k = 0; k < kMaxSoldItemKeyColumns; ++k) {
                qint32 length = 0;
                // Copied with memcpy because the length may lie at an address that is not a
                // multiple of 4: a part of one character takes 2 bytes.
                std::memcpy(&length, restoring.constData() + at, sizeof length);
                at += qsizetype(sizeof length);
                values << QString(reinterpret_cast<const QChar *>(restoring.constData() + at),
                                  length);
                at += length * qsizetype(sizeof(QChar));
            }
            keys.add(values);
        }
        keys.finish();
    }
    const int restoredRows =
        Statement(departement, QString::fromUtf8(kRestoreRows)
                                   .arg(keyJoin(departement, journal), carriesWritten(departement)))
            .bind(QStringLiteral("run"), id)
            .exec();
    // Each decided item must have given exactly one restored row. With 10 expected and 9 changed,
    // a row no longer matched key or date, and the exception leaves the transaction without a
    // commit.
    if (restoredRows != outcome.restored) {
        throw Error(QStringLiteral("%1 ligne(s) de SVendus remise(s) à vide pour %2 attendue(s) : "
                                   "rien n'a été modifié")
                        .arg(restoredRows)
                        .arg(outcome.restored));
    }
    Statement(departement, QString::fromUtf8(kMarkRestored)).bind(QStringLiteral("run"), id).exec();
    Statement(departement, QString::fromUtf8(kDropUndoKeys)).exec();
    // Restored and Skipped are the counts of this second reading and not those of the preview.
    // Recorded before the chain is extended, as undoRecord() reads them back from the run's row.
    const int recorded = Statement(departement, QString::fromUtf8(kRecordUndo))
                             .bind(QStringLiteral("at"), QDateTime::currentDateTimeUtc())
                             .bind(QStringLiteral("user"), osUser())
                             .bind(QStringLiteral("machine"), machineName())
                             .bind(QStringLiteral("restored"), outcome.restored)
                             .bind(QStringLiteral("skipped"), int(outcome.skipped.size()))
                             .bind(QStringLiteral("run"), id)
                             .exec();
    if (recorded != 1)
        throw Error(QStringLiteral("L'annulation de l'opération n° %1 n'a pas pu être enregistrée "
                                   "dans le journal : rien n'a été modifié")
                        .arg(id));
    if (chain) {
        // A key that is not registered yet gets its event ahead of the undo, at the next place:
        // with a length of 7 the key takes place 8 and the undo place 9.
        if (signing)
            registerKey(departement, *chain, *signing);
        chainUndo(departement, id, *chain);
        advanceChain(departement, *chain);
    }
    transaction.commit();
    if (signing)
        afterEvent(departement, journal, *chain, *signing);
    return outcome;
}

// Reads the length and head as CfpJournal states them, without a lock and without checking them
// against the events; verify() does that.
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

namespace {

struct Walk {
    Verification verification;
    QList<QByteArray> digests; // of each event, by place
    QHash<QByteArray, RegisteredKey> keys;
};

Walk walk(TAdsConnection &departement, const Journal &journal)
{
    Walk result;
    Verification &verification = result.verification;
    verification.head = head(departement, journal);
    if (!journal.tampering.isEmpty()) {
        verification.finding = journal.tampering;
        return result;
    }
    ChainState recorded;
    recorded.length = verification.head.events;
    // Decoded as in readChain(): text that is not hexadecimal is kept as it stands, so that
    // firstBreak() reports the head as different and does not take it for an empty chain.
    recorded.head = chain::fromHex(verification.head.hash);
    if (!verification.head.hash.isEmpty() && recorded.head.isEmpty())
        recorded.head = verification.head.hash.toUtf8();
    ChainState walked;
    verification.finding = firstBreak(departement, journal, recorded, walked, &result.digests);
    verification.intact = verification.finding.isEmpty();
    // Replaces the stored text by the computed head in its standard form. undo() compares this
    // text with the head it reads under the lock, so the two must be written alike.
    if (verification.intact)
        verification.head.hash = chain::toHex(walked.head);
    if (journal.signs())
        result.keys = registeredKeys(readEventRows(departement));
    return result;
}

void requireSigns(const Journal &journal)
{
    if (!journal.signs())
        throw Error(QStringLiteral("Le journal des opérations est au schéma %1, sans points de "
                                   "contrôle signés : « cfp-admin journal create --upgrade » le "
                                   "met au schéma %2, en une transaction")
                        .arg(journal.schemaVersion)
                        .arg(kSchemaVersion));
}

// The fingerprint is not stored in the table and stays unset here; latestCheckpoint() adds it from
// the key events.
std::optional<Checkpoint> checkpointRow(const TAdsQuery &rows, int row)
{
    if (rows.recordCount() <= row)
        return std::nullopt;
    const QByteArray text = rows.valueAt(row, QStringLiteral("Note")).toString().toUtf8();
    Checkpoint result;
    result.events = rows.valueAt(row, QStringLiteral("Events")).toLongLong();
    result.head = rows.valueAt(row, QStringLiteral("Head")).toString();
    result.signedAtUtc = rows.valueAt(row, QStringLiteral("SignedAtUtc")).toString();
    result.machine = rows.valueAt(row, QStringLiteral("Machine")).toString();
    result.note = text;
    return result;
}

// The event digests as stored, by place, for the witness's quick check.
QString storedDigestAt(TAdsConnection &departement, qint64 seq)
{
    // A place belongs to exactly one run, undo or event, so the three sources together must give
    // one row. Empty text is returned when the place is missing and also when it is taken twice,
    // and checkWitness() raises an alarm for both.
    Statement read(departement,
                   QStringLiteral("SELECT RunHash AS h FROM CfpJournalRun WHERE RunSeq = :a "
                                  "UNION ALL SELECT UndoHash AS h FROM CfpJournalRun WHERE "
                                  "UndoSeq = :b UNION ALL SELECT EventHash AS h FROM "
                                  "CfpJournalEvent WHERE EventSeq = :c"));
    const TAdsQuery &rows = read.bind(QStringLiteral("a"), seq)
                                .bind(QStringLiteral("b"), seq)
                                .bind(QStringLiteral("c"), seq)
                                .open();
    return rows.recordCount() == 1 ? rows.value(QStringLiteral("h")).toString() : QString();
}

} // namespace

Verification verify(TAdsConnection &departement, const Journal &journal)
{
    return walk(departement, journal).verification;
}

QList<Checkpoint> checkpoints(TAdsConnection &departement, const Journal &journal)
{
    requireSigns(journal);
    Statement read(departement,
                   QString::fromUtf8(kCheckpoints) + QStringLiteral(" ORDER BY Events DESC"));
    const TAdsQuery &rows = read.open();
    QList<Checkpoint> result;
    for (int row = 0; row < rows.recordCount(); ++row)
        result.append(*checkpointRow(rows, row));
    return result;
}

std::optional<Checkpoint> latestCheckpoint(TAdsConnection &departement, const Journal &journal)
{
    requireSigns(journal);
    Statement read(departement,
                   QString::fromUtf8(kCheckpoints) + QStringLiteral(" ORDER BY Events DESC"));
    const TAdsQuery &rows = read.open();
    if (rows.recordCount() == 0)
        return std::nullopt;
    std::optional<Checkpoint> latest = checkpointRow(rows, 0);
    const checkpoint::Note note =
        checkpoint::parse(latest->note, QStringLiteral("Le point de contrôle enregistré"));
    // The fingerprint comes from the key registered in the journal, found by the id in the note's
    // first signature.
    const QHash<QByteArray, RegisteredKey> keys = registeredKeys(readEventRows(departement));
    if (!note.signatures.isEmpty())
        latest->fingerprint =
            checkpoint::fingerprint(keys.value(note.signatures.first().keyId).publicKey);
    return latest;
}

// Returns a checkpoint of the chain's present end. It may write: when the last event has none, the
// chain is verified, this workstation's key is registered if needed, and a new checkpoint is
// stored.
Checkpoint currentCheckpoint(TAdsConnection &departement, const Journal &journal)
{
    requireSigns(journal);
    const ChainHead now = head(departement, journal);
    const std::optional<Checkpoint> latest = latestCheckpoint(departement, journal);
    // Both the count and the head have to agree; a checkpoint with the same count and another head
    // does not describe this chain.
    if (latest && latest->events == now.events && latest->head == now.hash)
        return *latest;
    // The last event has no checkpoint: signed once the chain holds.
    const Verification verification = verify(departement, journal);
    if (!verification.intact)
        throw Error(QStringLiteral("Le dernier événement du journal n'a pas de point de contrôle, "
                                   "et la chaîne ne se vérifie pas (%1) : aucun n'est signé")
                        .arg(verification.finding));
    const checkpoint::SigningKey signing = checkpoint::SigningKey::loadOrCreate();
    ChainState state;
    {
        WriteTransaction transaction(departement, QStringLiteral("du journal"));
        state = readChain(departement, &transaction);
        // Registering the key can add an event. With 5 events and an unknown key, the chain goes
        // to 6 and the checkpoint signed below counts 6; with a known key the length stays and
        // CfpJournal is not rewritten.
        const qint64 before = state.length;
        registerKey(departement, state, signing);
        if (state.length != before)
            advanceChain(departement, state);
        transaction.commit();
    }
    return storeCheckpoint(departement, journal, state, signing);
}

QString extends(TAdsConnection &departement, const Journal &journal, const QByteArray &note,
                const QString &where)
{
    requireSigns(journal);
    // Parsed before the walk, so that an unreadable note is reported without going through the
    // whole chain.
    const checkpoint::Note read = checkpoint::parse(note, where);
    const Walk walked = walk(departement, journal);
    if (!walked.verification.intact)
        return walked.verification.finding;
    return extendsBy(journal, read, walked.digests, walked.keys, where);
}

namespace {

QString heldText(const checkpoint::Note &note)
{
    // As the listings write a time in UTC.
    const QDateTime at = QDateTime::fromString(note.time, Qt::ISODate);
    return QStringLiteral("%1 événement(s), le %2, tête %3…")
        .arg(note.events)
        .arg(at.isValid() ? at.toUTC().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")) +
                                QStringLiteral(" UTC")
                          : note.time,
             chain::shortForm(chain::toHex(note.head)));
}

QString alarmText(const checkpoint::Note &held, const QString &now)
{
    return QStringLiteral("Le journal des opérations ne prolonge pas le point de contrôle que ce "
                          "poste a retenu (%1) : %2. Rien n'a été fait ; « cfp-admin journal "
                          "verify » en dit plus, « cfp-admin journal trust » reprend le journal "
                          "tel qu'il est, après vérification")
        .arg(heldText(held), now);
}

} // namespace

// Compares the journal with the checkpoint this workstation kept, without walking the chain in the
// usual case. A difference comes back as an alarm and leaves the witness as it was; a first
// contact or a newer checkpoint updates it.
WitnessCheck checkWitness(TAdsConnection &departement, const Journal &journal)
{
    WitnessCheck result;
    if (!journal.signs())
        return result;
    if (!journal.tampering.isEmpty()) {
        result.alarm = journal.tampering;
        return result;
    }
    const checkpoint::SigningKey signing = checkpoint::SigningKey::loadOrCreate();
    witness::Held held = witness::read(signing);
    const ChainHead now = head(departement, journal);
    const auto found = held.notes.constFind(journal.id);
    // With nothing kept for this journal there is nothing to compare, so its present checkpoint
    // becomes the reference. currentCheckpoint() may sign a new one for that, after verifying the
    // chain.
    if (found == held.notes.cend()) {
        const Checkpoint first = currentCheckpoint(departement, journal);
        held.notes.insert(journal.id, first.note);
        witness::write(held.notes, signing);
        result.notices << QStringLiteral("Premier contact de ce poste avec le journal %1 : son "
                                         "point de contrôle (%2 événement(s), tête %3…) est "
                                         "retenu comme témoin dans %4%5.")
                              .arg(journal.id)
                              .arg(first.events)
                              .arg(chain::shortForm(first.head), witness::file(),
                                   held.fileExists ? QString() : QStringLiteral(" (fichier créé)"));
        return result;
    }
    const checkpoint::Note kept = checkpoint::parse(*found, witness::file());
    // A chain only grows, so fewer events than the kept count means that some were removed.
    if (now.events < kept.events) {
        result.alarm = alarmText(kept, QStringLiteral("il ne compte plus que %1 événement(s), la "
                                                      "fin du journal a été supprimée")
                                           .arg(now.events));
        return result;
    }
    // The digest stored at the kept place must still be the kept head. Later events do not matter
    // here: with 5 events kept and 8 now, place 5 is the one looked at.
    const QString stored = storedDigestAt(departement, kept.events);
    if (kept.events > 0 && stored != chain::toHex(kept.head)) {
        result.alarm = alarmText(
            kept, stored.isEmpty() ? QStringLiteral("son événement n° %1 manque ou est en double, "
                                                    "l'historique a été réécrit")
                                         .arg(kept.events)
                                   : QStringLiteral("son événement n° %1 a maintenant la tête %2…, "
                                                    "l'historique a été réécrit")
                                         .arg(kept.events)
                                         .arg(chain::shortForm(stored)));
        return result;
    }
    const std::optional<Checkpoint> latest = latestCheckpoint(departement, journal);
    // The kept checkpoint was stored in the journal as well, so the latest one there must count at
    // least as many events.
    if (!latest || latest->events < kept.events) {
        result.alarm = alarmText(
            kept, latest ? QStringLiteral("son dernier point de contrôle ne compte que %1 "
                                          "événement(s), un point de contrôle a été supprimé")
                               .arg(latest->events)
                         : QStringLiteral("il n'a plus aucun point de contrôle, ils ont été "
                                          "supprimés"));
        return result;
    }
    if (latest->events < now.events) {
        // An event committed, its checkpoint never signed (a program ended
        // in between): completed now, the chain verified first.
        const Checkpoint signed_ = currentCheckpoint(departement, journal);
        result.notices << QStringLiteral("Le dernier événement du journal (n° %1) n'avait pas "
                                         "de point de contrôle (programme interrompu après son "
                                         "enregistrement) : la chaîne vérifiée, ce poste l'a "
                                         "signé.")
                              .arg(signed_.events);
        held.notes.insert(journal.id, signed_.note);
        witness::write(held.notes, signing);
        return result;
    }
    if (latest->events > kept.events) {
        // Another workstation's checkpoint: its signature and the stored
        // digest at its count, without walking the chain (verify's work).
        const QString where = QStringLiteral("Le dernier point de contrôle du journal");
        const checkpoint::Note newer = checkpoint::parse(latest->note, where);
        // One entry for each event of the chain, left empty except at the place the note counts.
        // extendsBy() uses the list's size and that single entry: for a note of 8 events,
        // digests[7].
        QList<QByteArray> digests(now.events);
        if (newer.events > 0 && newer.events <= now.events)
            digests[newer.events - 1] = chain::fromHex(storedDigestAt(departement, newer.events));
        const QString finding =
            extendsBy(journal, newer, digests, registeredKeys(readEventRows(departement)), where);
        if (!finding.isEmpty()) {
            result.alarm = alarmText(kept, finding);
            return result;
        }
        // Reached after the newer checkpoint has passed extendsBy(), so the witness moves forward
        // only to a checkpoint that fits this chain.
        held.notes.insert(journal.id, latest->note);
        witness::write(held.notes, signing);
    }
    return result;
}

// Turns an alarm into an error, which stops the caller before it writes. Notices are passed on
// only when the caller gave a list for them.
void requireWitness(TAdsConnection &departement, const Journal &journal, QStringList *notices)
{
    const WitnessCheck check = checkWitness(departement, journal);
    if (!check.alarm.isEmpty())
        throw Error(check.alarm);
    if (notices)
        *notices << check.notices;
}

void requireWitnessOfDepartement(TAdsConnection &departement)
{
    // A database without a journal has nothing to compare and passes. Notices are dropped here,
    // since no list is given.
    if (const std::optional<Journal> trace = find(departement))
        requireWitness(departement, *trace);
}

// Makes the journal as it stands the new reference for this workstation, whatever the witness held
// before. The chain must verify first, and the witness is changed by the last step alone, so an
// error before it leaves the old one in place.
Checkpoint trust(TAdsConnection &departement, const Journal &journal)
{
    requireSigns(journal);
    const Verification verification = verify(departement, journal);
    if (!verification.intact)
        throw Error(QStringLiteral("La chaîne du journal ne se vérifie pas (%1) : le témoin de ce "
                                   "poste n'a pas été modifié")
                        .arg(verification.finding));
    Checkpoint now = currentCheckpoint(departement, journal);
    const checkpoint::SigningKey signing = checkpoint::SigningKey::loadOrCreate();
    witness::Held held;
    try {
        held = witness::read(signing);
    } catch (const Error &) {
        // The witness is made again on purpose: its other journals are lost.
        held = {};
    }
    held.notes.insert(journal.id, now.note);
    witness::write(held.notes, signing);
    return now;
}

} // namespace journal
