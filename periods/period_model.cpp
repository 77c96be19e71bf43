/*
 * Serves a data set to Qt views as a flat grid. Cell text is read from the data set on request;
 * the model itself keeps just a row count, refreshed by a full reset when the data set signals a
 * change. The current row is not stored here either: it is derived from the data set's record
 * number, so moving it means moving that cursor and then announcing the vertical headers whose
 * marker changed.
 */
#include "periods/period_model.h"

#include "data/common/dataset.h"
#include "data/common/dates.h"

#include <array>

namespace {
struct ColumnSpec {
    const char *field;
    const char *title; // UTF-8
    int width;
    Qt::Alignment alignment;
};

constexpr Qt::Alignment kLeft = Qt::AlignLeft | Qt::AlignVCenter;
constexpr Qt::Alignment kRight = Qt::AlignRight | Qt::AlignVCenter;

// Indexed by column number, so the entries must stay in the order of PeriodModel::Column.
const std::array<ColumnSpec, PeriodModel::ColumnCount> kColumns{{
    {"AnneeFina", "Année", 10, kLeft},
    {"Periode", "Pér.", 4, kRight},
    {"Datedebut", "Début", 10, kLeft},
    {"Datefin", "Fin", 10, kLeft},
}};

bool validColumn(int column)
{
    return column >= 0 && column < PeriodModel::ColumnCount;
}

// Marks the current record in the row indicator column.
constexpr char16_t kCurrentRowMarker = u'\u25B6';
} // namespace

PeriodModel::PeriodModel(TDataSet &periodes, QObject *parent)
    : QAbstractTableModel(parent), m_periodes(periodes)
{
    connect(&periodes, &TDataSet::afterOpen, this, &PeriodModel::reload);
    connect(&periodes, &TDataSet::afterClose, this, &PeriodModel::reload);
    connect(&periodes, &TDataSet::dataChanged, this, &PeriodModel::reload);
    // The data set may already be open, in which case no afterOpen follows to fill the row count.
    reload();
}

QString PeriodModel::fieldName(int column)
{
    return validColumn(column) ? QString::fromLatin1(kColumns[column].field) : QString();
}

QString PeriodModel::title(int column)
{
    return validColumn(column) ? QString::fromUtf8(kColumns[column].title) : QString();
}

int PeriodModel::widthInCharacters(int column)
{
    return validColumn(column) ? kColumns[column].width : 0;
}

int PeriodModel::rowCount(const QModelIndex &parent) const
{
    // Qt asks for the children of a cell through a valid parent; a table has none.
    return parent.isValid() ? 0 : m_rowCount;
}

int PeriodModel::columnCount(const QModelIndex &parent) const
{
    return parent.isValid() ? 0 : int(ColumnCount);
}

QString PeriodModel::text(int row, int column) const
{
    const QVariant value = m_periodes.valueAt(row, fieldName(column));
    // A null field gives an empty cell and never reaches the date conversion.
    if (value.isNull())
        return {};
    if (column == DatedebutColumn || column == DatefinColumn)
        return dates::toUserText(dates::toDate(value));
    return value.toString();
}

QVariant PeriodModel::data(const QModelIndex &index, int role) const
{
    // The row is checked against the cached count, so an index kept from before a reset that
    // shortened the table yields nothing instead of reading past the last record.
    if (!index.isValid() || index.model() != this || index.row() >= m_rowCount ||
        !validColumn(index.column()))
        return {};
    switch (role) {
    case Qt::DisplayRole:
    case Qt::ToolTipRole:
        return text(index.row(), index.column());
    case Qt::TextAlignmentRole:
        return QVariant::fromValue(kColumns[index.column()].alignment);
    default:
        return {};
    }
}

QVariant PeriodModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    if (orientation == Qt::Horizontal) {
        if (!validColumn(section))
            return {};
        if (role == Qt::DisplayRole)
            return title(section);
        if (role == Qt::TextAlignmentRole)
            return QVariant::fromValue(Qt::Alignment(Qt::AlignCenter));
        return {};
    }
    if (section < 0 || section >= m_rowCount)
        return {};
    if (role == Qt::DisplayRole)
        return section == currentRow() ? QString(QChar(kCurrentRowMarker)) : QString();
    if (role == Qt::TextAlignmentRole)
        return QVariant::fromValue(Qt::Alignment(Qt::AlignCenter));
    return {};
}

Qt::ItemFlags PeriodModel::flags(const QModelIndex &index) const
{
    if (!index.isValid())
        return Qt::NoItemFlags;
    return Qt::ItemIsEnabled | Qt::ItemIsSelectable | Qt::ItemNeverHasChildren;
}

void PeriodModel::setCurrentRow(int row)
{
    if (row < 0 || row >= m_rowCount || row == currentRow())
        return;
    // Read before the move, because currentRow() follows the cursor. Going from row 3 to row 5
    // announces header 3, which loses the marker, then header 5, which gains it.
    const int previous = currentRow();
    m_periodes.moveTo(row);
    if (previous >= 0 && previous < m_rowCount)
        Q_EMIT headerDataChanged(Qt::Vertical, previous, previous);
    Q_EMIT headerDataChanged(Qt::Vertical, row, row);
}

int PeriodModel::currentRow() const
{
    // With no records the result is -1, which matches no header section, so no marker is drawn.
    return m_periodes.recordCount() > 0 ? m_periodes.recNo() : -1;
}

void PeriodModel::reload()
{
    // The count changes between the two reset calls, so views drop their old indexes and ask again
    // for everything.
    beginResetModel();
    m_rowCount = m_periodes.recordCount();
    endResetModel();
}
