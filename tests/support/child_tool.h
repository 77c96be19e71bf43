#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QVector>

// The tool in a process of its own (cfp_child_tool), for the tests that kill
// it, run two instances at once or read everything it prints.
namespace tooltest {

// The tool in a process of its own (cfp_child_tool), driven by commands on
// its standard input; it reports on standard output, one JSON object a line
// ("event": "box", "status", "state", "paused", "pathoclose", "done").
class ChildTool {
public:
    // `tempDir`: the child's TMPDIR, so that whatever it leaves behind stays
    // inside the test's folder. `odbcSysIni`: its ODBC driver configuration
    // (testsupport::writeOdbcSysIni; empty: a private one with the logs off).
    explicit ChildTool(const QString &tempDir, const QString &odbcSysIni = {});
    ~ChildTool();
    ChildTool(const ChildTool &) = delete;
    ChildTool &operator=(const ChildTool &) = delete;

    static QString program();
    // Starts the window (FormCreate); false when the process does not start.
    bool start();
    // The other program of the lock cases: holds a write lock on a SQLite
    // file ("immediate" or "exclusive") until told to "release".
    bool startLockHolder(const QString &sqliteFile, const QString &mode);
    void send(const QString &command);
    // The next event of that kind (optionally whose "text" contains
    // `textPart`); an empty object on timeout or exit.
    QJsonObject waitFor(const QString &event, const QString &textPart = {}, int timeoutMs = 60000);
    bool waitForExit(int timeoutMs = 60000);
    void kill();
    qint64 pid() const { return m_pid; }
    const QVector<QJsonObject> &events() const { return m_events; }
    // Every text the window showed (box texts, labels, grid) as reported.
    QStringList shownTexts() const;
    // All standard output and standard error bytes so far.
    QByteArray output() const { return m_stdout + m_stderr; }

private:
    void readAvailable();
    bool nextEvent(QJsonObject &event, int timeoutMs);

    QProcess m_process;
    QString m_tempDir;
    QString m_odbcSysIni;
    QByteArray m_stdout;
    QByteArray m_stderr;
    qsizetype m_parsed = 0;
    QVector<QJsonObject> m_events;
    qsizetype m_consumed = 0;
    qint64 m_pid = 0;
};

} // namespace tooltest
