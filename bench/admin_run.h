#pragma once

#include <QString>
#include <QStringList>

namespace bench {

// cfp-admin's command `arguments` (without the program name) in this
// process, as cfp-admin runs it; then its time (ms=) and this process's
// peak resident memory (peak_rss_mb=) into `figuresFile`. Returns the
// command's exit code.
int runAdminOnce(const QString &figuresFile, const QStringList &arguments);

} // namespace bench
