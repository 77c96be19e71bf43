/*
 * Drives the real main window inside the test process and reads back what it shows. WindowHarness
 * owns the window and answers its message boxes through the scripted mode of MessageDialogs, which
 * is shared by the whole process; start() must come before its other calls, since they dereference
 * the window. DialogUser switches that mode off for its lifetime and clicks the real boxes
 * instead. It and LabelHook work from timers, so they act while the code under test lets the event
 * loop run, a modal box's own loop included.
 */
#include "tests/support/window_harness.h"

#include "app/main_window.h"
#include "app/message_dialogs.h"
#include "data/common/user_locale.h"
#include "data/local/ads_table.h"
#include "tests/support/correction_fixture.h"
#include "tests/support/error_of.h"

#include <QAbstractButton>
#include <QAbstractItemView>
#include <QApplication>
#include <QLabel>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>
#include <utility>

namespace tooltest {

// Looks the year up in the dataset, then moves the grid to the same row number, so the grid must
// list the rows in dataset order.
bool selectInGrid(TFCorrectifFacturePatho &window, const QString &annee)
{
    auto *grid = child<QAbstractItemView>(window, "wwDBGrid1");
    TAdsTable &periodes = window.periods().Periodes;
    for (int row = 0; row < periodes.recordCount(); ++row) {
        if (periodes.valueAt(row, QStringLiteral("Annee")).toString() == annee) {
            grid->setCurrentIndex(grid->model()->index(row, 0));
            // Read back from the dataset: this proves that it followed the grid's selection.
            return window.periods().PeriodesAnnee.asString() == annee;
        }
    }
    return false;
}

// Joins the cell rectangles of the current row and compares them with the viewport, in the same
// coordinates. A row 420 wide in a viewport 400 wide therefore counts as out of sight. Without a
// current row the result is false and `why` reports row -1; when the row is in sight `why` is left
// as it was.
bool currentRowInSight(const TFCorrectifFacturePatho &window, QString *why)
{
    const auto *grid = child<QAbstractItemView>(window, "wwDBGrid1");
    const QModelIndex current = grid->currentIndex();
    QRect row;
    if (current.isValid()) {
        for (int column = 0; column < grid->model()->columnCount(); ++column)
            row |= grid->visualRect(current.siblingAtColumn(column));
    }
    const QRect viewport = grid->viewport()->rect();
    const bool inSight = current.isValid() && !row.isEmpty() && viewport.contains(row);
    if (why && !inSight) {
        *why = QStringLiteral("row %1 at %2,%3 %4 by %5, viewport %6 by %7")
                   .arg(current.row())
                   .arg(row.x())
                   .arg(row.y())
                   .arg(row.width())
                   .arg(row.height())
                   .arg(viewport.width())
                   .arg(viewport.height());
    }
    return inSight;
}

WindowHarness::WindowHarness() = default;

// The window is a member, so it is destroyed after this body, with scripting already off.
WindowHarness::~WindowHarness()
{
    MessageDialogs::setScripted(false);
}

bool WindowHarness::start()
{
    // What the user gets: the programs choose their locale so at start.
    userlocale::apply();
    // Before the window is constructed, because a real box opened during its creation would wait
    // for a user. Clearing the record makes the counts below start from this window.
    MessageDialogs::setScripted(true);
    MessageDialogs::clearShown();
    m_window = std::make_unique<TFCorrectifFacturePatho>();
    m_window->show();
    m_window->activateWindow();
    return QTest::qWaitForWindowActive(m_window.get());
}

// The answer is a button index, 0 for OK and 1 for Annuler. It is set first because the click runs
// the button's handler before mouseClick() returns.
void WindowHarness::run(bool confirm)
{
    MessageDialogs::setNextAnswer(confirm ? 0 : 1);
    QTest::mouseClick(child<QPushButton>(*m_window, "fcShapeBtn1"), Qt::LeftButton);
}

QString WindowHarness::label(const char *name) const
{
    return child<QLabel>(*m_window, name)->text();
}

bool WindowHarness::gridHasFocus() const
{
    return child<QAbstractItemView>(*m_window, "wwDBGrid1")->hasFocus();
}

QStringList WindowHarness::errorBoxes() const
{
    QStringList texts;
    for (const MessageDialogs::Shown &box : MessageDialogs::shown()) {
        if (box.icon == QMessageBox::Critical)
            texts << box.text;
    }
    return texts;
}

int WindowHarness::confirmations() const
{
    int count = 0;
    for (const MessageDialogs::Shown &box : MessageDialogs::shown())
        count += box.icon == QMessageBox::Question ? 1 : 0;
    return count;
}

// Takes in more than is visible: hidden widgets are not filtered out, and the cells come from the
// model, so rows scrolled out of view are included. A text may occur several times.
QStringList WindowHarness::everyText() const
{
    QStringList texts{m_window->windowTitle()};
    for (const QLabel *label : m_window->findChildren<QLabel *>())
        texts << label->text() << label->toolTip();
    for (const QAbstractButton *button : m_window->findChildren<QAbstractButton *>())
        texts << button->text() << button->toolTip();
    for (const QProgressBar *bar : m_window->findChildren<QProgressBar *>())
        texts << bar->text();
    // What a screen reader says of each.
    for (const QWidget *widget : m_window->findChildren<QWidget *>())
        texts << widget->accessibleName() << widget->accessibleDescription();
    const auto *grid = child<QAbstractItemView>(*m_window, "wwDBGrid1");
    if (const QAbstractItemModel *model = grid->model()) {
        for (int c = 0; c < model->columnCount(); ++c)
            texts << model->headerData(c, Qt::Horizontal).toString();
        for (int r = 0; r < model->rowCount(); ++r) {
            for (int c = 0; c < model->columnCount(); ++c) {
                const QModelIndex index = model->index(r, c);
                texts << index.data().toString() << index.data(Qt::ToolTipRole).toString();
            }
        }
    }
    for (const MessageDialogs::Shown &box : MessageDialogs::shown())
        texts << box.title << box.text << box.buttons;
    texts.removeAll(QString());
    return texts;
}

// Any error while reading counts as a missing table; `rows` then stays empty because the
// assignment never happens.
QStringList WindowHarness::pathoCloseRows(bool *exists)
{
    QStringList rows;
    const bool found = testsupport::errorOf([&] {
                           rows = correctiontest::pathoCloseRows(m_window->data());
                       }).isEmpty();
    if (exists)
        *exists = found;
    return rows;
}

// A failed QCOMPARE returns from this function only, so a caller that must stop there checks
// QTest::currentTestFailed().
void WindowHarness::verifyPathoCloseAfterRun(bool postgres, const QStringList &rows)
{
    bool exists = !postgres;
    const QStringList left = pathoCloseRows(&exists);
    QCOMPARE(exists, !postgres);
    QCOMPARE(left, postgres ? QStringList() : rows);
}

// The previous mode is saved before scripting goes off, and the destructor restores it. The timer
// also ticks inside a modal box's event loop, which is how poll() gets to a box while the window's
// code waits on it.
DialogUser::DialogUser(std::function<void()> beforeConfirming)
    : m_beforeConfirming(std::move(beforeConfirming)), m_wasScripted(MessageDialogs::scripted())
{
    MessageDialogs::setScripted(false);
    QObject::connect(&m_timer, &QTimer::timeout, this, &DialogUser::poll);
    m_timer.start(10);
}

DialogUser::~DialogUser()
{
    MessageDialogs::setScripted(m_wasScripted);
}

void DialogUser::poll()
{
    auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
    // A box already answered may still be closing.
    if (!box || box == m_answered || !box->isVisible())
        return;
    m_answered = box;
    // Default for boxes other than confirmations, and for a confirmation without an "OK" button.
    // For the others the text decides, whatever the order of the buttons.
    QAbstractButton *target = box->buttons().value(0);
    if (box->icon() == QMessageBox::Question) {
        ++m_confirmations;
        for (QAbstractButton *button : box->buttons()) {
            if (button->text() == QLatin1String("OK"))
                target = button;
        }
        if (m_beforeConfirming)
            std::exchange(m_beforeConfirming, {})();
    }
    if (target)
        QTest::mouseClick(target, Qt::LeftButton);
    else
        box->done(-1);
}

// A zero interval fires once per pass of the event loop. The label is a plain pointer and must
// outlive the polling.
LabelHook::LabelHook(QLabel *label, QString text, std::function<void()> action, int passes)
    : m_label(label), m_text(std::move(text)), m_action(std::move(action)), m_passes(passes)
{
    QObject::connect(&m_timer, &QTimer::timeout, this, &LabelHook::poll);
    m_timer.start(0);
}

void LabelHook::poll()
{
    // The count goes down only on passes that see the text: with `passes` 3, two such polls return
    // and the third fires. They need not be consecutive, since a change of text does not reset the
    // count.
    if (m_fired || m_label->text() != m_text || --m_passes > 0)
        return;
    // Set before the action, which may itself let the event loop run: it cannot start twice, and
    // fired() is already true inside it.
    m_fired = true;
    m_timer.stop();
    m_action();
}

} // namespace tooltest
