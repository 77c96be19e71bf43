/*
 * Holds a result in memory behind a cursor and converts the current row's values for callers.
 * setResult publishes the rows, activates the set and fills calculated fields; runAfterOpen
 * follows it, and clearResult empties everything again. A TField stores no value: it asks its data
 * set at each call, so it follows the cursor and must not outlive the set.
 */
#include "data/common/dataset.h"

#include "data/common/dates.h"
#include "data/common/error.h"

#include <exception>
#include <utility>

void TDataSet::next()
{
    // Stops one past the last row, where eof() is true: with three rows the cursor ends at 3.
    if (m_current < m_rows.size())
        ++m_current;
}

void TDataSet::moveTo(int row)
{
    // A row out of range is ignored and the cursor stays where it was.
    if (row >= 0 && row < m_rows.size())
        m_current = row;
}

int TDataSet::fieldIndex(const QString &name) const
{
    for (int i = 0; i < m_fieldNames.size(); ++i) {
        if (m_fieldNames[i].compare(name, Qt::CaseInsensitive) == 0)
            return i;
    }
    return -1;
}

QVariant TDataSet::value(const QString &fieldName) const
{
    return valueAt(m_current, fieldName);
}

QVariant TDataSet::valueAt(int row, const QString &fieldName) const
{
    return valueAt(row, fieldIndex(fieldName));
}

QVariant TDataSet::valueAt(int row, int column) const
{
    if (!m_active || row < 0 || row >= m_rows.size())
        return {};
    return m_rows.value(row, column);
}

void TDataSet::setCalcValue(const QString &name, const QVariant &value)
{
    m_rows.setValue(m_current, fieldIndex(name), value);
}

void TDataSet::setResult(QStringList fieldNames, QVector<Row> rows)
{
    RowSet set(int(fieldNames.size()));
    // Each source row is left empty as it is handed over.
    for (Row &row : rows)
        set.append(std::exchange(row, {}));
    rows = {};
    setResult(std::move(fieldNames), std::move(set));
}

void TDataSet::setResult(QStringList fieldNames, RowSet rows)
{
    m_fieldNames = std::move(fieldNames);
    m_rows = std::move(rows);
    if (m_rows.columnCount() < m_fieldNames.size())
        m_rows.addColumns(int(m_fieldNames.size()) - m_rows.columnCount());
    m_current = 0;
    // Must precede the handler, since valueAt returns null on an inactive set.
    m_active = true;
    if (!m_calcNames.isEmpty()) {
        for (const QString &name : std::as_const(m_calcNames)) {
            // A calculated name that matches a stored column adds no field; the handler then
            // writes over the stored one.
            if (fieldIndex(name) < 0)
                m_fieldNames << name;
        }
        m_rows.addColumns(int(m_fieldNames.size()) - m_rows.columnCount());
        std::exception_ptr firstError;
        if (m_calcHandler) {
            // The cursor itself is the loop variable, so value() and setCalcValue() address the
            // row being computed. A handler that moves it would skip or repeat rows.
            for (m_current = 0; m_current < m_rows.size(); ++m_current) {
                try {
                    m_calcHandler(*this);
                } catch (const Error &) {
                    if (!firstError)
                        firstError = std::current_exception();
                }
            }
        }
        m_current = 0;
        // Thrown after the cursor is reset; the set remains active with its rows.
        if (firstError)
            std::rethrow_exception(firstError);
    }
}

void TDataSet::runAfterOpen()
{
    // If the handler throws, the signal is not emitted.
    if (m_afterOpenHandler)
        m_afterOpenHandler(*this);
    Q_EMIT afterOpen();
}

void TDataSet::clearResult()
{
    m_fieldNames.clear();
    m_rows = RowSet();
    m_current = 0;
    m_active = false;
}

QString TField::asString() const
{
    const QVariant v = value();
    if (v.isNull())
        return {};
    switch (v.typeId()) {
    case QMetaType::QDate:
        return dates::toUserText(v.toDate());
    case QMetaType::QByteArray:
        return QString::fromUtf8(v.toByteArray());
    default:
        return v.toString();
    }
}

int TField::asInteger() const
{
    const QVariant v = value();
    if (v.isNull())
        return 0;
    bool ok = false;
    // Text is trimmed first, so " 42 " reads as 42; empty text that is not null throws.
    const int result =
        v.typeId() == QMetaType::QString ? v.toString().trimmed().toInt(&ok) : v.toInt(&ok);
    if (!ok) {
        throw Error(QStringLiteral("'%1' n'est pas une valeur entière valide pour le champ %2")
                        .arg(v.toString(), m_fieldName));
    }
    return result;
}

QDate TField::asDate() const
{
    return dates::toDate(value());
}

QDateTime TField::asDateTime() const
{
    return dates::toDateTime(value());
}
