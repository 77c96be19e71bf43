#include "correction/journal/item_digest.h"

#include "data/common/error.h"
#include "data/local/ads_connection.h"
#include "data/local/ads_query.h"

#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>

// The items written and digested by the engine: the item record in
// PostgreSQL's SQL, SQLite's functions and trigger, and the run's digest
// over the items as the engine reads them.
namespace journal::itemdigest {

namespace {

constexpr int kKeyColumns = 4;

// The SQLite functions: the item's digest over the values the trigger
// passes, and the key order the run's digest reads the items in.
constexpr auto kDigestFunction = "cfp_item_digest";
constexpr auto kKeyOrderFunction = "cfp_key_order";

constexpr auto kItemTrigger = R"(CREATE TEMP TRIGGER cfp_journal_items AFTER UPDATE ON SVendus
FOR EACH ROW BEGIN
INSERT INTO CfpJournalItem (%1) VALUES (%2);
END)";
constexpr auto kDropItemTrigger = "DROP TRIGGER IF EXISTS temp.cfp_journal_items";

// The run's digests in the program's key order. Ordered by the stored keys
// first: text compared byte by byte is that order for UTF-8 keys, with no
// function call per item; the order is checked as the items come, and
// where it differs (a database in UTF-16, a key whose bytes the driver
// replaced) they are read again through cfp_key_order.
constexpr auto kSqliteItemHashes = R"(SELECT Key1, Key2, Key3, Key4, ItemHash%2 FROM CfpJournalItem
WHERE RunId = ?
ORDER BY %1)";
constexpr auto kStoredKeyOrder = "Key1, Key2, Key3, Key4";
constexpr auto kProgramKeyOrder = "cfp_key_order(Key1, Key2, Key3, Key4)";

// The run's record on the server: its first fields as the program built
// them, then each item's 'H' field (tag, length 32, the digest) in key
// order, the keys compared as UTF-8 bytes.
constexpr auto kPostgresRunHash = R"(SELECT encode(sha256(decode('%1', 'hex')
  || coalesce(string_agg(decode('4800000020', 'hex') || decode(ItemHash, 'hex'), decode('', 'hex')
       ORDER BY convert_to(Key1, 'UTF8'), convert_to(Key2, 'UTF8'), convert_to(Key3, 'UTF8'),
         convert_to(Key4, 'UTF8')), decode('', 'hex'))), 'hex') AS RunHash
FROM CfpJournalItem WHERE RunId = :run)";

// A canonical field in PostgreSQL's SQL: tag 'N' for NULL, otherwise the
// tag, int4send's 4-byte big-endian length and the value's UTF-8.
QString postgresField(const char tagHex[3], const QString &bytes, const QString &value)
{
    return QStringLiteral("CASE WHEN %1 IS NULL THEN decode('4e', 'hex') ELSE decode('%2', 'hex') "
                          "|| int4send(octet_length(%3)) || %3 END")
        .arg(value, QLatin1String(tagHex), bytes);
}

QString postgresText(const QString &value)
{
    return postgresField("54", QStringLiteral("convert_to(%1, 'UTF8')").arg(value), value);
}

QString postgresDate(const QString &value)
{
    return postgresField(
        "44",
        QStringLiteral("convert_to(to_char(CAST(%1 AS date), 'YYYY-MM-DD'), 'UTF8')").arg(value),
        value);
}

QString hexOf(const QByteArray &bytes)
{
    return QString::fromLatin1(bytes.toHex());
}

// The key's columns as the item stores them: text, '' past the key's own.
QStringList keyValues(const ItemSource &source, const QString &row)
{
    QStringList values;
    for (int k = 0; k < kKeyColumns; ++k) {
        values << (k < source.keyColumns.size() ? QStringLiteral("coalesce(CAST(%1%2 AS text), '')")
                                                      .arg(row, source.keyColumns[k])
                                                : QStringLiteral("''"));
    }
    return values;
}

