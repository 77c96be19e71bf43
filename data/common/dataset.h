#pragma once

#include "data/common/row_set.h"

#include <functional>
#include <QDate>
#include <QDateTime>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <QVector>

// What every data set of the tool offers: a cursor over rows that were read
// in full when it opened, so that the row count is known before the walk.
class TDataSet : public QObject {
    Q_OBJECT
public:
    using Row = RowSet::Row;

    explicit TDataSet(QObject *parent = nullptr) : QObject(parent) {}

    virtual void open() = 0;
    virtual void close() = 0;
    bool active() const { return m_active; }

    void first() { m_current = 0; }
    void next();
    // Past the last row (or empty, or closed).
    bool eof() const { return !m_active || m_current >= m_rows.size(); }
    int recordCount() const { return m_active ? int(m_rows.size()) : 0; }
    int recNo() const { return m_current; }
    void moveTo(int row);

    // Case-insensitive; -1 when absent.
    int fieldIndex(const QString &name) const;
    const QStringList &fieldNames() const { return m_fieldNames; }
    // The current row's value; a null QVariant when closed, empty or past the end.
    QVariant value(const QString &fieldName) const;
    QVariant valueAt(int row, const QString &fieldName) const;
    // By position (fieldIndex): for a walk over many rows.
    QVariant valueAt(int row, int column) const;

    // Calculated fields: names added after the stored ones, filled for
    // every row as it is read. The handler may throw.
    void addCalcField(const QString &name) { m_calcNames << name; }
    void setCalcFieldsHandler(std::function<void(TDataSet &)> handler)
    {
        m_calcHandler = std::move(handler);
    }
    // Inside the handler: sets a calculated field of the row being read.
    void setCalcValue(const QString &name, const QVariant &value);

    // Runs after each successful open, before afterOpen is emitted; an
    // Error it throws leaves open() (signals must not carry exceptions).
    void setAfterOpenHandler(std::function<void(TDataSet &)> handler)
    {
        m_afterOpenHandler = std::move(handler);
    }

Q_SIGNALS:
    void afterOpen();
    void afterClose();
    void dataChanged();

protected:
    // For implementations: publish what was read, then mark the set active.
    // Calculated fields are computed here; the first error the handler
    // throws is rethrown once every row has been read.
    void setResult(QStringList fieldNames, QVector<Row> rows);
    void setResult(QStringList fieldNames, RowSet rows);
    void clearResult();
    // For implementations, at the end of open().
    void runAfterOpen();

private:
    QStringList m_fieldNames;
    QStringList m_calcNames;
    RowSet m_rows;
    int m_current = 0;
    bool m_active = false;
    std::function<void(TDataSet &)> m_calcHandler;
    std::function<void(TDataSet &)> m_afterOpenHandler;
};

// A persistent field object: a name bound to a data set, read as text,
// integer, date or date-time from the current row. On a closed set it reads
// zero, empty text or the zero date.
class TField {
public:
    TField(const TDataSet &dataSet, QString fieldName)
        : m_dataSet(&dataSet), m_fieldName(std::move(fieldName))
    {
    }

    const QString &fieldName() const { return m_fieldName; }
    QVariant value() const { return m_dataSet->value(m_fieldName); }
    bool isNull() const { return value().isNull(); }
    QString asString() const;
    // Throws Error when the text is not an integer.
    int asInteger() const;
    QDate asDate() const;
    QDateTime asDateTime() const;

private:
    const TDataSet *m_dataSet;
    QString m_fieldName;
};
