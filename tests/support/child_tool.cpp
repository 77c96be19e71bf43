/*
 * Runs a helper program as a child process and talks to it over its standard streams: commands go
 * out as text lines, and events come back as JSON objects, one per line. One of the two start
 * methods comes first and blocks until the child announces itself. Output is then collected into
 * one growing event list, which the waiting methods walk with a cursor, while shownTexts() looks
 * at the whole list regardless of that cursor.
 */
#include "tests/support/child_tool.h"

#include <QDeadlineTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QProcessEnvironment>

namespace tooltest {

ChildTool::ChildTool(const QString &tempDir, const QString &odbcSysIni)
    : m_tempDir(tempDir), m_odbcSysIni(odbcSysIni)
{
    m_process.setReadChannel(QProcess::StandardOutput);
}

ChildTool::~ChildTool()
{
    // A test that ends early must not leave its child running; the wait gives the killed process
    // time to be reaped.
    if (m_process.state() != QProcess::NotRunning) {
        m_process.kill();
        m_process.waitForFinished(10000);
    }
}

QString ChildTool::program()
{
    return QStringLiteral(CFP_CHILD_TOOL_EXE);
}

bool ChildTool::start()
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("TMPDIR"), m_tempDir);
    // When no path is given, the child keeps whatever the inherited environment holds under this
    // name.
    if (!m_odbcSysIni.isEmpty())
        environment.insert(QStringLiteral("CFP_CHILD_ODBCSYSINI"), m_odbcSysIni);
    m_process.setProcessEnvironment(environment);
    m_process.start(program(), {});
    if (!m_process.waitForStarted(30000))
        return false;
    // Kept because QProcess reports 0 once the process has ended.
    m_pid = m_process.processId();
    // A launched process may not yet accept commands. If it exits or stays silent, waitFor()
    // returns an empty object and the start counts as failed.
    return !waitFor(QStringLiteral("ready")).isEmpty();
}

bool ChildTool::startLockHolder(const QString &sqliteFile, const QString &mode)
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("TMPDIR"), m_tempDir);
    m_process.setProcessEnvironment(environment);
    m_process.start(program(), {QStringLiteral("--hold-lock"), sqliteFile, mode});
    if (!m_process.waitForStarted(30000))
        return false;
    m_pid = m_process.processId();
    // Success means the child has reported the lock, not merely that it was launched.
    return !waitFor(QStringLiteral("locked")).isEmpty();
}

void ChildTool::send(const QString &command)
{
    // The newline ends the command; the wait pushes it out without needing a running event loop.
    m_process.write((command + QLatin1Char('\n')).toUtf8());
    m_process.waitForBytesWritten(10000);
}

void ChildTool::readAvailable()
{
    m_stdout += m_process.readAllStandardOutput();
    m_stderr += m_process.readAllStandardError();
    for (;;) {
        // m_parsed is where the first unread line begins. After {"event":"ready"} and its newline
        // at index 17 it becomes 18; a partial line behind it stays in the buffer until a later
        // read completes it.
        const qsizetype newline = m_stdout.indexOf('\n', m_parsed);
        if (newline < 0)
            break;
        const QByteArray line = m_stdout.mid(m_parsed, newline - m_parsed);
        m_parsed = newline + 1;
        const QJsonDocument document = QJsonDocument::fromJson(line);
        // Other output is skipped here but remains in m_stdout.
        if (document.isObject() && document.object().contains(QStringLiteral("event")))
            m_events << document.object();
    }
}

bool ChildTool::nextEvent(QJsonObject &event, int timeoutMs)
{
    const QDeadlineTimer deadline(timeoutMs);
    // Reading comes before the checks on state and time, so events already received are still
    // delivered after the child has exited.
    readAvailable();
    while (m_consumed >= m_events.size()) {
        if (m_process.state() == QProcess::NotRunning || deadline.hasExpired())
            return false;
        m_process.waitForReadyRead(int(qMax<qint64>(1, deadline.remainingTime())));
        readAvailable();
    }
    event = m_events[m_consumed++];
    return true;
}

QJsonObject ChildTool::waitFor(const QString &event, const QString &textPart, int timeoutMs)
{
    const QDeadlineTimer deadline(timeoutMs);
    QJsonObject next;
    // One deadline covers the whole search, so skipped events do not extend it. They are consumed,
    // though: a later wait cannot find an event that this one passed over.
    while (nextEvent(next, int(qMax<qint64>(1, deadline.remainingTime())))) {
        if (next.value(QStringLiteral("event")).toString() == event &&
            next.value(QStringLiteral("text")).toString().contains(textPart))
            return next;
    }
    return {};
}

bool ChildTool::waitForExit(int timeoutMs)
{
    // waitForFinished() returns false for a process that has already ended, hence the state check
    // first.
    const bool finished =
        m_process.state() == QProcess::NotRunning || m_process.waitForFinished(timeoutMs);
    readAvailable();
    return finished;
}

void ChildTool::kill()
{
    m_process.kill();
    m_process.waitForFinished(10000);
    readAvailable();
}

QStringList ChildTool::shownTexts() const
{
    QStringList texts;
    // Events already consumed by a wait are included; output not yet read from the child is not.
    for (const QJsonObject &event : m_events) {
        const QString kind = event.value(QStringLiteral("event")).toString();
        if (kind == QLatin1String("box")) {
            texts << event.value(QStringLiteral("title")).toString()
                  << event.value(QStringLiteral("text")).toString();
        } else if (kind == QLatin1String("state")) {
            for (const auto &text : event.value(QStringLiteral("texts")).toArray())
                texts << text.toString();
        } else if (kind == QLatin1String("status")) {
            texts << event.value(QStringLiteral("text")).toString();
        }
    }
    return texts;
}

} // namespace tooltest
