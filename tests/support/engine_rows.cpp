/*
 * Gives a suite one global row per site engine and reads the current row back; the row names come
 * from engineName, so they match the names used elsewhere.
 */
#include "tests/support/engine_rows.h"

#include "tests/support/testsupport.h"

#include <QTest>

namespace testsupport {

namespace {
constexpr sqldialect::Engine kSiteEngines[] = {sqldialect::Engine::Sqlite,
                                               sqldialect::Engine::Postgresql};
}

void addEngineRows()
{
    QTest::addColumn<sqldialect::Engine>("engine");
    for (const sqldialect::Engine engine : kSiteEngines)
        QTest::newRow(qPrintable(engineName(engine))) << engine;
}

sqldialect::Engine currentEngine()
{
    // The macro declares the local `engine` that is returned; it needs a current global row.
    QFETCH_GLOBAL(sqldialect::Engine, engine);
    return engine;
}

QString engineName(sqldialect::Engine engine)
{
    switch (engine) {
    case sqldialect::Engine::Sqlite:
        return QStringLiteral("sqlite");
    case sqldialect::Engine::Postgresql:
        return QStringLiteral("postgresql");
    case sqldialect::Engine::Odbc:
        return QStringLiteral("odbc");
    }
    // Reached by a value outside the enumerators above, which aborts.
    qFatal("engine %d has no name", int(engine));
}

} // namespace testsupport
