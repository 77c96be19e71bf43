#pragma once

#include <memory>
#include <QSqlQuery>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <QVector>

class TAdsConnection;

// Many rows into one table, inside the transaction the caller holds: one
// COPY on PostgreSQL, several rows an INSERT on SQLite. An error may
// surface at a later row or at finish(); the caller then rolls its
// transaction back. Rows still held when it goes without finish() are
// dropped, and an open COPY is ended without them.
class BulkInsert {
public:
    // `table` and `columns` as SQL names; `context` starts every error.
    BulkInsert(TAdsConnection &connection, QString table, QStringList columns, QString context);
    ~BulkInsert();
    BulkInsert(const BulkInsert &) = delete;
    BulkInsert &operator=(const BulkInsert &) = delete;

    // One row, a value per column (a date as a QDate). Throws Error.
    void add(const QVector<QVariant> &row);
    // Sends the rows still held. Throws Error.
    void finish();

private:
    std::unique_ptr<QSqlQuery> prepareInsert(int rowCount) const;
    void flushPending();

    TAdsConnection &m_connection;
    const QString m_table;
    const QStringList m_columns;
    const QString m_context;
    // The engine's client looks each parameter up among all of the
    // statement's: past a few hundred parameters a statement, a row costs
    // more, not less.
    static constexpr int kParametersPerStatement = 256;
    const int m_rowsPerStatement;
    std::unique_ptr<QSqlQuery> m_fullInsert; // prepared once, bound again
    QVector<QVariant> m_pending;
    int m_pendingRows = 0;
    bool m_copying = false;
};
