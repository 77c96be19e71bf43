#pragma once

namespace admin {
class Output;
struct CommandLine;
} // namespace admin

// cfp-admin check: the workstation's whole configuration, step by step, as
// the window meets it at start and during a run (client.ini, the "Data" and
// "BM" aliases, Periodes, the deployment settings, the settings record, the
// department's writes, the run journal, the pathology server). Each step
// prints one line: "correct", "ÉCHEC" with its fix, or "non vérifié" when
// what it needs failed. Nothing is left written.
namespace check {

// Returns 0 when every step passed, 1 otherwise. Throws admin::UsageError.
int command(const admin::CommandLine &line, admin::Output &output);

} // namespace check
