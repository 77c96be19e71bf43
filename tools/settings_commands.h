#pragma once

// cfp-admin's commands that write the settings: the encrypted settings
// record (write-settings) and deployment.ini (write-deployment). The
// passwords come from the terminal (not echoed, typed twice) or from
// standard input, one line each, never from the command line.
namespace admin {

class Output;
struct CommandLine;

// write-settings --pathologie CODE --patho-user USER --patho-alias SERVER [--repair]
int writeSettings(const CommandLine &line, Output &output);
// write-deployment
int writeDeployment(const CommandLine &line, Output &output);

} // namespace admin
