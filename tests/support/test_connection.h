#pragma once

#include <QString>
#include <QVariant>
#include <QVariantList>
#include <QVector>

// The one way a test opens a connection of its own to a database, beside
// the tool's: a SQLite file, a database of the test server as its
// superuser, or whatever an alias of the current client.ini resolves to.
// It lives in the thread that creates it. Setup failures end the process
// (qFatal): they are the test's, not the tool's.
namespace testsupport {

class TestConnection {
public:
    static TestConnection sqlite(const QString &path);
    // An existing file only, opened read-only, so the test cannot change it.
    static TestConnection sqliteReadOnly(const QString &path);
    static TestConnection postgres(const QString &database);
    // The department ("BM") or general ("Data") database of the current configuration.
    static TestConnection alias(const QString &alias);
    ~TestConnection();
    TestConnection(TestConnection &&other) noexcept;
    TestConnection(const TestConnection &) = delete;
    TestConnection &operator=(const TestConnection &) = delete;
    TestConnection &operator=(TestConnection &&) = delete;

    void exec(const QString &sql, const QVariantList &values = {}) const;
    void execAll(const QStringList &statements) const;
    // False with the engine's message instead of ending the process.
    bool tryExec(const QString &sql, QString *error = nullptr) const;
    QVector<QVariantList> rows(const QString &sql, const QVariantList &values = {}) const;
    QVariant scalar(const QString &sql, const QVariantList &values = {}) const;
    bool isPostgres() const { return m_postgres; }
    // The Qt SQL connection name, for code that takes one.
    const QString &connectionName() const { return m_name; }

private:
    static TestConnection openSqlite(const QString &path, const QString &options);
    TestConnection(QString name, bool postgres) : m_name(std::move(name)), m_postgres(postgres) {}
    QString m_name;
    bool m_postgres = false;
};

// A value written into SQL text as a literal or an identifier, its quotes
// doubled: for the few statements that take no bound value (roles,
// passwords of logins, the shells' scripts).
QString sqlLiteral(const QString &text);
QString sqlIdentifier(const QString &name);

} // namespace testsupport
