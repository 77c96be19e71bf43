#pragma once

#include <functional>
#include <memory>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <QWidget>

class QLabel;
class TFCorrectifFacturePatho;

// The real window driven in this process: its message boxes scripted, what
// it shows read back, and an action hooked on a status text.
namespace tooltest {

// The window's widget of that name; a missing one ends the process (the
// window's form changed under the test).
template <typename T> T *child(const QWidget &window, const char *name)
{
    T *widget = window.findChild<T *>(QLatin1String(name));
    if (!widget)
        qFatal("the window has no %s", name);
    return widget;
}

// Makes the period current through the grid, as the user does; false when
// the list has no such period.
bool selectInGrid(TFCorrectifFacturePatho &window, const QString &annee);

// True when the grid's current row lies whole inside its viewport: the
// period a run would use is in sight. `why` says where it is otherwise.
bool currentRowInSight(const TFCorrectifFacturePatho &window, QString *why = nullptr);

// The real window, in this process, with its message boxes scripted (the
// confirmation answered, every box recorded).
class WindowHarness {
public:
    WindowHarness();
    ~WindowHarness();
    WindowHarness(const WindowHarness &) = delete;
    WindowHarness &operator=(const WindowHarness &) = delete;

    // Creates and shows the window (FormCreate runs); false when it does not
    // become active.
    bool start();
    TFCorrectifFacturePatho &window() { return *m_window; }
    bool select(const QString &annee) { return selectInGrid(*m_window, annee); }
    // Clicks the button; the confirmation gets OK or Annuler.
    void run(bool confirm = true);

    QString label(const char *name) const;
    bool gridHasFocus() const;
    // The texts of the boxes shown since start(), error boxes only.
    QStringList errorBoxes() const;
    int confirmations() const;
    // Everything the window shows: title, labels, button, grid titles and cells
    // (with their hints), and every box's title and text.
    QStringList everyText() const;
    // The rows of the department connection's "#PathoClose"
    // (correctiontest::pathoCloseRows); an empty list with `exists` false
    // when there is no such table.
    QStringList pathoCloseRows(bool *exists = nullptr);
    // What a run leaves of "#PathoClose": nothing on PostgreSQL, where the
    // table lives in the run's transaction; on SQLite the rows it
    // transferred, which the connection keeps until the next run. Fails the
    // test otherwise.
    void verifyPathoCloseAfterRun(bool postgres, const QStringList &rows);

private:
    std::unique_ptr<TFCorrectifFacturePatho> m_window;
};

// The user at the window's real message boxes while it lives (scripting
// off): OK on each confirmation, with `beforeConfirming` called as the
// first one is being answered, and the first button of any other box.
class DialogUser : public QObject {
public:
    explicit DialogUser(std::function<void()> beforeConfirming = {});
    ~DialogUser() override;
    DialogUser(const DialogUser &) = delete;
    DialogUser &operator=(const DialogUser &) = delete;
    int confirmations() const { return m_confirmations; }

private:
    void poll();
    std::function<void()> m_beforeConfirming;
    QTimer m_timer;
    QPointer<QWidget> m_answered; // until it is gone: the next box may take its address
    bool m_wasScripted;
    int m_confirmations = 0;
};

// Calls `action` once, the first time the label shows `text`: the label is
// polled at every pass of the event loop, which the run lets through at each
// status update. With `passes` above 1, at the passes-th pass that sees the
// text: the passes after the status update's own come from the run's waits.
class LabelHook : public QObject {
public:
    LabelHook(QLabel *label, QString text, std::function<void()> action, int passes = 1);
    bool fired() const { return m_fired; }

private:
    void poll();
    QLabel *m_label;
    QString m_text;
    std::function<void()> m_action;
    int m_passes;
    QTimer m_timer;
    bool m_fired = false;
};

} // namespace tooltest
