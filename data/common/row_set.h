#pragma once

#include <QString>
#include <QVariant>
#include <QVector>
#include <vector>

// The rows of a data set, held column by column. A column of text and NULLs
// keeps its characters one after another in one buffer and gives each value
// back as a new QString: the pathology searches' hundreds of thousands of
// access numbers take about 30 bytes a row there, against about 170 as a
// QVariant in a vector per row. The first value of another type turns its
// column into plain QVariants.
class RowSet {
public:
    using Row = QVector<QVariant>;

    RowSet() = default;
    explicit RowSet(int columnCount);

    int columnCount() const { return int(m_columns.size()); }
    qsizetype size() const { return m_size; }

    // Values past the end of `row` are NULL; values past the last column
    // are left out.
    void append(const Row &row);
    // A NULL when the row or the column is out of range.
    QVariant value(qsizetype row, int column) const;
    // Ignored when the row or the column is out of range.
    void setValue(qsizetype row, int column, const QVariant &value);
    // Columns of NULLs after the last one.
    void addColumns(int count);
    // Removes every row; the columns stay.
    void clearRows();

private:
    struct Column {
        bool plain = false; // the values are in `values`
        QString text;
        std::vector<qsizetype> ends; // where each row's text ends in `text`
        std::vector<bool> nulls;
        QVector<QVariant> values;
    };
    static bool isText(const QVariant &value);
    static void makePlain(Column &column);
    static QVariant textAt(const Column &column, qsizetype row);

    std::vector<Column> m_columns;
    qsizetype m_size = 0;
};
