#pragma once

#include "data/common/row_set.h"
#include "data/common/sql_dialect.h"
#include "data/config/client_config.h"

#include <functional>
#include <QByteArray>
#include <QElapsedTimer>
#include <QObject>
#include <QPointer>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <QVariantList>
#include <QVector>

class Error;
class TDataSet;

// A connection to the general or the department database, named by alias
// and resolved through the client configuration: a SQLite file (the local
// engine) or a PostgreSQL server. Connects on demand when one of its data
// sets opens or executes.
class TAdsConnection : public QObject {
    Q_OBJECT
public:
    enum ServerType { stADS_REMOTE = 1, stADS_LOCAL = 2 };

    explicit TAdsConnection(QObject *parent = nullptr);
    ~TAdsConnection() override;

    QString AliasName;
    int AdsServerTypes = stADS_REMOTE | stADS_LOCAL;
    bool LoginPrompt = false;

    bool isConnected() const;
    // Throws Error when the alias cannot be resolved or the engine refuses.
    void connect();
    // A PostgreSQL session that the server ended (restarted, or an
    // administrator's doing) is only found out by its next statement: this
    // tries a trivial one and, when it fails, connects once more, the data
    // sets keeping their rows. Throws Error, saying the server is
    // unreachable and what to check, when that connection fails too.
    void reopenIfEnded();
    // Closes every data set open on this connection, releases their
    // statements and ends the engine connection, which drops its
    // temporary tables. Never throws.
    void disconnect();

    // Connects on demand.
    QSqlDatabase database();
    // The engine connection if there is one; never connects, never throws.
    QSqlDatabase currentDatabase() const;
    sqldialect::Engine engine() const { return m_engine; }

    // A message for a failed engine call: the context, then the engine's text.
    static QString describe(const QString &context, const QSqlError &error);
    // The same for a statement of this connection that started at `started`:
    // on PostgreSQL a lock or statement wait that reached its limit
    // (lock_timeout_ms, statement_timeout_s) is told as such, naming the
    // server and the setting.
    QString describe(const QString &context, const QSqlError &error,
                     const QElapsedTimer &started) const;

    // Reads every row of an executed query. Throws Error with the context.
    struct Fetched {
        QStringList names;
        RowSet rows; // column by column, as the data sets hold them
    };
    static Fetched fetchAll(QSqlQuery &query, const QString &context);

    // Called now and then (at most every few milliseconds) while a statement
    // runs or waits for a lock on the local engine, so that a window can
    // repaint. It must not use this connection. Empty: nothing is called.
    // Setting one starts an operation: the lock waits of its statements
    // share one busy_timeout_ms (SQLite) or lock_timeout_ms (PostgreSQL), as
    // those of a connection's first statements (its opening) do.
    void setWaitCallback(std::function<void()> callback);
    // Whether this build calls it on SQLite (a build option).
    static bool callsBackOnSqlite();

    // A deterministic SQL function of `arguments` values on this SQLite
    // connection, for statements that compute in the engine what the
    // program computes the same way. Its values arrive as Qt's driver reads
    // them (NULL a null QVariant, text a QString through SQLite's UTF-16,
    // integers qlonglong, reals double, blobs QByteArray); it returns a
    // QString, a QByteArray (a blob) or a null QVariant; an Error it throws
    // fails the statement with its message. False, registering nothing, on
    // PostgreSQL or when this build does not reach the driver's SQLite (the
    // wait handlers' build option). Connects on demand.
    using SqlFunction = std::function<QVariant(const QVariantList &)>;
    bool addSqliteFunction(const QString &name, int arguments, SqlFunction function);
    // Whether the last error described on this connection was a wait that
    // reached its limit (lock_timeout_ms, statement_timeout_s), for a caller
    // that tells it apart from its own statement's faults.
    bool lastErrorEndedAWait() const { return m_lastErrorEndedAWait; }

    // On PostgreSQL every statement of a data set runs through libpq's
    // asynchronous calls: the wait callback, if any, runs while the server
    // works or waits for a lock, and the statement is never a named
    // prepared one (Qt's driver prepares with SQL's PREPARE, a name that a
    // pooled server session would keep for another client).
    bool waitsAsynchronously() const;
    // Runs one statement that way; returns the rows it changed and, with
    // `result`, the rows it returned, typed as Qt's driver types them.
    // Throws Error.
    int execWaiting(const sqldialect::Statement &statement, const QVariantList &values,
                    Fetched *result = nullptr);

    // PostgreSQL's COPY … FROM STDIN into `table` (its SQL name) and
    // `columns`, inside the transaction the caller opened: many rows in one
    // statement, the fastest way in. Until endCopy() or abortCopy() nothing
    // else may run on the connection. Each throws Error, its message
    // starting with `context`.
    void beginCopy(const QString &table, const QStringList &columns, const QString &context);
    // One row, values as dates::toSqlValue gives them.
    void copyRow(const QVector<QVariant> &values);
    // Sends the rows still held and waits for the server's answer (with the
    // wait callback): an error of any row surfaces here.
    void endCopy();
    // Ends the copy without its rows, so that the transaction can roll
    // back. Never throws.
    void abortCopy() noexcept;

    // Whether a WriteTransaction is open on the engine connection.
    bool inTransaction() const { return m_transactionDepth > 0; }
    // PostgreSQL: one statement giving the current transaction, and it
    // alone, the alias's bounds and the session values the tool reads with
    // (set_config(…, true)), with LargeStatementMemory's work_mem while one
    // lives; a pooled server session keeps none of them. Its lock_timeout is
    // what the operation has left of lock_timeout_ms.
    QString transactionSettings();

