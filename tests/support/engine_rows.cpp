#include "tests/support/engine_rows.h"

#include "tests/support/testsupport.h"

#include <QTest>

namespace testsupport {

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
