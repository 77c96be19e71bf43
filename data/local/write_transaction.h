#pragma once

#include <QString>

class TAdsConnection;

// One transaction that writes on a connection, rolled back unless
// committed (also when the connection ends first). SQLite takes its write
// lock at the start (BEGIN IMMEDIATE), so that nothing changes between the
// statements that follow; PostgreSQL locks the rows that a SELECT ending
// with rowLock() reads.
class WriteTransaction {
public:
    // Throws Error, `what` naming the transaction ("du journal").
    WriteTransaction(TAdsConnection &connection, const QString &what);
    ~WriteTransaction();
    WriteTransaction(const WriteTransaction &) = delete;
    WriteTransaction &operator=(const WriteTransaction &) = delete;

    // Throws Error; the transaction is then rolled back.
    void commit();

    // What ends a SELECT that must lock the rows it reads until the commit:
    // " FOR UPDATE" on PostgreSQL, nothing on SQLite (whose lock is held).
    QString rowLock() const;

private:
    void run(const QString &sql, const QString &context);

    TAdsConnection &m_connection;
    QString m_what;
    bool m_open = false;
};