    // PostgreSQL: the expression giving the current transaction at least
    // `kilobytes` of work_mem, a larger setting left as it is.
    static QString workMemConfig(qint64 kilobytes);

    // Refuses a server that accepts no writes (a hot standby, or a session
    // whose transactions are read-only), naming the alias, the server and
    // what to change. Connects on demand; nothing on SQLite. Throws Error.
    void requireWritable();
    // Whether the server accepts writes (always on SQLite). Throws Error.
    bool acceptsWrites();
    // The message of requireWritable() for this connection's server.
    QString readOnlyMessage() const;

    // A message for a failed statement of this connection: when the
    // server connection itself is gone (a server stopped or failed over, a
    // pooler that dropped it), one text saying so instead of libpq's.
    QString describeFailure(const QString &context, const QSqlError &error) const;
    // Whether the engine connection was lost (PostgreSQL).
    bool connectionLost() const;
    // That text, after `context`.
    QString lostMessage(const QString &context) const;
    // What an error's SQLSTATE says of the server rather than of the
    // statement: lostMessage() for a connection gone, readOnlyMessage() for
    // a write the server refuses as read-only; empty otherwise.
    QString serverStateMessage(const QString &context, const QString &sqlState) const;

    // For data sets: those open on this connection are closed by disconnect().
    void attach(TDataSet *dataSet);
    void detach(TDataSet *dataSet);

Q_SIGNALS:
    // Before the engine connection ends: release every QSqlQuery on it.
    void aboutToDisconnect();

private:
    friend class WriteTransaction;
    friend class LargeStatementMemory;
    void installSqliteHandlers(QSqlDatabase &db, int busyTimeoutMs);
    // The explanation of a PostgreSQL error `sqlState` after `elapsedMs` when
    // it is the end of a bounded wait; empty otherwise.
    QString waitExplanation(const QString &sqlState, qint64 elapsedMs) const;
    // The server's error `message` (libpq's text) after `elapsedMs`: the end
    // of a bounded wait told as such, otherwise the context and the text.
    Error serverError(const QString &context, const char *message, const QString &sqlState,
                      qint64 elapsedMs) const;
    static int onSqliteProgress(void *self);
    static int onSqliteBusy(void *self, int attempt);
    void callWaitCallback();
    // The libpq connection under QPSQL's (connects on demand). Throws Error.
    struct pg_conn *pgConnection(const QString &context);
    // Lets the wait callback run until the server's answer is in. Throws Error.
    void waitForServer(struct pg_conn *native, const QString &context);
    void sendCopyBuffer();
    // What the operation has left of lock_timeout_ms (at least 1 ms: 0
    // would be no limit), and a statement's time counted against it.
    int lockTimeLeftMs() const;
    void spendLockTime(const QElapsedTimer &started);
    // The statement that gives the transaction m_lockLimitMs.
    QString lockLimitSetting() const;

    QString m_connectionName;
    std::function<void()> m_waitCallback;
    QElapsedTimer m_sinceCallback;
    // SQLite's lock waits since the operation started: those ended, and
    // the one under way.
    QElapsedTimer m_busyWaited;
    qint64 m_busySpentMs = 0;
    qint64 m_busyCurrentMs = 0;
    int m_busyTimeoutMs = 0;
    sqldialect::Engine m_engine = sqldialect::Engine::Sqlite;
    clientconfig::AliasTarget m_target; // as resolved at the last connect
    QVector<QPointer<TDataSet>> m_dataSets;
    int m_transactionDepth = 0; // WriteTransactions open, the outermost first
    int m_session = 0;          // counts the engine connections made
    bool m_copying = false;
    // PostgreSQL's lock waits since the operation started. The server does
    // not tell how long a statement waited for locks: the whole time of
    // each statement the tool sends is counted, a bound of its waits, and
    // each statement waits at most what is left (lockTimeLeftMs).
    qint64 m_lockSpentMs = 0;
    int m_lockLimitMs = 0;                      // the lock_timeout the statements now run under
    mutable bool m_lastErrorEndedAWait = false; // set as errors are described
    QString m_copyContext;
    QByteArray m_copyBuffer;
    QElapsedTimer m_copyStarted;
    // LargeStatementMemory's work_mem on PostgreSQL, sent with each
    // statement outside a transaction (transactionSettings()); 0: none.
    qint64 m_largeWorkMemKb = 0;
    int m_largeWorkMemSession = 0; // the engine connection it was asked on
};

// While it lives, the engine gives the connection's statements at least
// `megabytes` of working memory, then goes back to its setting: for one
// statement over many rows. SQLite: the page cache (2 MB by default), whose
// dirty pages would otherwise spill to the file many times over, each spill
// syncing the journal first. PostgreSQL: work_mem (4 MB by default, twice
// that for a hash), below which a hash join over many rows runs in batches
// through temporary files; never a session setting (a pooled server session
// would keep it): for the current transaction until its end, or for each
// statement outside one. A larger setting is left as it is. Connects on
// demand; throws Error.
class LargeStatementMemory {
public:
    LargeStatementMemory(TAdsConnection &connection, int megabytes);
    ~LargeStatementMemory();
    LargeStatementMemory(const LargeStatementMemory &) = delete;
    LargeStatementMemory &operator=(const LargeStatementMemory &) = delete;

private:
    QPointer<TAdsConnection> m_connection; // set when the setting was raised
    QString m_restore;                     // SQLite: the statement that gives it back
    // PostgreSQL outside a transaction: the connection's values before.
    qint64 m_previousWorkMemKb = 0;
    int m_previousWorkMemSession = 0;
};
