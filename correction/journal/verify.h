#pragma once

#include "correction/journal.h"
#include "correction/journal/chain_append.h"
#include "correction/journal/checkpoint.h"

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QString>

class TAdsConnection;

// Within the journal's room: the chain walked from its first event, which
// verify() reports and the checkpoints' checks compare a note with.
namespace journal {

struct Walk {
    Verification verification;
    QList<QByteArray> digests; // of each event, by place
    QHash<QByteArray, RegisteredKey> keys;
};

Walk walk(TAdsConnection &departement, const Journal &journal);

QString extendsBy(const Journal &journal, const checkpoint::Note &note,
                  const QList<QByteArray> &digests, const QHash<QByteArray, RegisteredKey> &keys,
                  const QString &where);

} // namespace journal
