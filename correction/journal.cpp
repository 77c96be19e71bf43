#include "correction/journal.h"

#include "correction/journal_chain.h"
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
#include <QSysInfo>
#include <QTimeZone>

#ifdef Q_OS_UNIX
#include <pwd.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cstring>
#include <vector>

#ifndef CFP_VERSION
#error "CFP_VERSION must name the tool's version"
#endif

namespace journal {

namespace {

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

constexpr auto kInsertVersion =
    "INSERT INTO CfpJournal (SchemaVersion, KeyColumns) VALUES (:version, :keys)";
constexpr auto kReadVersion = "SELECT SchemaVersion, KeyColumns FROM CfpJournal";

constexpr auto kInsertRun = R"(INSERT INTO CfpJournalRun (RunAtUtc, OsUser, Machine, ToolVersion,
  Annee, Datefin, SearchStart, SearchEnd, SearchStartYear, Found, Transferred, Adjusted)
VALUES (:at, :user, :machine, :version, :annee, :datefin, :start, :end, :startYear, :found,
  :transferred, -1)
RETURNING RunId)";
constexpr auto kSetAdjusted = "UPDATE CfpJournalRun SET Adjusted = :adjusted WHERE RunId = :run";

constexpr auto kRunColumns = R"(SELECT RunId, RunAtUtc, OsUser, Machine, ToolVersion, Annee,
  Datefin, SearchStart, SearchEnd, SearchStartYear, Found, Transferred, Adjusted, UndoneAtUtc,
  UndoneBy, UndoneOn, Restored, Skipped%1
FROM CfpJournalRun)";
constexpr auto kChainRunColumns = ", RunSeq, RunHash, UndoSeq, UndoHash";

constexpr auto kReadChain =
    "SELECT ChainLength, ChainHead, ChainedAtUpgrade, UpgradedAtUtc FROM CfpJournal";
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

constexpr auto kItemsOfRun = R"(SELECT Key1, Key2, Key3, Key4, Requisition, periodeIntegre,
  DateWritten, Restored
FROM CfpJournalItem
WHERE RunId = :run
ORDER BY Key1, Key2, Key3, Key4)";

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

constexpr auto kSetItemRestored = R"(UPDATE CfpJournalItem SET Restored = :restored
WHERE RunId = :run AND Key1 = :k1 AND Key2 = :k2 AND Key3 = :k3 AND Key4 = :k4)";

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
    if (schemaVersion >= 2) {
        for (const journalschema::AddedColumn &column : journalschema::chainColumns()) {
            for (auto &[table, columns] : tables) {
                if (table == column.table)
                    columns << column.name;
            }
        }
    }
    return tables;
}

// One statement of this file on the department connection.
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

QString quoted(TAdsConnection &connection, const QString &identifier)
{
    return connection.database().driver()->escapeIdentifier(identifier, QSqlDriver::FieldName);
}

// "k1 = :k1 AND ..." over the key columns, which come from the catalog.
QString keyMatch(TAdsConnection &connection, const Journal &journal)
{
    QStringList parts;
    for (qsizetype i = 0; i < journal.keyColumns.size(); ++i)
        parts << QStringLiteral("%1 = :k%2")
                     .arg(quoted(connection, journal.keyColumns[i]))
                     .arg(i + 1);
    return parts.join(QStringLiteral(" AND "));
}

// The key values as the item table holds them: text, unused parts empty,
// never NULL (a null QString binds as NULL, which no row's '' equals).
QStringList keyTexts(const QStringList &values)
{
    QStringList texts = values;
    while (texts.size() < kMaxSoldItemKeyColumns)
        texts << QStringLiteral("");
    return texts;
}

void bindKey(Statement &statement, const QStringList &key, qsizetype count)
{
    for (qsizetype i = 0; i < count; ++i)
        statement.bind(QStringLiteral("k%1").arg(i + 1), key.value(i));
}

