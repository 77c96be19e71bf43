/*
 * Opens the data with a period selected, times the preview and then the CSV writing on one clock,
 * and prints the figures only once both have succeeded.
 */
#include "bench/preview_run.h"

#include "correction/correction_run.h"
#include "data/common/error.h"
#include "data/data_access.h"
#include "periods/period_list.h"
#include "tools/preview_command.h"

#include <cstdio>
#include <QElapsedTimer>

namespace bench {

int runPreviewOnce(const QString &csvFile)
{
    try {
        DataAccess data;
        PeriodList periods(data.AdvantageGeneral);
        // The callback uses `periods` by reference, so the list must exist before the opening
        // starts.
        data.openAtStart([&periods] { preview::selectPeriod(periods, {}); });
        CorrectionRun correction(data, periods.Periodes);

        QElapsedTimer clock;
        clock.start();
        const preview::Outcome outcome = preview::previewRun(correction, periods, true);
        const double previewMs = double(clock.nsecsElapsed()) / 1e6;
        // Restarting keeps the preview's time out of csv_ms; 2,500,000 ns reads as 2.5.
        clock.restart();
        preview::writeCsv(outcome, csvFile);
        const double csvMs = double(clock.nsecsElapsed()) / 1e6;

        std::printf("ms=%.1f\ncsv_ms=%.1f\nfound=%d\nitems=%lld\n", previewMs, csvMs,
                    outcome.firstSearchRows + outcome.secondSearchRows,
                    static_cast<long long>(outcome.items.size()));
        std::fflush(stdout);
        return 0;
    } catch (const Error &error) {
        // Errors go to stderr, leaving stdout to the name=value lines.
        std::fprintf(stderr, "preview: %s\n", qPrintable(error.message()));
        return 1;
    }
}

} // namespace bench
