#pragma once

#include <QString>

// One `cfp-admin preview` through the command's own function, on the
// configuration of XDG_CONFIG_HOME and the period the window starts on:
// `format` "csv" or "xlsx" streams the items to `file` as `--csv FICHIER` or
// `--xlsx FICHIER` does, "aucun" writes no file. Prints one figure a line
// (name=value): ms from the settings read (as the window's click) to the
// file written, found, items and peak_rss_mb (VmHWM). Returns the process
// exit code: 0 on success.
namespace bench {
int runPreviewOnce(const QString &format, const QString &file);

// One `cfp-admin explain --tous` as the command runs it, on the same
// configuration, its report written to `csvFile`: ms from the settings read
// to the file written, items (every unbilled item), to_stamp (those coded
// a-facturer), found, peak_rss_mb (VmHWM). Returns 0 on success.
int runExplainOnce(const QString &csvFile);
} // namespace bench
