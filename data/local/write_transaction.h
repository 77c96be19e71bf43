#pragma once

#include <QSqlDatabase>
#include <QString>

class TAdsConnection;

// One transaction on a connection, rolled back unless committed (also when
// the connection ends first). Inside another one on the same connection it
// is a savepoint of it: its commit keeps its statements for the outer
// transaction to commit, its rollback undoes them alone.
//
// On PostgreSQL the transaction sets the alias's bounds and the session
// values the tool reads with (set_config(…, true)): they last until its end
// only, so that a pooled server session that ran it keeps none of them,
// and another program's settings left on that session do not apply.
class WriteTransaction {
public:
    enum class Kind {
        // SQLite takes its write lock at the start (BEGIN IMMEDIATE), so that
        // nothing changes between the statements that follow; PostgreSQL
        // locks the rows that a SELECT ending with rowLock() reads.
        Write,
        // Writes only connection-private tables: no lock on SQLite's file.
        Private,
        // Reads only: PostgreSQL's READ ONLY, which a replica accepts.
        ReadOnly,
    };

    // Throws Error, `what` naming the transaction ("du journal").
    WriteTransaction(TAdsConnection &connection, const QString &what, Kind kind = Kind::Write);
    ~WriteTransaction();
    WriteTransaction(const WriteTransaction &) = delete;
    WriteTransaction &operator=(const WriteTransaction &) = delete;

    // Throws Error; the transaction is then rolled back.
    void commit();
    // Undoes it now rather than when the guard goes. Never throws.
    void rollback() noexcept;

    // What ends a SELECT that must lock the rows it reads until the commit:
    // " FOR UPDATE" on PostgreSQL, nothing on SQLite (whose lock is held).
    QString rowLock() const;

    // Whether it is a savepoint inside another transaction.
    bool nested() const { return !m_savepoint.isEmpty(); }

private:
    void run(const QString &sql, const QString &context);

    TAdsConnection &m_connection;
    QString m_what;
    QString m_savepoint; // empty for the outermost transaction
    int m_session = 0;   // the engine connection it runs on
    bool m_open = false;
};

// The same guard for a bare QSqlDatabase that no alias names (a file the
// tool creates): rolled back unless committed, with the same messages.
class DatabaseTransaction {
public:
    // Throws Error, `what` naming the transaction ("de Periodes").
    DatabaseTransaction(const QSqlDatabase &database, const QString &what);
    ~DatabaseTransaction();
    DatabaseTransaction(const DatabaseTransaction &) = delete;
    DatabaseTransaction &operator=(const DatabaseTransaction &) = delete;

    // Throws Error; the transaction is then rolled back.
    void commit();

private:
    QSqlDatabase m_database;
    QString m_what;
    bool m_open = false;
};
