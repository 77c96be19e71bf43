#pragma once

#include "correction/journal/records.h"

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QVariant>

class TAdsConnection;

// A run's items written and digested by the engine itself, so that the rows
// the update changes never travel to the program and back: the item record
// of records.h built in SQL on PostgreSQL (sha256() over the same
// bytes), and on SQLite the program's own record, called by the engine as a
// function registered on the connection. The run's digest takes the items'
// digests in key order as the engine reads them, a row at a time or in one
// aggregate, never all of them in the program.
namespace journal::itemdigest {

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

// SQLite with its functions: the digest of `start` followed by each of run
// `runId`'s items, its stored ItemHash (and, with `restored`, its Restored
// flag), in key order. Read in the stored keys' byte order, which is the
// key order for UTF-8 keys, checked as read; again through the key-order
// function at the first key out of order (a UTF-16 database, bytes that
// are no UTF-8). Throws Error naming `context`.
QByteArray sqliteItemsRecord(TAdsConnection &departement, qint64 runId, const chain::Record &start,
                             bool restored, const QString &context);

// Every item's ItemHash computed by the engine from the row as stored, in
// one statement (an upgrade). False, doing nothing, when the engine cannot
// (SQLite without its functions). Throws Error.
bool digestStoredItems(TAdsConnection &departement);

// ORDER BY's terms that read CfpJournalItem in the program's key order
// (keyOrder), or empty when the engine cannot (SQLite without its
// functions).
QString keyOrderBy(TAdsConnection &departement);

} // namespace journal::itemdigest
