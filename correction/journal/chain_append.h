#pragma once

#include "correction/journal.h"
#include "correction/journal/checkpoint.h"
#include "correction/journal/records.h"

#include <QByteArray>
#include <QDateTime>
#include <QHash>
#include <QList>
#include <QString>
#include <QVariant>

class TAdsConnection;
class WriteTransaction;

// Within the journal's room: the events appended to the chain by the
// journal's writers (a run, an undo, a create or upgrade, a checkpoint
// signed late), the head read and locked in the writer's transaction, and
// after its commit the event's checkpoint and the witness.
namespace journal {

constexpr auto kReadChain =
    "SELECT ChainLength, ChainHead, ChainedAtUpgrade, UpgradedAtUtc FROM CfpJournal";

constexpr auto kCheckpoints =
    "SELECT Events, Head, SignedAtUtc, Machine, KeyId, Note FROM CfpJournalCheckpoint";

struct ChainState {
    qint64 length = 0;
    QByteArray head; // empty before the first event
};

ChainState readChain(TAdsConnection &departement, const WriteTransaction *lock);
void advanceChain(TAdsConnection &departement, const ChainState &state);

// A run appended to the chain locked in `state`: with its items' digests
// as its insert computed them, with those the engine wrote, or with those
// already in the journal (an upgrade).
void chainRun(TAdsConnection &departement, qint64 runId, ChainState &state,
              chain::RunDigests &items, bool three);
void chainWrittenRun(TAdsConnection &departement, qint64 runId, ChainState &state, qint64 items,
                     bool three);
void chainRecordedRun(TAdsConnection &departement, qint64 runId, ChainState &state);
// An undo appended likewise, its items read from a journal of schema `version`.
void chainUndo(TAdsConnection &departement, int version, qint64 runId, ChainState &state);

// What a schema event or a key event records; the rest stays NULL.
struct EventValues {
    QString kind; // "schema" or "key"
    QVariant schemaVersion;
    QVariant fromVersion;
    QVariant journalId;
    QVariant keyColumns;
    QVariant chainedAtUpgrade;
    QVariant publicKey;
};

void appendEvent(TAdsConnection &departement, ChainState &state, const EventValues &values);

// The journal's keys, by key id: the key events' public keys (base64).
struct RegisteredKey {
    QByteArray publicKey;
    QString machine;
    qint64 seq = 0;
};

QHash<QByteArray, RegisteredKey> registeredKeys(const QList<RunRow> &events);
void registerKey(TAdsConnection &departement, ChainState &state, const checkpoint::SigningKey &key);

// A time as a checkpoint writes it, to the second.
QString utcSeconds(const QDateTime &at);

Checkpoint storeCheckpoint(TAdsConnection &departement, const Journal &journal,
                           const ChainState &state, const checkpoint::SigningKey &key);
void afterEvent(TAdsConnection &departement, const Journal &journal, const ChainState &state,
                const checkpoint::SigningKey &key);

} // namespace journal
