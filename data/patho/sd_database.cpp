#include "data/patho/sd_database.h"

#include "data/common/error.h"
#include "data/config/client_config.h"
#include "data/patho/odbc_connection_string.h"
#include "data/patho/odbc_statement.h"

#include <QSqlDriver>
#include <QSqlError>
#include <QVariant>
#include <QVarLengthArray>
#include <vector>

namespace {
std::vector<TSDDatabase *> &registry()
{
    static std::vector<TSDDatabase *> databases;
    return databases;
}

int g_nextConnection = 0;

SQLUINTEGER odbcLevel(TSDDatabase::IsolationLevel level)
{
    switch (level) {
    case TSDDatabase::tiDirtyRead:
        return SQL_TXN_READ_UNCOMMITTED;
    case TSDDatabase::tiReadCommitted:
        return SQL_TXN_READ_COMMITTED;
    case TSDDatabase::tiRepeatableRead:
        return SQL_TXN_REPEATABLE_READ;
    }
    return SQL_TXN_READ_COMMITTED;
}
} // namespace

TSDDatabase::TSDDatabase(QObject *parent)
    : QObject(parent), m_connectionName(QStringLiteral("cfp_patho_%1").arg(g_nextConnection++))
{
    registry().push_back(this);
}

TSDDatabase::~TSDDatabase()
{
    disconnect();
    std::erase(registry(), this);
    if (QSqlDatabase::contains(m_connectionName))
        QSqlDatabase::removeDatabase(m_connectionName);
}

TSDDatabase *TSDDatabase::findByName(const QString &name)
{
    for (TSDDatabase *database : registry()) {
        if (database->DatabaseName.compare(name, Qt::CaseInsensitive) == 0)
            return database;
    }
    return nullptr;
}

bool TSDDatabase::isConnected() const
{
    return QSqlDatabase::contains(m_connectionName) &&
           QSqlDatabase::database(m_connectionName, false).isOpen();
}

QString TSDDatabase::param(const QString &key) const
{
    for (const QString &entry : Params) {
        const qsizetype equals = entry.indexOf(QLatin1Char('='));
        if (equals >= 0 && entry.left(equals).trimmed().compare(key, Qt::CaseInsensitive) == 0)
            return entry.mid(equals + 1);
    }
    return {};
}

QStringList TSDDatabase::secrets() const
{
    QStringList result;
    for (const QString &entry : Params) {
        const qsizetype equals = entry.indexOf(QLatin1Char('='));
        if (equals < 0 || entry.left(equals).trimmed().compare(QLatin1String("password"),
                                                               Qt::CaseInsensitive) != 0)
            continue;
        odbcconnection::Values values;
        values.password = entry.mid(equals + 1);
        result << odbcconnection::secretsOf(values);
    }
    return result;
}

QString TSDDatabase::connectionString() const
{
    const bool oracle = ServerType == stOracle;
    const QString templateText = clientconfig::pathologyTemplate(
        oracle ? QStringLiteral("oracle") : QStringLiteral("sqlserver"));
    const QString user = param(QStringLiteral("USER NAME"));
    const QString password = param(QStringLiteral("Password"));
    return odbcconnection::build(
        templateText, oracle ? odbcconnection::oracleValues(RemoteDatabase, user, password)
                             : odbcconnection::sqlServerValues(RemoteDatabase, user, password));
}

