#pragma once

#include <functional>
#include <optional>
#include <QDate>
#include <QDateTime>
#include <QList>
#include <QString>
#include <QStringList>
#include <QVariantMap>

class TAdsConnection;

// The run journal on the department database, opt-in: three tables that
// the administrator creates. Each run that changes billing dates writes one
// run row and one item row per SVendus row it changed, in the update's own
// transaction; an undo puts back NULL where the run's date still stands.
// From schema 2 on, runs and undos are events of a chain: each carries the
// SHA-256 of the previous event's digest and of its own content
// (correction/journal/records.h), so that verify() finds what was edited.
// From schema 3 on, the journal's own meaning (its identity, schema and
// key columns) and each workstation's public key are events of the chain
// too, and each event is followed by a checkpoint that the workstation
// signs (correction/journal/checkpoint.h) and keeps as its witness.
// What this header declares is made in the journal's room,
// correction/journal/: a file for each part (HACKING.md, "Layout").
namespace journal {

// An existing journal, as read from its version row; the schema this
// version creates is journalschema::kVersion (data/schema/journal_schema.h).
struct Journal {
    int schemaVersion = 0;
    QStringList keyColumns; // of SVendus, as the engine spells them
    QString id;             // its identity, from schema 3 on
    // Not empty when the declared schema and the columns present disagree:
    // what verify() reports; no event is appended to such a journal.
    QString tampering;
    bool chained() const { return schemaVersion >= 2; }
    bool signs() const { return schemaVersion >= 3; }
};

// Nothing when the journal does not exist. Throws Error for a journal of a
// newer version or one whose tables lack a column.
std::optional<Journal> find(TAdsConnection &departement);

struct Created {
    Journal journal;
    bool already = false; // another program created it meanwhile
};
// Creates the tables for the key SVendus shows (soldItemKey()), in one
// transaction, then signs its first checkpoint. Throws Error when it
// exists already (unless made meanwhile at this version), or SVendus has
// no key or one that does not name one row each (requireOneRowPerKey()).
Created create(TAdsConnection &departement);

struct Upgrade {
    QStringList widened;  // item columns made text
    int chained = -1;     // events chained; -1 when the journal had its chain
    int fromVersion = 0;  // as read under the lock
    int version = 0;      // after
    bool already = false; // at this version already: nothing changed
};
// In one transaction, the journal read under its lock: widens the item
// columns that an earlier version made varchar(n) on PostgreSQL, to text;
// with `chain`, brings a journal of schema 1 or 2 to schema 3, chaining
// what a schema-1 journal holds (its runs in number order, then its undos
// in time order) after the schema's own event. Throws Error when there is
// no journal or it was tampered with; then nothing is changed.
Upgrade upgrade(TAdsConnection &departement, bool chain);

// What a run needs of the journal and of SVendus before it writes: a key
// that names one row each, and item columns that can hold what SVendus
// holds. Throws Error saying what to do.
void requireUsable(TAdsConnection &departement, const Journal &journal);

// What a run knows before its update.
struct RunFacts {
    QString annee;
    QDate datefin;         // the billing date written
    QDate searchStart;     // S
    QDateTime searchEnd;   // E
    QDate searchStartYear; // S - 365 days
    int found = 0;         // N
    int transferred = 0;   // access numbers appended to "#PathoClose"
    // Rows of each search and distinct access numbers over both; unknown
    // for runs written before schema 3.
    std::optional<int> found1;
    std::optional<int> found2;
    std::optional<int> foundDistinct;
};

// The billing update `updateSql` ("#PathoClose" filled; `parameters` its
// values by name) with its journal rows, in one transaction
// (requireUsable() first): the rows recorded are the rows the update itself
// returns (RETURNING), so exactly those it changed. Returns their count.
// Throws Error; then nothing is written.
// Inside a transaction of the caller's, the run's signed checkpoint and the
// witness must wait for that transaction's commit: given `afterCommit`,
// runUpdate leaves them there for the caller to call once it committed
// (a run whose commit fails then leaves no checkpoint of an event that is
// not there); without it, it does them itself before returning.
using AfterCommit = std::function<void()>;
int runUpdate(TAdsConnection &departement, const Journal &journal, const QString &updateSql,
              const QVariantMap &parameters, const RunFacts &facts,
              AfterCommit *afterCommit = nullptr);

struct Undo {
    QDateTime atUtc;
    QString user;
    QString machine;
    int restored = 0;
    int skipped = 0;
};

struct Run {
    qint64 id = 0;
    QString hash; // its digest in the chain (hex), empty when unchained
    QDateTime atUtc;
    QString user;
    QString machine;
    QString toolVersion;
    RunFacts facts;
    int adjusted = 0;
    std::optional<Undo> undo;
};

// Newest first. Throws Error.
QList<Run> runs(TAdsConnection &departement, const Journal &journal);

// The chain as the version row records it: its length and last digest.
struct ChainHead {
    qint64 events = 0;
    QString hash;             // hex; empty before the first event
    int chainedAtUpgrade = 0; // the first events, chained at once by the upgrade
    QString upgradedAtUtc;    // when, "yyyy-MM-ddTHH:mm:ssZ"
};
// Throws Error, also for a journal without a chain (schema 1).
ChainHead head(TAdsConnection &departement, const Journal &journal);

struct Verification {
    bool intact = false;
    QString finding; // the first event, item or count that differs, in French
    ChainHead head;  // as recomputed when intact, as recorded otherwise
};
// Recomputes every digest of the chain from the rows and compares them with
// the recorded ones, in chain order; names the first run, undo or item that
// differs, was added or is missing. Throws Error when the journal cannot be
// read, or has no chain (schema 1).
Verification verify(TAdsConnection &departement, const Journal &journal);
// Throws Error for an unknown id.
Run run(TAdsConnection &departement, const Journal &journal, qint64 id);

// The latest run, not undone, that wrote `written` on an item with this
// Requisition and periodeIntegre; nothing when the journal records none.
// Throws Error.
std::optional<Run> stampedBy(TAdsConnection &departement, const Journal &journal,
                             const QString &requisition, const QString &periodeIntegre,
                             const QDate &written);

struct Item {
    QStringList key;        // values of the key columns, as text
    QString requisition;    // as recorded
    QString periodeIntegre; // as recorded
    QDate written;
    int rowsWithKey = 0;          // SVendus rows that bear the key now
    QString nowRequisition;       // of that row, when exactly one does
    QString nowPeriodeIntegre;    // likewise
    bool sameRow = false;         // exactly one, with the recorded Requisition and periodeIntegre
    QDate current;                // its DateFacturation now, when exactly one (null when NULL)
    std::optional<bool> restored; // by the undo, when there was one
    qint64 laterRun = 0;          // a later run, not undone, that stamped it again

