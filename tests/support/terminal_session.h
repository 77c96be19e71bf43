#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <sys/types.h>

// One of the built programs on a pseudo-terminal of its own, as an
// administrator at a terminal runs it: what it prints (standard output and
// standard error) and what the terminal echoes arrive in one transcript, and
// lines are typed as on a keyboard.
namespace testsupport {

class TerminalSession {
public:
    TerminalSession(const QString &program, const QStringList &arguments);
    ~TerminalSession();
    TerminalSession(const TerminalSession &) = delete;
    TerminalSession &operator=(const TerminalSession &) = delete;

    // Waits until the transcript, past what earlier waits matched, shows
    // `text`; false on timeout or when the program ended first.
    bool waitFor(const QString &text, int timeoutMs = 30000);
    // True when the terminal echoes what is typed.
    bool echoes() const;
    // Types `line` and Enter.
    void type(const QString &line);
    // Closes the input (Ctrl+D on an empty line).
    void endInput();
    // Waits for the program's end: its exit code, -1 when it did not end
    // normally or in time.
    int finish(int timeoutMs = 60000);
    QString transcript() const { return QString::fromUtf8(m_output); }
    // The program's process, while it runs.
    pid_t pid() const { return m_pid; }

private:
    // Reads what is there, waiting up to `timeoutMs`.
    void readSome(int timeoutMs);

    pid_t m_pid = -1;
    int m_master = -1;
    QByteArray m_output;
    qsizetype m_matched = 0;
    bool m_ended = false;
};

} // namespace testsupport
