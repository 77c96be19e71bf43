#pragma once

#include <QString>

class TAdsConnection;

namespace admin {

class Output;
struct CommandLine;

// cfp-admin journal create [--upgrade], journal list, journal show RUN
// [--csv FILE] [--xlsx FILE] [--pdf FILE], journal verify [--depuis FILE]
// [--horodatage RESPONSE --ac CERTIFICATE]: their options
// already checked against the command table.
int journalCreate(const CommandLine &line, Output &output);
int journalList(const CommandLine &line, Output &output);
int journalShow(const CommandLine &line, Output &output);
int journalVerify(const CommandLine &line, Output &output);
// cfp-admin journal checkpoint [--tsq FILE], journal trust [--yes]
int journalCheckpoint(const CommandLine &line, Output &output);
int journalTrust(const CommandLine &line, Output &output);
// cfp-admin undo RUN [--yes]
int undoCommand(const CommandLine &line, Output &output);

// The check line's detail: the journal and its key, or that runs are not
// traced. Throws Error for a journal this version cannot use.
QString journalState(TAdsConnection &departement);
// The check line's detail for the chain: intact, with its head. Throws
// Error naming the first break, or for a journal without a chain.
QString chainState(TAdsConnection &departement);

} // namespace admin
