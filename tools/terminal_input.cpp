#include "tools/terminal_input.h"

#include "data/common/error.h"
#include "data/config/secret_memory.h"

#include <cstdio>
#include <QByteArrayView>
#include <QScopeGuard>
#include <QStringDecoder>
#include <string>

#if defined(Q_OS_WIN)
#include <io.h>
#include <windows.h>
#else
#include <csignal>
#include <termios.h>
#include <unistd.h>
#endif

namespace terminal {

namespace {

// Into `line`, owned by the caller so that a secret can be wiped where it
// was read; false when the input has ended.
bool readLine(std::string &line)
{
    line.clear();
    // Room for any password: no reallocation leaves a copy behind.
    line.reserve(1024);
    bool any = false;
    for (int c = std::fgetc(stdin); c != EOF; c = std::fgetc(stdin)) {
        any = true;
        if (c == '\n')
            break;
        line.push_back(char(c));
    }
    if (!any)
        return false;
    if (!line.empty() && line.back() == '\r')
        line.pop_back();
    return true;
}

void prompt(const QString &text)
{
    std::fputs(text.toLocal8Bit().constData(), stderr);
    std::fflush(stderr);
}

#if defined(Q_OS_WIN)

class EchoOff {
public:
    EchoOff() : m_handle(GetStdHandle(STD_INPUT_HANDLE))
    {
        m_active = GetConsoleMode(m_handle, &m_mode) != 0 &&
                   SetConsoleMode(m_handle, m_mode & ~DWORD(ENABLE_ECHO_INPUT)) != 0;
    }
    ~EchoOff()
    {
        if (m_active)
            SetConsoleMode(m_handle, m_mode);
    }
    EchoOff(const EchoOff &) = delete;
    EchoOff &operator=(const EchoOff &) = delete;

private:
    HANDLE m_handle;
    DWORD m_mode = 0;
    bool m_active = false;
};

#else

// Restored by the interrupt handler too: Ctrl+C must not leave the
// terminal without echo.
struct termios g_saved;
volatile std::sig_atomic_t g_echoOff = 0;

extern "C" void restoreAndRaise(int signal)
{
    if (g_echoOff)
        tcsetattr(STDIN_FILENO, TCSAFLUSH, &g_saved);
    std::signal(signal, SIG_DFL);
    std::raise(signal);
}

class EchoOff {
public:
    EchoOff()
    {
        if (tcgetattr(STDIN_FILENO, &g_saved) != 0)
            return;
        struct termios quiet = g_saved;
        quiet.c_lflag &= ~tcflag_t(ECHO);
        quiet.c_lflag |= ECHONL;
        m_previousInt = std::signal(SIGINT, restoreAndRaise);
        m_previousTerm = std::signal(SIGTERM, restoreAndRaise);
        g_echoOff = 1;
        if (tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet) != 0)
            g_echoOff = 0;
    }
    ~EchoOff()
    {
        if (g_echoOff)
            tcsetattr(STDIN_FILENO, TCSAFLUSH, &g_saved);
        g_echoOff = 0;
        std::signal(SIGINT, m_previousInt);
        std::signal(SIGTERM, m_previousTerm);
    }
    EchoOff(const EchoOff &) = delete;
    EchoOff &operator=(const EchoOff &) = delete;

private:
    void (*m_previousInt)(int) = SIG_DFL;
    void (*m_previousTerm)(int) = SIG_DFL;
};

#endif

} // namespace

bool stdinIsTerminal()
{
#if defined(Q_OS_WIN)
    return _isatty(_fileno(stdin)) != 0;
#else
    return isatty(STDIN_FILENO) != 0;
#endif
}

std::optional<QString> readSecretLine(const QString &text)
{
    std::string line;
    const auto wiped = qScopeGuard([&] { secretmemory::wipe(line); });
    bool read = false;
    if (stdinIsTerminal()) {
        {
            // Echo off first: a secret typed as soon as the prompt shows
            // is never echoed.
            const EchoOff echoOff;
            prompt(text);
            read = readLine(line);
        }
#if defined(Q_OS_WIN)
        // The console does not echo the line ending either.
        std::fputc('\n', stderr);
#endif
    } else {
        read = readLine(line);
    }
    if (!read)
        return std::nullopt;
        // A byte that is not text is refused, never replaced: the secret stored
        // would not be the one typed.
#if defined(Q_OS_WIN)
    QStringDecoder decode(QStringDecoder::System, QStringDecoder::Flag::Stateless);
#else
    // Qt takes local 8-bit text as UTF-8 there; its System decoder reports no
    // error. Stateless: a sequence cut at the line end is an error too.
    QStringDecoder decode(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
#endif
    QString result = decode(QByteArrayView(line.data(), qsizetype(line.size())));
    if (decode.hasError()) {
        secretmemory::wipe(result);
        throw Error(QStringLiteral("la ligne lue sur l'entrée standard n'est pas du texte valide "
                                   "dans le codage du système (UTF-8 attendu)"));
    }
    return result;
}

bool askYesNo(const QString &text)
{
    prompt(text);
    std::string line;
    if (!readLine(line))
        return false;
    const QString answer = QString::fromUtf8(line.data(), qsizetype(line.size())).trimmed();
    return answer.compare(QLatin1String("oui"), Qt::CaseInsensitive) == 0 ||
           answer.compare(QLatin1String("o"), Qt::CaseInsensitive) == 0;
}

std::optional<QString> readAnswerLine(const QString &text)
{
    prompt(text);
    std::string line;
    if (!readLine(line))
        return std::nullopt;
    return QString::fromUtf8(line.data(), qsizetype(line.size()));
}

} // namespace terminal
