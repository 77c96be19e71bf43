#pragma once

#include <QString>

class TAdsConnection;

namespace admin {

class Output;
struct CommandLine;

// cfp-admin journal create [--upgrade] | list | show RUN [--csv FILE] [--xlsx FILE]
// [--pdf FILE] | verify
int journalCommand(const CommandLine &line, Output &output);
// cfp-admin undo RUN [--yes]
int undoCommand(const CommandLine &line, Output &output);

// The check line's detail: the journal and its key, or that runs are not
// traced. Throws Error for a journal this version cannot use.
QString journalState(TAdsConnection &departement);
// The check line's detail for the chain: intact, with its head. Throws
// Error naming the first break, or for a journal without a chain.
QString chainState(TAdsConnection &departement);

} // namespace admin
