/*
 * Both entry points follow the same path: open a transaction, take the lock, look at the journal
 * again with find(), change the tables, then extend the hash chain. A ChainState passes by
 * reference through each append, and advanceChain runs once after the last of them, before the
 * commit. afterEvent comes after the commit and gets the same state and signing key. The small
 * helpers above supply what both paths share: the lock, a random journal identity, the schema
 * event's values and the padded item key.
 */
#include "correction/journal.h"
#include "correction/journal/chain_append.h"
#include "correction/journal/checkpoint.h"
#include "correction/journal/item_digest.h"
#include "correction/journal/records.h"
#include "correction/journal/rows.h"
#include "correction/journal/schema_check.h"
#include "correction/sold_item_key.h"
#include "data/common/dates.h"
#include "data/common/error.h"
#include "data/local/ads_connection.h"
#include "data/local/ads_query.h"
#include "data/local/catalog.h"
#include "data/local/write_transaction.h"
#include "data/schema/journal_schema.h"

#include <algorithm>
#include <optional>
#include <QDateTime>
#include <sodium.h>

// The journal's tables made and brought up to date: create (its schema
// event and first checkpoint) and upgrade (the item columns widened, a
// journal of schema 1 or 2 brought to this schema and chained), each in one
// transaction under the journal's lock.
namespace journal {

namespace {

// The item columns that hold SVendus' values; an earlier version made them
// varchar(100), varchar(10) and varchar(20), which PostgreSQL enforces.
QStringList itemTextColumns()
{
    return journalschema::columnNames(journalschema::Table::Item, journalschema::kVersion,
                                      journalschema::kHeld);
}

// find() accepts exactly one row in this table, so the insert runs once, in the transaction that
// makes the table.
constexpr auto kInsertVersion = "INSERT INTO CfpJournal (SchemaVersion, KeyColumns, JournalId) "
                                "VALUES (:version, :keys, :id)";

// All four key parts are compared, whatever the number of key columns, so each must be bound to
// what the row holds.
constexpr auto kChainItem = R"(UPDATE CfpJournalItem SET ItemHash = :hash
WHERE RunId = :run AND Key1 = :k1 AND Key2 = :k2 AND Key3 = :k3 AND Key4 = :k4)";

// The key values as the item table holds them: text, unused parts empty,
// never NULL (a null QString binds as NULL, which no row's '' equals).
QStringList keyTexts(const QStringList &values)
{
    // With four parts, a key of two values "A" and "7" becomes "A", "7", "", "". A key that
    // already has four is returned unchanged.
    QStringList texts = values;
    while (texts.size() < kMaxSoldItemKeyColumns)
        texts << QStringLiteral("");
    return texts;
}

// The statement must name :k1 up to :k4, as kChainItem does. Rebinding them all for each item
// leaves nothing of the previous key.
void bindItemKey(Statement &statement, const QStringList &key)
{
    const QStringList texts = keyTexts(key);
    for (qsizetype i = 0; i < texts.size(); ++i)
        statement.bind(QStringLiteral("k%1").arg(i + 1), texts[i]);
}

// Creates and upgrades wait for each other: the second reads the journal
// as the first left it. SQLite's BEGIN IMMEDIATE is that lock already.
void lockJournalSchema(TAdsConnection &departement)
{
    // PostgreSQL holds this lock until the transaction commits or rolls back, so it must be taken
    // inside one. Nothing has to release it.
    if (departement.engine() == sqldialect::Engine::Postgresql)
        Statement(departement,
                  QStringLiteral("SELECT pg_advisory_xact_lock(hashtext('CfpJournal')) AS l"))
            .open();
}

QString newJournalId()
{
    // libsodium returns 1 when it is already initialised, which is fine here; only a negative
    // result is a failure.
    if (sodium_init() < 0)
        throw Error(QStringLiteral("La bibliothèque de chiffrement (libsodium) ne démarre pas : "
                                   "l'identité du journal ne peut pas être tirée"));
    // The buffer may start uninitialised because the next call fills all 16 bytes. In hexadecimal
    // they make an identity of 32 characters.
    QByteArray id(16, Qt::Uninitialized);
    randombytes_buf(id.data(), size_t(id.size()));
    return QString::fromLatin1(id.toHex());
}

// Reads the text as stored, whereas find() trims the names and gives them SVendus' own case. The
// version row must exist first, which is why create() inserts it before building the event.
QString storedKeyColumns(TAdsConnection &departement)
{
    Statement read(departement, QStringLiteral("SELECT KeyColumns FROM CfpJournal"));
    return read.open().value(QStringLiteral("KeyColumns")).toString();
}

// `from` is 0 for a new journal, otherwise the schema it had before the upgrade. `chained` counts
// the runs and undos that were chained by an upgrade from schema 1.
EventValues schemaEvent(TAdsConnection &departement, const QString &id, int from, int chained)
{
    EventValues values;
    values.kind = QStringLiteral("schema");
    values.schemaVersion = journalschema::kVersion;
    values.fromVersion = from;
    values.journalId = id;
    values.keyColumns = storedKeyColumns(departement);
    values.chainedAtUpgrade = chained;
    return values;
}

} // namespace