void bindItemKey(Statement &statement, const QStringList &key)
{
    const QStringList texts = keyTexts(key);
    for (qsizetype i = 0; i < texts.size(); ++i)
        statement.bind(QStringLiteral("k%1").arg(i + 1), texts[i]);
}

QString keyText(const QStringList &key)
{
    return key.join(QStringLiteral(", "));
}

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

QString noJournalAnswer()
{
    return QStringLiteral("ni ligne ni journal n'ont été modifiés");
}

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
    if (!catalog::enforcesDeclaredLength(departement))
        return;
    const QList<catalog::Column> items = catalog::columns(departement, kItemTable);
    const QList<catalog::Column> svendus = catalog::columns(departement, QStringLiteral("SVendus"));
    QList<QPair<QString, QString>> sources; // item column, SVendus column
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
    QStringList columns{QStringLiteral("RunId"),          QStringLiteral("Key1"),
                        QStringLiteral("Key2"),           QStringLiteral("Key3"),
                        QStringLiteral("Key4"),           QStringLiteral("Requisition"),
                        QStringLiteral("periodeIntegre"), QStringLiteral("DateWritten")};
    if (journal.chained())
        columns << QStringLiteral("ItemHash");
    return columns;
}

// A key's texts as one byte string whose byte order is the key order: each
// text's UTF-8 in turn, first column first, each ended by 00 00, a NUL
// within it written 00 01. Computed once, not at every comparison.
QByteArray keyOrder(const QStringList &key)
{
    QByteArray order;
    for (const QString &part : key) {
        const QByteArray bytes = part.toUtf8();
        if (bytes.contains('\0')) {
            for (const char byte : bytes) {
                order += byte;
                if (byte == '\0')
                    order += '\1';
            }
        } else {
            order += bytes;
        }
        order += '\0';
        order += '\0';
    }
    return order;
}

// An item row as the chain reads it.
struct ChainItem {
    qint64 runId = 0;
    QStringList key;  // the four key texts
    QByteArray order; // keyOrder(key)
    QVariant requisition;
    QVariant periode;
    QVariant written;
    QVariant restored;
    QString storedHash;

