#include "data/local/append_batch.h"

#include "data/common/dates.h"
#include "data/common/error.h"
#include "data/local/ads_connection.h"
#include "data/local/ads_table.h"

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
    if (m_insertFields != fieldNames) {
        flushPending();
        m_insert.reset();
        m_chunkInsert.reset();
        for (const QString &field : fieldNames)
            TAdsTable::sqlFieldName(field);
        m_insertFields = fieldNames;
    }
    if (m_inBatch && m_connection.engine() == sqldialect::Engine::Postgresql) {
        if (!m_copying) {
            QStringList columns;
            for (const QString &field : std::as_const(m_insertFields))
                columns << TAdsTable::sqlFieldName(field);
            m_connection.beginCopy(TAdsTable::sqlName(m_tableName), columns, failure());
            m_copying = true;
        }
        QVector<QVariant> row;
        row.reserve(values.size());
        for (const QVariant &value : values)
            row.append(dates::toSqlValue(value));
        m_connection.copyRow(row);
        return;
    }
    if (m_inBatch) {
        for (const QVariant &value : values)
            m_pending.append(dates::toSqlValue(value));
        if (++m_pendingRows == kChunkRows)
            flushPending();
        return;
    }
    if (!m_insert)
        m_insert = prepareInsert(1);
    for (int i = 0; i < values.size(); ++i)
        m_insert->bindValue(i, dates::toSqlValue(values[i]));
    if (!m_insert->exec())
        throw Error(TAdsConnection::describe(failure(), m_insert->lastError()));
}

std::unique_ptr<QSqlQuery> TableAppender::prepareInsert(int rowCount)
{
    QStringList columns;
    QStringList marks;
    for (const QString &field : std::as_const(m_insertFields)) {
        columns << TAdsTable::sqlFieldName(field);
        marks << QStringLiteral("?");
    }
    const QString group = QLatin1Char('(') + marks.join(QStringLiteral(", ")) + QLatin1Char(')');
    QStringList groups;
    groups.reserve(rowCount);
    for (int i = 0; i < rowCount; ++i)
        groups << group;
    auto insert = std::make_unique<QSqlQuery>(m_connection.database());
    if (!insert->prepare(QStringLiteral("INSERT INTO %1 (%2) VALUES %3")
                             .arg(TAdsTable::sqlName(m_tableName),
                                  columns.join(QStringLiteral(", ")),
                                  groups.join(QStringLiteral(", "))))) {
        throw Error(TAdsConnection::describe(failure(), insert->lastError()));
    }
    return insert;
}

void TableAppender::flushPending()
{
    if (m_copying) {
        m_copying = false;
        m_connection.endCopy();
        return;
    }
    if (m_pendingRows == 0)
        return;
    const int rowCount = m_pendingRows;
    m_pendingRows = 0;
    std::unique_ptr<QSqlQuery> oneOff;
    QSqlQuery *insert = nullptr;
    if (rowCount == kChunkRows) {
        if (!m_chunkInsert)
            m_chunkInsert = prepareInsert(kChunkRows);
        insert = m_chunkInsert.get();
    } else {
        oneOff = prepareInsert(rowCount);
        insert = oneOff.get();
    }
    for (int i = 0; i < m_pending.size(); ++i)
        insert->bindValue(i, m_pending[i]);
    // Bound copies: the vector keeps its room for the next rows.
    m_pending.clear();
    if (!insert->exec())
        throw Error(TAdsConnection::describe(failure(), insert->lastError()));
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
    m_inBatch = false;
    QSqlDatabase db = m_connection.database();
    if (!db.commit()) {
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
    // Also when the copy's end failed half-way: nothing when none is open.
    m_copying = false;
    m_connection.abortCopy();
    m_pending.clear();
    m_pendingRows = 0;
    m_insert.reset();
    m_chunkInsert.reset();
    QSqlDatabase db = m_connection.currentDatabase();
    if (db.isOpen())
        db.rollback();
}

void TableAppender::release() noexcept
{
    m_insert.reset();
    m_chunkInsert.reset();
    m_insertFields.clear();
}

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
    m_committed = true;
    m_table->m_appender.commitBatch();
}
