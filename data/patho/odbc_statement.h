#pragma once

// The ODBC helpers of the pathology client: connection and statement
// handles, binding a value, reading a result, the driver's diagnostics.
// Internal to data/patho. Nothing here keeps state between calls: the
// worker thread that runs a statement uses them on handles it was given.

#include "data/common/row_set.h"

#include <functional>
#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <QVector>

#ifdef Q_OS_WIN
#include <windows.h>
#endif
#include <sql.h>
#include <sqlext.h>

static_assert(sizeof(SQLWCHAR) == sizeof(char16_t), "ODBC wide characters must be UTF-16");

namespace odbc {

// An environment and a connection handle (ODBC 3), disconnected and freed
// with this object.
class ConnectionHandle {
public:
    ConnectionHandle();
    ~ConnectionHandle();
    ConnectionHandle(const ConnectionHandle &) = delete;
    ConnectionHandle &operator=(const ConnectionHandle &) = delete;

    bool allocated() const { return m_connection != SQL_NULL_HDBC; }
    SQLHENV environment() const { return m_environment; }
    SQLHDBC get() const { return m_connection; }
    // After a successful SQLDriverConnect: the destructor disconnects.
    void setConnected() { m_connected = true; }

private:
    SQLHENV m_environment = SQL_NULL_HENV;
    SQLHDBC m_connection = SQL_NULL_HDBC;
    bool m_connected = false;
};

// A statement handle of our own, freed with this object.
class StatementHandle {
public:
    explicit StatementHandle(SQLHDBC connection)
    {
        if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_STMT, connection, &m_handle)))
            m_handle = SQL_NULL_HSTMT;
    }
    ~StatementHandle()
    {
        if (m_handle != SQL_NULL_HSTMT)
            SQLFreeHandle(SQL_HANDLE_STMT, m_handle);
    }
    StatementHandle(const StatementHandle &) = delete;
    StatementHandle &operator=(const StatementHandle &) = delete;

    SQLHSTMT get() const { return m_handle; }

private:
    SQLHSTMT m_handle = SQL_NULL_HSTMT;
};

// A bound value; its buffer must stay in place until the statement has run.
struct Parameter {
    QByteArray buffer;
    SQLLEN indicator = 0;
};

// Binds one input value at `position` (1-based); dates as the stored text
// when the server compares them as text (SQLite).
SQLRETURN bindValue(SQLHSTMT statement, SQLUSMALLINT position, const QVariant &value,
                    bool datesAsText, Parameter &parameter);

struct Column {
    QString name;
    SQLSMALLINT type = SQL_UNKNOWN_TYPE;
    SQLULEN size = 0;
    SQLSMALLINT digits = 0;
};

// The result columns of an executed statement. False on a driver error.
bool describeColumns(SQLHSTMT statement, QVector<Column> &columns);

using Row = RowSet::Row;

enum class Fetched {
    Done,      // every row is in `rows`
    Refused,   // no block for these columns or this driver: nothing read
    Truncated, // a value was longer than its column said: execute again, row by row
    Failed,    // a driver error
};
// Reads every row in blocks of rows bound row-wise (SQL_ATTR_ROW_ARRAY_SIZE),
// which remote drivers serve fastest. Leaves the statement with no binding.
// `progress`, when set, is called after each block.
Fetched fetchInBlocks(SQLHSTMT statement, const QVector<Column> &columns, RowSet &rows,
                      const std::function<void()> &progress = {});
// Reads every row one at a time, each value in pieces however long. False
// on a driver error. `progress`, when set, is called after each row.
bool fetchRowByRow(SQLHSTMT statement, const QVector<Column> &columns, RowSet &rows,
                   const std::function<void()> &progress = {});

// Reads column `column` (1-based) of the current row as its type says.
// False on a driver error.
bool readValue(SQLHSTMT statement, SQLUSMALLINT column, const Column &info, QVariant &out);

// The messages of every diagnostic record of a handle, joined by blanks.
QString diagnostics(SQLSMALLINT handleType, SQLHANDLE handle);
// The SQLSTATEs of the handle's diagnostic records, in order.
QStringList diagnosticStates(SQLSMALLINT handleType, SQLHANDLE handle);
// `context`, then the handle's diagnostics, without any of the secrets.
QString describe(const QString &context, SQLSMALLINT handleType, SQLHANDLE handle,
                 const QStringList &secrets);

QString wideText(const SQLWCHAR *text, qsizetype length);

} // namespace odbc
