#pragma once

#include <QTableView>

// The period grid: a read-only table view on which Enter moves to the next
// cell as Tab does, with column widths given in characters of its font.
class PeriodGrid : public QTableView {
    Q_OBJECT
public:
    explicit PeriodGrid(QWidget *parent = nullptr);

    // Width of a column of `characters` average characters, cell margins included.
    int widthForCharacters(int characters) const;
    // Applies the model's column widths and the row height for the font.
    void applyColumnWidths();

protected:
    void keyPressEvent(QKeyEvent *event) override;
};
