#pragma once

#include "correction/journal_chain.h"

#include <memory>
#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QVariant>

class TAdsConnection;
struct crypto_hash_sha256_state;

// A run's items written and digested by the engine itself, so that the rows
// the update changes never travel to the program and back: the item record
// of journal_chain built in SQL on PostgreSQL (sha256() over the same
// bytes), and on SQLite the program's own record, called by the engine as a
// function registered on the connection. The run's digest takes the items'
// digests in key order as the engine reads them, a row at a time or in one
// aggregate, never all of them in the program.
namespace journal::itemdigest {

// The item record's digest, as the program computes it everywhere (the
// run's insert, the upgrade, verify): `key` holds the four key texts.
QByteArray itemDigest(qint64 runId, const QStringList &key, const QVariant &requisition,
                      const QVariant &periode, const QVariant &written);

// A key's texts as one byte string whose byte order is the key order: each
// text's UTF-8 in turn, first column first, each ended by 00 00, a NUL
// within it written 00 01.
QByteArray keyOrder(const QStringList &key);

// Whether the engine of `departement` writes the items itself: always on
// PostgreSQL; on SQLite once the functions are registered on its
// connection, which this call does (false when the build cannot reach the
// driver's SQLite: the program then inserts the items as before).
bool writesItems(TAdsConnection &departement);

// The columns an item row fills, in the table's order, and how a run's
// update returns them.
struct ItemSource {
    QStringList keyColumns; // SVendus' key, quoted, at most four
    QStringList columns;    // CfpJournalItem's columns to fill
    bool chained = false;   // with ItemHash
};

// Runs `updateSql` (the run's update text, unchanged, with its bound
// `parameters`) and records the rows it changes as items of `runId`, with
// their digest when chained, in the caller's transaction: on PostgreSQL one
// statement, the update's rows returned into an INSERT; on SQLite the
// update under a temporary trigger that inserts each row it changes.
// Returns how many rows the update changed. Throws Error.
int updateRecordingItems(TAdsConnection &departement, const ItemSource &source,
                         const QString &updateSql, const QVariantMap &parameters, qint64 runId);

// The run record's digest: `start` holds its fields up to the number of
// items, then each item's ItemHash in key order as the engine reads them.
QByteArray runDigest(TAdsConnection &departement, qint64 runId, const chain::Record &start);

// Every item's ItemHash computed by the engine from the row as stored, in
// one statement (an upgrade). False, doing nothing, when the engine cannot
// (SQLite without its functions). Throws Error.
bool digestStoredItems(TAdsConnection &departement);

// ORDER BY's terms that read CfpJournalItem in the program's key order
// (keyOrder), or empty when the engine cannot (SQLite without its
// functions).
QString keyOrderBy(TAdsConnection &departement);

// A record too long to hold whole (a run's, an undo's: a digest an item),
// hashed as its fields come: its first fields as a Record, then more
// fields, each built on a record of empty kind ("").
class StreamedRecord {
public:
    explicit StreamedRecord(const chain::Record &start);
    ~StreamedRecord();
    StreamedRecord(const StreamedRecord &) = delete;
    StreamedRecord &operator=(const StreamedRecord &) = delete;

    void add(const chain::Record &fields);
    QByteArray sha256();

private:
    void add(const QByteArray &bytes);
    std::unique_ptr<crypto_hash_sha256_state> m_state;
};

} // namespace journal::itemdigest