void execDirect(TAdsConnection &departement, const QString &sql)
{
    // One statement of its own, a trigger's body holding ";": not split.
    QSqlQuery query(departement.database());
    if (!query.exec(sql)) {
        throw Error(TAdsConnection::describe(QStringLiteral("Instruction du journal refusée"),
                                             query.lastError()));
    }
}

int runUpdate(TAdsConnection &departement, const QString &sql, const QVariantMap &parameters)
{
    TAdsQuery update(departement);
    update.setSQL(sql);
    update.prepare();
    for (auto it = parameters.cbegin(); it != parameters.cend(); ++it)
        update.setParam(it.key(), it.value());
    return update.execSQL();
}

// The item record's digest over SQL expressions, as 64 hex digits: `run`
// an integer, the others text, `written` a date.
QString postgresDigest(const QString &run, const QStringList &keys, const QString &requisition,
                       const QString &periode, const QString &written)
{
    const QByteArray kind = chain::Record(chain::kItemKind).bytes();
    QStringList fields{
        postgresField("49", QStringLiteral("convert_to(CAST(%1 AS text), 'UTF8')").arg(run), run)};
    for (const QString &key : keys)
        fields << postgresText(key);
    fields << postgresText(requisition) << postgresText(periode) << postgresDate(written);
    return QStringLiteral("encode(sha256(decode('%1', 'hex') || %2), 'hex')")
        .arg(hexOf(kind), fields.join(QStringLiteral("\n  || ")));
}

int postgresUpdate(TAdsConnection &departement, const ItemSource &source, const QString &updateSql,
                   const QVariantMap &parameters, qint64 runId)
{
    const QStringList keys = keyValues(source, QString());
    QStringList returned;
    QStringList names;
    for (int k = 0; k < kKeyColumns; ++k) {
        returned << keys[k] + QStringLiteral(" AS k%1").arg(k + 1);
        names << QStringLiteral("k%1").arg(k + 1);
    }
    QStringList selected{QString::number(runId)};
    selected << names << QStringLiteral("Requisition") << QStringLiteral("periodeIntegre")
             << QStringLiteral("DateFacturation");
    if (source.chained) {
        selected << postgresDigest(QString::number(runId), names, QStringLiteral("Requisition"),
                                   QStringLiteral("periodeIntegre"),
                                   QStringLiteral("DateFacturation"));
    }
    // The update's text unchanged; its rows go into the journal on the
    // server.
    const QString sql =
        QStringLiteral("WITH u AS (%1\nRETURNING %2, CAST(Requisition AS text) AS Requisition, "
                       "CAST(periodeIntegre AS text) AS periodeIntegre, DateFacturation)\n"
                       "INSERT INTO CfpJournalItem (%3)\nSELECT %4\nFROM u")
            .arg(updateSql, returned.join(QStringLiteral(", ")),
                 source.columns.join(QStringLiteral(", ")), selected.join(QStringLiteral(",\n  ")));
    return runUpdate(departement, sql, parameters);
}

int sqliteUpdate(TAdsConnection &departement, const ItemSource &source, const QString &updateSql,
                 const QVariantMap &parameters, qint64 runId)
{
    QStringList values{QString::number(runId)};
    values << keyValues(source, QStringLiteral("NEW."));
    values << QStringLiteral("CAST(NEW.Requisition AS text)")
           << QStringLiteral("CAST(NEW.periodeIntegre AS text)")
           << QStringLiteral("NEW.DateFacturation");
    if (source.chained) {
        values << QStringLiteral("%1(%2)").arg(QLatin1String(kDigestFunction),
                                               values.join(QStringLiteral(", ")));
    }
    execDirect(departement, QString::fromUtf8(kItemTrigger)
                                .arg(source.columns.join(QStringLiteral(", ")),
                                     values.join(QStringLiteral(", "))));
    const int changed = runUpdate(departement, updateSql, parameters);
    execDirect(departement, QString::fromUtf8(kDropItemTrigger));
    return changed;
}

QStringList keyOf(const QVariantList &arguments, int first)
{
    QStringList key;
    for (int k = 0; k < kKeyColumns; ++k)
        key << arguments.value(first + k).toString();
    return key;
}

