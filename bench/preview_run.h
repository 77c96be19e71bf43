#pragma once

#include <QString>

// One `cfp-admin preview` as the command runs it, on the configuration of
// XDG_CONFIG_HOME and the period the window starts on, its CSV written to
// `csvFile`. Prints one figure a line (name=value): ms from the
// settings read (as the window's click) to the candidate items, csv_ms for
// the file, found and items. Returns the process exit code: 0 on success.
namespace bench {
int runPreviewOnce(const QString &csvFile);

// One `cfp-admin explain --tous` as the command runs it, on the same
// configuration, its report written to `csvFile`: ms from the settings read
// to the file written, items (every unbilled item), to_stamp (those coded
// a-facturer), found, peak_rss_mb (VmHWM). Returns 0 on success.
int runExplainOnce(const QString &csvFile);
} // namespace bench
