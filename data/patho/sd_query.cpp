#include "data/patho/sd_query.h"

#include "data/common/dates.h"
#include "data/common/error.h"
#include "data/patho/sd_database.h"

#include <QByteArray>
#include <QDate>
#include <QDateTime>
#include <QTime>
#include <QVarLengthArray>
#include <vector>

#ifdef Q_OS_WIN
#include <windows.h>
#endif
#include <sql.h>
#include <sqlext.h>

// SQL Server's own time type, which its drivers may report for time columns.
#ifndef SQL_SS_TIME2
#define SQL_SS_TIME2 (-154)
#endif

namespace {

// Statements run on handles of our own over QODBC's connection: QSqlQuery
// cannot bind a date-time with the column size and precision the servers
// need (Qt 6.4's QODBC takes them from the driver's type list).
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

struct Column {
    QString name;
    SQLSMALLINT type = SQL_UNKNOWN_TYPE;
    SQLSMALLINT digits = 0;
};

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

} // namespace

TSDQuery::TSDQuery(QObject *parent) : TDataSet(parent) {}

TSDQuery::~TSDQuery()
{
    close();
}

void TSDQuery::setSQL(const QString &text)
{
    close();
    m_sql = text;
    m_prepared = false;
    m_statements.clear();
    m_params.clear();
}

void TSDQuery::prepare()
{
    m_statements = sqldialect::prepare(m_sql, sqldialect::Engine::Odbc);
    m_prepared = true;
}

void TSDQuery::setParam(const QString &name, const QVariant &value)
{
    const QVector<sqldialect::Statement> statements =
        m_prepared ? m_statements : sqldialect::prepare(m_sql, sqldialect::Engine::Odbc);
    if (!sqldialect::declares(statements, name))
        throw Error(QStringLiteral("Paramètre inconnu dans la requête : %1").arg(name));
    m_params.insert(name.toLower(), value);
}

TSDDatabase *TSDQuery::database() const
{
    TSDDatabase *found = TSDDatabase::findByName(DatabaseName);
    if (!found) {
        throw Error(QStringLiteral("Aucune base de données nommée \"%1\" pour la requête")
                        .arg(DatabaseName));
    }
    return found;
}

void TSDQuery::attach(TSDDatabase *database)
{
    if (m_database == database)
        return;
    QObject::disconnect(m_closing);
    m_database = database;
    m_closing = QObject::connect(database, &TSDDatabase::aboutToDisconnect, this,
                                 &TSDQuery::databaseClosing);
}

void TSDQuery::databaseClosing()
{
    // The database has forgotten its open queries already.
    m_counted = false;
    if (active()) {
        clearResult();
        Q_EMIT afterClose();
    }
}

void TSDQuery::open()
{
    close();
    TSDDatabase *db = database();
    if (!m_prepared)
        prepare();
    db->connect();
    attach(db);
    db->queryOpened();
    m_counted = true;
    try {
        run(*db);
    } catch (...) {
        // A failed open counts as closed: the last one closes the connection.
        if (active())
            clearResult();
        m_counted = false;
        db->queryClosed();
        throw;
    }
    runAfterOpen();
}

void TSDQuery::close()
{
    if (!active())
        return;
    clearResult();
    const bool counted = m_counted;
    m_counted = false;
    Q_EMIT afterClose();
    if (counted && m_database)
        m_database->queryClosed();
}

