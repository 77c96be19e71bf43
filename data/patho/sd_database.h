#pragma once

#include <QObject>
#include <QSqlDatabase>
#include <QString>
#include <QStringList>

// The pathology SQL connection over ODBC. The connection string is built
// from the server kind's template in the client configuration, filled with
// the "USER NAME" and "Password" entries of Params and with RemoteDatabase,
// every value quoted so that none can add attributes. TransIsolation is set
// on the connection handle once open; a server without the level asked for
// gets the nearest stricter one it offers (Oracle has no dirty read).
class TSDDatabase : public QObject {
    Q_OBJECT
public:
    enum TServerType { stSQLServer, stOracle };
    enum IsolationLevel { tiDirtyRead, tiReadCommitted, tiRepeatableRead };

    explicit TSDDatabase(QObject *parent = nullptr);
    ~TSDDatabase() override;

    QString DatabaseName;
    TServerType ServerType = stSQLServer;
    bool LoginPrompt = false;
    bool KeepConnection = false;
    IsolationLevel TransIsolation = tiDirtyRead;
    QString SessionName = QStringLiteral("Default");
    QStringList Params;
    QString RemoteDatabase;

    // The name under which the tool's pathology connection is declared; its
    // queries name it in lower case, and names match without regard to case.
    static constexpr auto kPathoDatabaseName = "DatabaseMLQV";

    // Case-insensitive lookup among the live databases, as queries do.
    static TSDDatabase *findByName(const QString &name);

    bool isConnected() const;
    void connect();    // throws Error; the message never holds a password
    void disconnect(); // never throws

    // Connects on demand.
    QSqlDatabase database();

    // The connection string for the current settings (password included:
    // never show it). Throws Error when the template is missing or unusable,
    // or when a value cannot travel safely (odbcconnection::build).
    QString connectionString() const;

    // For queries: the connection closes when the last open one closes
    // unless KeepConnection is on.
    void queryOpened();
    void queryClosed();

    // For queries, while connected: the ODBC connection handle (SQLHDBC),
    // the server's product name (SQL_DBMS_NAME, read once per connection),
    // and whether it compares date-times as the stored text (SQLite).
    void *nativeConnection();
    const QString &dbmsName() const { return m_dbmsName; }
    bool comparesDatesAsText() const;

    // Every password this component knows, as given and as quoted: what
    // an error message must never show.
    QStringList secrets() const;
    // The driver's diagnostics of an ODBC handle after `context`, secrets removed.
    QString describeOdbcError(const QString &context, short handleType, void *handle) const;

Q_SIGNALS:
    void aboutToDisconnect();

private:
    QString param(const QString &key) const;
    void setIsolation(void *connection);

    QString m_connectionName;
    QString m_dbmsName;
    int m_openQueries = 0;
};
