#include "correction/journal/chain_append.h"

#include "correction/journal/item_digest.h"
#include "correction/journal/rows.h"
#include "correction/journal/witness.h"
#include "correction/process_identity.h"
#include "correction/sold_item_key.h"
#include "data/common/error.h"
#include "data/local/ads_connection.h"
#include "data/local/ads_query.h"
#include "data/local/write_transaction.h"
#include "data/schema/journal_schema.h"

#include <QSqlQuery>

#ifndef CFP_VERSION
#error "CFP_VERSION must name the tool's version"
#endif

// The chain's writers' common steps: the head read under lock and
// advanced, a run's or an undo's digest recorded, the schema and key
// events, the checkpoint signed after the commit and the witness moved.
namespace journal {

namespace {

constexpr auto kAdvanceChain = "UPDATE CfpJournal SET ChainLength = :length, ChainHead = :head";

constexpr auto kChainRun =
    "UPDATE CfpJournalRun SET RunSeq = :seq, RunHash = :hash WHERE RunId = :run";

// An undone run's items as its record takes them; %1 the key order.
constexpr auto kUndoneItems = "SELECT ItemHash, Restored FROM CfpJournalItem WHERE RunId = :run\n"
                              "ORDER BY %1";

constexpr auto kChainUndo =
    "UPDATE CfpJournalRun SET UndoSeq = :seq, UndoHash = :hash WHERE RunId = :run";

// Appends a run to the chain locked in `state`: its row as written, its
// items' digests.
void recordRunDigest(TAdsConnection &departement, qint64 runId, ChainState &state,
                     const QByteArray &digest)
{
    ++state.length;
    state.head = digest;
    Statement(departement, QString::fromUtf8(kChainRun))
        .bind(QStringLiteral("seq"), state.length)
        .bind(QStringLiteral("hash"), chain::toHex(digest))
        .bind(QStringLiteral("run"), runId)
        .exec();
}

constexpr auto kInsertEvent = R"(INSERT INTO CfpJournalEvent (EventSeq, Kind, AtUtc, OsUser,
  Machine, ToolVersion, SchemaVersion, FromVersion, JournalId, KeyColumns, ChainedAtUpgrade,
  PublicKey, EventHash)
VALUES (:seq, :kind, :at, :user, :machine, :version, :schema, :from, :id, :keys, :chained,
  :publicKey, '')
)";

constexpr auto kSetEventHash = "UPDATE CfpJournalEvent SET EventHash = :hash WHERE EventSeq = :seq";

constexpr auto kInsertCheckpoint = R"(INSERT INTO CfpJournalCheckpoint (Events, Head, SignedAtUtc,
  Machine, KeyId, Note)
VALUES (:events, :head, :at, :machine, :keyId, :note))";

Checkpoint checkpointOf(const checkpoint::Note &note, const QByteArray &publicKey)
{
    Checkpoint result;
    result.events = note.events;
    result.head = chain::toHex(note.head);
    result.signedAtUtc = note.time;
    result.machine = note.signatures.value(0).name;
    result.fingerprint = checkpoint::fingerprint(publicKey);
    result.note = note.text();
    return result;
}

// The witness now holds `note` for the journal.
void witnessHolds(const Journal &journal, const QByteArray &note, const checkpoint::SigningKey &key)
{
    witness::Held held = witness::read(key);
    held.notes.insert(journal.id, note);
    witness::write(held.notes, key);
}

} // namespace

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

void chainRun(TAdsConnection &departement, qint64 runId, ChainState &state,
              chain::RunDigests &items, bool three)
{
    const QList<RunRow> rows = readRunRows(departement, runId);
    chain::Record record =
        chain::runRecord(rows.value(0), state.head, state.length + 1, items.count(), three);
    items.appendInKeyOrder(record);
    recordRunDigest(departement, runId, state, record.sha256());
}

// Appends a run whose items the engine wrote and digested: its digest over
// theirs as the engine reads them in key order.
void chainWrittenRun(TAdsConnection &departement, qint64 runId, ChainState &state, qint64 items,
                     bool three)
{
    const QList<RunRow> rows = readRunRows(departement, runId);
    const chain::Record start =
        chain::runRecord(rows.value(0), state.head, state.length + 1, items, three);
    recordRunDigest(departement, runId, state, itemdigest::runDigest(departement, runId, start));
}

// Appends a run whose items are in the journal already (an upgrade).
void chainRecordedRun(TAdsConnection &departement, qint64 runId, ChainState &state)
{
    if (!itemdigest::keyOrderBy(departement).isEmpty()) {
        chainWrittenRun(departement, runId, state, countItems(departement, runId), true);
        return;
    }
    chain::RunDigests items;
    for (const ChainItem &item : readChainItems(departement, journalschema::kVersion, runId))
        items.add(item.key, item.digest());
    chainRun(departement, runId, state, items, true);
}

