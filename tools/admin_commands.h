#pragma once

#include "data/common/command_line_text.h"

#include <QStringList>

// The administrator's command, cfp-admin: its table of commands, from which
// come the usage, the check of each command's options and the answer to an
// unknown command. The commands themselves have files of their own
// (settings_commands, check_command, preview_command, journal_commands).
namespace admin {

// Exit codes.
constexpr int kSuccess = 0;
constexpr int kFailure = 1;                         // the command ran and something failed
constexpr int kUsage = commandline::kUsageExitCode; // the command line is refused
constexpr int kNothingToStamp = 3;                  // preview: the run would stamp no item
constexpr int kNotIntact = 4;                       // journal verify: the chain does not hold

// `arguments` as given by the system, program name first.
int run(const QStringList &arguments);

// Whether the command line asks for something that draws text (--pdf): the
// program needs a graphical application, for the fonts, only then.
bool drawsText(const QStringList &arguments);

} // namespace admin
