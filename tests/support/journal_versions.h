#pragma once

namespace testsupport {

class TestConnection;

// A journal just created at this version's schema, brought back to what an
// earlier version (1 or 2) created: its later tables and columns dropped,
// its chain empty, its version row saying so. For the upgrade's tests.
void journalAtSchema(const TestConnection &departement, int version);

} // namespace testsupport
