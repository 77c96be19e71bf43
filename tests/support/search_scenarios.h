#pragma once

#include "tests/support/february_data.h"
#include "tests/support/site_fixture.h"

#include <QList>
#include <QMetaType>
#include <QString>
#include <QStringList>

// The closed-request scenarios of one run, in the fixtures' compact rows
// (see SiteFixture and PathologyDatabase), each with what the run's two
// searches return and what `cfp-admin explain` says of every sold item: the
// correction suite checks the searches on every scenario, the explain suite
// its verdicts, against the next run, on every scenario with sold items.
namespace searchscenario {

struct Scenario {
    QString tag;
    QStringList sold;
    QStringList requests;
    QStringList stains;
    QStringList undated;     // requests whose status date is then NULL
    QString periode;         // the selected period
    QStringList foundFirst;  // access numbers of the first search, sorted
    QStringList foundSecond; // of the second search
    QStringList verdicts;    // "periodeIntegre|code" of every sold item
};

// February's ordinary run: A001 closed in the window, C001 closed before it
// with a later stain, B001 closed after it, D001 not closed.
inline const QStringList kOrdinarySold{
    QStringLiteral("012402a|A001|"),           QStringLiteral("012402b|A001|"),
    QStringLiteral("012401c|A001|2024-01-31"), QStringLiteral("012402d|B001|"),
    QStringLiteral("012402e|C001|"),           QStringLiteral("012402f|D001|")};
inline const QStringList kOrdinaryRequests =
    february::kRequests + QStringList{QStringLiteral("D001|4|13|2024-02-12 10:00:00.000")};
inline const QStringList kOrdinaryStains =
    february::kStains + QStringList{QStringLiteral("4|2024-02-13 09:00:00.000")};

const QList<Scenario> &all();

// The scenario's sold items, requests and stains into `site`, then its
// undated requests; the periods are the suite's.
void load(testsupport::SiteFixture &site, const Scenario &scenario);

} // namespace searchscenario

Q_DECLARE_METATYPE(searchscenario::Scenario)
