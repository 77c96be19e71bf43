/*
 * Each column starts packed, its text in one buffer cut by `ends`, and stays plain until
 * clearRows() once a value has needed that. append() picks the form column by column, and value()
 * reads either one back. All columns must hold m_size entries, which is why short rows and added
 * columns are filled with NULLs.
 */
#include "data/common/row_set.h"

#include <utility>

RowSet::RowSet(int columnCount) : m_columns(size_t(qMax(0, columnCount))) {}

bool RowSet::isText(const QVariant &value)
{
    // A NULL of a given type (as Qt's drivers give them) keeps its type in
    // a plain column.
    return !value.isValid() || (value.typeId() == QMetaType::QString && !value.isNull());
}

QVariant RowSet::textAt(const Column &column, qsizetype row)
{
    if (column.nulls[size_t(row)])
        return {};
    // With "ab", NULL, "c" the ends are 2, 2, 3, so row 2 spans 2 to 3.
    const qsizetype begin = row == 0 ? 0 : column.ends[size_t(row - 1)];
    return QString(column.text.constData() + begin, column.ends[size_t(row)] - begin);
}

void RowSet::makePlain(Column &column)
{
    if (column.plain)
        return;
    QVector<QVariant> values;
    values.reserve(qsizetype(column.ends.size()));
    for (qsizetype row = 0; row < qsizetype(column.ends.size()); ++row)
        values.append(textAt(column, row));
    // The values are read out first, since this reset empties the text and ends that textAt()
    // uses.
    column = Column{};
    column.plain = true;
    column.values = std::move(values);
}

void RowSet::append(const Row &row)
{
    const QVariant null;
    for (qsizetype c = 0; c < qsizetype(m_columns.size()); ++c) {
        Column &column = m_columns[size_t(c)];
        const QVariant &value = c < row.size() ? row[c] : null;
        if (!column.plain && !isText(value))
            makePlain(column);
        if (column.plain) {
            column.values.append(value);
            continue;
        }
        const bool isNull = !value.isValid();
        if (!isNull)
            column.text += value.toString();
        // A NULL pushes an end too, so the next row finds where its text begins.
        column.ends.push_back(column.text.size());
        column.nulls.push_back(isNull);
    }
    ++m_size;
}

QVariant RowSet::value(qsizetype row, int column) const
{
    if (row < 0 || row >= m_size || column < 0 || column >= columnCount())
        return {};
    const Column &values = m_columns[size_t(column)];
    return values.plain ? values.values[row] : textAt(values, row);
}

void RowSet::setValue(qsizetype row, int column, const QVariant &value)
{
    if (row < 0 || row >= m_size || column < 0 || column >= columnCount())
        return;
    Column &values = m_columns[size_t(column)];
    // Even a text value converts the column: a new length inside the buffer would shift all later
    // ends.
    makePlain(values);
    values.values[row] = value;
}

void RowSet::addColumns(int count)
{
    for (int i = 0; i < count; ++i) {
        Column column;
        column.plain = true;
        column.values = QVector<QVariant>(m_size);
        m_columns.push_back(std::move(column));
    }
}

void RowSet::clearRows()
{
    // The reset also clears the plain flag, so columns pack text again.
    for (Column &column : m_columns)
        column = Column{};
    m_size = 0;
}
