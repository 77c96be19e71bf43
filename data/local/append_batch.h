#pragma once

#include "data/local/bulk_insert.h"
#include "data/local/write_transaction.h"

#include <memory>
#include <QPointer>
#include <QSqlQuery>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <QVariantList>
#include <QVector>

class TAdsConnection;
class TAdsTable;

// Inserts the rows appended to one plain table: one row per statement, or,
// inside a batch, in one transaction through a BulkInsert.
class TableAppender {
public:
    explicit TableAppender(TAdsConnection &connection) : m_connection(connection) {}
    TableAppender(const TableAppender &) = delete;
    TableAppender &operator=(const TableAppender &) = delete;

    // The table the next rows go to (its name as the user wrote it).
    void setTable(const QString &tableName);
    // Throws Error; inside a batch the error may come from an earlier row,
    // and the batch is then rolled back.
    void append(const QStringList &fieldNames, const QVariantList &values);

    // Returns the batch's number, for its guard to know it is still the
    // one open. Throws Error.
    int beginBatch();
    bool inBatch(int batch) const { return m_inBatch && m_batch == batch; }
    // Sends what is pending and commits. Throws Error; the batch is then
    // rolled back.
    void commitBatch();
    void rollbackBatch() noexcept;
    // Releases the prepared statements (before the engine connection ends).
    void release() noexcept;

private:
    void appendRow(const QStringList &fieldNames, const QVariantList &values);
    std::unique_ptr<QSqlQuery> prepareInsert();
    void flushPending();
    QString failure() const;

    TAdsConnection &m_connection;
    QString m_tableName;
    std::unique_ptr<QSqlQuery> m_insert;
    QStringList m_insertFields;
    std::unique_ptr<BulkInsert> m_bulk; // the batch's rows not yet sent
    // A private one: the table is the connection's own, so SQLite's file
    // is not locked for writers; a savepoint inside a caller's transaction.
    std::unique_ptr<WriteTransaction> m_transaction;
    bool m_inBatch = false;
    int m_batch = 0;
};

// Groups the appends to a plain table in one transaction, sent to the
// engine many rows per statement: for connection-private tables, whose
// rows no one else can see before the commit anyway. Rolled back unless
// commit() ran: when the guard goes, when the table closes or its
// connection ends, and after any append error (an error may surface at a
// later append or at the commit).
class AppendBatch {
public:
    // Throws Error when the transaction cannot start or a batch is already
    // open on the table.
    explicit AppendBatch(TAdsTable &table);
    ~AppendBatch();
    AppendBatch(const AppendBatch &) = delete;
    AppendBatch &operator=(const AppendBatch &) = delete;

    // Throws Error, also when the batch was already rolled back (the rows
    // are then not in the table).
    void commit();

private:
    QPointer<TAdsTable> m_table;
    QString m_tableName;
    int m_batch = 0;
    bool m_committed = false;
};
