#include "bench/preview_run.h"

#include "bench/window_run.h"
#include "correction/correction_run.h"
#include "data/common/error.h"
#include "data/data_access.h"
#include "periods/period_list.h"
#include "tools/explain_command.h"
#include "tools/preview_command.h"

#include <cstdio>
#include <QElapsedTimer>

namespace bench {

int runPreviewOnce(const QString &csvFile)
{
    try {
        DataAccess data;
        PeriodList periods(data.AdvantageGeneral);
        data.openAtStart([&periods] { preview::selectPeriod(periods, {}); });
        CorrectionRun correction(data, periods.Periodes);

        QElapsedTimer clock;
        clock.start();
        const preview::Outcome outcome = preview::previewRun(correction, periods, true);
        const double previewMs = double(clock.nsecsElapsed()) / 1e6;
        clock.restart();
        preview::writeCsv(outcome, csvFile);
        const double csvMs = double(clock.nsecsElapsed()) / 1e6;

        std::printf("ms=%.1f\ncsv_ms=%.1f\nfound=%d\nitems=%lld\n", previewMs, csvMs,
                    outcome.firstSearchRows + outcome.secondSearchRows,
                    static_cast<long long>(outcome.items.size()));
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
