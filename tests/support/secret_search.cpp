/*
 * Collects what Qt logs and looks for secrets in logged text, in window text and in files on disk.
 * A MessageLog puts a handler in front of Qt's, which copies each message into a list shared under
 * one mutex and passes it on. Searches of bytes compare every encoded form of a secret, while
 * searches of text compare the plain string only. Results name a secret by its position in the
 * list, so a failing test never prints the secret itself.
 */
#include "tests/support/secret_search.h"

#include "tests/support/tool_scenario.h"
#include "tests/support/window_harness.h"

#include <mutex>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <utility>

namespace tooltest {

namespace {
// One slot for the whole process, so MessageLog objects must not overlap: a second one would save
// logMessage as its own predecessor, and passing a message on would then recurse.
QtMessageHandler g_previousHandler = nullptr;
std::mutex g_logMutex;

// Built on first use and kept until the process ends, so messages outlive the MessageLog that
// gathered them until clear() is called. Callers hold g_logMutex while they use the reference.
QStringList &loggedMessages()
{
    static QStringList messages;
    return messages;
}

void logMessage(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    {
        // The lock ends with this inner block, before the message is passed on: the mutex is not
        // recursive, so a previous handler that came back here would otherwise deadlock.
        const std::lock_guard<std::mutex> lock(g_logMutex);
        loggedMessages() << message;
    }
    if (g_previousHandler)
        g_previousHandler(type, context, message);
}
} // namespace

MessageLog::MessageLog()
{
    g_previousHandler = qInstallMessageHandler(logMessage);
}

MessageLog::~MessageLog()
{
    qInstallMessageHandler(g_previousHandler);
    g_previousHandler = nullptr;
}

QStringList MessageLog::messages()
{
    const std::lock_guard<std::mutex> lock(g_logMutex);
    return loggedMessages();
}

void MessageLog::clear()
{
    const std::lock_guard<std::mutex> lock(g_logMutex);
    loggedMessages().clear();
}

// An empty secret yields no form at all, because add drops empty results; it therefore never
// matches in secretsIn. Duplicates are dropped too, so a plain ASCII alphanumeric secret gives
// just its UTF-8 and UTF-16 forms.
QVector<QByteArray> secretForms(const QString &secret)
{
    QVector<QByteArray> forms;
    const auto add = [&forms](const QByteArray &form) {
        if (!form.isEmpty() && !forms.contains(form))
            forms << form;
    };
    const QByteArray utf8 = secret.toUtf8();
    add(utf8);
    // The UTF-16 units as they lie in memory, in the machine's byte order and without a
    // terminator: two bytes for each unit.
    add(QByteArray(reinterpret_cast<const char *>(secret.utf16()), secret.size() * 2));
    QByteArray lower;
    QByteArray upper;
    for (const char c : utf8) {
        const auto byte = static_cast<unsigned char>(c);
        if ((byte >= '0' && byte <= '9') || (byte >= 'a' && byte <= 'z') ||
            (byte >= 'A' && byte <= 'Z')) {
            lower += c;
            upper += c;
        } else {
            // Everything but ASCII letters and digits is escaped byte by byte, in both hex cases
            // since writers differ: "é" is C3 A9 in UTF-8 and gives "%c3%a9" and "%C3%A9".
            lower += '%' + QByteArray::number(byte, 16).rightJustified(2, '0');
            upper += '%' + QByteArray::number(byte, 16).rightJustified(2, '0').toUpper();
        }
    }
    add(lower);
    add(upper);
    QString braced = secret;
    // replace() changes its string in place, so each quoting starts from a fresh copy of the
    // secret: "a}b" becomes "a}}b" here, and "a'b" becomes "a''b" below.
    add(braced.replace(QLatin1Char('}'), QStringLiteral("}}")).toUtf8());
    QString literal = secret;
    add(literal.replace(QLatin1Char('\''), QStringLiteral("''")).toUtf8());
    QByteArray json = QJsonDocument(QJsonArray{secret}).toJson(QJsonDocument::Compact);
    // The compact array reads ["..."], so dropping two characters at each end leaves the escaped
    // string without its quotes.
    add(json.mid(2, json.size() - 4));
    return forms;
}

QVector<int> secretsIn(const QByteArray &bytes, const QStringList &secrets)
{
    QVector<int> found;
    for (int i = 0; i < secrets.size(); ++i) {
        for (const QByteArray &form : secretForms(secrets[i])) {
            if (bytes.contains(form)) {
                found << i;
                // One matching form is enough, so each position appears at most once, in ascending
                // order.
                break;
            }
        }
    }
    return found;
}

int firstSecretIn(const QStringList &texts, const QStringList &secrets)
{
    for (const QString &text : texts) {
        for (int i = 0; i < secrets.size(); ++i) {
            // Every text contains the empty string, so an unset secret has to be passed over or it
            // would always be reported.
            if (!secrets[i].isEmpty() && text.contains(secrets[i]))
                return i;
        }
    }
    return -1;
}

QStringList filesHoldingSecrets(const QStringList &roots, const QDateTime &since,
                                const QStringList &secrets, const QStringList &excluded)
{
    QStringList skipped;
    for (const QString &path : excluded)
        skipped << QFileInfo(path).absoluteFilePath();
    const auto isSkipped = [&skipped](const QString &path) {
        for (const QString &prefix : skipped) {
            // The added slash keeps the match to whole path components: excluding "/tmp/log" skips
            // "/tmp/log/a" but not "/tmp/logs/a".
            if (path == prefix || path.startsWith(prefix + QLatin1Char('/')))
                return true;
        }
        return false;
    };
    QStringList hits;
    for (const QString &root : roots) {
        QDirIterator it(root, QDir::Files | QDir::Hidden | QDir::NoSymLinks,
                        QDirIterator::Subdirectories);
        QStringList files;
        // The iterator lists what a folder contains, so a root that is itself a file has to be
        // added by hand.
        if (QFileInfo(root).isFile())
            files << root;
        while (it.hasNext())
            files << it.next();
        for (const QString &path : std::as_const(files)) {
            const QFileInfo info(path);
            // Files above 256 MiB are passed over, because the search below loads the whole file
            // into memory.
            if (isSkipped(info.absoluteFilePath()) || info.lastModified() < since ||
                info.size() > qint64(256) * 1024 * 1024)
                continue;
            QFile file(info.absoluteFilePath());
            if (!file.open(QIODevice::ReadOnly))
                continue;
            for (const int secret : secretsIn(file.readAll(), secrets))
                hits << QStringLiteral("%1 (secret #%2)").arg(info.absoluteFilePath()).arg(secret);
        }
    }
    // Overlapping roots can reach the same file twice.
    hits.removeDuplicates();
    return hits;
}

QStringList recentEntries(const QString &folder, const QDateTime &since)
{
    QStringList entries;
    const QFileInfoList infos = QDir(folder).entryInfoList(QDir::Files | QDir::Dirs | QDir::Hidden |
                                                           QDir::NoDotAndDotDot | QDir::NoSymLinks);
    for (const QFileInfo &info : infos) {
        if (info.lastModified() >= since)
            entries << info.absoluteFilePath();
    }
    return entries;
}

QString shownSecret(WindowHarness &harness, const ToolScenario &scenario)
{
    const int secret =
        firstSecretIn(harness.everyText() + MessageLog::messages(), scenario.secrets());
    return secret < 0 ? QString() : QStringLiteral("secret #%1 is shown or logged").arg(secret);
}

} // namespace tooltest
