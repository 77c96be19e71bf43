#pragma once

#include "data/common/sql_dialect.h"
#include "tests/support/testsupport.h"

#include <optional>
#include <QString>
#include <QTest>

// The engine dimension of a suite, declared once as Qt's own SQL tests do:
// the suite's initTestCase_data() calls addEngineRows(), its init() says
// CFP_REQUIRE_ENGINE(), and each test reads the row's engine with
//     QFETCH_GLOBAL(sqldialect::Engine, engine);
// Local _data() tables carry their own columns only; Qt runs every row of
// them once per engine ("sqlite:<row>", "postgresql:<row>").
namespace testsupport {

// The column "engine" (sqldialect::Engine) and a row per engine of a site:
// "sqlite" and "postgresql", whether the test server is there or not.
void addEngineRows();

// The engine as client.ini and the rows name it: "sqlite", "postgresql".
QString engineName(sqldialect::Engine engine);
// The engine of the current global row.
sqldialect::Engine currentEngine();

// A local column "caseEngine" for a table whose cases are not all on every
// engine: the one engine of a case, none for a case of every engine. The
// test reads it with CFP_FETCH_CASE_ENGINE().
using CaseEngine = std::optional<sqldialect::Engine>;
constexpr CaseEngine kEveryEngine = std::nullopt;
constexpr CaseEngine kSqliteCase = sqldialect::Engine::Sqlite;
constexpr CaseEngine kServerCase = sqldialect::Engine::Postgresql;

} // namespace testsupport

// In init(): the server row skips with the reason when the test server is
// absent (a suite run by hand), and fails under ./test.
#define CFP_REQUIRE_ENGINE()                                                                       \
    do {                                                                                           \
        if (testsupport::currentEngine() == sqldialect::Engine::Postgresql)                        \
            CFP_REQUIRE_POSTGRES();                                                                \
    } while (false)

// A test of a suite with engine rows that does not depend on the engine
// runs once, on the sqlite row; the other rows skip, saying so.
#define CFP_ENGINE_INDEPENDENT()                                                                   \
    do {                                                                                           \
        if (testsupport::currentEngine() != sqldialect::Engine::Sqlite)                            \
            QSKIP("engine-independent: runs once, on the sqlite row");                             \
    } while (false)

// A test (or a local row) of what one engine alone does runs on that
// engine's row; the others skip, saying so.
#define CFP_ONLY_ON(wanted)                                                                        \
    do {                                                                                           \
        if (testsupport::currentEngine() != (wanted))                                              \
            QSKIP(qPrintable(QStringLiteral("about %1 alone: runs on its row")                     \
                                 .arg(testsupport::engineName(wanted))));                          \
    } while (false)
#define CFP_SERVER_ONLY() CFP_ONLY_ON(sqldialect::Engine::Postgresql)

// Reads the local column "caseEngine": a case of another engine than the
// row's skips, saying so.
#define CFP_FETCH_CASE_ENGINE()                                                                    \
    QFETCH(testsupport::CaseEngine, caseEngine);                                                   \
    do {                                                                                           \
        if (caseEngine)                                                                            \
            CFP_ONLY_ON(*caseEngine);                                                              \
    } while (false)
