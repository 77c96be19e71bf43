#pragma once

#include "data/local/catalog.h"

#include <QList>
#include <QString>

class TAdsConnection;

// Within the journal's room: what the checks of the journal's tables and
// the upgrade both read of a column.
namespace journal {

const catalog::Column *columnNamed(const QList<catalog::Column> &columns, const QString &name);

// The longest text of a PostgreSQL type (as format_type() names it), or -1
// when it has no bound this knows.
int textWidth(const QString &type);

// Throws Error naming the alias and its encoding when the department
// database is a PostgreSQL one in SQL_ASCII: its texts have no known
// encoding, so the server's digests over their UTF-8 bytes would not be
// the program's.
void requireDigestableEncoding(TAdsConnection &departement);

} // namespace journal
