/*
 * Moves values between Qt and ODBC: binds QVariants as statement parameters, reads result columns
 * back as QVariants and turns the driver's diagnostics into messages. For a result,
 * describeColumns() supplies the column types that both fetch functions need. fetchInBlocks()
 * binds one buffer for many rows and returns Refused, before fetching a row, when a column or the
 * driver does not suit; fetchRowByRow() reads cell by cell and takes values of any length.
 * Parameter buffers belong to the caller and must outlive the execution. SQLWCHAR is handled
 * throughout as one UTF-16 unit.
 */
#include "data/patho/odbc_statement.h"

#include "data/common/dates.h"
#include "data/common/error.h"

#include <cstddef>
#include <cstring>
#include <QByteArray>
#include <QDate>
#include <QDateTime>
#include <QTime>
#include <QVarLengthArray>
#include <vector>

// SQL Server's own time type, which its drivers may report for time columns.
#ifndef SQL_SS_TIME2
#define SQL_SS_TIME2 (-154)
#endif

namespace odbc {

// Does not throw: a failed step leaves m_connection at SQL_NULL_HDBC, and an environment already
// allocated waits for the destructor. ODBC wants the version set before a connection handle is
// allocated, hence the order.
ConnectionHandle::ConnectionHandle()
{
    if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &m_environment))) {
        m_environment = SQL_NULL_HENV;
        return;
    }
    // ODBC passes integer attributes in the pointer argument.
    // NOLINTNEXTLINE(performance-no-int-to-ptr)
    const auto version = reinterpret_cast<SQLPOINTER>(quintptr(SQL_OV_ODBC3));
    if (!SQL_SUCCEEDED(SQLSetEnvAttr(m_environment, SQL_ATTR_ODBC_VERSION, version, 0)) ||
        !SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_DBC, m_environment, &m_connection)))
        m_connection = SQL_NULL_HDBC;
}

// ODBC frees from the inside out: a connected handle is disconnected before it is freed, and the
// environment can go only after its connection.
ConnectionHandle::~ConnectionHandle()
{
    if (m_connection != SQL_NULL_HDBC) {
        if (m_connected)
            SQLDisconnect(m_connection);
        SQLFreeHandle(SQL_HANDLE_DBC, m_connection);
    }
    if (m_environment != SQL_NULL_HENV)
        SQLFreeHandle(SQL_HANDLE_ENV, m_environment);
}

namespace {

// Fixed-width text comes padded: it reads as the text it holds, as the
// server compares it.
bool isPadded(SQLSMALLINT type)
{
    return type == SQL_CHAR || type == SQL_WCHAR;
}

// Drops trailing spaces only: "AB  " becomes "AB", while leading spaces and tabs stay. Text made
// of spaces alone becomes empty.
QString withoutPadding(QString text)
{
    qsizetype end = text.size();
    while (end > 0 && text.at(end - 1) == QLatin1Char(' '))
        --end;
    text.truncate(end);
    return text;
}

// Copies the value into the parameter and returns the copy's address. ODBC reads the bound
// addresses when the statement runs, after the caller's local variable is gone, so the Parameter
// must stay in place and unchanged until then.
template <typename T> T *storage(Parameter &parameter, const T &value)
{
    parameter.buffer = QByteArray(reinterpret_cast<const char *>(&value), sizeof(T));
    parameter.indicator = sizeof(T);
    return reinterpret_cast<T *>(parameter.buffer.data());
}

SQLRETURN bindText(SQLHSTMT statement, SQLUSMALLINT position, const QString &text,
                   Parameter &parameter)
{
    // With a 2-byte SQLWCHAR, "abc" gives an indicator of 6 bytes and a column size of 3
    // characters. Empty text gives an indicator of 0, which is not NULL, and a column size of 1,
    // because drivers may refuse 0.
    parameter.buffer = QByteArray(reinterpret_cast<const char *>(text.utf16()),
                                  text.size() * qsizetype(sizeof(SQLWCHAR)));
    parameter.indicator = SQLLEN(parameter.buffer.size());
    return SQLBindParameter(statement, position, SQL_PARAM_INPUT, SQL_C_WCHAR, SQL_WVARCHAR,
                            SQLULEN(qMax<qsizetype>(1, text.size())), 0, parameter.buffer.data(),
                            SQLLEN(parameter.buffer.size()), &parameter.indicator);
}

// The indicator alone makes the parameter NULL, so no buffer is bound; the SQL type still tells
// the server what kind of NULL it receives.
SQLRETURN bindNull(SQLHSTMT statement, SQLUSMALLINT position, SQLSMALLINT cType,
                   SQLSMALLINT sqlType, SQLULEN size, SQLSMALLINT digits, Parameter &parameter)
{
    parameter.indicator = SQL_NULL_DATA;
    return SQLBindParameter(statement, position, SQL_PARAM_INPUT, cType, sqlType, size, digits,
                            nullptr, 0, &parameter.indicator);
}

} // namespace