// The sorter that orders a run's items takes as much memory as the page
// cache may hold, which the update raised (LargeStatementMemory): 16 MB on
// top of the cache at a million items. For the read, SQLite's default
// cache (2 MB) instead, the update's dirty pages kept in memory until the
// commit rather than written to the file early.
class SortMemory {
public:
    explicit SortMemory(TAdsConnection &departement) : m_db(departement.database())
    {
        QSqlQuery query(m_db);
        if (!query.exec(QStringLiteral("PRAGMA cache_size")) || !query.next())
            return;
        const qint64 cacheSize = query.value(0).toLongLong();
        query.finish();
        // Negative: KiB. A cache set in pages or not above the default stays.
        if (cacheSize >= -kSortCacheKb)
            return;
        if (!query.exec(QStringLiteral("PRAGMA cache_spill")) || !query.next())
            return;
        const bool spills = query.value(0).toLongLong() != 0;
        query.finish();
        if (spills) {
            if (!query.exec(QStringLiteral("PRAGMA cache_spill = OFF")))
                return;
            m_restore << QStringLiteral("PRAGMA cache_spill = ON");
        }
        if (query.exec(QStringLiteral("PRAGMA cache_size = -%1").arg(kSortCacheKb)))
            m_restore.prepend(QStringLiteral("PRAGMA cache_size = %1").arg(cacheSize));
    }
    ~SortMemory()
    {
        QSqlQuery query(m_db);
        for (const QString &sql : std::as_const(m_restore)) {
            if (!query.exec(sql)) {
                // Only a smaller cache stays, until the connection ends.
            }
        }
    }
    SortMemory(const SortMemory &) = delete;
    SortMemory &operator=(const SortMemory &) = delete;

private:
    static constexpr qint64 kSortCacheKb = 2000;
    QSqlDatabase m_db;
    QStringList m_restore;
};

// Adds run `runId`'s item digests (and, with `restored`, their Restored
// flags) to `record` as `orderBy` reads them. With `checked`, stops and
// returns false at the first key that does not come after the one before
// it in the program's key order.
bool readSqliteHashes(TAdsConnection &departement, qint64 runId, const QString &orderBy,
                      bool checked, bool restored, chain::StreamedRecord &record,
                      const QString &context)
{
    QSqlQuery read(departement.database());
    read.setForwardOnly(true);
    if (!read.prepare(QString::fromUtf8(kSqliteItemHashes)
                          .arg(orderBy, restored ? QStringLiteral(", Restored") : QString())))
        throw Error(TAdsConnection::describe(context, read.lastError()));
    read.addBindValue(runId);
    if (!read.exec())
        throw Error(TAdsConnection::describe(context, read.lastError()));
    QByteArray previous;
    QStringList key;
    while (read.next()) {
        if (checked) {
            key.clear();
            for (int k = 0; k < kKeyColumns; ++k)
                key << read.value(k).toString();
            QByteArray order = chain::keyOrder(key);
            if (!previous.isNull() && order <= previous)
                return false;
            previous = std::move(order);
        }
        const QByteArray digest = chain::fromHex(read.value(kKeyColumns).toString());
        if (digest.isEmpty())
            throw Error(context);
        chain::Record item("");
        item.digest(digest);
        if (restored)
            item.integer(read.value(kKeyColumns + 1));
        record.add(item);
    }
    if (read.lastError().isValid())
        throw Error(TAdsConnection::describe(context, read.lastError()));
    return true;
}

} // namespace

