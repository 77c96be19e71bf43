#pragma once

#include "correction/journal.h"

#include <functional>
#include <QString>

class TAdsConnection;
class WriteTransaction;

// Within the journal's room: the one reading of a run's items with the
// SVendus rows that bear their keys now, which the readers and the undo
// share.
namespace journal {

enum class ItemsNow {
    All,
    Skipped, // those the undo leaves, as skipReason() says
};

// With `lock`, the rows of SVendus read stay locked until its commit.
// Throws Error when the engine and skipReason() judge an item apart.
void forEachItemNow(TAdsConnection &departement, const Journal &journal, qint64 id,
                    const WriteTransaction *lock, ItemsNow which,
                    const std::function<void(const Item &)> &each);

// Inserts into the temporary table `table` (Key1 to Key4, DateWritten)
// the keys of the run's items that the undo restores, with the date each
// wrote, in one statement; how many.
int keepRestorableKeys(TAdsConnection &departement, const Journal &journal, qint64 id,
                       const QString &table);

} // namespace journal
