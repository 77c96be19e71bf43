/*
 * Runs a program as the child of forkpty and plays the person at the keyboard through the master
 * descriptor. Output is taken in by readSome alone, which waitFor and finish call in a loop until
 * the text appears, the deadline passes or m_ended is set. The transcript therefore grows only
 * during those two calls, and a test that wants the latest output must wait for it.
 */
#include "tests/support/terminal_session.h"

#include <cerrno>
#include <csignal>
#include <poll.h>
#include <pty.h>
#include <QDeadlineTimer>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#include <vector>

namespace testsupport {

TerminalSession::TerminalSession(const QString &program, const QStringList &arguments)
{
    // Everything the child needs is made before the fork.
    std::vector<QByteArray> texts{program.toLocal8Bit()};
    for (const QString &argument : arguments)
        texts.push_back(argument.toLocal8Bit());
    // These pointers reach into the byte arrays of `texts`, which must stay alive and unchanged
    // until execv; the closing null pointer marks the end of the list.
    std::vector<char *> argv;
    argv.reserve(texts.size() + 1);
    for (QByteArray &text : texts)
        argv.push_back(text.data());
    argv.push_back(nullptr);

    m_pid = ::forkpty(&m_master, nullptr, nullptr, nullptr);
    if (m_pid < 0)
        qFatal("terminal session: no pseudo-terminal: %s", strerror(errno));
    // The child leaves by _exit, so it never runs the test process's exit handlers. finish() then
    // reports 127, the shell's code for a command that was not found.
    if (m_pid == 0) {
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
}

TerminalSession::~TerminalSession()
{
    if (m_pid > 0) {
        ::kill(m_pid, SIGKILL);
        ::waitpid(m_pid, nullptr, 0);
    }
    if (m_master >= 0)
        ::close(m_master);
}

void TerminalSession::readSome(int timeoutMs)
{
    if (m_ended)
        return;
    pollfd fd{m_master, POLLIN, 0};
    // A timeout or an interrupted poll changes nothing: the caller's loop checks its own deadline
    // and tries again.
    if (::poll(&fd, 1, timeoutMs) <= 0)
        return;
    char buffer[4096];
    const ssize_t got = ::read(m_master, buffer, sizeof buffer);
    if (got > 0)
        m_output.append(buffer, got);
    else if (got == 0 || errno != EINTR)
        m_ended = true; // EIO: the program's side of the terminal is closed
}

bool TerminalSession::waitFor(const QString &text, int timeoutMs)
{
    const QByteArray wanted = text.toUtf8();
    const QDeadlineTimer deadline(timeoutMs);
    for (;;) {
        // Searching from m_matched makes a repeated prompt count once per wait: after "Password: "
        // matches at 0, the next search starts at 10. The search comes before the end check, so
        // the last words of a finished program still match.
        const qsizetype at = m_output.indexOf(wanted, m_matched);
        if (at >= 0) {
            m_matched = at + wanted.size();
            return true;
        }
        if (m_ended || deadline.hasExpired())
            return false;
        readSome(int(qMin<qint64>(deadline.remainingTime(), 100)));
    }
}

bool TerminalSession::echoes() const
{
    // On Linux the master side reports the terminal's own settings.
    termios settings{};
    if (::tcgetattr(m_master, &settings) != 0)
        qFatal("terminal session: tcgetattr: %s", strerror(errno));
    return (settings.c_lflag & ECHO) != 0;
}

void TerminalSession::type(const QString &line)
{
    // The Enter key sends a carriage return, not a newline.
    const QByteArray bytes = line.toUtf8() + '\r';
    if (::write(m_master, bytes.constData(), size_t(bytes.size())) != bytes.size())
        qFatal("terminal session: cannot type: %s", strerror(errno));
}

void TerminalSession::endInput()
{
    const char endOfFile = '\x04';
    if (::write(m_master, &endOfFile, 1) != 1)
        qFatal("terminal session: cannot type: %s", strerror(errno));
}

int TerminalSession::finish(int timeoutMs)
{
    const QDeadlineTimer deadline(timeoutMs);
    // Output is drained before the exit is awaited, since a program blocked on a full terminal
    // buffer would never end. Both loops share one deadline.
    while (!m_ended && !deadline.hasExpired())
        readSome(int(qMin<qint64>(deadline.remainingTime(), 100)));
    int status = 0;
    pid_t done = 0;
    while ((done = ::waitpid(m_pid, &status, WNOHANG)) == 0 && !deadline.hasExpired())
        ::usleep(10000);
    if (done != m_pid)
        return -1;
    // The process is reaped and its number may be reused, so the destructor must not signal it.
    m_pid = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

} // namespace testsupport
