/*
 * Times one run of the preview or explain command in the current process and prints its figures to
 * standard output. Each function fills the command's options, starts the clock, calls the command
 * with a callback that ignores its messages, and reads the clock before printing. An Error goes to
 * standard error and becomes exit code 1; other exceptions reach the caller.
 */
#include "bench/preview_run.h"

#include "bench/window_run.h"
#include "data/common/error.h"
#include "tools/explain_command.h"
#include "tools/preview_command.h"

#include <cstdio>
#include <QElapsedTimer>

namespace bench {

int runPreviewOnce(const QString &format, const QString &file)
{
    try {
        preview::Options options;
        // "aucun" passes through with both paths unset; an unknown format throws before the clock
        // starts, so no figures are printed.
        if (format == QLatin1String("csv"))
            options.csvFile = file;
        else if (format == QLatin1String("xlsx"))
            options.xlsxFile = file;
        else if (format != QLatin1String("aucun"))
            throw Error(QStringLiteral("Format d'aperçu inconnu : %1").arg(format));
        QElapsedTimer clock;
        clock.start();
        const preview::Outcome outcome = preview::run(options, [](const QString &) {});
        const double ms = double(clock.nsecsElapsed()) / 1e6;
        // VmHWM is the peak of the whole process, so earlier work in it counts too; 51200 kB
        // prints as 50.0.
        std::printf("ms=%.1f\nfound=%d\nitems=%lld\npeak_rss_mb=%.1f\n", ms,
                    outcome.firstSearchRows + outcome.secondSearchRows,
                    static_cast<long long>(outcome.stampedCount),
                    double(procStatusKb("VmHWM")) / 1024);
        std::fflush(stdout);
        return 0;
    } catch (const Error &error) {
        std::fprintf(stderr, "preview: %s\n", qPrintable(error.message()));
        return 1;
    }
}

int runExplainOnce(const QString &csvFile)
{
    try {
        explain::Options options;
        options.everyUnbilled = true;
        options.csvFile = csvFile;
        QElapsedTimer clock;
        clock.start();
        const explain::Outcome outcome = explain::run(options, [](const QString &) {});
        const double ms = double(clock.nsecsElapsed()) / 1e6;
        int items = 0;
        for (const int count : std::as_const(outcome.counts))
            items += count;
        // A code absent from the counts gives 0, so to_stamp is still printed.
        const int toStamp = outcome.counts.value(explain::Code::AFacturer);
        std::printf("ms=%.1f\nitems=%lld\nto_stamp=%lld\nfound=%d\npeak_rss_mb=%.1f\n", ms,
                    static_cast<long long>(items), static_cast<long long>(toStamp),
                    outcome.run.firstSearchRows + outcome.run.secondSearchRows,
                    double(procStatusKb("VmHWM")) / 1024);
        std::fflush(stdout);
        return 0;
    } catch (const Error &error) {
        std::fprintf(stderr, "explain: %s\n", qPrintable(error.message()));
        return 1;
    }
}

} // namespace bench
