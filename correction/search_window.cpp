/*
 * Builds the limits of the run's search from the selected period and, when there is one, the start
 * of an earlier unbilled period. Each date goes through readPeriodDate, which relies on the strict
 * dates::readDate and throws an Error naming the period, so no zero date can slip into the bounds.
 */
#include "correction/search_window.h"

#include "data/common/dates.h"
#include "data/common/error.h"

#include <QTime>

namespace {

constexpr int kDaysBeforeStart = 365;

enum class Bound { Start, End };

QDate readPeriodDate(const QVariant &value, Bound bound, const QString &annee)
{
    if (const std::optional<QDate> date = dates::readDate(value))
        return *date;
    const QString which = bound == Bound::Start ? QStringLiteral("La date de début")
                                                : QStringLiteral("La date de fin");
    // A null gets its own message; empty or unreadable text is quoted as received.
    if (value.isNull()) {
        throw Error(
            QStringLiteral("%1 de la période %2 n'est pas renseignée").arg(which, annee.trimmed()));
    }
    throw Error(QStringLiteral("%1 de la période %2 est illisible : « %3 »")
                    .arg(which, annee.trimmed(), value.toString()));
}

} // namespace

SearchBounds searchBounds(const PeriodDates &selected, const QString &earliestUnbilled,
                          const std::optional<QVariant> &earliestStart)
{
    // Both dates of the selected period are read even when P gives the
    // start: a period the grid cannot show must not be run on.
    const QDate selectedStart = readPeriodDate(selected.datedebut, Bound::Start, selected.annee);
    const QDate selectedEnd = readPeriodDate(selected.datefin, Bound::End, selected.annee);

    SearchBounds bounds;
    bounds.earliestUnbilled = earliestUnbilled;
    bounds.startFromEarliestUnbilled = earliestStart.has_value();
    // Only an absent optional falls back to the selected start. One that holds a null QVariant is
    // still read, and throws.
    bounds.start = earliestStart ? readPeriodDate(*earliestStart, Bound::Start, earliestUnbilled)
                                 : selectedStart;
    bounds.billingDate = selectedEnd;
    bounds.end = dates::naive(selectedEnd, QTime(23, 59, 59, 997));
    // A fixed day count, not a calendar year: 2024-03-01 gives 2023-03-02, because 29 February
    // lies between.
    bounds.widenedStart = bounds.start.addDays(-kDaysBeforeStart);
    return bounds;
}
