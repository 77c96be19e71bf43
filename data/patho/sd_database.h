#pragma once

#include <functional>
#include <memory>
#include <QObject>
#include <QString>
#include <QStringList>

namespace odbc {
class CallWatch;
class ConnectionHandle;
} // namespace odbc

// The pathology SQL connection over ODBC. The connection string is built
// from the server kind's template in the client configuration, filled with
// the "USER NAME" and "Password" entries of Params and with RemoteDatabase,
// every value quoted so that none can add attributes. TransIsolation is set
// on the connection handle once open; a server without the level asked for
// gets the nearest stricter one it offers (Oracle has no dirty read).
//
// Connecting, disconnecting and the queries' statements run on a worker
// thread, since a server may keep them waiting for as long as it likes;
// the calling thread waits for them and, with a wait callback, lets a
// window repaint meanwhile. The ODBC handles are used by one thread at a
// time: the worker while it runs, the calling thread before and after.
// Every wait is bounded by the kind's section of the client configuration
// (login_timeout_s, query_timeout_s): past it the calling thread gives up
// with a message naming the server and the wait, and a worker still held
// by its driver ends alone, owning the connection it uses.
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

    // Called every few milliseconds on the calling thread while a statement,
    // the connection or the disconnection waits on the server, so that a
    // window can repaint. It must not use this database or its queries.
    // Empty: the calling thread just waits.
    void setWaitCallback(std::function<void()> callback) { m_waitCallback = std::move(callback); }
    const std::function<void()> &waitCallback() const { return m_waitCallback; }

    // The connection string for the current settings (password included:
    // never show it). Throws Error when the template is missing or unusable,
    // or when a value cannot travel safely (odbcconnection::build).
    QString connectionString() const;

    // For queries: the connection closes when the last open one closes
    // unless KeepConnection is on.
    void queryOpened();
    void queryClosed();

    // For queries, while connected: the ODBC connection, shared with the
    // worker that runs a statement on it, the server's product name
    // (SQL_DBMS_NAME, read once per connection), and whether it compares
    // date-times as the stored text (SQLite).
    std::shared_ptr<odbc::ConnectionHandle> connectionHandle() const { return m_connection; }
    const QString &dbmsName() const { return m_dbmsName; }
    bool comparesDatesAsText() const;
    // For queries, while connected: how long one call of a statement may
    // wait (query_timeout_s), and a fresh watch of that wait.
    int queryTimeoutS() const;
    std::shared_ptr<odbc::CallWatch> newQueryWatch() const;

    // Every password this component knows, as given and as quoted: what
    // an error message must never show.
    QStringList secrets() const;

Q_SIGNALS:
    void aboutToDisconnect();

private:
    QString param(const QString &key) const;
    QString kind() const;
    // "… (clé KEY de la section [SECTION] de …/client.ini)": where a wait is set.
    QString waitSetting(const QString &key) const;
    QString serverText() const;

    std::shared_ptr<odbc::ConnectionHandle> m_connection; // null while not connected
    std::function<void()> m_waitCallback;
    int m_loginTimeoutS = 0;
    int m_queryTimeoutS = 0;
    QString m_waitsSection;
    QString m_dbmsName;
    int m_openQueries = 0;
};
