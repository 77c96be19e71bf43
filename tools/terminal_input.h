#pragma once

#include <optional>
#include <QString>

// Secrets typed by the administrator: read from the terminal without echo,
// or line by line from standard input when it is a pipe or a file.
namespace terminal {

// True when standard input is an interactive terminal.
bool stdinIsTerminal();

// One line of standard input, without its line ending. On a terminal the
// prompt goes to standard error and what is typed is not echoed; otherwise
// nothing is printed. Empty when the input has ended. Throws Error when the
// line is not valid text in the system's encoding (UTF-8 outside Windows).
std::optional<QString> readSecretLine(const QString &prompt);

// Asks on the terminal (prompt on standard error, answer echoed): true for
// "oui" or "o", in any case; false for anything else or the end of input.
bool askYesNo(const QString &prompt);

// One line typed on the terminal, shown as it is typed, after `prompt` on
// standard error. Empty when the input has ended.
std::optional<QString> readAnswerLine(const QString &prompt);

} // namespace terminal
