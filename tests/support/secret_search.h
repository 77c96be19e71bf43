#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QString>
#include <QStringList>
#include <QVector>

// The search for secrets in what the tool shows, logs, prints and writes.
namespace tooltest {

class ToolScenario;
class WindowHarness;

// Everything Qt's message handler receives while it lives (then passed on).
class MessageLog {
public:
    MessageLog();
    ~MessageLog();
    MessageLog(const MessageLog &) = delete;
    MessageLog &operator=(const MessageLog &) = delete;
    static QStringList messages();
    static void clear();
};

// The byte forms in which a secret could be stored or printed: UTF-8, UTF-16
// (the ODBC wide calls), percent-encoded (psqlODBC's logs), and the
// brace-quoted ODBC value.
QVector<QByteArray> secretForms(const QString &secret);
// The secrets (by position in `secrets`) that `bytes` holds in any form.
QVector<int> secretsIn(const QByteArray &bytes, const QStringList &secrets);
// The first secret a text holds, or -1.
int firstSecretIn(const QStringList &texts, const QStringList &secrets);
// Empty when nothing the window shows or Qt logs (a MessageLog must live)
// holds one of the scenario's secrets; otherwise which one.
QString shownSecret(WindowHarness &harness, const ToolScenario &scenario);

// Regular files under `roots` modified at or after `since` that hold one of
// the secrets, as "path (secret #n)"; files under `excluded` (files or
// folders) are skipped.
QStringList filesHoldingSecrets(const QStringList &roots, const QDateTime &since,
                                const QStringList &secrets, const QStringList &excluded = {});
// The entries of `folder` itself (files and folders, not their content)
// modified at or after `since`: where drivers drop their logs.
QStringList recentEntries(const QString &folder, const QDateTime &since);

} // namespace tooltest
