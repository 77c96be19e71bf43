#pragma once

#include <QMap>
#include <QString>

// The limit the tool is measured against: the same work done by the
// engine's own shell in one process, on a fresh copy of the department
// database: the earliest unbilled period, both pathology searches into a
// temporary table (filled in one statement, then indexed) and the billing
// update, with the same statements as the tool; with `journaled`, the
// update writes the run journal as the tool does (journal::create made it).
namespace bench {

struct ReferenceResult {
    double ms = 0;
    qint64 found = -1;
    qint64 adjusted = -1;
    // The shell's own time of its statements, by phase: prelude (earliest
    // unbilled period), search (both searches into the temporary table),
    // index, update.
    QMap<QString, double> phaseMs;
};

struct SqliteFiles {
    QString departement; // the fresh copy the shell changes
    QString general;
    QString pathologie;
};

// `sqlite3` with the general and pathology databases attached. Throws Error.
ReferenceResult runSqliteReference(const SqliteFiles &files, bool journaled);

// `psql` on `database`, which holds the general, department and pathology
// tables. Throws Error.
ReferenceResult runPostgresReference(const QString &host, int port, const QString &user,
                                     const QString &database, bool journaled);

} // namespace bench
