#pragma once

#include <QString>
#include <QStringList>

class TAdsConnection;

// The columns that name one SVendus row, for the run journal and its
// readers: the key the engine's catalog shows, or else the columns the
// administrator names in client.ini ([svendus] key=).
struct SoldItemKey {
    QStringList columns; // as the engine spells them
    QString origin;      // for people: where the key comes from

    QString text() const; // "NoVente (clé primaire)"
};

// The most key columns the journal records.
constexpr int kMaxSoldItemKeyColumns = 4;

// Throws Error, saying what to do, when neither gives a usable key.
SoldItemKey soldItemKey(TAdsConnection &departement);

// Refuses, with an example, key columns that do not name one SVendus row
// each: a row with NULL in one of them, or two rows with the same values.
// The catalog proves it without reading SVendus when the columns are NOT
// NULL and the primary key or a unique index lies within them; otherwise
// SVendus is read (a NULL looked for, then the values grouped). Throws
// Error.
void requireOneRowPerKey(TAdsConnection &departement, const QStringList &columns);
