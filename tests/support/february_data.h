#pragma once

#include <QString>
#include <QStringList>

// The ordinary data of a February 2024 run, in the fixtures' compact rows
// (see SiteFixture and PathologyDatabase): A001 closed in February, C001
// closed before it with a stain in it, B001 closed after it.
namespace february {

// January to March 2024; February has 29 days.
inline const QStringList kPeriods{QStringLiteral("2401|2024-01-01|2024-01-31"),
                                  QStringLiteral("2402|2024-02-01|2024-02-29"),
                                  QStringLiteral("2403|2024-03-01|2024-03-31")};

inline const QStringList kRequests{QStringLiteral("A001|1|14|2024-02-10 10:00:00.000"),
                                   QStringLiteral("B001|2|14|2024-03-05 10:00:00.000"),
                                   QStringLiteral("C001|3|14|2023-12-15 10:00:00.000")};
inline const QStringList kStains{QStringLiteral("3|2024-01-05 09:00:00.000")};

// Their sold items, one of A001's billed in January already.
inline const QStringList kSold{QStringLiteral("012401c|A001|2024-01-31"),
                               QStringLiteral("012402a|A001|"), QStringLiteral("012402b|A001|"),
                               QStringLiteral("012402d|B001|"), QStringLiteral("012402e|C001|")};

// February's run finds A001 and C001 and stamps their unbilled items.
inline const QStringList kFound{QStringLiteral("A001"), QStringLiteral("C001")};
inline const QStringList kSoldAfter{
    QStringLiteral("012401c|A001|2024-01-31"), QStringLiteral("012402a|A001|2024-02-29"),
    QStringLiteral("012402b|A001|2024-02-29"), QStringLiteral("012402d|B001|"),
    QStringLiteral("012402e|C001|2024-02-29")};

} // namespace february
