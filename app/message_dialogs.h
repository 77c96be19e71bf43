#pragma once

#include <QMessageBox>
#include <QString>
#include <QStringList>
#include <QVector>

class QWidget;

// Every message box of the tool goes through here, so that tests can see
// what was shown and answer it without a modal loop.
class MessageDialogs {
public:
    struct Shown {
        QMessageBox::Icon icon = QMessageBox::NoIcon;
        QString title;
        QString text;
        QStringList buttons;
    };

    // A modal box with the buttons given, the first one the default; returns
    // the index of the button chosen (-1 when closed otherwise).
    static int show(QWidget *parent, QMessageBox::Icon icon, const QString &title,
                    const QString &text, const QStringList &buttons);

    // The confirmation: question icon, "Confirmation", "OK" and "Annuler".
    // True when OK was chosen.
    static bool confirm(QWidget *parent, const QString &text);

    // Tests: while scripted, boxes are recorded and answered with the next
    // answer (button index, default 0) instead of being shown.
    static void setScripted(bool scripted);
    static bool scripted();
    static void setNextAnswer(int buttonIndex);
    // Every box shown since the last clear, scripted or not.
    static const QVector<Shown> &shown();
    static void clearShown();
};