// Chooses the C and SQL types from the QVariant's own type, not from the column it is meant for.
// `parameter` receives the bytes and the length that the driver reads at execution.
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
    // Dates come ahead of the general null test because a null date is bound with a date type, not
    // as text.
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
        // ODBC counts the fraction in nanoseconds: 997 ms becomes 997000000.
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
    // An invalid QVariant also ends here and goes as a null text.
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
    // Unsigned 32-bit values take the 64-bit path: 4294967295 does not fit a signed SQLINTEGER.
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
    // The parameter keeps its own QByteArray, since `value` may be gone when the statement runs.
    // The column size is at least 1, as for text.
    case QMetaType::QByteArray: {
        parameter.buffer = value.toByteArray();
        parameter.indicator = SQLLEN(parameter.buffer.size());
        return SQLBindParameter(statement, position, SQL_PARAM_INPUT, SQL_C_BINARY, SQL_VARBINARY,
                                SQLULEN(qMax<qsizetype>(1, parameter.buffer.size())), 0,
                                parameter.buffer.data(), SQLLEN(parameter.buffer.size()),
                                &parameter.indicator);
    }
    // Text goes this way, and so do types without a case, such as QTime, in the form that
    // QVariant::toString() gives.
    default:
        return bindText(statement, position, value.toString(), parameter);
    }
}

