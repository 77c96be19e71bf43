#include "app/period_grid.h"

#include "periods/period_model.h"

#include <QHeaderView>
#include <QKeyEvent>

namespace {
// Room for the text margins and the grid line of a cell.
constexpr int kCellPadding = 6;
} // namespace

PeriodGrid::PeriodGrid(QWidget *parent) : QTableView(parent) {}

int PeriodGrid::widthForCharacters(int characters) const
{
    return characters * fontMetrics().averageCharWidth() + kCellPadding;
}

void PeriodGrid::applyColumnWidths()
{
    const int rowHeight = fontMetrics().height() + 4;
    verticalHeader()->setMinimumSectionSize(rowHeight);
    verticalHeader()->setDefaultSectionSize(rowHeight);
    verticalHeader()->setFixedWidth(fontMetrics().height());
    for (int column = 0; column < PeriodModel::ColumnCount; ++column)
        setColumnWidth(column, widthForCharacters(PeriodModel::widthInCharacters(column)));
}

void PeriodGrid::keyPressEvent(QKeyEvent *event)
{
    const bool enter = event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter;
    if (enter && (event->modifiers() & ~(Qt::KeypadModifier | Qt::ShiftModifier)) == 0) {
        const auto action = (event->modifiers() & Qt::ShiftModifier) ? MovePrevious : MoveNext;
        const QModelIndex next = moveCursor(action, event->modifiers());
        if (next.isValid())
            setCurrentIndex(next);
        event->accept();
        return;
    }
    QTableView::keyPressEvent(event);
}
