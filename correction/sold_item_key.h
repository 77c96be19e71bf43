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
