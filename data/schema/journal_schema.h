#pragma once

#include "data/common/sql_dialect.h"

#include <QList>
#include <QString>
#include <QStringList>

// The run journal's tables on the department database (alias "BM"), as
// `cfp-admin journal create` makes them, and what schema 2 adds to a
// journal of schema 1 (the chain of digests), and what schema 3 adds (the
// journal's identity, its other events, its signed checkpoints).
namespace journalschema {

// The schema this version creates.
inline constexpr int kVersion = 3;

// The tables and their indexes, in order, with the engine's types: its
// generated run number, and dates as SQLite's text or PostgreSQL's date and
// timestamp(3). The item's texts are unbounded: they hold whatever SVendus
// holds.
QStringList createTables(sqldialect::Engine engine);
// The tables schema 3 adds, CfpJournalEvent (the schema and key events of
// the chain) and CfpJournalCheckpoint (signed checkpoints); part of
// createTables().
QStringList eventTables(sqldialect::Engine engine);

struct AddedColumn {
    QString table;
    QString name;
    QString definition; // type and constraints, as in createTables()
};
// The columns of schema 2 that schema 1 lacks, in the order createTables()
// has them; each is added by addColumn().
const QList<AddedColumn> &chainColumns();
// The columns that schema `version` (2 or 3) adds to the one before.
const QList<AddedColumn> &addedColumns(int version);
QString addColumn(const AddedColumn &column);

} // namespace journalschema
