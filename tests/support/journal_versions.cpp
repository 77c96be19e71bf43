#include "tests/support/journal_versions.h"

#include "data/schema/journal_schema.h"
#include "tests/support/test_connection.h"

#include <QString>

namespace testsupport {

void journalAtSchema(const TestConnection &departement, int version)
{
    departement.exec(QStringLiteral("DROP TABLE CfpJournalEvent"));
    departement.exec(QStringLiteral("DROP TABLE CfpJournalCheckpoint"));
    for (int added = journalschema::kVersion; added > version; --added) {
        for (const journalschema::AddedColumn &column : journalschema::addedColumns(added))
            departement.exec(
                QStringLiteral("ALTER TABLE %1 DROP COLUMN %2").arg(column.table, column.name));
    }
    if (version >= 2)
        departement.exec(QStringLiteral("UPDATE CfpJournal SET ChainLength = 0, ChainHead = NULL"));
    departement.exec(QStringLiteral("UPDATE CfpJournal SET SchemaVersion = %1").arg(version));
}

} // namespace testsupport
