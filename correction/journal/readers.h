#pragma once

#include "correction/journal.h"

#include <functional>

class TAdsConnection;
class WriteTransaction;

// Within the journal's room: the one reading of a run's items with the
// SVendus rows that bear their keys now, which the readers and the undo
// share.
namespace journal {

// With `lock`, the rows of SVendus read stay locked until its commit.
void forEachItemNow(TAdsConnection &departement, const Journal &journal, qint64 id,
                    const WriteTransaction *lock, const std::function<void(const Item &)> &each);

} // namespace journal
