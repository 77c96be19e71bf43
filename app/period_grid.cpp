#include "app/period_grid.h"

#include "periods/period_model.h"

#include <QAccessible>
#include <QAccessibleEvent>
#include <QEvent>
#include <QFocusEvent>
#include <QHeaderView>
#include <QKeyEvent>
#include <QMetaObject>
#include <QScrollBar>

namespace {
// Room for the text margins and the grid line of a cell.
constexpr int kCellPadding = 6;
} // namespace

PeriodGrid::PeriodGrid(QWidget *parent) : QTableView(parent)
{
    // A column's text width is measured on every row, not the first thousand.
    horizontalHeader()->setResizeContentsPrecision(-1);
}

void PeriodGrid::setModel(QAbstractItemModel *model)
{
    if (QAbstractItemModel *previous = this->model())
        disconnect(previous, &QAbstractItemModel::modelReset, this, &PeriodGrid::applyColumnWidths);
    QTableView::setModel(model);
    // Connected after the headers' own handlers, which it must follow.
    if (model)
        connect(model, &QAbstractItemModel::modelReset, this, &PeriodGrid::applyColumnWidths);
}

void PeriodGrid::focusInEvent(QFocusEvent *event)
{
    QTableView::focusInEvent(event);
    // Qt announces the grid alone when it gets the keys, after this event,
    // and its cell only when the current one changes: a screen reader would
    // not say which period the keys are on (after a run, the one it used).
    QMetaObject::invokeMethod(this, &PeriodGrid::announceCurrentCell, Qt::QueuedConnection);
}

void PeriodGrid::announceCurrentCell()
{
    const QModelIndex current = currentIndex();
    if (!QAccessible::isActive() || !hasFocus() || !current.isValid())
        return;
    QAccessibleInterface *grid = QAccessible::queryAccessibleInterface(this);
    QAccessibleTableInterface *table = grid ? grid->tableInterface() : nullptr;
    QAccessibleInterface *cell = table ? table->cellAt(current.row(), current.column()) : nullptr;
    if (!cell)
        return;
    QAccessibleEvent focus(this, QAccessible::Focus);
    focus.setChild(grid->indexOfChild(cell));
    QAccessible::updateAccessibility(&focus);
}

QSize PeriodGrid::minimumSizeHint() const
{
    const int width = 2 * frameWidth() + verticalHeader()->width() + horizontalHeader()->length() +
                      verticalScrollBar()->sizeHint().width();
    return QTableView::minimumSizeHint().expandedTo(QSize(width, 0));
}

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
    if (!model())
        return;
    // The specified width at least; more when a cell or the title needs it.
    for (int column = 0; column < PeriodModel::ColumnCount; ++column) {
        const int specified = widthForCharacters(PeriodModel::widthInCharacters(column));
        const int texts =
            qMax(sizeHintForColumn(column), horizontalHeader()->sectionSizeHint(column));
        setColumnWidth(column, qMax(specified, texts));
    }
}

void PeriodGrid::changeEvent(QEvent *event)
{
    QTableView::changeEvent(event);
    if (event->type() == QEvent::FontChange)
        applyColumnWidths();
}

void PeriodGrid::keyPressEvent(QKeyEvent *event)
{
    // Tab moves between cells: Ctrl+Tab leaves the grid, keeping the period.
    const bool tab = event->key() == Qt::Key_Tab || event->key() == Qt::Key_Backtab;
    if (tab && (event->modifiers() & Qt::ControlModifier)) {
        const bool forward =
            event->key() == Qt::Key_Tab && !(event->modifiers() & Qt::ShiftModifier);
        // Without its tab navigation the view hands focus on like any widget.
        setTabKeyNavigation(false);
        focusNextPrevChild(forward);
        setTabKeyNavigation(true);
        event->accept();
        return;
    }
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
