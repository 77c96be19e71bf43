#pragma once

// The ODBC statement helpers of the pathology client: a statement handle,
// binding a value, reading a column, the driver's diagnostics. Internal to
// data/patho.

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QVariant>

#ifdef Q_OS_WIN
#include <windows.h>
#endif
#include <sql.h>
#include <sqlext.h>

static_assert(sizeof(SQLWCHAR) == sizeof(char16_t), "ODBC wide characters must be UTF-16");

namespace odbc {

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
    SQLSMALLINT digits = 0;
};

// Reads column `column` (1-based) of the current row as its type says.
// False on a driver error.
bool readValue(SQLHSTMT statement, SQLUSMALLINT column, const Column &info, QVariant &out);

// The messages of every diagnostic record of a handle, joined by blanks.
QString diagnostics(SQLSMALLINT handleType, SQLHANDLE handle);

QString wideText(const SQLWCHAR *text, qsizetype length);

} // namespace odbc
