#include "data/patho/sd_query.h"

#include "data/common/error.h"
#include "data/patho/odbc_statement.h"
#include "data/patho/sd_database.h"

#include <QVarLengthArray>
#include <vector>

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
    m_params.set(m_prepared ? m_statements : sqldialect::prepare(m_sql, sqldialect::Engine::Odbc),
                 name, value);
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
        const odbc::StatementHandle statement(connection);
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
        const QVariantList values = m_params.valuesFor(source);
        std::vector<odbc::Parameter> parameters(size_t(values.size()));
        for (qsizetype p = 0; p < values.size(); ++p) {
            if (!SQL_SUCCEEDED(odbc::bindValue(statement.get(), SQLUSMALLINT(p + 1), values[p],
                                               datesAsText, parameters[size_t(p)]))) {
                throw Error(database.describeOdbcError(
                    QStringLiteral("Le paramètre :%1 de la requête de pathologie est refusé")
                        .arg(source.parameters[p]),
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
        QVector<odbc::Column> columns(columnCount);
        QStringList names;
        for (SQLSMALLINT c = 0; c < columnCount; ++c) {
            QVarLengthArray<SQLWCHAR, 256> name(256);
            SQLSMALLINT nameLength = 0;
            SQLULEN size = 0;
            SQLSMALLINT nullable = 0;
            odbc::Column &column = columns[c];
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
            column.name = odbc::wideText(name.data(), qMin<qsizetype>(nameLength, name.size() - 1));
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
                    if (!odbc::readValue(statement.get(), SQLUSMALLINT(c + 1), columns[c],
                                         row[c])) {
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
