#pragma once

class TAdsConnection;

namespace departmentprobe {

// Tries what a correction run writes to the department database, on no
// row and in a transaction that is rolled back: creating a temporary table,
// then updating SVendus from it. Nothing stays. Throws Error naming what the
// engine refused, with its message.
void tryRunWrites(TAdsConnection &connection);

} // namespace departmentprobe
