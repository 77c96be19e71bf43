#pragma once

#include <QTableView>

class QEvent;

// The period grid: a read-only table view on which Enter moves to the next
// cell as Tab does, and Ctrl+Tab (Ctrl+Shift+Tab) leaves it for the next
// (previous) control, with column widths given in characters of its font and
// widened to their texts, so that no cell or title is cut whatever the face.
class PeriodGrid : public QTableView {
    Q_OBJECT
public:
    explicit PeriodGrid(QWidget *parent = nullptr);

    void setModel(QAbstractItemModel *model) override;
    // Wide enough to show every column whole beside the row indicator and
    // the vertical scroll bar: the window never makes it narrower.
    QSize minimumSizeHint() const override;

    // Width of a column of `characters` average characters, cell margins included.
    int widthForCharacters(int characters) const;
    // Applies the column widths and the row height for the font and the
    // model's texts; done again when either changes.
    void applyColumnWidths();

protected:
    void changeEvent(QEvent *event) override;
    void focusInEvent(QFocusEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;

private:
    // Tells a screen reader the cell the keys are on.
    void announceCurrentCell();
};
