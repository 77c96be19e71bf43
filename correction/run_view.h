#pragma once

#include <QString>

// What the correction run needs from the window: the main window
// implements it with its controls; tests and the benchmark drive the real
// window through it. Every call comes on the thread that started the run,
// also while the run's database work is on the connections' own thread.
class RunView {
public:
    virtual ~RunView() = default;

    // Status line (fcLabel3): sets the text, then lets waiting messages be processed.
    virtual void statusUpdate(const QString &text) = 0;
    virtual void setFoundText(const QString &text) = 0;    // fcLabel2
    virtual void setAdjustedText(const QString &text) = 0; // fcLabel4
    virtual void showGauge(int maximum) = 0;               // shown, progress 0
    virtual void setGaugeProgress(int progress) = 0;
    virtual void hideGauge() = 0;
    // Lets waiting window messages be processed.
    virtual void processMessages() = 0;
    // The confirmation dialog; true when the user answered OK.
    virtual bool confirm(const QString &message) = 0;
    // The window itself: disabled for the run, enabled again at its end.
    virtual void setWindowEnabled(bool enabled) = 0;
    virtual void focusGrid() = 0;
};
