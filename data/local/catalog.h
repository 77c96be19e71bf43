#pragma once

#include <QString>
#include <QStringList>

class TAdsConnection;

// What the engine's own catalog says about a table of a connection.
namespace catalog {

struct Column {
    QString name; // as the engine spells it
    bool notNull = false;
    // As the engine states it: PostgreSQL's format_type() ("character
    // varying(10)", "integer", "text"), SQLite's declared type.
    QString type;
    // The type as a CAST names it, without its length or precision
    // (PostgreSQL's format_type(type, -1): "character varying", "bpchar");
    // SQLite's declared type.
    QString castType;
};

// The table's columns in their order; empty when the table does not exist.
// Connects on demand. Throws Error.
QList<Column> columns(TAdsConnection &connection, const QString &table);

struct Key {
    QStringList columns; // empty when the engine shows none
    QString origin;      // for people: "clé primaire" or "index unique NOM"
};

// The table's primary key, or else its first unique index (by name) made of
// plain NOT NULL columns, without a predicate. Never SQLite's implicit rowid
// nor PostgreSQL's ctid: both can change under the same row. Throws Error.
Key key(TAdsConnection &connection, const QString &table);

// The primary key and every unique index made of plain columns, without a
// predicate, whether its columns are NOT NULL or not: each proves that no
// two rows share the same non-NULL values of its columns. Throws Error.
QList<Key> uniqueKeys(TAdsConnection &connection, const QString &table);

// Whether the engine refuses a text longer than its column's declared
// length (PostgreSQL's varchar(n)); SQLite keeps any text whatever the type.
bool enforcesDeclaredLength(const TAdsConnection &connection);

} // namespace catalog