void TSDQuery::run(TSDDatabase &database)
{
    auto *connection = static_cast<SQLHDBC>(database.nativeConnection());
    const bool datesAsText = database.comparesDatesAsText();
    for (qsizetype s = 0; s < m_statements.size(); ++s) {
        const sqldialect::Statement &source = m_statements[s];
        const StatementHandle statement(connection);
        if (statement.get() == SQL_NULL_HSTMT) {
            throw Error(database.describeOdbcError(
                QStringLiteral("Préparation de la requête de pathologie impossible"),
                SQL_HANDLE_DBC, connection));
        }
        // Compiled before any value is bound: the driver's text cannot
        // carry one.
        if (!SQL_SUCCEEDED(SQLPrepareW(
                statement.get(),
                const_cast<SQLWCHAR *>(reinterpret_cast<const SQLWCHAR *>(source.text.utf16())),
                SQLINTEGER(source.text.size())))) {
            throw Error(database.describeOdbcError(
                QStringLiteral("Préparation de la requête de pathologie impossible"),
                SQL_HANDLE_STMT, statement.get()));
        }
        std::vector<Parameter> parameters(size_t(source.parameters.size()));
        for (qsizetype p = 0; p < source.parameters.size(); ++p) {
            const QString &name = source.parameters[p];
            const auto found = m_params.constFind(name.toLower());
            if (found == m_params.constEnd())
                throw Error(QStringLiteral("Le paramètre :%1 n'a pas de valeur").arg(name));
            if (!SQL_SUCCEEDED(bindValue(statement.get(), SQLUSMALLINT(p + 1), *found, datesAsText,
                                         parameters[size_t(p)]))) {
                throw Error(database.describeOdbcError(
                    QStringLiteral("Le paramètre :%1 de la requête de pathologie est refusé")
                        .arg(name),
                    SQL_HANDLE_STMT, statement.get()));
            }
        }
        const SQLRETURN executed = SQLExecute(statement.get());
        if (!SQL_SUCCEEDED(executed) && executed != SQL_NO_DATA) {
            throw Error(database.describeOdbcError(
                QStringLiteral("Exécution de la requête de pathologie impossible"), SQL_HANDLE_STMT,
                statement.get()));
        }
        if (s + 1 < m_statements.size())
            continue;

        const QString readError =
            QStringLiteral("Lecture du résultat de la requête de pathologie impossible");
        SQLSMALLINT columnCount = 0;
        if (!SQL_SUCCEEDED(SQLNumResultCols(statement.get(), &columnCount)))
            throw Error(database.describeOdbcError(readError, SQL_HANDLE_STMT, statement.get()));
        QVector<Column> columns(columnCount);
        QStringList names;
        for (SQLSMALLINT c = 0; c < columnCount; ++c) {
            QVarLengthArray<SQLWCHAR, 256> name(256);
            SQLSMALLINT nameLength = 0;
            SQLULEN size = 0;
            SQLSMALLINT nullable = 0;
            Column &column = columns[c];
            SQLRETURN r = SQLDescribeColW(statement.get(), SQLUSMALLINT(c + 1), name.data(),
                                          SQLSMALLINT(name.size()), &nameLength, &column.type,
                                          &size, &column.digits, &nullable);
            if (SQL_SUCCEEDED(r) && nameLength >= name.size()) {
                name.resize(nameLength + 1);
                r = SQLDescribeColW(statement.get(), SQLUSMALLINT(c + 1), name.data(),
                                    SQLSMALLINT(name.size()), &nameLength, &column.type, &size,
                                    &column.digits, &nullable);
            }
            if (!SQL_SUCCEEDED(r))
                throw Error(
                    database.describeOdbcError(readError, SQL_HANDLE_STMT, statement.get()));
            column.name = QString::fromUtf16(reinterpret_cast<const char16_t *>(name.data()),
                                             qMin<qsizetype>(nameLength, name.size() - 1));
            names << column.name;
        }
        QVector<Row> rows;
        if (columnCount > 0) {
            for (;;) {
                const SQLRETURN fetched = SQLFetch(statement.get());
                if (fetched == SQL_NO_DATA)
                    break;
                if (!SQL_SUCCEEDED(fetched))
                    throw Error(
                        database.describeOdbcError(readError, SQL_HANDLE_STMT, statement.get()));
                Row row(columnCount);
                for (SQLSMALLINT c = 0; c < columnCount; ++c) {
                    if (!readValue(statement.get(), SQLUSMALLINT(c + 1), columns[c], row[c])) {
                        throw Error(database.describeOdbcError(readError, SQL_HANDLE_STMT,
                                                               statement.get()));
                    }
                }
                rows.append(std::move(row));
            }
        }
        setResult(std::move(names), std::move(rows));
    }
    if (!active())
        setResult({}, {});
}