// The flag returned as true tells the caller that a current journal was already there and nothing
// was made. A journal of an older schema, or one with signs of tampering, is refused with an error
// instead.
Created create(TAdsConnection &departement)
{
    departement.connect();
    // Made by another program since the caller looked: the same answer as
    // when it is found under the lock below.
    if (!catalog::columns(departement, kVersionTable).isEmpty()) {
        const std::optional<Journal> there = find(departement);
        if (there && there->schemaVersion == journalschema::kVersion && there->tampering.isEmpty())
            return {*there, true};
        throw Error(QStringLiteral("Le journal des opérations existe déjà dans la base de l'alias "
                                   "« BM » : rien n'a été modifié"));
    }
    const SoldItemKey key = soldItemKey(departement);
    // The database is checked before the transaction opens, so a refusal here comes before any
    // table exists. The message is rethrown with that fact added.
    try {
        requireDigestableEncoding(departement);
        requireOneRowPerKey(departement, key.columns);
    } catch (const Error &error) {
        throw Error(error.message() + QStringLiteral(" (le journal n'a pas été créé)"));
    }
    // Obtained before the transaction, so that a failure to get the key leaves no table behind.
    const checkpoint::SigningKey signing = checkpoint::SigningKey::loadOrCreate();
    Created created;
    created.journal = Journal{journalschema::kVersion, key.columns, newJournalId(), {}};
    WriteTransaction transaction(departement, QStringLiteral("du journal"));
    lockJournalSchema(departement);
    // Another program created it while this one waited for the lock.
    if (!catalog::columns(departement, kVersionTable).isEmpty()) {
        // The first look was made without the lock and may be out of date by now; only this one
        // settles whether to create.
        const std::optional<Journal> there = find(departement);
        if (there && there->schemaVersion == journalschema::kVersion && there->tampering.isEmpty())
            return {*there, true};
        throw Error(QStringLiteral("Le journal des opérations existe déjà dans la base de l'alias "
                                   "« BM » : rien n'a été modifié"));
    }
    Statement create(departement,
                     journalschema::createTables(departement.engine()).join(QStringLiteral(";\n")));
    create.exec();
    Statement version(departement, QString::fromUtf8(kInsertVersion));
    // find() splits this text on commas to get the key columns back, in the same order.
    version.bind(QStringLiteral("version"), journalschema::kVersion)
        .bind(QStringLiteral("keys"), key.columns.join(QLatin1Char(',')))
        .bind(QStringLiteral("id"), created.journal.id)
        .exec();
    // A new chain starts from an empty state. The schema event goes in first, then the key's
    // registration, and advanceChain follows once both are in the state.
    ChainState state;
    appendEvent(departement, state, schemaEvent(departement, created.journal.id, 0, 0));
    registerKey(departement, state, signing);
    advanceChain(departement, state);
    transaction.commit();
    // The tables are already committed at this point, so an error thrown here does not undo the
    // creation.
    afterEvent(departement, created.journal, state, signing);
    return created;
}

