#pragma once

#include <optional>
#include <QDate>
#include <QDateTime>
#include <QString>
#include <QVariant>

// A period's dates as its table holds them, not yet read.
struct PeriodDates {
    QString annee;
    QVariant datedebut;
    QVariant datefin;
};

// Where the run searches, in calendar dates and times with no time zone.
struct SearchBounds {
    QDate start;                            // S
    QDateTime end;                          // E: the selected period's last day at 23:59:59.997
    QDate widenedStart;                     // S minus 365 days, where the second search starts
    QDate billingDate;                      // the selected period's end date
    QString earliestUnbilled;               // P, empty when no sold item is unbilled
    bool startFromEarliestUnbilled = false; // S is P's start, not the selected period's
};

// S, E and S minus 365 days. `earliestStart` is P's DateDebut when the
// general database has a row for P; otherwise S is the selected period's
// start. Throws Error naming the period and the value when a date it reads
// is null, empty or unreadable: such a date must never widen or move the
// search.
SearchBounds searchBounds(const PeriodDates &selected, const QString &earliestUnbilled,
                          const std::optional<QVariant> &earliestStart);
