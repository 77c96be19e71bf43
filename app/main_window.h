#pragma once

#include "correction/correction_run.h"
#include "correction/run_view.h"
#include "data/data_access.h"
#include "periods/period_list.h"

#include <memory>
#include <QPoint>
#include <QSize>
#include <QString>
#include <QWidget>

class QCloseEvent;
class QEvent;
class QLabel;
class QScrollArea;
class QShowEvent;

namespace Ui {
class TFCorrectifFacturePatho;
}

// The tool's one window: the period list, the button that starts the
// correction run and the lines on which the run reports. It owns every
// component; its layout comes from main_window.ui.
class TFCorrectifFacturePatho : public QWidget, public RunView {
    Q_OBJECT
public:
    // Shows the window, then runs FormCreate: the window exists with its
    // tables open, or with the error shown and an empty grid.
    explicit TFCorrectifFacturePatho(QWidget *parent = nullptr);
    ~TFCorrectifFacturePatho() override;

    // Opens the settings record and the period list on the connections'
    // thread, the window turning meanwhile; an error goes to the error box.
    void FormCreate();
    void FormClose();
    void fcShapeBtn1Click();

    // The widget that holds the controls at their places, in the window's
    // scroll area; the window is its size unless the screen is smaller.
    QWidget &form();

    DataAccess &data() { return m_data; }
    PeriodList &periods() { return m_periods; }
    CorrectionRun &correctionRun() { return m_run; }

    // RunView
    void statusUpdate(const QString &text) override;
    void setFoundText(const QString &text) override;
    void setAdjustedText(const QString &text) override;
    void showGauge(int maximum) override;
    void setGaugeProgress(int progress) override;
    void hideGauge() override;
    void processMessages() override;
    bool confirm(const QString &message) override;
    void setWindowEnabled(bool enabled) override;
    void focusGrid() override;

protected:
    void changeEvent(QEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;
    void closeEvent(QCloseEvent *event) override;
    void showEvent(QShowEvent *event) override;

private:
    // The handlers' one error handler: an Error leaving `handler` is shown
    // in the standard error box, never thrown through the event loop.
    template <typename Handler> void guarded(Handler &&handler);
    void showCurrentPeriod();
    void scrollToCurrentPeriod();
    void nameForScreenReaders();
    void centre();
    // The sizes of main_window.ui are minimums: whatever the face, the
    // controls and the form grow to their texts rather than cut them.
    void keepSpecifiedSizes();
    void fitToTexts();
    void fitWindowToForm();
    void setLabelText(QLabel *label, const QString &text);

    std::unique_ptr<Ui::TFCorrectifFacturePatho> m_ui;
    // Owned by the window through their parents.
    QScrollArea *m_scroller;
    QWidget *m_form;
    DataAccess m_data;
    PeriodList m_periods;
    CorrectionRun m_run;
    QSize m_specifiedClientSize; // empty until the controls exist
    QSize m_edgeMargins;         // between the controls and the window's edges
    bool m_centred = false;
    QPoint m_centredAt;
    bool m_running = false; // a run or the start
};

// The one main window while it exists.
extern TFCorrectifFacturePatho *FCorrectifFacturePatho;
