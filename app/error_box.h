#pragma once

#include <QString>

class QWidget;

// The standard error box: the message, an error icon, the application's
// title as caption, one OK button. The program goes on after it.
class ErrorBox {
public:
    static void show(QWidget *parent, const QString &message);

    // The message as shown: a full stop is added when the last character
    // comes after '.' in character order (a letter or a digit), not after
    // '.', a blank or '!'.
    static QString text(const QString &message);
};
