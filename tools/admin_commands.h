#pragma once

#include <QStringList>

// The administrator's command, cfp-admin: its usage and the choice of a
// command; writes the encrypted settings record and the deployment settings
// itself, the other commands (check, preview, journal, undo) having files of
// their own. Passwords come from the terminal (not echoed) or from standard
// input, one line each, never from the command line.
namespace admin {

// Exit codes.
constexpr int kSuccess = 0;
constexpr int kFailure = 1;        // the command ran and something failed
constexpr int kUsage = 2;          // the command line is refused
constexpr int kNothingToStamp = 3; // preview: the run would stamp no item
constexpr int kNotIntact = 4;      // journal verify: the chain does not hold

// `arguments` as given by the system, program name first.
int run(const QStringList &arguments);

} // namespace admin
