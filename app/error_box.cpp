/*
 * Completes an error message's punctuation and shows it through MessageDialogs, which also records
 * it.
 */
#include "app/error_box.h"

#include "app/message_dialogs.h"

#include <QCoreApplication>

void ErrorBox::show(QWidget *parent, const QString &message)
{
    MessageDialogs::show(parent, QMessageBox::Critical, QCoreApplication::applicationName(),
                         text(message), {QStringLiteral("OK")});
}

QString ErrorBox::text(const QString &message)
{
    // back() needs a last character, so the emptiness test comes first.
    if (!message.isEmpty() && message.back() > QLatin1Char('.'))
        return message + QLatin1Char('.');
    return message;
}
