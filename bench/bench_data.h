#pragma once

#include <QDate>
#include <QDateTime>
#include <QString>

// The benchmark's data set: a general database with five fiscal years of
// 13 four-week periods, a department database with `soldItems` sold items
// and a pathology database with about a third as many subrequests. Every
// value derives from the row number and the seed through one integer hash,
// evaluated by the engine itself (recursive CTE on SQLite, generate_series
// on PostgreSQL), so that a million rows take seconds and the expected
// counts can be recomputed here without reading the data back.
namespace bench {

struct DataShape {
    qint64 soldItems = 1'000'000;
    quint32 seed = 1;

    qint64 requests() const; // about 0.33 per sold item
    // A name that changes with every input of the generator.
    QString key() const;
};

// What a correct run on the selected period "0713" must produce.
struct Expected {
    qint64 windowClosed = 0; // closed inside [S, E]: found by QPathoClose
    qint64 widenedOnly = 0;  // closed in [S - 365, S), stained later
    qint64 stainedLater = 0; // closed inside [S, E] and stained later
    qint64 unbilled = 0;     // sold items without billing date before the run
    qint64 adjusted = 0;     // unbilled items of found requests

    // Rows of QPathoClose plus rows of QPathoClose2.
    qint64 found() const { return windowClosed + widenedOnly + stainedLater; }
};

Expected expectedCounts(const DataShape &shape);

// The selected period, and the start of the earliest unbilled one.
QDate selectedStart(); // Datedebut of "0713"
QDate selectedEnd();   // Datefin of "0713"
QDate searchStart();   // Datedebut of "0710", S

// SQLite: general.sqlite, departement.sqlite (without the settings record)
// and pathologie.sqlite in `folder`, which must be empty. Throws Error.
void generateSqlite(const DataShape &shape, const QString &folder);

// PostgreSQL: every table (general, department without the settings record,
// pathology) in one database of the server reached by `connectionName`
// (an open QPSQL connection as superuser). Throws Error.
void generatePostgres(const DataShape &shape, const QString &connectionName);

} // namespace bench
