/*
 * Takes a journal back by replaying the schema's own record of additions in reverse: columns
 * first, then whole tables, then the chain fields and the version number.
 */
#include "tests/support/journal_versions.h"

#include "data/schema/journal_schema.h"
#include "tests/support/test_connection.h"

#include <QString>

namespace testsupport {

void journalAtSchema(const TestConnection &departement, int version)
{
    // Newest addition first, down to version + 1: for version 1 with kVersion 3, the steps undo 3,
    // then 2.
    for (int added = journalschema::kVersion; added > version; --added) {
        for (const journalschema::Column &column : journalschema::addedColumns(added))
            departement.exec(
                QStringLiteral("ALTER TABLE %1 DROP COLUMN %2")
                    .arg(journalschema::tableName(column.table), QLatin1String(column.name)));
    }
    for (const journalschema::Table table : journalschema::tables(journalschema::kVersion)) {
        if (!journalschema::tables(version).contains(table))
            departement.exec(QStringLiteral("DROP TABLE %1").arg(journalschema::tableName(table)));
    }
    // A journal taken back to version 1 skips this statement, which names the chain columns.
    if (version >= 2)
        departement.exec(QStringLiteral("UPDATE CfpJournal SET ChainLength = 0, ChainHead = NULL"));
    departement.exec(QStringLiteral("UPDATE CfpJournal SET SchemaVersion = %1").arg(version));
}

} // namespace testsupport
