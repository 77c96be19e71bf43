#pragma once

#include <QString>

// The one way a data-driven test runs on every engine: a column "engine"
// and a row per engine of testsupport::engines(), named "<engine>" or
// "<engine>: <name>".
namespace testsupport {

enum class EngineFilter {
    Any,       // every engine there is
    ServerOnly // only engines reached over a server (PostgreSQL)
};

// Adds the column "engine" first, then the rows.
void addEngineColumnAndRows(const QString &name = {}, EngineFilter filter = EngineFilter::Any);
// The rows only, for a table whose first column is "engine" already.
void addEngineRows(const QString &name = {}, EngineFilter filter = EngineFilter::Any);

} // namespace testsupport