// With `chain` false, only the item columns are widened, and the schema version and identity stay
// as they are. With it true, a journal below the current schema is also upgraded.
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
    try {
        requireDigestableEncoding(departement);
    } catch (const Error &error) {
        throw Error(error.message() + QStringLiteral(" : rien n'a été modifié"));
    }
    outcome.fromVersion = found->schemaVersion;
    // Stays at the old version until the upgrade has committed, so a widening alone reports no
    // change of schema.
    outcome.version = found->schemaVersion;
    QStringList alterations;
    if (catalog::enforcesDeclaredLength(departement)) {
        const QList<catalog::Column> present = catalog::columns(departement, kItemTable);
        for (const QString &name : itemTextColumns()) {
            const catalog::Column *column = columnNamed(present, name);
            // textWidth() gives 10 for "character varying(10)", which is widened, and -1 for
            // "text", which is left alone. That makes a second call find nothing to alter.
            if (column && textWidth(column->type) >= 0) {
                outcome.widened << name;
                alterations << QStringLiteral("ALTER COLUMN %1 TYPE text")
                                   .arg(quoted(departement, column->name));
            }
        }
    }
    const int from = found->schemaVersion;
    const bool upgrades = chain && from < journalschema::kVersion;
    if (alterations.isEmpty() && !upgrades) {
        outcome.already = true;
        return outcome;
    }
    // The clauses are joined so that one ALTER TABLE changes all the columns.
    if (!alterations.isEmpty()) {
        Statement(departement, QStringLiteral("ALTER TABLE CfpJournalItem %1")
                                   .arg(alterations.join(QStringLiteral(", "))))
            .exec();
    }
    if (!upgrades) {
        transaction.commit();
        return outcome;
    }
    // Loaded only past the returns above: a widening alone needs no signing key.
    const checkpoint::SigningKey signing = checkpoint::SigningKey::loadOrCreate();
    Journal upgraded = *found;
    upgraded.schemaVersion = journalschema::kVersion;
    upgraded.id = newJournalId();
    // Versions are applied in order, since each adds only its own columns and tables. To reach
    // schema 3, a journal at 1 gets the additions of 2 and then 3, a journal at 2 only those of 3.
    for (int version = from + 1; version <= journalschema::kVersion; ++version) {
        for (const journalschema::Column &column : journalschema::addedColumns(version))
            Statement(departement, journalschema::addColumn(departement.engine(), column)).exec();
        for (const QString &statement : journalschema::addedTables(departement.engine(), version))
            Statement(departement, statement).exec();
    }
    ChainState state;
    qint64 chainedAtUpgrade = 0;
    if (from == 1) {
        // What the journal holds is chained as it stands now, after the
        // schema's event: runs in number order, then undos in the order
        // they were made; the items digested in one statement where the
        // engine digests the rows as stored.
        if (!itemdigest::digestStoredItems(departement)) {
            Statement itemHash(departement, QString::fromUtf8(kChainItem));
            // Run id 0 means every run. The current version can be passed because the loop above
            // has just added its columns.
            for (const ChainItem &item : readChainItems(departement, journalschema::kVersion, 0)) {
                itemHash.bind(QStringLiteral("hash"), chain::toHex(item.digest()))
                    .bind(QStringLiteral("run"), item.runId);
                bindItemKey(itemHash, item.key);
                itemHash.exec();
            }
        }
        const QList<RunRow> runs = readRunRows(departement, 0);
        // The date comes first in the pair because the sort below compares it first; the run
        // number settles equal dates.
        QList<std::pair<QDateTime, qint64>> undos;
        for (const RunRow &run : runs) {
            if (!field(run, "UndoneAtUtc").isNull())
                undos.append({dates::toDateTime(field(run, "UndoneAtUtc")),
                              field(run, "RunId").toLongLong()});
        }
        // An undone run counts twice, once for itself and once for its undo: 5 runs of which 2 are
        // undone give 7. The schema event is not counted.
        chainedAtUpgrade = runs.size() + undos.size();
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
        // If run 7 was undone at 10:00 and run 3 at 10:05, the undo of 7 is chained first,
        // although 3 is the lower number.
        std::sort(undos.begin(), undos.end());
        for (const auto &[at, id] : std::as_const(undos))
            chainUndo(departement, journalschema::kVersion, id, state);
        outcome.chained = int(chainedAtUpgrade);
    } else {
        // The chain goes on; the schema's event says what it is from now.
        state = readChain(departement, &transaction);
        Statement(departement, QStringLiteral("UPDATE CfpJournal SET JournalId = :id"))
            .bind(QStringLiteral("id"), upgraded.id)
            .exec();
        // The count already stored is repeated in the new event, not recomputed, as no earlier run
        // is chained again here. A NULL reads as 0.
        Statement read(departement, QString::fromUtf8(kReadChain));
        chainedAtUpgrade = read.open().value(QStringLiteral("ChainedAtUpgrade")).toLongLong();
        appendEvent(departement, state,
                    schemaEvent(departement, upgraded.id, from, int(chainedAtUpgrade)));
    }
    // Must be in the same transaction as the new columns: find() takes a declared version below
    // what the columns show for tampering.
    Statement(departement, QStringLiteral("UPDATE CfpJournal SET SchemaVersion = :version"))
        .bind(QStringLiteral("version"), journalschema::kVersion)
        .exec();
    // Comes after the events of either branch, so the stored chain end covers them all when the
    // commit makes it visible.
    registerKey(departement, state, signing);
    advanceChain(departement, state);
    transaction.commit();
    outcome.version = journalschema::kVersion;
    afterEvent(departement, upgraded, state, signing);
    return outcome;
}

} // namespace journal
