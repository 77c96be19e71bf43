/*
 * Writes appended rows either one INSERT at a time or, within a batch, through a BulkInsert inside
 * one transaction. AppendBatch is the scope guard: it starts the batch, keeps its number and rolls
 * back on destruction unless commit() was reached. The number ties a guard to its own batch, since
 * the table may roll that batch back earlier and another may start. An append error undoes the
 * whole batch, and rows are certain to be stored only after the commit succeeds.
 */
#include "data/local/append_batch.h"

#include "data/common/dates.h"
#include "data/common/error.h"
#include "data/local/ads_connection.h"
#include "data/local/ads_table.h"
#include "data/local/sql_names.h"

#include <QSqlError>
#include <utility>

void TableAppender::setTable(const QString &tableName)
{
    release();
    m_tableName = tableName;
}

QString TableAppender::failure() const
{
    return QStringLiteral("Ajout dans la table %1 impossible").arg(m_tableName);
}

void TableAppender::append(const QStringList &fieldNames, const QVariantList &values)
{
    try {
        appendRow(fieldNames, values);
    } catch (const Error &) {
        // A batch is all or nothing.
        rollbackBatch();
        throw;
    }
}

void TableAppender::appendRow(const QStringList &fieldNames, const QVariantList &values)
{
    // The comparison includes order, so going from (A, B) to (B, A) counts as a change. Pending
    // rows are sent first because a BulkInsert has its columns fixed at construction.
    if (m_insertFields != fieldNames) {
        flushPending();
        m_insert.reset();
        // The result is dropped; the call matters only if it throws, which leaves m_insertFields
        // unset so that the same list is checked again next time.
        for (const QString &field : fieldNames)
            sqlnames::field(field);
        m_insertFields = fieldNames;
    }
    if (m_inBatch) {
        if (!m_bulk) {
            QStringList columns;
            for (const QString &field : std::as_const(m_insertFields))
                columns << sqlnames::field(field);
            m_bulk = std::make_unique<BulkInsert>(m_connection, sqlnames::table(m_tableName),
                                                  columns, failure());
        }
        // Values are passed unconverted, as BulkInsert takes dates as QDate, unlike the single-row
        // path below.
        m_bulk->add(values);
        return;
    }
    // Prepared on the first row and reused until the field list changes or the statement is
    // released.
    if (!m_insert)
        m_insert = prepareInsert();
    for (int i = 0; i < values.size(); ++i)
        m_insert->bindValue(i, dates::toSqlValue(values[i]));
    if (!m_insert->exec())
        throw Error(TAdsConnection::describe(failure(), m_insert->lastError()));
}

std::unique_ptr<QSqlQuery> TableAppender::prepareInsert()
{
    QStringList columns;
    QStringList marks;
    for (const QString &field : std::as_const(m_insertFields)) {
        columns << sqlnames::field(field);
        marks << QStringLiteral("?");
    }
    auto insert = std::make_unique<QSqlQuery>(m_connection.database());
    // Fields A and B give "(A, B) VALUES (?, ?)", so mark i takes value i. The three texts go to
    // one arg() call, which keeps a "%2" inside a name from being replaced.
    if (!insert->prepare(QStringLiteral("INSERT INTO %1 (%2) VALUES (%3)")
                             .arg(sqlnames::table(m_tableName), columns.join(QStringLiteral(", ")),
                                  marks.join(QStringLiteral(", "))))) {
        throw Error(TAdsConnection::describe(failure(), insert->lastError()));
    }
    return insert;
}

void TableAppender::flushPending()
{
    if (!m_bulk)
        return;
    // Released whatever happens: a copy left open by a failure ends with it.
    const std::unique_ptr<BulkInsert> bulk = std::move(m_bulk);
    // If this throws, the local pointer destroys the BulkInsert before the caller's rollback runs.
    bulk->finish();
}

int TableAppender::beginBatch()
{
    if (m_inBatch) {
        throw Error(
            QStringLiteral("Un lot d'ajouts est déjà ouvert sur la table %1").arg(m_tableName));
    }
    QSqlDatabase db = m_connection.database();
    if (!db.transaction()) {
        throw Error(TAdsConnection::describe(
            QStringLiteral("Début de transaction impossible sur %1").arg(m_tableName),
            db.lastError()));
    }
    m_inBatch = true;
    // The number grows with each batch: if batch 1 was rolled back and batch 2 is open, inBatch(1)
    // is false and the first guard cannot touch the second batch.
    return ++m_batch;
}

void TableAppender::commitBatch()
{
    try {
        flushPending();
    } catch (const Error &) {
        rollbackBatch();
        throw;
    }
    // Cleared before the commit, so a failed commit is rolled back here, once, and not again by
    // the guard.
    m_inBatch = false;
    QSqlDatabase db = m_connection.database();
    if (!db.commit()) {
        // The message is built before the rollback, which could replace the connection's last
        // error.
        const QString message = TAdsConnection::describe(
            QStringLiteral("Validation des ajouts dans %1 impossible").arg(m_tableName),
            db.lastError());
        db.rollback();
        throw Error(message);
    }
}

void TableAppender::rollbackBatch() noexcept
{
    if (!m_inBatch)
        return;
    m_inBatch = false;
    // Its rows dropped, an open COPY ended without them.
    m_bulk.reset();
    // The field list stays, so the next append prepares the same INSERT again.
    m_insert.reset();
    QSqlDatabase db = m_connection.currentDatabase();
    if (db.isOpen())
        db.rollback();
}

void TableAppender::release() noexcept
{
    m_bulk.reset();
    m_insert.reset();
    m_insertFields.clear();
}

// If beginBatch() throws, the guard never exists and its destructor does not run. The name is
// copied so that commit() can still report it after the table is destroyed.
AppendBatch::AppendBatch(TAdsTable &table)
    : m_table(&table), m_tableName(table.TableName), m_batch(table.m_appender.beginBatch())
{
}

AppendBatch::~AppendBatch()
{
    if (!m_committed && m_table && m_table->m_appender.inBatch(m_batch))
        m_table->m_appender.rollbackBatch();
}

void AppendBatch::commit()
{
    if (!m_table || !m_table->m_appender.inBatch(m_batch)) {
        throw Error(QStringLiteral("Les ajouts dans la table %1 ont été annulés avant leur "
                                   "validation")
                        .arg(m_tableName));
    }
    // Set before the call because commitBatch() has already rolled back when it throws, leaving
    // nothing for the destructor. A second commit() finds no open batch and throws.
    m_committed = true;
    m_table->m_appender.commitBatch();
}
