#include "data/patho/odbc_statement.h"

#include "data/common/dates.h"

#include <QByteArray>
#include <QDate>
#include <QDateTime>
#include <QTime>
#include <QVarLengthArray>

// SQL Server's own time type, which its drivers may report for time columns.
#ifndef SQL_SS_TIME2
#define SQL_SS_TIME2 (-154)
#endif

namespace odbc {

namespace {

template <typename T> T *storage(Parameter &parameter, const T &value)
{
    parameter.buffer = QByteArray(reinterpret_cast<const char *>(&value), sizeof(T));
    parameter.indicator = sizeof(T);
    return reinterpret_cast<T *>(parameter.buffer.data());
}

SQLRETURN bindText(SQLHSTMT statement, SQLUSMALLINT position, const QString &text,
                   Parameter &parameter)
{
    parameter.buffer = QByteArray(reinterpret_cast<const char *>(text.utf16()),
                                  text.size() * qsizetype(sizeof(SQLWCHAR)));
    parameter.indicator = SQLLEN(parameter.buffer.size());
    return SQLBindParameter(statement, position, SQL_PARAM_INPUT, SQL_C_WCHAR, SQL_WVARCHAR,
                            SQLULEN(qMax<qsizetype>(1, text.size())), 0, parameter.buffer.data(),
                            SQLLEN(parameter.buffer.size()), &parameter.indicator);
}

SQLRETURN bindNull(SQLHSTMT statement, SQLUSMALLINT position, SQLSMALLINT cType,
                   SQLSMALLINT sqlType, SQLULEN size, SQLSMALLINT digits, Parameter &parameter)
{
    parameter.indicator = SQL_NULL_DATA;
    return SQLBindParameter(statement, position, SQL_PARAM_INPUT, cType, sqlType, size, digits,
                            nullptr, 0, &parameter.indicator);
}

} // namespace

SQLRETURN bindValue(SQLHSTMT statement, SQLUSMALLINT position, const QVariant &value,
                    bool datesAsText, Parameter &parameter)
{
    const int type = value.typeId();
    const bool isDate = type == QMetaType::QDate || type == QMetaType::QDateTime;
    if (isDate && datesAsText) {
        // SQLite compares the stored text: the one stored form, never ISO's "T".
        if (value.isNull())
            return bindNull(statement, position, SQL_C_WCHAR, SQL_WVARCHAR, 1, 0, parameter);
        return bindText(statement, position, dates::toSqlValue(value).toString(), parameter);
    }
    switch (type) {
    case QMetaType::QDateTime: {
        // SQL Server compares a datetime2 parameter with a datetime column
        // exactly since 2016, so 23:59:59.997 sent as datetime2 can miss a
        // row stored at .997: the parameter goes as datetime (column size 23,
        // 3 decimals). No SQL Server is at hand to test this; psqlODBC runs
        // the same binding in the tests.
        if (value.isNull()) {
            return bindNull(statement, position, SQL_C_TYPE_TIMESTAMP, SQL_TYPE_TIMESTAMP, 23, 3,
                            parameter);
        }
        const QDateTime dateTime = value.toDateTime();
        SQL_TIMESTAMP_STRUCT ts{};
        ts.year = SQLSMALLINT(dateTime.date().year());
        ts.month = SQLUSMALLINT(dateTime.date().month());
        ts.day = SQLUSMALLINT(dateTime.date().day());
        ts.hour = SQLUSMALLINT(dateTime.time().hour());
        ts.minute = SQLUSMALLINT(dateTime.time().minute());
        ts.second = SQLUSMALLINT(dateTime.time().second());
        ts.fraction = SQLUINTEGER(dateTime.time().msec()) * 1000000u;
        return SQLBindParameter(statement, position, SQL_PARAM_INPUT, SQL_C_TYPE_TIMESTAMP,
                                SQL_TYPE_TIMESTAMP, 23, 3, storage(parameter, ts), sizeof ts,
                                &parameter.indicator);
    }
    case QMetaType::QDate: {
        if (value.isNull())
            return bindNull(statement, position, SQL_C_TYPE_DATE, SQL_TYPE_DATE, 10, 0, parameter);
        const QDate date = value.toDate();
        SQL_DATE_STRUCT ds{};
        ds.year = SQLSMALLINT(date.year());
        ds.month = SQLUSMALLINT(date.month());
        ds.day = SQLUSMALLINT(date.day());
        return SQLBindParameter(statement, position, SQL_PARAM_INPUT, SQL_C_TYPE_DATE,
                                SQL_TYPE_DATE, 10, 0, storage(parameter, ds), sizeof ds,
                                &parameter.indicator);
    }
    default:
        break;
    }
    if (value.isNull())
        return bindNull(statement, position, SQL_C_WCHAR, SQL_WVARCHAR, 1, 0, parameter);
    switch (type) {
    case QMetaType::Bool: {
        const SQLCHAR bit = value.toBool() ? 1 : 0;
        return SQLBindParameter(statement, position, SQL_PARAM_INPUT, SQL_C_BIT, SQL_BIT, 1, 0,
                                storage(parameter, bit), sizeof bit, &parameter.indicator);
    }
    case QMetaType::Int:
    case QMetaType::Short:
    case QMetaType::UShort:
    case QMetaType::SChar:
    case QMetaType::UChar: {
        const SQLINTEGER number = value.toInt();
        return SQLBindParameter(statement, position, SQL_PARAM_INPUT, SQL_C_SLONG, SQL_INTEGER, 10,
                                0, storage(parameter, number), sizeof number, &parameter.indicator);
    }
    case QMetaType::UInt:
    case QMetaType::Long:
    case QMetaType::LongLong:
    case QMetaType::ULong:
    case QMetaType::ULongLong: {
        const SQLBIGINT number = value.toLongLong();
        return SQLBindParameter(statement, position, SQL_PARAM_INPUT, SQL_C_SBIGINT, SQL_BIGINT, 19,
                                0, storage(parameter, number), sizeof number, &parameter.indicator);
    }
    case QMetaType::Double:
    case QMetaType::Float: {
        const SQLDOUBLE number = value.toDouble();
        return SQLBindParameter(statement, position, SQL_PARAM_INPUT, SQL_C_DOUBLE, SQL_DOUBLE, 15,
                                0, storage(parameter, number), sizeof number, &parameter.indicator);
    }
    case QMetaType::QByteArray: {
        parameter.buffer = value.toByteArray();
        parameter.indicator = SQLLEN(parameter.buffer.size());
        return SQLBindParameter(statement, position, SQL_PARAM_INPUT, SQL_C_BINARY, SQL_VARBINARY,
                                SQLULEN(qMax<qsizetype>(1, parameter.buffer.size())), 0,
                                parameter.buffer.data(), SQLLEN(parameter.buffer.size()),
                                &parameter.indicator);
    }
    default:
        return bindText(statement, position, value.toString(), parameter);
    }
}

namespace {

// Text in pieces, however long. False on a driver error.
bool readText(SQLHSTMT statement, SQLUSMALLINT column, QVariant &out)
{
    QString text;
    QVarLengthArray<SQLWCHAR, 1024> buffer(1024);
    const SQLLEN bufferBytes = SQLLEN(buffer.size() * sizeof(SQLWCHAR));
    for (;;) {
        SQLLEN indicator = 0;
        const SQLRETURN r =
            SQLGetData(statement, column, SQL_C_WCHAR, buffer.data(), bufferBytes, &indicator);
        if (r == SQL_NO_DATA)
            break;
        if (!SQL_SUCCEEDED(r))
            return false;
        if (indicator == SQL_NULL_DATA) {
            out = QVariant();
            return true;
        }
        const bool truncated =
            r == SQL_SUCCESS_WITH_INFO && (indicator == SQL_NO_TOTAL || indicator >= bufferBytes);
        const qsizetype chars =
            truncated ? buffer.size() - 1 : qsizetype(indicator / SQLLEN(sizeof(SQLWCHAR)));
        text += QString::fromUtf16(reinterpret_cast<const char16_t *>(buffer.data()), chars);
        if (!truncated)
            break;
    }
    out = text;
    return true;
}

bool readBinary(SQLHSTMT statement, SQLUSMALLINT column, QVariant &out)
{
    QByteArray bytes;
    QByteArray buffer(8192, Qt::Uninitialized);
    for (;;) {
        SQLLEN indicator = 0;
        const SQLRETURN r = SQLGetData(statement, column, SQL_C_BINARY, buffer.data(),
                                       SQLLEN(buffer.size()), &indicator);
        if (r == SQL_NO_DATA)
            break;
        if (!SQL_SUCCEEDED(r))
            return false;
        if (indicator == SQL_NULL_DATA) {
            out = QVariant();
            return true;
        }
        const bool truncated = r == SQL_SUCCESS_WITH_INFO &&
                               (indicator == SQL_NO_TOTAL || indicator > SQLLEN(buffer.size()));
        bytes += buffer.left(truncated ? buffer.size() : qsizetype(indicator));
        if (!truncated)
            break;
    }
    out = bytes;
    return true;
}

template <typename T>
bool readFixed(SQLHSTMT statement, SQLUSMALLINT column, SQLSMALLINT cType, T &value, bool &isNull)
{
    SQLLEN indicator = 0;
    const SQLRETURN r = SQLGetData(statement, column, cType, &value, sizeof(T), &indicator);
    if (!SQL_SUCCEEDED(r))
        return false;
    isNull = indicator == SQL_NULL_DATA;
    return true;
}

} // namespace

bool readValue(SQLHSTMT statement, SQLUSMALLINT column, const Column &info, QVariant &out)
{
    bool isNull = false;
    switch (info.type) {
    case SQL_TYPE_TIMESTAMP:
    case SQL_TIMESTAMP: {
        SQL_TIMESTAMP_STRUCT ts{};
        if (!readFixed(statement, column, SQL_C_TYPE_TIMESTAMP, ts, isNull))
            return false;
        out = isNull ? QVariant()
                     : QVariant(QDateTime(
                           QDate(ts.year, ts.month, ts.day),
                           QTime(ts.hour, ts.minute, ts.second, int(ts.fraction / 1000000u))));
        return true;
    }
    case SQL_TYPE_DATE:
    case SQL_DATE: {
        SQL_DATE_STRUCT ds{};
        if (!readFixed(statement, column, SQL_C_TYPE_DATE, ds, isNull))
            return false;
        out = isNull ? QVariant() : QVariant(QDate(ds.year, ds.month, ds.day));
        return true;
    }
    case SQL_TYPE_TIME:
    case SQL_TIME:
    case SQL_SS_TIME2: {
        SQL_TIME_STRUCT ts{};
        if (!readFixed(statement, column, SQL_C_TYPE_TIME, ts, isNull))
            return false;
        out = isNull ? QVariant() : QVariant(QTime(ts.hour, ts.minute, ts.second));
        return true;
    }
    case SQL_BIT:
    case SQL_TINYINT:
    case SQL_SMALLINT:
    case SQL_INTEGER: {
        SQLINTEGER number = 0;
        if (!readFixed(statement, column, SQL_C_SLONG, number, isNull))
            return false;
        out = isNull ? QVariant() : QVariant(int(number));
        return true;
    }
    case SQL_BIGINT: {
        SQLBIGINT number = 0;
        if (!readFixed(statement, column, SQL_C_SBIGINT, number, isNull))
            return false;
        out = isNull ? QVariant() : QVariant(qlonglong(number));
        return true;
    }
    case SQL_REAL:
    case SQL_FLOAT:
    case SQL_DOUBLE: {
        SQLDOUBLE number = 0;
        if (!readFixed(statement, column, SQL_C_DOUBLE, number, isNull))
            return false;
        out = isNull ? QVariant() : QVariant(double(number));
        return true;
    }
    case SQL_DECIMAL:
    case SQL_NUMERIC: {
        // Read as text: exact for integers (Oracle's NUMBER columns), the
        // nearest double otherwise.
        if (!readText(statement, column, out))
            return false;
        if (!out.isNull()) {
            const QString text = out.toString().trimmed();
            bool ok = false;
            if (info.digits == 0) {
                const qlonglong number = text.toLongLong(&ok);
                if (ok)
                    out = number;
            }
            if (!ok) {
                const double number = text.toDouble(&ok);
                if (ok)
                    out = number;
            }
        }
        return true;
    }
    case SQL_BINARY:
    case SQL_VARBINARY:
    case SQL_LONGVARBINARY:
        return readBinary(statement, column, out);
    default:
        if (!readText(statement, column, out))
            return false;
        // Fixed-width text comes padded: it reads as the text it holds, as
        // the server compares it.
        if ((info.type == SQL_CHAR || info.type == SQL_WCHAR) && !out.isNull()) {
            QString text = out.toString();
            qsizetype end = text.size();
            while (end > 0 && text.at(end - 1) == QLatin1Char(' '))
                --end;
            text.truncate(end);
            out = text;
        }
        return true;
    }
}

QString diagnostics(SQLSMALLINT handleType, SQLHANDLE handle)
{
    QStringList messages;
    for (SQLSMALLINT record = 1;; ++record) {
        SQLWCHAR state[SQL_SQLSTATE_SIZE + 1] = {};
        SQLINTEGER native = 0;
        QVarLengthArray<SQLWCHAR, 512> text(512);
        SQLSMALLINT length = 0;
        SQLRETURN r = SQLGetDiagRecW(handleType, handle, record, state, &native, text.data(),
                                     SQLSMALLINT(text.size()), &length);
        if (r == SQL_SUCCESS_WITH_INFO && length >= text.size()) {
            text.resize(length + 1);
            r = SQLGetDiagRecW(handleType, handle, record, state, &native, text.data(),
                               SQLSMALLINT(text.size()), &length);
        }
        if (!SQL_SUCCEEDED(r))
            break;
        const QString message =
            wideText(text.data(), qMin<qsizetype>(length, text.size() - 1)).trimmed();
        if (!message.isEmpty())
            messages << message;
    }
    return messages.join(QLatin1Char(' '));
}

QString wideText(const SQLWCHAR *text, qsizetype length)
{
    return QString::fromUtf16(reinterpret_cast<const char16_t *>(text), length);
}

} // namespace odbc