    // The row the run changed, still carrying the run's date.
    bool stillCarries() const { return sameRow && current == written; }
};

// A signed checkpoint of the chain, as stored in CfpJournalCheckpoint.
struct Checkpoint {
    qint64 events = 0;
    QString head;        // hex, the full digest
    QString signedAtUtc; // yyyy-MM-ddTHH:mm:ssZ
    QString machine;     // the signing key's name
    QString fingerprint; // of the signing key (checkpoint::fingerprint)
    QByteArray note;     // the signed note, as `journal checkpoint` prints it
};
// Every stored checkpoint, newest (most events) first.
QList<Checkpoint> checkpoints(TAdsConnection &departement, const Journal &journal);
// The stored checkpoint of the most events; nothing when none.
std::optional<Checkpoint> latestCheckpoint(TAdsConnection &departement, const Journal &journal);
// The checkpoint of the chain's current head: the stored one, or one this
// workstation signs now (registering its key first when the journal does
// not know it). Throws Error for a journal before schema 3 or a broken one.
Checkpoint currentCheckpoint(TAdsConnection &departement, const Journal &journal);

// Whether the journal extends the checkpoint `note` (read from `where`):
// its origin is this journal, its signature a registered key's, and the
// event at its count still has its head. Empty when it does; otherwise
// the finding in French, naming `where` and the line. The chain itself is
// verify()'s.
QString extends(TAdsConnection &departement, const Journal &journal, const QByteArray &note,
                const QString &where);

struct WitnessCheck {
    QString alarm;       // the journal does not extend the checkpoint held
    QStringList notices; // a first contact, a checkpoint completed
};
// The workstation's witness (correction/journal/witness.h) against the
// journal: that the event at the held count still has the held head, the
// count and the checkpoints have not gone back; then the witness moves to
// the latest checkpoint, signing one first when the last event has none
// (a program ended between the event and its checkpoint). A first contact
// records the journal's checkpoint and says so. Nothing for a journal
// before schema 3. Throws Error for a witness file unreadable or edited.
WitnessCheck checkWitness(TAdsConnection &departement, const Journal &journal);
// Throws Error with the alarm, for the run and every command.
void requireWitness(TAdsConnection &departement, const Journal &journal,
                    QStringList *notices = nullptr);
// The same for the department's journal, when it has one: what the window
// checks at its start and before a run's first search.
void requireWitnessOfDepartement(TAdsConnection &departement);
// The witness takes the journal as it is now (after a verify that holds).
// Throws Error when the chain does not verify.
Checkpoint trust(TAdsConnection &departement, const Journal &journal);

// The run's items with their state now. Throws Error.
QList<Item> items(TAdsConnection &departement, const Journal &journal, qint64 id);
// The same, in key order, one at a time, for a run of any size: `each`
// keeps what it needs. Throws Error.
void forEachItem(TAdsConnection &departement, const Journal &journal, qint64 id,
                 const std::function<void(const Item &)> &each);

// Why an undo leaves an item alone; empty when it restores it.
QString skipReason(const Item &item);

// What an undo would do, as the run's items stand: how many it recorded,
// and those it would leave, with their state (skipReason()).
struct UndoPreview {
    qsizetype items = 0;
    QList<Item> skipped;
};

struct UndoOutcome {
    int restored = 0;
    QList<Item> skipped;
};

// Whether `confirm` waits on a person, or answers at once (--yes).
enum class Confirmation { Asks, Given };

// Puts NULL back in the run's items that still carry its date (the one row
// with their key, with the recorded Requisition and periodeIntegre) and that
// no later run stamped again, in one transaction, and records the undo.
// `confirm` sees the run and what it would do: when it asks, as it stands
// before the transaction, so that no lock waits on a person, the
// transaction reading them again under its locks and the outcome saying
// what it did; when its answer is given, as the transaction reads it under
// its locks, once, the plan being then exactly what is done. False from
// `confirm` leaves everything as it was.
// Throws Error for an unknown run or one already undone, or when the chain
// does not verify (the reason is in the message).
std::optional<UndoOutcome>
undo(TAdsConnection &departement, const Journal &journal, qint64 id,
     const std::function<bool(const Run &, const UndoPreview &)> &confirm,
     Confirmation confirmation = Confirmation::Asks);

} // namespace journal
