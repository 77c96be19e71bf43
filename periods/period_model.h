#pragma once

#include <QAbstractTableModel>
#include <QString>

class TDataSet;

// The read-only table model between the period table and its grid: one
// row per record, the four shown fields as columns. The data set's current
// record is the grid's current row, marked in the vertical header.
class PeriodModel : public QAbstractTableModel {
    Q_OBJECT
public:
    enum Column { AnneeFinaColumn, PeriodeColumn, DatedebutColumn, DatefinColumn, ColumnCount };

    explicit PeriodModel(TDataSet &periodes, QObject *parent = nullptr);

    // The field behind a column, its title and its width in characters.
    static QString fieldName(int column);
    static QString title(int column);
    static int widthInCharacters(int column);

    int rowCount(const QModelIndex &parent = {}) const override;
    int columnCount(const QModelIndex &parent = {}) const override;
    QVariant data(const QModelIndex &index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation,
                        int role = Qt::DisplayRole) const override;
    Qt::ItemFlags flags(const QModelIndex &index) const override;

    // Moves the data set's cursor; out-of-range rows are ignored.
    void setCurrentRow(int row);
    int currentRow() const;

    // Re-reads the row count after the data set opened, closed or changed.
    void reload();

private:
    QString text(int row, int column) const;

    TDataSet &m_periodes;
    int m_rowCount = 0;
};
