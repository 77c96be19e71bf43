#pragma once

#include <QString>

class TAdsConnection;

namespace departmentprobe {

// Tries what a correction run writes to the department database, on no
// row and in a transaction that is rolled back: creating a temporary table,
// then updating SVendus from it. Nothing stays. Throws Error naming what the
// engine refused, with its message.
void tryRunWrites(TAdsConnection &connection);

// What serves the connection's statements on PostgreSQL: the detail of
// check's line. Another connection to the same alias begins a transaction
// right after one statement of this one: the same server session then
// serves both (its backend pid) only behind a transaction pooler, which
// gives a session back to its pool at the end of each transaction. On
// SQLite, the local engine. Throws Error.
QString serverSessions(TAdsConnection &connection);

} // namespace departmentprobe
