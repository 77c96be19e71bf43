#pragma once

#include <optional>
#include <QDate>
#include <QDateTime>
#include <QString>
#include <QVariant>

// The one place where dates cross into and out of the databases.
//
// Every engine receives dates as text in one stored form, "yyyy-MM-dd" and
// "yyyy-MM-dd HH:mm:ss.zzz" (space, milliseconds): SQLite compares them as
// text, PostgreSQL casts them to the column's type. Qt's own bindings use
// the ISO "T" form on some paths, which breaks comparisons at the bounds.
namespace dates {

// A date and time with no time zone, as the databases store them. Carried
// as UTC so that no local rule can move or void it: a local midnight that a
// daylight-saving change skips does not exist, a UTC one always does.
QDateTime naive(const QDate &date, const QTime &time);

// Day 0 of the date count: what a date of a closed data set or a null reads as.
QDate zeroDate();

QString toSqlText(const QDate &date);
QString toSqlText(const QDateTime &dateTime);

// The value to bind for a date or date-time parameter; other values pass unchanged.
QVariant toSqlValue(const QVariant &value);

// What an engine's own text form holds (PostgreSQL's ISO output), read as
// stored whatever the process's time zone: a QDate, a naive date-time, or
// for a value with a zone its UTC time. Text that no date reads from
// ("infinity", a year past 9999, a date BC) stays the text, so that a
// refusal can name the value.
enum class EngineType { Date, DateTime, DateTimeWithZone };
QVariant fromEngineText(const QString &text, EngineType type);

// Reads what an engine returned (QDate, QDateTime or stored text). Null,
// empty or unreadable values read as the zero date (midnight for date-times).
QDate toDate(const QVariant &value);
QDateTime toDateTime(const QVariant &value);

// The strict reading, for dates a decision rests on: nothing when the value
// is null, empty or unreadable, where toDate would give the zero date.
std::optional<QDate> readDate(const QVariant &value);

// A date as the user reads it: the short format of the locale that
// userlocale::apply() chose (French unless the workstation names another).
QString toUserText(const QDate &date);

// ISO 8601 (yyyy-MM-dd) whatever the locale: what an export writes, so that
// a spreadsheet reads the same date on every workstation.
QString toIsoText(const QDate &date);

// dd/MM/yyyy whatever the locale: cfp-admin's listings, which scripts and
// people compare from one workstation to the next.
QString toListingText(const QDate &date);

} // namespace dates