bool digestStoredItems(TAdsConnection &departement)
{
    const QStringList keys{QStringLiteral("Key1"), QStringLiteral("Key2"), QStringLiteral("Key3"),
                           QStringLiteral("Key4")};
    QString digest;
    if (departement.engine() == sqldialect::Engine::Postgresql) {
        digest = postgresDigest(QStringLiteral("RunId"), keys, QStringLiteral("Requisition"),
                                QStringLiteral("periodeIntegre"), QStringLiteral("DateWritten"));
    } else if (writesItems(departement)) {
        digest = QStringLiteral("%1(RunId, Key1, Key2, Key3, Key4, Requisition, periodeIntegre, "
                                "DateWritten)")
                     .arg(QLatin1String(kDigestFunction));
    } else {
        return false;
    }
    TAdsQuery update(departement);
    update.setSQL(QStringLiteral("UPDATE CfpJournalItem SET ItemHash = ") + digest);
    update.prepare();
    update.execSQL();
    return true;
}

QString keyOrderBy(TAdsConnection &departement)
{
    if (departement.engine() == sqldialect::Engine::Postgresql) {
        return QStringLiteral("convert_to(Key1, 'UTF8'), convert_to(Key2, 'UTF8'), "
                              "convert_to(Key3, 'UTF8'), convert_to(Key4, 'UTF8')");
    }
    if (!writesItems(departement))
        return {};
    return QStringLiteral("%1(Key1, Key2, Key3, Key4)").arg(QLatin1String(kKeyOrderFunction));
}

bool writesItems(TAdsConnection &departement)
{
    if (departement.engine() == sqldialect::Engine::Postgresql)
        return true;
    // The values arrive as the driver would read them from the returned
    // rows, so the digest is the one the program computed from those.
    const bool digests = departement.addSqliteFunction(
        QLatin1String(kDigestFunction), 1 + kKeyColumns + 3, [](const QVariantList &values) {
            return QVariant(
                chain::toHex(chain::itemDigest(values.value(0).toLongLong(), keyOf(values, 1),
                                               values.value(5), values.value(6), values.value(7))));
        });
    return digests &&
           departement.addSqliteFunction(QLatin1String(kKeyOrderFunction), kKeyColumns,
                                         [](const QVariantList &values) {
                                             return QVariant(chain::keyOrder(keyOf(values, 0)));
                                         });
}

int updateRecordingItems(TAdsConnection &departement, const ItemSource &source,
                         const QString &updateSql, const QVariantMap &parameters, qint64 runId)
{
    try {
        if (departement.engine() == sqldialect::Engine::Postgresql)
            return postgresUpdate(departement, source, updateSql, parameters, runId);
        return sqliteUpdate(departement, source, updateSql, parameters, runId);
    } catch (const Error &error) {
        // The update and its items are one statement: a wait that ran out
        // is the update's, any other failure the journal's writing.
        if (departement.lastErrorEndedAWait())
            throw;
        throw Error(QStringLiteral("Écriture des lignes du journal impossible : ") +
                    error.message());
    }
}

QByteArray runDigest(TAdsConnection &departement, qint64 runId, const chain::Record &start)
{
    const QString context = QStringLiteral("Lecture des empreintes de l'opération n° %1 "
                                           "impossible")
                                .arg(runId);
    if (departement.engine() == sqldialect::Engine::Postgresql) {
        TAdsQuery read(departement);
        read.setSQL(QString::fromUtf8(kPostgresRunHash).arg(hexOf(start.bytes())));
        read.prepare();
        read.setParam(QStringLiteral("run"), runId);
        read.open();
        read.first();
        QByteArray digest = chain::fromHex(read.value(QStringLiteral("RunHash")).toString());
        if (digest.isEmpty())
            throw Error(context);
        return digest;
    }
    const SortMemory memory(departement);
    return sqliteItemsRecord(departement, runId, start, false, context);
}

QByteArray sqliteItemsRecord(TAdsConnection &departement, qint64 runId, const chain::Record &start,
                             bool restored, const QString &context)
{
    {
        chain::StreamedRecord record(start);
        if (readSqliteHashes(departement, runId, QLatin1String(kStoredKeyOrder), true, restored,
                             record, context))
            return record.sha256();
    }
    chain::StreamedRecord record(start);
    readSqliteHashes(departement, runId, QLatin1String(kProgramKeyOrder), false, restored, record,
                     context);
    return record.sha256();
}

} // namespace journal::itemdigest