    // The item's own digest, over what the run recorded of it.
    QByteArray digest() const
    {
        chain::Record record("cfp-journal/item/2");
        record.integer(runId);
        for (const QString &part : key)
            record.text(part);
        return record.text(requisition).text(periode).date(written).sha256();
    }
    QString keyText(qsizetype columns) const
    {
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
    std::stable_sort(items.begin(), items.end(), [](const ChainItem &a, const ChainItem &b) {
        return a.runId != b.runId ? a.runId < b.runId : keyLess(a, b);
    });
    return items;
}

// A run row's values by column, as the chain reads them.
using RunRow = QHash<QString, QVariant>;

QList<RunRow> readRunRows(TAdsConnection &departement, qint64 runId)
{
    Statement read(departement,
                   QString::fromUtf8(kRunColumns).arg(QLatin1String(kChainRunColumns)) +
                       (runId != 0 ? QStringLiteral("\nWHERE RunId = :run")
                                   : QStringLiteral("\nORDER BY RunId")));
    if (runId != 0)
        read.bind(QStringLiteral("run"), runId);
    const TAdsQuery &rows = read.open();
    QList<RunRow> result;
    for (int row = 0; row < rows.recordCount(); ++row) {
        RunRow values;
        for (const QString &name : rows.fieldNames())
            values.insert(name.toLower(), rows.valueAt(row, name));
        result.append(values);
    }
    return result;
}

QVariant field(const RunRow &row, const char *name)
{
    return row.value(QString::fromLatin1(name).toLower());
}

// The run's record up to its items' digests, which the caller appends in
// key order (runDigest, chainRun).
chain::Record runRecord(const RunRow &run, const QByteArray &previous, qint64 seq, qint64 items)
{
    chain::Record record("cfp-journal/run/2");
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
        .integer(field(run, "Adjusted"))
        .integer(items);
    return record;
}

// The run's digest: the previous event's, its place, its fields, then its
// items' digests in key order.
QByteArray runDigest(const RunRow &run, const QByteArray &previous, qint64 seq,
                     const QList<QByteArray> &items)
{
    chain::Record record = runRecord(run, previous, seq, items.size());
    for (const QByteArray &item : items)
        record.digest(item);
    return record.sha256();
}

// The undo's digest: the previous event's, its place, the run's number,
// the undo's fields, then each item's digest and what the undo did to it.
QByteArray undoDigest(const RunRow &run, const QByteArray &previous, qint64 seq,
                      const QList<ChainItem> &items)
{
    chain::Record record("cfp-journal/undo/2");
    record.digest(previous)
        .integer(seq)
        .integer(field(run, "RunId"))
        .utcTimestamp(field(run, "UndoneAtUtc"))
        .text(field(run, "UndoneBy"))
        .text(field(run, "UndoneOn"))
        .integer(field(run, "Restored"))
        .integer(field(run, "Skipped"))
        .integer(qint64(items.size()));
    for (const ChainItem &item : items)
        record.digest(item.digest()).integer(item.restored);
    return record.sha256();
}

QList<QByteArray> digestsOf(const QList<ChainItem> &items)
{
    QList<QByteArray> digests;
    digests.reserve(items.size());
    for (const ChainItem &item : items)
        digests << item.digest();
    return digests;
}

// The digests of a run's items as its insert computes them, each beside
// its key's order, in one buffer: a run may record a million items, and
// this is all the chain keeps of them until the run's digest.
class RunDigests {
public:
    void add(const QStringList &key, const QByteArray &digest)
    {
        const QByteArray order = keyOrder(key);
        m_entries.push_back({m_bytes.size(), order.size()});
        m_bytes += order;
        m_bytes += digest;
    }
    qint64 count() const { return qint64(m_entries.size()); }
    // The digests in key order, into the run's record.
    void appendInKeyOrder(chain::Record &record)
    {
        const auto less = [this](const Entry &a, const Entry &b) {
            const int common =
                std::memcmp(m_bytes.constData() + a.start, m_bytes.constData() + b.start,
                            std::size_t(std::min(a.orderBytes, b.orderBytes)));
            return common != 0 ? common < 0 : a.orderBytes < b.orderBytes;
        };
        if (!std::is_sorted(m_entries.begin(), m_entries.end(), less))
            std::stable_sort(m_entries.begin(), m_entries.end(), less);
        for (const Entry &entry : m_entries)
            record.digest(m_bytes.sliced(entry.start + entry.orderBytes, chain::kDigestBytes));
    }

private:
    struct Entry {
        qsizetype start;
        qsizetype orderBytes;
    };
    QByteArray m_bytes;
    std::vector<Entry> m_entries;
};

struct ChainState {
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
    const QString head = rows.value(QStringLiteral("ChainHead")).toString();
    state.head = chain::fromHex(head);
    if (!head.isEmpty() && state.head.isEmpty())
        state.head = head.toUtf8(); // kept as read: verify() names it
    return state;
}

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
        values << item.requisition << item.periode << item.written;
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
void chainRun(TAdsConnection &departement, qint64 runId, ChainState &state, RunDigests &items)
{
    const QList<RunRow> rows = readRunRows(departement, runId);
    chain::Record record = runRecord(rows.value(0), state.head, state.length + 1, items.count());
    items.appendInKeyOrder(record);
    const QByteArray digest = record.sha256();
    ++state.length;
    state.head = digest;
    Statement(departement, QString::fromUtf8(kChainRun))
        .bind(QStringLiteral("seq"), state.length)
        .bind(QStringLiteral("hash"), chain::toHex(digest))
        .bind(QStringLiteral("run"), runId)
        .exec();
}

// Appends a run whose items are in the journal already (an upgrade).
void chainRecordedRun(TAdsConnection &departement, qint64 runId, ChainState &state)
{
    RunDigests items;
    for (const ChainItem &item : readChainItems(departement, runId))
        items.add(item.key, item.digest());
    chainRun(departement, runId, state, items);
}

void chainUndo(TAdsConnection &departement, qint64 runId, ChainState &state)
{
    const QList<RunRow> rows = readRunRows(departement, runId);
    const QByteArray digest =
        undoDigest(rows.value(0), state.head, state.length + 1, readChainItems(departement, runId));
    ++state.length;
    state.head = digest;
    Statement(departement, QString::fromUtf8(kChainUndo))
        .bind(QStringLiteral("seq"), state.length)
        .bind(QStringLiteral("hash"), chain::toHex(digest))
        .bind(QStringLiteral("run"), runId)
        .exec();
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
QString firstBreak(TAdsConnection &departement, const Journal &journal, const ChainState &recorded,
                   ChainState &walked)
{
    const QList<RunRow> runs = readRunRows(departement, 0);
    QHash<qint64, QList<ChainItem>> itemsOf;
    for (const ChainItem &item : readChainItems(departement, 0))
        itemsOf[item.runId].append(item);

    struct Event {
        qint64 seq;
        qint64 runId;
        bool undo;
        const RunRow *run;
    };
    QList<Event> events;
    QStringList outside; // rows with no place in the chain
    QSet<qint64> runIds;
    for (const RunRow &run : runs) {
        const qint64 id = field(run, "RunId").toLongLong();
        runIds.insert(id);
        const QVariant runSeq = field(run, "RunSeq");
        if (runSeq.isNull())
            outside << capitalised(runName(id)) +
                           QStringLiteral(" a été ajoutée : elle n'a pas de place dans la chaîne");
        else
            events.append({runSeq.toLongLong(), id, false, &run});
        const QVariant undoSeq = field(run, "UndoSeq");
        if (!undoSeq.isNull())
            events.append({undoSeq.toLongLong(), id, true, &run});
        else if (!field(run, "UndoneAtUtc").isNull())
            outside << capitalised(undoName(id)) +
                           QStringLiteral(" a été ajoutée : elle n'a pas de place dans la chaîne");
    }
    std::stable_sort(events.begin(), events.end(), [](const Event &a, const Event &b) {
        return a.seq != b.seq ? a.seq < b.seq : a.runId < b.runId;
    });

    const qsizetype keyColumns = journal.keyColumns.size();
    walked = {};
    QString before; // the last event that held, for a missing one
    for (const Event &event : std::as_const(events)) {
        const QString name = event.undo ? undoName(event.runId) : runName(event.runId);
        const qint64 expected = walked.length + 1;
        if (event.seq < expected)
            return capitalised(name) +
                   QStringLiteral(" a été ajoutée : sa place n° %1 dans la chaîne est déjà celle "
                                  "d'un autre événement")
                       .arg(event.seq);
        if (event.seq > expected)
            return QStringLiteral("L'événement n° %1 de la chaîne manque, %2 : une opération ou "
                                  "une annulation a été supprimée")
                .arg(expected)
                .arg(before.isEmpty()
                         ? QStringLiteral("avant ") + name
                         : QStringLiteral("entre ") + before + QStringLiteral(" et ") + name);
        const QList<ChainItem> &items = itemsOf[event.runId];
        QByteArray digest;
        if (event.undo) {
            digest = undoDigest(*event.run, walked.head, event.seq, items);
        } else {
            for (qsizetype i = 0; i < items.size(); ++i) {
                const ChainItem &item = items[i];
                const QString itemName =
                    QStringLiteral("La ligne de clé %1 de %2").arg(item.keyText(keyColumns), name);
                if (item.storedHash.isEmpty() || (i > 0 && !keyLess(items[i - 1], item)))
                    return itemName + QStringLiteral(" a été ajoutée : l'opération ne l'a pas "
                                                     "inscrite");
                if (chain::toHex(item.digest()) != item.storedHash)
                    return itemName + QStringLiteral(" a été modifiée : elle ne correspond plus à "
                                                     "ce que l'opération a inscrit");
            }
            const qint64 adjusted = field(*event.run, "Adjusted").toLongLong();
            if (items.size() < adjusted)
                return QStringLiteral("%1 ligne(s) de %2 manquent : elle en a inscrit %3, le "
                                      "journal en a %4")
                    .arg(adjusted - items.size())
                    .arg(name)
                    .arg(adjusted)
                    .arg(items.size());
            digest = runDigest(*event.run, walked.head, event.seq, digestsOf(items));
        }
        const QString stored = field(*event.run, event.undo ? "UndoHash" : "RunHash").toString();
        if (chain::toHex(digest) != stored)
            return capitalised(name) +
                   QStringLiteral(" ne correspond plus à son empreinte : ses champs, ses lignes ou "
                                  "son empreinte ont été modifiés");
        walked.length = event.seq;
        walked.head = digest;
        before = name;
    }
    if (!outside.isEmpty())
        return outside.first();
    for (auto it = itemsOf.cbegin(); it != itemsOf.cend(); ++it) {
        if (!runIds.contains(it.key()) && !it.value().isEmpty())
            return QStringLiteral("La ligne de clé %1 a été ajoutée : elle est rattachée à %2, "
                                  "absente du journal")
                .arg(it.value().first().keyText(keyColumns), runName(it.key()));
    }
    if (recorded.length > walked.length)
        return QStringLiteral("Le ou les %1 dernier(s) événement(s) de la chaîne manquent (la "
                              "table CfpJournal en compte %2, le journal %3) : une opération ou "
                              "une annulation a été supprimée")
            .arg(recorded.length - walked.length)
            .arg(recorded.length)
            .arg(walked.length);
    if (recorded.length != walked.length || recorded.head != walked.head)
        return QStringLiteral("La tête de la chaîne enregistrée dans la table CfpJournal (%1 "
                              "événement(s), %2) n'est pas celle du journal (%3 événement(s), "
                              "%4) : elle a été modifiée")
            .arg(recorded.length)
            .arg(chain::shortForm(chain::toHex(recorded.head)))
            .arg(walked.length)
            .arg(chain::shortForm(chain::toHex(walked.head)));
    return {};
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
    std::vector<char> buffer(16384);
    struct passwd entry {};
    struct passwd *found = nullptr;
    if (getpwuid_r(geteuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found &&
        found->pw_name && *found->pw_name)
        account = QString::fromLocal8Bit(found->pw_name);
    QStringList others;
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

std::optional<Journal> find(TAdsConnection &departement)
{
    if (catalog::columns(departement, kVersionTable).isEmpty())
        return std::nullopt;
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
    if (journal.chained())
        requireColumns(departement, expectedColumns(journal.schemaVersion));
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
        journal.keyColumns << found->name;
    }
    if (journal.keyColumns.isEmpty() || journal.keyColumns.size() > kMaxSoldItemKeyColumns)
        throw Error(
            QStringLiteral("La clé enregistrée dans la table %1 du journal est invalide (%2)")
                .arg(kVersionTable, noJournalAnswer()));
    return journal;
}

Journal create(TAdsConnection &departement)
{
    departement.connect();
    if (!catalog::columns(departement, kVersionTable).isEmpty()) {
        throw Error(QStringLiteral("Le journal des opérations existe déjà dans la base de l'alias "
                                   "« BM » : rien n'a été modifié"));
    }
    const SoldItemKey key = soldItemKey(departement);
    try {
        requireOneRowPerKey(departement, key.columns);
    } catch (const Error &error) {
        throw Error(error.message() + QStringLiteral(" (le journal n'a pas été créé)"));
    }
    Journal journal{kSchemaVersion, key.columns};
    WriteTransaction transaction(departement, QStringLiteral("du journal"));
    Statement create(departement,
                     journalschema::createTables(departement.engine()).join(QStringLiteral(";\n")));
    create.exec();
    Statement version(departement, QString::fromUtf8(kInsertVersion));
    version.bind(QStringLiteral("version"), kSchemaVersion)
        .bind(QStringLiteral("keys"), key.columns.join(QLatin1Char(',')))
        .exec();
    transaction.commit();
    return journal;
}

Upgrade upgrade(TAdsConnection &departement, bool chain)
{
    const std::optional<Journal> found = find(departement);
    if (!found) {
        throw Error(QStringLiteral("La base de l'alias « BM » n'a pas de journal des opérations "
                                   "à mettre à jour"));
    }
    Upgrade outcome;
    QStringList alterations;
    if (catalog::enforcesDeclaredLength(departement)) {
        const QList<catalog::Column> present = catalog::columns(departement, kItemTable);
        for (const QString &name : itemTextColumns()) {
            const catalog::Column *column = columnNamed(present, name);
            if (column && textWidth(column->type) >= 0) {
                outcome.widened << name;
                alterations << QStringLiteral("ALTER COLUMN %1 TYPE text")
                                   .arg(quoted(departement, column->name));
            }
        }
    }
    const bool chains = chain && !found->chained();
    if (alterations.isEmpty() && !chains)
        return outcome;
    WriteTransaction transaction(departement, QStringLiteral("du journal"));
    if (!alterations.isEmpty()) {
        Statement(departement, QStringLiteral("ALTER TABLE CfpJournalItem %1")
                                   .arg(alterations.join(QStringLiteral(", "))))
            .exec();
    }
    if (chains) {
        for (const journalschema::AddedColumn &column : journalschema::chainColumns())
            Statement(departement, journalschema::addColumn(column)).exec();
        // What the journal holds is chained as it stands now: runs in
        // number order, then undos in the order they were made.
        Statement itemHash(departement, QString::fromUtf8(kChainItem));
        for (const ChainItem &item : readChainItems(departement, 0)) {
            itemHash.bind(QStringLiteral("hash"), chain::toHex(item.digest()))
                .bind(QStringLiteral("run"), item.runId);
            bindItemKey(itemHash, item.key);
            itemHash.exec();
        }
        ChainState state;
        QList<std::pair<QDateTime, qint64>> undos;
        for (const RunRow &run : readRunRows(departement, 0)) {
            const qint64 id = field(run, "RunId").toLongLong();
            chainRecordedRun(departement, id, state);
            if (!field(run, "UndoneAtUtc").isNull())
                undos.append({dates::toDateTime(field(run, "UndoneAtUtc")), id});
        }
        std::sort(undos.begin(), undos.end());
        for (const auto &[at, id] : std::as_const(undos))
            chainUndo(departement, id, state);
        advanceChain(departement, state);
        Statement(departement, QStringLiteral("UPDATE CfpJournal SET SchemaVersion = :version, "
                                              "ChainedAtUpgrade = :events, UpgradedAtUtc = :at"))
            .bind(QStringLiteral("version"), kSchemaVersion)
            .bind(QStringLiteral("events"), state.length)
            .bind(QStringLiteral("at"),
                  QDateTime::currentDateTimeUtc().toString(QStringLiteral("yyyy-MM-ddTHH:mm:ssZ")))
            .exec();
        outcome.chained = int(state.length);
    }
    transaction.commit();
    return outcome;
}

void requireUsable(TAdsConnection &departement, const Journal &journal)
{
    requireOneRowPerKey(departement, journal.keyColumns);
    requireRoom(departement, journal);
}

int runUpdate(TAdsConnection &departement, const Journal &journal, const QString &updateSql,
              const QVariantMap &parameters, const RunFacts &facts)
{
    QStringList keys;
    for (qsizetype i = 0; i < kMaxSoldItemKeyColumns; ++i) {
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
    try {
        WriteTransaction transaction(departement, QStringLiteral("du journal"));
        // Runs and undos append to the chain one after the other.
        std::optional<ChainState> chain;
        if (journal.chained())
            chain = readChain(departement, &transaction);
        requireUsable(departement, journal);
        Statement insertRun(departement, QString::fromUtf8(kInsertRun));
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
        // The row's own number, whatever a trigger on the table inserts elsewhere.
        const qint64 runId = insertRun.open().value(QStringLiteral("RunId")).toLongLong();

        int adjusted = 0;
        RunDigests digests;
        {
            // The returned rows released before the chain's statements.
            Statement update(departement, returning);
            for (auto it = parameters.cbegin(); it != parameters.cend(); ++it)
                update.bind(it.key(), it.value());
            const TAdsQuery &changed = update.open();
            digests = insertItems(departement, journal, changed, runId);
            adjusted = changed.recordCount();
        }
        Statement(departement, QString::fromUtf8(kSetAdjusted))
            .bind(QStringLiteral("adjusted"), adjusted)
            .bind(QStringLiteral("run"), runId)
            .exec();
        if (chain) {
            chainRun(departement, runId, *chain, digests);
            advanceChain(departement, *chain);
        }
        transaction.commit();
        return adjusted;
    } catch (const Error &error) {
        throw Error(QStringLiteral("La mise à jour des dates de facturation et son journal ont été "
                                   "annulés, rien n'a été écrit : ") +
                    error.message());
    }
}

namespace {

QString runColumns(const Journal &journal)
{
    return QString::fromUtf8(kRunColumns)
        .arg(journal.chained() ? QLatin1String(kChainRunColumns) : QLatin1String());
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

// The same value, NULL being only equal to NULL.
bool sameValue(const QVariant &recorded, const QVariant &now)
{
    if (recorded.isNull() || now.isNull())
        return recorded.isNull() && now.isNull();
    return recorded.toString() == now.toString();
}

// With `lock`, the rows of SVendus read stay locked until its commit.
QList<Item> readItems(TAdsConnection &departement, const Journal &journal, qint64 id,
                      const WriteTransaction *lock)
{
    QList<Item> result;
    QList<QPair<QVariant, QVariant>> recorded; // Requisition, periodeIntegre
    {
        Statement read(departement, QString::fromUtf8(kItemsOfRun));
        TAdsQuery &rows = read.bind(QStringLiteral("run"), id).open();
        for (int row = 0; row < rows.recordCount(); ++row) {
            Item item;
            for (qsizetype k = 0; k < journal.keyColumns.size(); ++k)
                item.key << rows.valueAt(row, QStringLiteral("Key%1").arg(k + 1)).toString();
            const QVariant requisition = rows.valueAt(row, QStringLiteral("Requisition"));
            const QVariant periode = rows.valueAt(row, QStringLiteral("periodeIntegre"));
            recorded.append({requisition, periode});
            item.requisition = requisition.toString();
            item.periodeIntegre = periode.toString();
            item.written = dates::toDate(rows.valueAt(row, QStringLiteral("DateWritten")));
            const QVariant restored = rows.valueAt(row, QStringLiteral("Restored"));
            if (!restored.isNull())
                item.restored = restored.toInt() != 0;
            result.append(item);
        }
    }
    {
        Statement later(departement, QString::fromUtf8(kLaterRuns));
        TAdsQuery &rows =
            later.bind(QStringLiteral("run"), id).bind(QStringLiteral("after"), id).open();
        QHash<QString, qint64> byKey;
        for (int row = 0; row < rows.recordCount(); ++row) {
            QStringList key;
            for (qsizetype k = 0; k < journal.keyColumns.size(); ++k)
                key << rows.valueAt(row, QStringLiteral("Key%1").arg(k + 1)).toString();
            byKey.insert(key.join(QChar(0)),
                         rows.valueAt(row, QStringLiteral("Later")).toLongLong());
        }
        for (Item &item : result)
            item.laterRun = byKey.value(item.key.join(QChar(0)), 0);
    }
    // The rows that bear the key now: the recorded row is the one row with
    // the recorded Requisition and periodeIntegre, never the first of several.
    const QString current =
        QStringLiteral(
            "SELECT DateFacturation, Requisition, periodeIntegre FROM SVendus WHERE %1%2")
            .arg(keyMatch(departement, journal), lock ? lock->rowLock() : QString());
    Statement read(departement, current);
    for (qsizetype i = 0; i < result.size(); ++i) {
        Item &item = result[i];
        bindKey(read, item.key, journal.keyColumns.size());
        TAdsQuery &rows = read.open();
        item.rowsWithKey = rows.recordCount();
        if (item.rowsWithKey != 1)
            continue;
        const QVariant requisition = rows.value(QStringLiteral("Requisition"));
        const QVariant periode = rows.value(QStringLiteral("periodeIntegre"));
        item.nowRequisition = requisition.toString();
        item.nowPeriodeIntegre = periode.toString();
        item.sameRow =
            sameValue(recorded[i].first, requisition) && sameValue(recorded[i].second, periode);
        const QVariant date = rows.value(QStringLiteral("DateFacturation"));
        item.current = date.isNull() ? QDate() : dates::toDate(date);
    }
    return result;
}

} // namespace

QList<Item> items(TAdsConnection &departement, const Journal &journal, qint64 id)
{
    run(departement, journal, id);
    return readItems(departement, journal, id, nullptr);
}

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
    if (item.current != item.written)
        return QStringLiteral("facturée à nouveau depuis, au %1")
            .arg(dates::toListingText(item.current));
    return {};
}

std::optional<UndoOutcome>
undo(TAdsConnection &departement, const Journal &journal, qint64 id,
     const std::function<bool(const Run &, const QList<Item> &)> &confirm)
{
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
    std::optional<Verification> verified;
    if (journal.chained()) {
        verified = verify(departement, journal);
        refuseBroken(*verified);
    }
    if (!confirm(before, readItems(departement, journal, id, nullptr)))
        return std::nullopt;

    WriteTransaction transaction(departement, QStringLiteral("du journal"));
    std::optional<ChainState> chain;
    if (verified) {
        chain = readChain(departement, &transaction);
        // Another event came meanwhile: the chain is verified again, locked.
        if (chain->length != verified->head.events ||
            chain::toHex(chain->head) != verified->head.hash)
            refuseBroken(verify(departement, journal));
    }
    // Read again under the lock: a concurrent undo of the same run, or a
    // row billed again meanwhile, shows here.
    refuseUndone(run(departement, journal, id));
    const QList<Item> now = readItems(departement, journal, id, &transaction);
    Statement restore(departement, QStringLiteral("UPDATE SVendus SET DateFacturation = NULL "
                                                  "WHERE %1 AND DateFacturation = :written")
                                       .arg(keyMatch(departement, journal)));
    Statement mark(departement, QString::fromUtf8(kSetItemRestored));
    UndoOutcome outcome;
    for (const Item &item : now) {
        const bool restores = skipReason(item).isEmpty();
        if (restores) {
            bindKey(restore, item.key, journal.keyColumns.size());
            restore.bind(QStringLiteral("written"), item.written);
            if (restore.exec() != 1) {
                throw Error(QStringLiteral("La ligne de clé %1 n'a pas pu être remise à vide : "
                                           "rien n'a été modifié")
                                .arg(keyText(item.key)));
            }
            ++outcome.restored;
        } else {
            outcome.skipped.append(item);
        }
        bindItemKey(mark, item.key);
        mark.bind(QStringLiteral("restored"), restores ? 1 : 0)
            .bind(QStringLiteral("run"), id)
            .exec();
    }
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
        chainUndo(departement, id, *chain);
        advanceChain(departement, *chain);
    }
    transaction.commit();
    return outcome;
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

Verification verify(TAdsConnection &departement, const Journal &journal)
{
    Verification verification;
    verification.head = head(departement, journal);
    ChainState recorded;
    recorded.length = verification.head.events;
    recorded.head = chain::fromHex(verification.head.hash);
    if (!verification.head.hash.isEmpty() && recorded.head.isEmpty())
        recorded.head = verification.head.hash.toUtf8();
    ChainState walked;
    verification.finding = firstBreak(departement, journal, recorded, walked);
    verification.intact = verification.finding.isEmpty();
    if (verification.intact)
        verification.head.hash = chain::toHex(walked.head);
    return verification;
}

} // namespace journal
