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
    qFatal("engine %d has no name", int(engine));
}

sqldialect::Engine engineNamed(const QString &name)
{
    for (const sqldialect::Engine engine : kSiteEngines) {
        if (name == engineName(engine))
            return engine;
    }
    qFatal("unknown engine \"%s\" (sqlite or postgresql)", qPrintable(name));
}

QStringList engines()
{
    QStringList result{engineName(sqldialect::Engine::Sqlite)};
    if (postgresAvailable())
        result << engineName(sqldialect::Engine::Postgresql);
    else
        qWarning("PostgreSQL test server absent (run through ./test): SQLite only");
    return result;
}

void addEngineColumnAndRows(const QString &name, EngineFilter filter)
{
    QTest::addColumn<QString>("engine");
    addEngineRows(name, filter);
}

void addEngineRows(const QString &name, EngineFilter filter)
{
    for (const QString &engine : engines()) {
        if (filter == EngineFilter::ServerOnly && engine == QLatin1String("sqlite"))
            continue;
        const QString row = name.isEmpty() ? engine : engine + QStringLiteral(": ") + name;
        QTest::newRow(qPrintable(row)) << engine;
    }
}

} // namespace testsupport
