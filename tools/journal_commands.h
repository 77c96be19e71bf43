#pragma once

#include <QString>

class TAdsConnection;

namespace admin {

class Output;
struct CommandLine;

// cfp-admin journal create | list | show RUN [--csv FILE] [--xlsx FILE] [--pdf FILE]
int journalCommand(const CommandLine &line, Output &output);
// cfp-admin undo RUN [--yes]
int undoCommand(const CommandLine &line, Output &output);

// The check line's detail: the journal and its key, or that runs are not
// traced. Throws Error for a journal this version cannot use.
QString journalState(TAdsConnection &departement);

} // namespace admin
