#pragma once

#include <QVariant>
#include <QVector>

class QSqlQuery;
struct pg_result;

// PostgreSQL's result values as the rest of the data layer sees them: the
// types QPSQL gives each column, dates as stored (dates::fromEngineText).
// For the libpq path and for QPSQL's own results alike.
namespace pgtypes {

// A value of a text-format result, as QPSQL reads the same column.
QVariant valueAt(const pg_result *result, int row, int column);

// QPSQL reads a timestamp without zone in the process's local time (void in
// an hour the zone skips, the zero date once read) and "infinity" as a void
// date: the dates of `row`, the query's current row, are read again from
// the result's text, as the libpq path reads them. Throws Error when the
// driver gives no access to that text.
void readDates(const QSqlQuery &query, QVector<QVariant> &row);

} // namespace pgtypes