namespace {

// The undo's record over the items in key order as the program computes it.
QByteArray undoDigestInKeyOrder(TAdsConnection &departement, int version, qint64 runId,
                                const chain::Record &start)
{
    chain::StreamedRecord record(start);
    const QString order = itemdigest::keyOrderBy(departement);
    if (order.isEmpty()) {
        forEachChainItem(departement, version, runId, [&record](const ChainItem &item) {
            record.add(chain::Record("").digest(item.digest()).integer(item.restored));
            return true;
        });
        return record.sha256();
    }
    RunRowsRead reading(
        departement, QString::fromUtf8(kUndoneItems).arg(order), runId,
        QStringLiteral("Lecture des lignes de l'opération n° %1 impossible").arg(runId));
    QSqlQuery &read = reading.query();
    while (read.next()) {
        record.add(chain::Record("")
                       .digest(chain::fromHex(read.value(0).toString()))
                       .integer(read.value(1)));
    }
    reading.finish();
    return record.sha256();
}

} // namespace

// Appends the undo of a run whose items the chain was just verified to
// hold: their stored digests, in key order as the engine reads them, the
// program's own recomputed only where the engine cannot order them. An item
// changed since is still seen by verify(), which recomputes them all.
void chainUndo(TAdsConnection &departement, int version, qint64 runId, ChainState &state)
{
    const QList<RunRow> rows = readRunRows(departement, runId);
    const chain::Record start = chain::undoRecord(rows.value(0), state.head, state.length + 1,
                                                  countItems(departement, runId));
    // SQLite sorts text without a call per row; PostgreSQL's order is
    // the keys' UTF-8 whatever the collation. Stored digests are taken
    // only where the engine could have written them.
    const QByteArray digest =
        departement.engine() == sqldialect::Engine::Sqlite &&
                !itemdigest::keyOrderBy(departement).isEmpty()
            ? itemdigest::sqliteItemsRecord(
                  departement, runId, start, true,
                  QStringLiteral("Lecture des lignes de l'opération n° %1 impossible").arg(runId))
            : undoDigestInKeyOrder(departement, version, runId, start);
    ++state.length;
    state.head = digest;
    Statement(departement, QString::fromUtf8(kChainUndo))
        .bind(QStringLiteral("seq"), state.length)
        .bind(QStringLiteral("hash"), chain::toHex(digest))
        .bind(QStringLiteral("run"), runId)
        .exec();
}

// Appends a schema or key event to the chain locked in `state`, its digest
// computed from the row as the engine stored it.
void appendEvent(TAdsConnection &departement, ChainState &state, const EventValues &values)
{
    const qint64 seq = state.length + 1;
    Statement(departement, QString::fromUtf8(kInsertEvent))
        .bind(QStringLiteral("seq"), seq)
        .bind(QStringLiteral("kind"), values.kind)
        .bind(QStringLiteral("at"), QDateTime::currentDateTimeUtc())
        .bind(QStringLiteral("user"), processidentity::osUser())
        .bind(QStringLiteral("machine"), processidentity::machineName())
        .bind(QStringLiteral("version"), QStringLiteral(CFP_VERSION))
        .bind(QStringLiteral("schema"), values.schemaVersion)
        .bind(QStringLiteral("from"), values.fromVersion)
        .bind(QStringLiteral("id"), values.journalId)
        .bind(QStringLiteral("keys"), values.keyColumns)
        .bind(QStringLiteral("chained"), values.chainedAtUpgrade)
        .bind(QStringLiteral("publicKey"), values.publicKey)
        .exec();
    const RunRow row = readEventRows(departement, seq).value(0);
    const QByteArray digest = values.kind == QLatin1String("schema")
                                  ? chain::schemaDigest(row, state.head, seq)
                                  : chain::keyDigest(row, state.head, seq);
    Statement(departement, QString::fromUtf8(kSetEventHash))
        .bind(QStringLiteral("hash"), chain::toHex(digest))
        .bind(QStringLiteral("seq"), seq)
        .exec();
    state.length = seq;
    state.head = digest;
}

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
        keys.insert(checkpoint::keyId(checkpoint::keyName(key.machine), key.publicKey), key);
    }
    return keys;
}

// This workstation's key is registered by an event before its first
// event in a journal, so that verify knows who signed its checkpoints.
void registerKey(TAdsConnection &departement, ChainState &state, const checkpoint::SigningKey &key)
{
    const QByteArray id =
        checkpoint::keyId(checkpoint::keyName(processidentity::machineName()), key.publicKey());
    if (registeredKeys(readEventRows(departement)).contains(id))
        return;
    EventValues values;
    values.kind = QStringLiteral("key");
    values.publicKey = QString::fromLatin1(key.publicKey().toBase64());
    appendEvent(departement, state, values);
}

QString utcSeconds(const QDateTime &at)
{
    return at.toUTC().toString(QStringLiteral("yyyy-MM-ddTHH:mm:ssZ"));
}

// Signs (events, head) with this workstation's key and stores it, in a
// transaction of its own, after the event's commit.
Checkpoint storeCheckpoint(TAdsConnection &departement, const Journal &journal,
                           const ChainState &state, const checkpoint::SigningKey &key)
{
    checkpoint::Note note;
    note.origin = checkpoint::originOf(journal.id);
    note.events = state.length;
    note.head = state.head;
    note.time = utcSeconds(QDateTime::currentDateTimeUtc());
    const QString name = checkpoint::keyName(processidentity::machineName());
    key.signNote(note, name);
    WriteTransaction transaction(departement, QStringLiteral("du journal"));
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

// After an event's commit: its checkpoint, then the witness. The event
// stays whatever happens here; the next start signs what is missing.
void afterEvent(TAdsConnection &departement, const Journal &journal, const ChainState &state,
                const checkpoint::SigningKey &key)
{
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

} // namespace journal