namespace {

// Text in pieces, however long. False on a driver error.
bool readText(SQLHSTMT statement, SQLUSMALLINT column, QVariant &out)
{
    // Each SQLGetData call returns the next piece and the length that was still to read. With
    // 2-byte units the buffer holds 2048 bytes: a text of 3000 characters reports 6000, then 3954,
    // then 1908 bytes, and yields 1023, 1023 and 954 characters.
    QString text;
    QVarLengthArray<SQLWCHAR, 1024> buffer(1024);
    const SQLLEN bufferBytes = SQLLEN(buffer.size() * sizeof(SQLWCHAR));
    for (;;) {
        SQLLEN indicator = 0;
        const SQLRETURN r =
            SQLGetData(statement, column, SQL_C_WCHAR, buffer.data(), bufferBytes, &indicator);
        // Ends a text whose previous piece was taken for a cut one but was the last.
        if (r == SQL_NO_DATA)
            break;
        if (!SQL_SUCCEEDED(r))
            return false;
        if (indicator == SQL_NULL_DATA) {
            out = QVariant();
            return true;
        }
        // SQL_SUCCESS_WITH_INFO may carry some other warning, so the length decides. A length
        // equal to the buffer's is a cut too, because the terminating zero takes one unit.
        // SQL_NO_TOTAL means that the driver cannot tell how much remains.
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
    // Works like readText(), but binary data has no terminating zero: exactly 8192 bytes fit, so
    // the test below is > and not >=. A value of 10000 bytes arrives as 8192 and then 1808.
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

// One call is enough for a type of fixed size. `value` means nothing when the column is NULL, so
// callers look at `isNull` first.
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

// Reads one cell of the current row. False means a driver error, whose details stay in the
// statement's diagnostics; NULL is a success that gives an invalid QVariant.
bool readValue(SQLHSTMT statement, SQLUSMALLINT column, const Column &info, QVariant &out)
{
    bool isNull = false;
    switch (info.type) {
    case SQL_TYPE_TIMESTAMP:
    case SQL_TIMESTAMP: {
        SQL_TIMESTAMP_STRUCT ts{};
        if (!readFixed(statement, column, SQL_C_TYPE_TIMESTAMP, ts, isNull))
            return false;
        // The fraction goes from nanoseconds to milliseconds and the rest is dropped: 123456700
        // gives 123.
        out = isNull ? QVariant()
                     : QVariant(dates::naive(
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
        // SQL_TIME_STRUCT has no fraction field, so parts of a second are lost.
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
            // "42" without decimals becomes the integer 42, and "12.50" with two decimals the
            // double 12.5. A number of 20 digits overflows 64 bits: toLongLong() fails and the
            // double takes over. Text that neither call can parse stays as it was read.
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
        // The driver converts the remaining types to text; of these, only the fixed-width ones
        // lose their padding.
        if (!readText(statement, column, out))
            return false;
        if (isPadded(info.type) && !out.isNull())
            out = withoutPadding(out.toString());
        return true;
    }
}

// Diagnostic records are numbered from 1 and read until the driver has no more. Reading does not
// remove them, so diagnostics() can still be called on the same handle afterwards.
QStringList diagnosticStates(SQLSMALLINT handleType, SQLHANDLE handle)
{
    QStringList states;
    for (SQLSMALLINT record = 1;; ++record) {
        SQLWCHAR state[SQL_SQLSTATE_SIZE + 1] = {};
        SQLINTEGER native = 0;
        SQLSMALLINT length = 0;
        // No message buffer is passed, as only the state is wanted; the cut message still counts
        // as a success.
        if (!SQL_SUCCEEDED(
                SQLGetDiagRecW(handleType, handle, record, state, &native, nullptr, 0, &length)))
            break;
        states << wideText(state, SQL_SQLSTATE_SIZE);
    }
    return states;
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
        // A message of 512 characters or more was cut. `length` is its full size without the
        // terminating zero, so the same record is read again into length + 1 units.
        if (r == SQL_SUCCESS_WITH_INFO && length >= text.size()) {
            text.resize(length + 1);
            r = SQLGetDiagRecW(handleType, handle, record, state, &native, text.data(),
                               SQLSMALLINT(text.size()), &length);
        }
        if (!SQL_SUCCEEDED(r))
            break;
        // The length is capped in case the driver reports more than the buffer holds.
        const QString message =
            wideText(text.data(), qMin<qsizetype>(length, text.size() - 1)).trimmed();
        if (!message.isEmpty())
            messages << message;
    }
    return messages.join(QLatin1Char(' '));
}

QString describe(const QString &context, SQLSMALLINT handleType, SQLHANDLE handle,
                 const QStringList &secrets)
{
    const QString detail = diagnostics(handleType, handle);
    // The secrets are removed after the join, so those in `context` are covered as well as those
    // in the driver's text.
    return withoutSecrets(detail.isEmpty() ? context : context + QStringLiteral(" : ") + detail,
                          secrets);
}

// ODBC numbers columns from 1, the vector from 0. A statement that returns no result set has 0
// columns: the vector is then empty and the call still succeeds.
bool describeColumns(SQLHSTMT statement, QVector<Column> &columns)
{
    SQLSMALLINT columnCount = 0;
    if (!SQL_SUCCEEDED(SQLNumResultCols(statement, &columnCount)))
        return false;
    columns = QVector<Column>(columnCount);
    for (SQLSMALLINT c = 0; c < columnCount; ++c) {
        QVarLengthArray<SQLWCHAR, 256> name(256);
        SQLSMALLINT nameLength = 0;
        SQLSMALLINT nullable = 0;
        Column &column = columns[c];
        SQLRETURN r =
            SQLDescribeColW(statement, SQLUSMALLINT(c + 1), name.data(), SQLSMALLINT(name.size()),
                            &nameLength, &column.type, &column.size, &column.digits, &nullable);
        // The name was cut: it is asked for again with room for all of it and its terminating
        // zero.
        if (SQL_SUCCEEDED(r) && nameLength >= name.size()) {
            name.resize(nameLength + 1);
            r = SQLDescribeColW(statement, SQLUSMALLINT(c + 1), name.data(),
                                SQLSMALLINT(name.size()), &nameLength, &column.type, &column.size,
                                &column.digits, &nullable);
        }
        if (!SQL_SUCCEEDED(r))
            return false;
        column.name = wideText(name.data(), qMin<qsizetype>(nameLength, name.size() - 1));
    }
    return true;
}

// Returns true at the end of the result. On false, the complete rows read so far stay in `rows`
// and the unfinished one is left out.
bool fetchRowByRow(SQLHSTMT statement, const QVector<Column> &columns, RowSet &rows,
                   const std::function<void()> &progress)
{
    const auto columnCount = SQLUSMALLINT(columns.size());
    // The same row serves for the whole result: readValue() sets the cell whenever it succeeds,
    // NULL included, so nothing carries over from the row before.
    Row row(columnCount);
    for (;;) {
        const SQLRETURN fetched = SQLFetch(statement);
        if (fetched == SQL_NO_DATA)
            return true;
        if (!SQL_SUCCEEDED(fetched))
            return false;
        // Columns are read from left to right, because a driver may refuse SQLGetData for a column
        // that lies before one already read.
        for (SQLUSMALLINT c = 0; c < columnCount; ++c) {
            if (!readValue(statement, SQLUSMALLINT(c + 1), columns[c], row[c]))
                return false;
        }
        rows.append(row);
        if (progress)
            progress();
    }
}

namespace {

// Rows per block: a few hundred kilobytes of buffer at most.
constexpr SQLULEN kBlockRows = 1024;
// Longer text is read in pieces, row by row.
constexpr SQLULEN kLongestBlockText = 1024;
// Room beyond the declared length: SQLite does not enforce it.
constexpr SQLULEN kTextSlack = 64;

// Where one column sits in a bound row: its indicator, then its value.
struct Slot {
    SQLSMALLINT cType = 0;
    // Both offsets count bytes from the start of the row, so they serve for each row of the block.
    std::size_t indicator = 0;
    std::size_t value = 0;
    // For text this includes the slack and the terminating zero.
    SQLLEN bytes = 0;
};

std::size_t aligned(std::size_t offset)
{
    // Rounds up to the strictest standard alignment. If that is 16, then 0 stays 0, 8 becomes 16
    // and 20 becomes 32.
    constexpr std::size_t alignment = alignof(std::max_align_t);
    return (offset + alignment - 1) / alignment * alignment;
}

// The C type and buffer size of a column read in blocks; false when it
// must be read in pieces.
bool blockSlot(const Column &column, Slot &slot)
{
    switch (column.type) {
    case SQL_TYPE_TIMESTAMP:
    case SQL_TIMESTAMP:
        slot.cType = SQL_C_TYPE_TIMESTAMP;
        slot.bytes = sizeof(SQL_TIMESTAMP_STRUCT);
        return true;
    case SQL_TYPE_DATE:
    case SQL_DATE:
        slot.cType = SQL_C_TYPE_DATE;
        slot.bytes = sizeof(SQL_DATE_STRUCT);
        return true;
    case SQL_TYPE_TIME:
    case SQL_TIME:
    case SQL_SS_TIME2:
        slot.cType = SQL_C_TYPE_TIME;
        slot.bytes = sizeof(SQL_TIME_STRUCT);
        return true;
    case SQL_BIT:
    case SQL_TINYINT:
    case SQL_SMALLINT:
    case SQL_INTEGER:
        slot.cType = SQL_C_SLONG;
        slot.bytes = sizeof(SQLINTEGER);
        return true;
    case SQL_BIGINT:
        slot.cType = SQL_C_SBIGINT;
        slot.bytes = sizeof(SQLBIGINT);
        return true;
    case SQL_REAL:
    case SQL_FLOAT:
    case SQL_DOUBLE:
        slot.cType = SQL_C_DOUBLE;
        slot.bytes = sizeof(SQLDOUBLE);
        return true;
    case SQL_CHAR:
    case SQL_VARCHAR:
    case SQL_WCHAR:
    case SQL_WVARCHAR:
        // A size of 0 means that the driver could not tell the length. With 2-byte units, a
        // declared size of 20 takes (20 + 64 + 1) * 2 = 170 bytes.
        if (column.size == 0 || column.size > kLongestBlockText)
            return false;
        slot.cType = SQL_C_WCHAR;
        slot.bytes = SQLLEN((column.size + kTextSlack + 1) * sizeof(SQLWCHAR));
        return true;
    // Decimals, which readValue() parses from text, end here along with binary and long types. One
    // such column is enough for fetchInBlocks() to refuse the whole result.
    default:
        return false;
    }
}

template <typename T> T fixedAt(const char *cell)
{
    // Copied out rather than read through a cast pointer, since the buffer is plain char storage.
    T value;
    std::memcpy(&value, cell, sizeof(T));
    return value;
}

// One bound cell as readValue() reads it; false when the text was cut.
bool cellValue(const Column &column, const Slot &slot, const char *row, QVariant &out)
{
    // Looked at before the value, whose bytes may be left over from an earlier block when the
    // column is NULL.
    const auto indicator = fixedAt<SQLLEN>(row + slot.indicator);
    if (indicator == SQL_NULL_DATA) {
        out = QVariant();
        return true;
    }
    const char *cell = row + slot.value;
    switch (slot.cType) {
    case SQL_C_TYPE_TIMESTAMP: {
        const auto ts = fixedAt<SQL_TIMESTAMP_STRUCT>(cell);
        out = QDateTime(QDate(ts.year, ts.month, ts.day),
                        QTime(ts.hour, ts.minute, ts.second, int(ts.fraction / 1000000u)));
        return true;
    }
    case SQL_C_TYPE_DATE: {
        const auto ds = fixedAt<SQL_DATE_STRUCT>(cell);
        out = QDate(ds.year, ds.month, ds.day);
        return true;
    }
    case SQL_C_TYPE_TIME: {
        const auto ts = fixedAt<SQL_TIME_STRUCT>(cell);
        out = QTime(ts.hour, ts.minute, ts.second);
        return true;
    }
    case SQL_C_SLONG:
        out = int(fixedAt<SQLINTEGER>(cell));
        return true;
    case SQL_C_SBIGINT:
        out = qlonglong(fixedAt<SQLBIGINT>(cell));
        return true;
    case SQL_C_DOUBLE:
        out = double(fixedAt<SQLDOUBLE>(cell));
        return true;
    default: {
        // The terminating zero takes one character of the buffer.
        if (indicator == SQL_NO_TOTAL || indicator < 0 ||
            indicator > slot.bytes - SQLLEN(sizeof(SQLWCHAR)))
            return false;
        // A 170-byte slot accepts up to 168 bytes, or 84 characters; 85 characters count as cut.
        QString text = QString::fromUtf16(reinterpret_cast<const char16_t *>(cell),
                                          qsizetype(indicator) / qsizetype(sizeof(SQLWCHAR)));
        out = isPadded(column.type) ? withoutPadding(std::move(text)) : std::move(text);
        return true;
    }
    }
}

SQLRETURN setPointerAttribute(SQLHSTMT statement, SQLINTEGER attribute, void *pointer)
{
    return SQLSetStmtAttr(statement, attribute, pointer, SQL_IS_POINTER);
}

SQLRETURN setNumberAttribute(SQLHSTMT statement, SQLINTEGER attribute, SQLULEN number)
{
    // ODBC passes integer attributes in the pointer argument.
    // NOLINTNEXTLINE(performance-no-int-to-ptr)
    return SQLSetStmtAttr(statement, attribute, reinterpret_cast<SQLPOINTER>(quintptr(number)),
                          SQL_IS_UINTEGER);
}

// Undoes the block binding, whatever ends the fetch: the buffers go away.
class BlockBinding {
public:
    explicit BlockBinding(SQLHSTMT statement) : m_statement(statement) {}
    ~BlockBinding()
    {
        // Later fetches on this statement must not write to the freed buffers, and fetchRowByRow()
        // expects SQLFetch to advance by one row.
        SQLFreeStmt(m_statement, SQL_UNBIND);
        setNumberAttribute(m_statement, SQL_ATTR_ROW_ARRAY_SIZE, 1);
        setNumberAttribute(m_statement, SQL_ATTR_ROW_BIND_TYPE, SQL_BIND_BY_COLUMN);
        setPointerAttribute(m_statement, SQL_ATTR_ROWS_FETCHED_PTR, nullptr);
        setPointerAttribute(m_statement, SQL_ATTR_ROW_STATUS_PTR, nullptr);
    }
    BlockBinding(const BlockBinding &) = delete;
    BlockBinding &operator=(const BlockBinding &) = delete;

private:
    SQLHSTMT m_statement;
};

} // namespace

Fetched fetchInBlocks(SQLHSTMT statement, const QVector<Column> &columns, RowSet &rows,
                      const std::function<void()> &progress)
{
    // Lays the columns out one after another, each as indicator, then value, both aligned. With an
    // 8-byte SQLLEN and an alignment of 16, an INTEGER followed by a BIGINT puts the indicators at
    // 0 and 32 and the values at 16 and 48, for a row of 64 bytes.
    QVector<Slot> cells(columns.size());
    std::size_t rowBytes = 0;
    for (qsizetype c = 0; c < columns.size(); ++c) {
        Slot &slot = cells[c];
        if (!blockSlot(columns[c], slot))
            return Fetched::Refused;
        slot.indicator = rowBytes;
        slot.value = aligned(rowBytes + sizeof(SQLLEN));
        rowBytes = aligned(slot.value + std::size_t(slot.bytes));
    }
    // A row width of 0 would select column-wise binding in ODBC.
    if (columns.isEmpty())
        return Fetched::Refused;

    // Declared before the first attribute changes, so that each return below, and an exception
    // from `progress`, puts the statement back to single rows.
    const BlockBinding binding(statement);
    // Giving the row width as bind type selects row-wise binding: the driver finds row i of a
    // column at its bound address plus i * rowBytes.
    if (!SQL_SUCCEEDED(setNumberAttribute(statement, SQL_ATTR_ROW_BIND_TYPE, rowBytes)) ||
        !SQL_SUCCEEDED(setNumberAttribute(statement, SQL_ATTR_ROW_ARRAY_SIZE, kBlockRows)))
        return Fetched::Refused;
    // A driver may lower the size it was asked for (01S02).
    SQLULEN blockRows = 0;
    if (!SQL_SUCCEEDED(SQLGetStmtAttr(statement, SQL_ATTR_ROW_ARRAY_SIZE, &blockRows,
                                      sizeof blockRows, nullptr)) ||
        blockRows == 0 || blockRows > kBlockRows)
        return Fetched::Refused;

    // Sized by the number of rows the driver granted. The driver keeps these addresses, so neither
    // vector may be resized before the fetch ends.
    std::vector<char> buffer(rowBytes * blockRows);
    std::vector<SQLUSMALLINT> status(blockRows);
    SQLULEN fetchedRows = 0;
    if (!SQL_SUCCEEDED(setPointerAttribute(statement, SQL_ATTR_ROWS_FETCHED_PTR, &fetchedRows)) ||
        !SQL_SUCCEEDED(setPointerAttribute(statement, SQL_ATTR_ROW_STATUS_PTR, status.data())))
        return Fetched::Refused;
    // Only the addresses in the first row are given; the driver derives those of the other rows
    // from the row width.
    for (qsizetype c = 0; c < columns.size(); ++c) {
        const Slot &slot = cells[c];
        if (!SQL_SUCCEEDED(SQLBindCol(statement, SQLUSMALLINT(c + 1), slot.cType,
                                      buffer.data() + slot.value, slot.bytes,
                                      reinterpret_cast<SQLLEN *>(buffer.data() + slot.indicator))))
            return Fetched::Refused;
    }

    Row values(columns.size());
    // The driver sets fetchedRows at each fetch: with blocks of 1024, a result of 2500 rows comes
    // as 1024, 1024 and 452.
    for (;;) {
        const SQLRETURN r = SQLFetch(statement);
        if (r == SQL_NO_DATA)
            return Fetched::Done;
        if (!SQL_SUCCEEDED(r))
            return Fetched::Failed;
        for (SQLULEN i = 0; i < fetchedRows; ++i) {
            // SQLFetch can succeed for the block while a single row failed, which only its status
            // shows.
            if (status[i] == SQL_ROW_ERROR)
                return Fetched::Failed;
            if (status[i] == SQL_ROW_NOROW)
                continue;
            const char *row = buffer.data() + i * rowBytes;
            for (qsizetype c = 0; c < columns.size(); ++c) {
                // Rows before this one are already in `rows` and the cursor has moved past the
                // block, so the caller cannot simply go on row by row from here.
                if (!cellValue(columns[c], cells[c], row, values[c]))
                    return Fetched::Truncated;
            }
            rows.append(values);
        }
        // Called once per block, where fetchRowByRow() calls it after each row.
        if (progress)
            progress();
    }
}

// `length` counts SQLWCHAR units, not bytes, and the text needs no terminating zero.
QString wideText(const SQLWCHAR *text, qsizetype length)
{
    return QString::fromUtf16(reinterpret_cast<const char16_t *>(text), length);
}

} // namespace odbc
