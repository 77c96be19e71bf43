/*
 * Turns the text libpq holds for a column into a QVariant chosen by the column's type OID.
 * valueAt() converts one value; readDates() finds the libpq result beneath a QPSQL query and
 * applies valueAt() to the date columns of a row the driver has already read, leaving its other
 * columns alone.
 */
#include "data/local/pg_types.h"

#include "data/common/dates.h"
#include "data/common/error.h"

#include <libpq-fe.h>
#include <QByteArray>
#include <QSqlQuery>
#include <QSqlResult>
#include <QString>
#include <QTime>

namespace pgtypes {

namespace {

// Type identifiers of PostgreSQL's catalog (pg_type.oid), fixed since long.
enum PgType : Oid {
    kBool = 16,
    kBytea = 17,
    kInt8 = 20,
    kInt2 = 21,
    kInt4 = 23,
    kOid = 26,
    kFloat4 = 700,
    kFloat8 = 701,
    kDate = 1082,
    kTime = 1083,
    kTimestamp = 1114,
    kTimestampTz = 1184,
    kNumeric = 1700,
};

// kTime is left out: a time of day without a date keeps the value the driver gave it.
bool isDateType(Oid type)
{
    return type == kDate || type == kTimestamp || type == kTimestampTz;
}

} // namespace

QVariant valueAt(const PGresult *result, int row, int column)
{
    if (PQgetisnull(result, row, column))
        return {};
    const char *text = PQgetvalue(result, row, column);
    const QString value = QString::fromUtf8(text, PQgetlength(result, row, column));
    switch (PQftype(result, column)) {
    case kBool:
        // PostgreSQL writes booleans as "t" and "f" in text format.
        return value == QLatin1String("t");
    case kInt8:
        // As QPSQL reads it: unsigned when not negative.
        if (value.startsWith(QLatin1Char('-')))
            return value.toLongLong();
        return value.toULongLong();
    case kInt2:
    case kInt4:
    case kOid:
        return value.toInt();
    case kFloat4:
    case kFloat8:
    case kNumeric:
        // A numeric becomes a double too, so digits beyond a double's precision are rounded.
        return value.toDouble();
    case kDate:
        return dates::fromEngineText(value, dates::EngineType::Date);
    case kTime:
        return QTime::fromString(value, Qt::ISODateWithMs);
    case kTimestamp:
        return dates::fromEngineText(value, dates::EngineType::DateTime);
    case kTimestampTz:
        return dates::fromEngineText(value, dates::EngineType::DateTimeWithZone);
    case kBytea: {
        // The bytes may include zeros, so their length comes from libpq. They are copied into the
        // QByteArray before the buffer, which libpq allocated, is released with PQfreemem.
        size_t length = 0;
        unsigned char *bytes =
            PQunescapeBytea(reinterpret_cast<const unsigned char *>(text), &length);
        const QByteArray data(reinterpret_cast<const char *>(bytes), qsizetype(length));
        PQfreemem(bytes);
        return data;
    }
    default:
        return value;
    }
}

void readDates(const QSqlQuery &query, QVector<QVariant> &row)
{
    const QVariant handle = query.result() ? query.result()->handle() : QVariant();
    // The handle is a bare pointer inside a QVariant, so its type name is checked before the cast;
    // both spellings name the same libpq type.
    const bool isResult = handle.isValid() && (qstrcmp(handle.typeName(), "pg_result*") == 0 ||
                                               qstrcmp(handle.typeName(), "PGresult*") == 0);
    const PGresult *result =
        isResult ? *static_cast<PGresult *const *>(handle.constData()) : nullptr;
    // Forward-only, QPSQL holds one row at a time (libpq's single-row mode).
    const int at = query.isForwardOnly() ? 0 : query.at();
    // Also refuses a query not placed on a row (at() is then negative) and a `row` whose size
    // differs from the result's columns, since the loop uses one index for both.
    if (!result || at < 0 || at >= PQntuples(result) || PQnfields(result) != row.size()) {
        throw Error(QStringLiteral("Lecture des dates impossible : le pilote Qt SQL QPSQL ne "
                                   "donne pas accès au texte du résultat"));
    }
    for (int c = 0; c < row.size(); ++c) {
        if (isDateType(PQftype(result, c)))
            row[c] = valueAt(result, at, c);
    }
}

} // namespace pgtypes
