/*
 * Opens Qt SQL connections under generated names and runs the tests' SQL on them. A TestConnection
 * holds just the name and an engine flag: each statement looks the connection up again in Qt's
 * registry, and the destructor closes and removes it. Reads go through rows(), on which scalar()
 * builds, and writes through exec(). These end the process on an SQL error, so a test that expects
 * a refusal uses tryExec().
 */
#include "tests/support/test_connection.h"

#include "data/config/client_config.h"
#include "tests/support/testsupport.h"

#include <QAtomicInt>
#include <QFileInfo>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QSqlRecord>
#include <QStringList>
#include <utility>

namespace testsupport {

namespace {

QAtomicInt g_counter;

QString nextName()
{
    // Names must not repeat, because addDatabase replaces a connection already registered under
    // the same name. The atomic counter keeps them distinct when several threads open connections.
    return QStringLiteral("test_connection_%1").arg(g_counter.fetchAndAddRelaxed(1));
}

QSqlDatabase databaseOf(const QString &name)
{
    // The `false` stops Qt from reopening a closed connection during the lookup.
    return QSqlDatabase::database(name, false);
}

// PostgreSQL cannot prepare DDL: statements without values run as they are.
bool runQuery(QSqlQuery &query, const QString &sql, const QVariantList &values)
{
    if (values.isEmpty())
        return query.exec(sql);
    if (!query.prepare(sql))
        return false;
    // Values bind by position: the first goes to the first placeholder, and so on.
    for (const QVariant &value : values)
        query.addBindValue(value);
    return query.exec();
}

} // namespace

TestConnection TestConnection::openSqlite(const QString &path, const QString &options)
{
    const QString name = nextName();
    QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name);
    db.setDatabaseName(path);
    db.setConnectOptions(options);
    if (!db.open())
        qFatal("test connection: cannot open %s: %s", qPrintable(path),
               qPrintable(db.lastError().text()));
    return TestConnection(name, false);
}

TestConnection TestConnection::sqlite(const QString &path)
{
    // The test waits for the tool's locks rather than failing beside it.
    return openSqlite(path, QStringLiteral("QSQLITE_BUSY_TIMEOUT=20000"));
}

TestConnection TestConnection::sqliteReadOnly(const QString &path)
{
    // Checked beforehand so that a wrong path is reported as a missing file, not as a general open
    // error.
    if (!QFileInfo(path).isFile())
        qFatal("test connection: no file %s", qPrintable(path));
    return openSqlite(path, QStringLiteral("QSQLITE_OPEN_READONLY"));
}

TestConnection TestConnection::postgres(const QString &database)
{
    const QString name = nextName();
    QSqlDatabase db = openPgConnection(name, database);
    if (!db.isOpen())
        qFatal("test connection: cannot open %s: %s", qPrintable(database),
               qPrintable(db.lastError().text()));
    // The object exists before the first statement, because exec() finds the connection through
    // its name.
    TestConnection connection(name, true);
    // As the tool's sessions: what is stored is what is read.
    connection.exec(QStringLiteral("SET TimeZone = 'UTC'"));
    return connection;
}

TestConnection TestConnection::alias(const QString &alias)
{
    const clientconfig::AliasTarget target = clientconfig::resolveAlias(alias);
    // client.ini decides the engine. For SQLite only the path is taken over, so the 20000 ms wait
    // of sqlite() applies whatever busy_timeout_ms the alias names.
    if (target.engine == sqldialect::Engine::Postgresql)
        return postgres(target.database);
    return sqlite(target.path);
}

TestConnection::~TestConnection()
{
    // An empty name marks an object that was moved from; its connection now belongs to the other
    // one.
    if (m_name.isEmpty())
        return;
    // The handle used here is a temporary, gone before the next line: Qt warns when a connection
    // is removed while a handle to it is still in use.
    databaseOf(m_name).close();
    QSqlDatabase::removeDatabase(m_name);
}

TestConnection::TestConnection(TestConnection &&other) noexcept
    : m_name(std::exchange(other.m_name, QString())), m_postgres(other.m_postgres)
{
}

bool TestConnection::tryExec(const QString &sql, QString *error) const
{
    QSqlQuery query(databaseOf(m_name));
    if (query.exec(sql))
        return true;
    // `error` is written only on failure, so it keeps its earlier text after a success.
    if (error)
        *error = query.lastError().text();
    return false;
}

void TestConnection::exec(const QString &sql, const QVariantList &values) const
{
    QSqlQuery query(databaseOf(m_name));
    if (!runQuery(query, sql, values))
        qFatal("test connection: %s\n%s", qPrintable(query.lastError().text()), qPrintable(sql));
}

void TestConnection::execAll(const QStringList &statements) const
{
    for (const QString &statement : statements)
        exec(statement);
}

QVector<QVariantList> TestConnection::rows(const QString &sql, const QVariantList &values) const
{
    QSqlQuery query(databaseOf(m_name));
    // Each row is copied out once in order, so the driver need not keep earlier rows for going
    // back.
    query.setForwardOnly(true);
    if (!runQuery(query, sql, values))
        qFatal("test connection: %s\n%s", qPrintable(query.lastError().text()), qPrintable(sql));
    QVector<QVariantList> result;
    const int columns = query.record().count();
    while (query.next()) {
        QVariantList row;
        for (int c = 0; c < columns; ++c)
            row << query.value(c);
        result << row;
    }
    return result;
}

QVariant TestConnection::scalar(const QString &sql, const QVariantList &values) const
{
    const QVector<QVariantList> result = rows(sql, values);
    // No row gives a null QVariant, and so does a stored NULL: isNull() cannot tell the two apart.
    return result.isEmpty() || result.first().isEmpty() ? QVariant() : result.first().first();
}

QString sqlLiteral(const QString &text)
{
    // For example l'an becomes 'l''an', outer quotes included. Backslashes pass unchanged, as in
    // standard SQL strings.
    QString doubled = text;
    doubled.replace(QLatin1Char('\''), QStringLiteral("''"));
    return QLatin1Char('\'') + doubled + QLatin1Char('\'');
}

QString sqlIdentifier(const QString &name)
{
    // For example a"b becomes "a""b". Quoting also keeps upper case, which PostgreSQL would
    // otherwise fold to lower.
    QString doubled = name;
    doubled.replace(QLatin1Char('"'), QStringLiteral("\"\""));
    return QLatin1Char('"') + doubled + QLatin1Char('"');
}

} // namespace testsupport
