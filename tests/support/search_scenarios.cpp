/*
 * Holds a table of search cases and loads the data of one into a test site. Each case pairs sold
 * items, requests and stains with the access numbers that two searches should find and the reason
 * expected for each sold item. all() builds the table once and shares it; load() writes only the
 * input data, so the selected period and the expected results are left to the caller.
 */
#include "tests/support/search_scenarios.h"

namespace searchscenario {

namespace {

// The rows expect the first search to find status 14 requests closed from the start S to the end
// E, and the second those closed from S - 365 days to E with a stain later than the closing. An
// item is "a-facturer" when its request is found, "hors-fenetre" when it is closed but found by
// neither, "non-close" without status 14 or a closing date, "inconnue" without a request, and
// "deja-facturee" once it has a billing date.
QList<Scenario> build()
{
    using L = QStringList;
    const auto s = [](const char *text) { return QString::fromUtf8(text); };
    // Each row gives, in order: title, sold items, requests, stains, access numbers to leave
    // undated, selected period, first search, second search, and reason per item. They are filled
    // by position, so two lists swapped by mistake still compile.
    QList<Scenario> table;
    // S 2024-02-01, E 2024-02-29 23:59:59.997, S - 365 days 2023-02-01.
    table.append({s("each code once"),
                  kOrdinarySold + L{s("012402g|E001|"), s("012402h||")},
                  kOrdinaryRequests,
                  kOrdinaryStains,
                  {},
                  s("2402"),
                  L{s("A001")},
                  L{s("C001")},
                  L{s("012401c|deja-facturee"), s("012402a|a-facturer"), s("012402b|a-facturer"),
                    s("012402d|hors-fenetre"), s("012402e|a-facturer"), s("012402f|non-close"),
                    s("012402g|inconnue"), s("012402h|sans-requisition")}});
    // Each pair has one request on the bound and one just past it. T000's stain falls at its
    // closing and does not count, T001's a millisecond later does. Y000 closes exactly at S - 365
    // days, Y001 a millisecond earlier. N000 would be found by its written date, but load() clears
    // it, so it reads as not closed.
    table.append({s("the window's bounds, to the millisecond"),
                  L{s("012402a|S000|"), s("012402b|E000|"), s("012402c|S001|"), s("012402d|E001|"),
                    s("012402e|T000|"), s("012402f|T001|"), s("012402g|Y000|"), s("012402h|Y001|"),
                    s("012402i|N000|")},
                  L{s("S000|1|14|2024-02-01 00:00:00.000"), s("E000|2|14|2024-02-29 23:59:59.997"),
                    s("S001|3|14|2024-01-31 23:59:59.999"), s("E001|4|14|2024-02-29 23:59:59.998"),
                    s("T000|5|14|2024-01-15 10:00:00.000"), s("T001|6|14|2024-01-15 10:00:00.000"),
                    s("Y000|7|14|2023-02-01 00:00:00.000"), s("Y001|8|14|2023-01-31 23:59:59.999"),
                    s("N000|9|14|2024-02-10 10:00:00.000")},
                  L{s("5|2024-01-15 10:00:00.000"), s("6|2024-01-15 10:00:00.001"),
                    s("7|2024-02-10 10:00:00.000"), s("8|2024-02-10 10:00:00.000"),
                    s("9|2024-02-10 10:00:00.000")},
                  L{s("N000")}, s("2402"), L{s("E000"), s("S000")}, L{s("T001"), s("Y000")},
                  L{s("012402a|a-facturer"), s("012402b|a-facturer"), s("012402c|hors-fenetre"),
                    s("012402d|hors-fenetre"), s("012402e|hors-fenetre"), s("012402f|a-facturer"),
                    s("012402g|a-facturer"), s("012402h|hors-fenetre"), s("012402i|non-close")}});
    // The earliest unbilled period starts before the selected one: the
    // search starts at its start.
    table.append({s("an earlier unbilled period starts the search; one sub-request of two closed"),
                  L{s("012401a|Z999|"), s("012403a|A003|"), s("012403b|A001|"), s("012403c|M001|")},
                  L{s("A001|1|14|2024-01-01 00:00:00.000"), s("A002|2|14|2023-12-31 23:59:59.997"),
                    s("A003|3|14|2024-03-31 12:00:00.000"), s("M001|4|7|2024-03-02 12:00:00.000"),
                    s("M001|5|14|2024-03-03 12:00:00.000")},
                  {},
                  {},
                  s("2403"),
                  L{s("A001"), s("A003"), s("M001")},
                  {},
                  L{s("012401a|inconnue"), s("012403a|a-facturer"), s("012403b|a-facturer"),
                    s("012403c|a-facturer")}});
    // B001 closes on 10 February with a stain on the 11th, so both searches find it. B002's stain
    // comes an hour before its closing in January, and B004 closes at midnight after E, so its
    // later stain does not help. B005 has two matching sub-requests but is expected once per
    // search.
    table.append({s("both searches, a stain before the closing, another status, after E, two "
                    "sub-requests"),
                  L{s("012402a|B001|"), s("012402b|B002|"), s("012402c|B003|"), s("012402d|B004|"),
                    s("012402e|B005|")},
                  L{s("B001|1|14|2024-02-10 10:00:00.000"), s("B002|2|14|2024-01-10 10:00:00.000"),
                    s("B003|3|15|2024-02-10 10:00:00.000"), s("B004|4|14|2024-03-01 00:00:00.000"),
                    s("B005|5|14|2024-02-10 10:00:00.000"), s("B005|6|14|2024-02-11 10:00:00.000")},
                  L{s("1|2024-02-11 10:00:00.000"), s("2|2024-01-10 09:00:00.000"),
                    s("3|2024-02-11 10:00:00.000"), s("4|2024-03-02 00:00:00.000"),
                    s("5|2024-02-12 09:00:00.000"), s("6|2024-02-14 09:00:00.000")},
                  {},
                  s("2402"),
                  L{s("B001"), s("B005")},
                  L{s("B001"), s("B005")},
                  L{s("012402a|a-facturer"), s("012402b|hors-fenetre"), s("012402c|non-close"),
                    s("012402d|hors-fenetre"), s("012402e|a-facturer")}});
    // The items belong to 2403, so S is 2024-03-01 while E is at the end of January: the first
    // search has an empty range. The second runs from 2023-03-02 to E and takes A001 for its stain
    // on 16 January; A002 has none.
    table.append({s("the earliest unbilled period starts after the selected one ends: only the "
                    "second search can find"),
                  L{s("012403a|A001|"), s("012403b|A002|")},
                  L{s("A001|1|14|2024-01-15 08:00:00.000"), s("A002|2|14|2024-01-20 08:00:00.000")},
                  L{s("1|2024-01-16 09:00:00.000")},
                  {},
                  s("2401"),
                  {},
                  L{s("A001")},
                  L{s("012403a|a-facturer"), s("012403b|hors-fenetre")}});
    // 29 February 2024 lies in between, so 365 days before 2024-03-01 is 2023-03-02. A001 closes
    // at that midnight and is found; A002, at noon the day before, would be found only if a
    // calendar year were counted.
    table.append({s("the second search reaches 365 days before the start, not one calendar year"),
                  L{s("012403a|A001|"), s("012403b|A002|")},
                  L{s("A001|1|14|2023-03-02 00:00:00.000"), s("A002|2|14|2023-03-01 12:00:00.000")},
                  L{s("1|2023-04-01 09:00:00.000"), s("2|2023-04-01 09:00:00.000")},
                  {},
                  s("2403"),
                  {},
                  L{s("A001")},
                  L{s("012403a|a-facturer"), s("012403b|hors-fenetre")}});
    // Item 019912a carries period 9912. S stays at 2024-02-01, so A001, closed in the last moments
    // of January and without a stain, is left out.
    table.append({s("an unbilled period the general database does not hold: the search starts at "
                    "the selected period's start"),
                  L{s("019912a|A002|"), s("019912b|A001|")},
                  L{s("A001|1|14|2024-01-31 23:59:59.997"), s("A002|2|14|2024-02-01 00:00:00.000")},
                  {},
                  {},
                  s("2402"),
                  L{s("A002")},
                  {},
                  L{s("019912a|a-facturer"), s("019912b|hors-fenetre")}});
    // The billed January item must not move S back to 2024-01-01, or A001 would be found. The item
    // stays "deja-facturee" although its request A002 is found.
    table.append({s("no unbilled sold item: the search starts at the selected period's start"),
                  L{s("012401a|A002|2024-01-31")},
                  L{s("A001|1|14|2024-01-31 23:59:59.997"), s("A002|2|14|2024-02-01 00:00:00.000")},
                  {},
                  {},
                  s("2402"),
                  L{s("A002")},
                  {},
                  L{s("012401a|deja-facturee")}});
    // A001 has the right status but closes after E; B001 has a date inside the window but status
    // 3.
    table.append({s("nothing found: every item says why"),
                  L{s("012402a|A001|"), s("012402b|B001|")},
                  L{s("A001|1|14|2024-03-10 10:00:00.000"), s("B001|2|3|2024-02-10 10:00:00.000")},
                  {},
                  {},
                  s("2402"),
                  {},
                  {},
                  L{s("012402a|hors-fenetre"), s("012402b|non-close")}});

    // One request each, without sold items: the searches alone.
    const auto searched = [&](const char *tag, const L &requests, const L &stains, const L &first,
                              const L &second) {
        // With no sold items there is no unbilled period to move S, so the window is February
        // itself, and no reasons are expected.
        table.append({s(tag), {}, requests, stains, {}, s("2402"), first, second, {}});
    };
    searched("a request closed at midnight of the start date is found",
             L{s("A001|1|14|2024-02-01 00:00:00.000")}, {}, L{s("A001")}, {});
    searched("a request closed a millisecond before the start date is not found",
             L{s("A001|1|14|2024-01-31 23:59:59.999")}, {}, {}, {});
    // A SQL Server datetime steps through .000, .003 and .007, which makes .997 the last value of
    // a day.
    searched("a request closed at 23:59:59.997 of the end date is found",
             L{s("A001|1|14|2024-02-29 23:59:59.997")}, {}, L{s("A001")}, {});
    searched("a request closed at 23:59:59.998 of the end date is not found",
             L{s("A001|1|14|2024-02-29 23:59:59.998")}, {}, {}, {});
    // The stain follows the closing, so only the second search's own upper bound keeps the request
    // out.
    searched("a request closed at midnight of the day after the end date is not found",
             L{s("A001|1|14|2024-03-01 00:00:00.000")}, L{s("1|2024-03-02 00:00:00.000")}, {}, {});
    // Both close inside the window and have a later stain, so the status alone excludes them; 13
    // and 15 sit on either side of 14.
    searched("a status other than 14 is found by neither search",
             L{s("A001|1|13|2024-02-10 10:00:00.000"), s("A002|2|15|2024-02-10 10:00:00.000")},
             L{s("1|2024-02-11 10:00:00.000"), s("2|2024-02-11 10:00:00.000")}, {}, {});
    searched("a stain at the closing time itself is not counted by the second search",
             L{s("A001|1|14|2024-02-10 10:00:00.000")}, L{s("1|2024-02-10 10:00:00.000")},
             L{s("A001")}, {});
    // A001 is expected in both lists, which makes two rows for one request.
    searched("a stain a millisecond after the closing finds the request again: counted twice",
             L{s("A001|1|14|2024-02-10 10:00:00.000")}, L{s("1|2024-02-10 10:00:00.001")},
             L{s("A001")}, L{s("A001")});
    // Both stains are at 09:00: before A001's closing at 10:00, after A002's at 08:00. Each stain
    // must be compared with its own sub-request.
    searched("a stain before the closing does not count, another request's later stain does",
             L{s("A001|1|14|2024-02-10 10:00:00.000"), s("A002|2|14|2024-02-10 08:00:00.000")},
             L{s("1|2024-02-10 09:00:00.000"), s("2|2024-02-10 09:00:00.000")},
             L{s("A001"), s("A002")}, L{s("A002")});
    // Two sub-requests match the first search and three stains match the second, yet each list
    // holds A001 once.
    searched("several sub-requests and stains of one request give one row per search",
             L{s("A001|1|14|2024-02-10 10:00:00.000"), s("A001|2|14|2024-02-11 10:00:00.000")},
             L{s("1|2024-02-12 09:00:00.000"), s("1|2024-02-13 09:00:00.000"),
               s("2|2024-02-14 09:00:00.000")},
             L{s("A001")}, L{s("A001")});
    return table;
}

} // namespace

// Built on the first call and kept until the program ends, so references to its rows stay valid.
const QList<Scenario> &all()
{
    static const QList<Scenario> table = build();
    return table;
}

// Nothing is emptied first: the rows come on top of what the site already holds.
void load(testsupport::SiteFixture &site, const Scenario &scenario)
{
    site.addSoldItems(scenario.sold);
    site.pathology().addRequests(scenario.requests);
    site.pathology().addStains(scenario.stains);
    // Must follow addRequests(), as the update changes only rows that exist. It goes by access
    // number, so all sub-requests of that number lose their date.
    for (const QString &accessNumber : scenario.undated) {
        site.pathology().connection().exec(
            QStringLiteral("UPDATE subrequests_VN SET SubReqStatusDate = NULL WHERE AccessNumber "
                           "= ?"),
            {accessNumber});
    }
}

} // namespace searchscenario
