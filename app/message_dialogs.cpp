#include "app/message_dialogs.h"

#include <QLabel>
#include <QPushButton>
#include <QRegularExpression>

namespace {
struct State {
    bool scripted = false;
    int nextAnswer = 0;
    QVector<MessageDialogs::Shown> shown;
};

State &state()
{
    static State s;
    return s;
}

// QMessageBox wraps a line that is wider than half the screen, and breaks a
// word longer than that anywhere: a path would lose a letter to the next
// line. Its label is made as wide as its widest word, so that lines break
// at blanks only (up to the box's own limit, the screen's width).
void keepWordsWhole(QMessageBox &box, const QString &text)
{
    for (QLabel *label : box.findChildren<QLabel *>()) {
        if (label->text() != text)
            continue;
        int widest = 0;
        static const QRegularExpression blanks(QStringLiteral("\\s+"));
        for (const QString &word : text.split(blanks, Qt::SkipEmptyParts))
            widest = qMax(widest, label->fontMetrics().horizontalAdvance(word));
        const int margins = label->contentsMargins().left() + label->contentsMargins().right() +
                            2 * label->margin() + 2 * qMax(0, label->indent()) + 2;
        label->setMinimumWidth(widest + margins);
    }
}
} // namespace

int MessageDialogs::show(QWidget *parent, QMessageBox::Icon icon, const QString &title,
                         const QString &text, const QStringList &buttons)
{
    State &s = state();
    s.shown.append({icon, title, text, buttons});
    if (s.scripted) {
        const int answer = s.nextAnswer;
        s.nextAnswer = 0;
        return answer;
    }
    QMessageBox box(icon, title, text, QMessageBox::NoButton, parent);
    QVector<QAbstractButton *> added;
    for (int i = 0; i < buttons.size(); ++i) {
        const auto role = i == 0 ? QMessageBox::AcceptRole : QMessageBox::RejectRole;
        QPushButton *button = box.addButton(buttons[i], role);
        if (i == 0)
            box.setDefaultButton(button);
        added.append(button);
    }
    if (!added.isEmpty())
        box.setEscapeButton(added.last());
    keepWordsWhole(box, text);
    box.exec();
    // As the desktop does when a box closes: its owner window is active again,
    // so that a focus given afterwards reaches the keyboard.
    if (parent && parent->window()->isVisible())
        parent->window()->activateWindow();
    return int(added.indexOf(box.clickedButton()));
}

bool MessageDialogs::confirm(QWidget *parent, const QString &text)
{
    return show(parent, QMessageBox::Question, QStringLiteral("Confirmation"), text,
                {QStringLiteral("OK"), QStringLiteral("Annuler")}) == 0;
}

void MessageDialogs::setScripted(bool scripted)
{
    state().scripted = scripted;
}

bool MessageDialogs::scripted()
{
    return state().scripted;
}

void MessageDialogs::setNextAnswer(int buttonIndex)
{
    state().nextAnswer = buttonIndex;
}

const QVector<MessageDialogs::Shown> &MessageDialogs::shown()
{
    return state().shown;
}

void MessageDialogs::clearShown()
{
    state().shown.clear();
}
