#pragma once

#include "data/common/sql_dialect.h"

#include <QList>
#include <QString>
#include <QStringList>

// The run journal's tables on the department database (alias "BM"), described
// once: each column's name, its type on each engine, the schema that added
// it and where the journal's code lists it. The tables' DDL, the columns a
// journal must have, the columns a run writes and the select lists all come
// from this description (journal_schema.cpp). Schema 2 adds the chain of
// digests; schema 3 the journal's identity, its other events and its signed
// checkpoints.
namespace journalschema {

// The schema this version creates; it reads the earlier ones as well. A
// journal with a higher number was made by a newer version and is refused.
inline constexpr int kVersion = 3;

enum class Table { Journal, Run, Item, Event, Checkpoint };

// Where, beyond the DDL and the check of a journal's columns, the code lists
// a column; a column may have several.
enum Use : unsigned {
    kRead = 1,     // in the table's select list (a run, a run's items)
    kWritten = 2,  // in the row the run inserts (it is read too)
    kKey = 4,      // an item's key part, in key order
    kHeld = 8,     // an item's copy of an SVendus value, as text
    kRecorded = 16 // a column of CfpJournal that the schema event records
};

struct Column {
    Table table;
    const char *name;
    const char *sqlite;   // type and constraints
    const char *postgres; // the same on PostgreSQL, or nullptr when alike
    int since;            // the schema that added it
    unsigned uses;
};

QString tableName(Table table);

// Every column of `table` in a journal of schema `version`, in table order.
QStringList columnNames(Table table, int version);
// Those of them that bear every one of `uses` (kWritten counting as kRead).
QStringList columnNames(Table table, int version, unsigned uses);

// The tables and their indexes for schema `version`, in order, with the
// engine's types: its generated run number, and dates as SQLite's text or
// PostgreSQL's date and timestamp(3). The item's texts are unbounded: they
// hold whatever SVendus holds. An earlier schema's, for the upgrade's tests.
QStringList createTables(sqldialect::Engine engine, int version = kVersion);
// The tables that schema `version` adds, with their indexes; part of
// createTables().
QStringList addedTables(sqldialect::Engine engine, int version);
// The columns that schema `version` adds to the tables of the one before,
// in table order; each is added by addColumn(). Nullable or with a default,
// so that ALTER TABLE can add them to rows already there.
QList<Column> addedColumns(int version);
QString addColumn(sqldialect::Engine engine, const Column &column);
// The tables a journal of schema `version` has.
QList<Table> tables(int version);

} // namespace journalschema