void TSDDatabase::connect()
{
    if (isConnected())
        return;
    const QString context =
        QStringLiteral("Connexion à la base de pathologie \"%1\" impossible").arg(DatabaseName);
    QString connection;
    try {
        connection = connectionString();
    } catch (const Error &error) {
        throw Error(context + QStringLiteral(" : ") + withoutSecrets(error.message(), secrets()));
    }

    QSqlDatabase db = QSqlDatabase::contains(m_connectionName)
                          ? QSqlDatabase::database(m_connectionName, false)
                          : QSqlDatabase::addDatabase(QStringLiteral("QODBC"), m_connectionName);
    // The whole string is ours: QODBC would append setUserName() and
    // setPassword() unquoted. It connects with SQL_DRIVER_NOPROMPT, so no
    // login dialog can appear whatever LoginPrompt says.
    db.setDatabaseName(connection);
    const bool opened = db.open();
    db.setDatabaseName(QString());
    if (!opened) {
        const QSqlError error = db.lastError();
        QString detail = error.databaseText().trimmed();
        if (detail.isEmpty())
            detail = error.driverText().trimmed();
        db.close();
        throw Error(withoutSecrets(context + QStringLiteral(" : ") + detail, secrets()));
    }

    auto *handle = static_cast<SQLHDBC>(nativeConnection());
    QVarLengthArray<SQLWCHAR, 128> name(128);
    SQLSMALLINT length = 0;
    if (SQL_SUCCEEDED(SQLGetInfoW(handle, SQL_DBMS_NAME, name.data(),
                                  SQLSMALLINT(name.size() * sizeof(SQLWCHAR)), &length))) {
        m_dbmsName = odbc::wideText(name.data(),
                                    qMin<qsizetype>(length / sizeof(SQLWCHAR), name.size() - 1));
    } else {
        m_dbmsName.clear();
    }
    try {
        setIsolation(handle);
    } catch (...) {
        db.close();
        throw;
    }
}

void TSDDatabase::setIsolation(void *connection)
{
    auto *handle = static_cast<SQLHDBC>(connection);
    SQLUINTEGER wanted = odbcLevel(TransIsolation);
    // A server without the level asked for (Oracle has no dirty read) gets
    // the nearest stricter one it offers.
    SQLUINTEGER offered = 0;
    if (SQL_SUCCEEDED(
            SQLGetInfoW(handle, SQL_TXN_ISOLATION_OPTION, &offered, sizeof offered, nullptr)) &&
        offered != 0 && (offered & wanted) == 0) {
        const SQLUINTEGER stricter[] = {SQL_TXN_READ_UNCOMMITTED, SQL_TXN_READ_COMMITTED,
                                        SQL_TXN_REPEATABLE_READ, SQL_TXN_SERIALIZABLE};
        for (const SQLUINTEGER level : stricter) {
            if (level > wanted && (offered & level)) {
                wanted = level;
                break;
            }
        }
    }
    // ODBC passes integer attributes in the pointer argument.
    // NOLINTNEXTLINE(performance-no-int-to-ptr)
    const auto value = reinterpret_cast<SQLPOINTER>(quintptr(wanted));
    const SQLRETURN r = SQLSetConnectAttrW(handle, SQL_ATTR_TXN_ISOLATION, value, SQL_IS_UINTEGER);
    if (!SQL_SUCCEEDED(r)) {
        throw Error(describeOdbcError(
            QStringLiteral("Niveau d'isolation refusé par la base de pathologie \"%1\"")
                .arg(DatabaseName),
            SQL_HANDLE_DBC, handle));
    }
}

void TSDDatabase::disconnect()
{
    if (!QSqlDatabase::contains(m_connectionName))
        return;
    m_openQueries = 0;
    Q_EMIT aboutToDisconnect();
    QSqlDatabase::database(m_connectionName, false).close();
    m_dbmsName.clear();
}

QSqlDatabase TSDDatabase::database()
{
    connect();
    return QSqlDatabase::database(m_connectionName, false);
}

void TSDDatabase::queryOpened()
{
    ++m_openQueries;
}

void TSDDatabase::queryClosed()
{
    if (m_openQueries > 0)
        --m_openQueries;
    if (m_openQueries == 0 && !KeepConnection)
        disconnect();
}

void *TSDDatabase::nativeConnection()
{
    if (!isConnected())
        return nullptr;
    const QVariant handle = QSqlDatabase::database(m_connectionName, false).driver()->handle();
    return *static_cast<SQLHDBC const *>(handle.constData());
}

bool TSDDatabase::comparesDatesAsText() const
{
    return m_dbmsName.startsWith(QLatin1String("SQLite"), Qt::CaseInsensitive);
}

QString TSDDatabase::describeOdbcError(const QString &context, short handleType, void *handle) const
{
    const QString detail = odbc::diagnostics(handleType, handle);
    return withoutSecrets(detail.isEmpty() ? context : context + QStringLiteral(" : ") + detail,
                          secrets());
}
