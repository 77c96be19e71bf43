#pragma once

#include "correction/journal.h"

#include <functional>
#include <QDateTime>
#include <QList>
#include <QMap>
#include <QString>
#include <QStringList>
#include <utility>

class ExportFile;

// The printed record of one journaled run: an A4 PDF in French that an
// auditor reads and signs. Page 1 has the run's header (who, when, where,
// the period and the search bounds, the counts, the undo), then the items
// per periodeIntegre as a table and as a bar chart, then the item list;
// every page ends with "Page n / N".
namespace runreport {

struct Input {
    journal::Run run;
    QStringList keyColumns;     // SVendus' key, as the journal names it
    QList<journal::Item> items; // for writePdf(input, file) alone
    // What vouches for the journal when printed, in every page's footer:
    // the lines of its latest signed checkpoint (several lines, printed as
    // they are), or a journal's head before schema 3 (one line, after
    // "Empreinte du journal : "); empty prints no such line.
    QString chainHash;
    QDateTime printedAt; // local time, in the footer
};

// The items per periodeIntegre value, in the order of the values.
QList<std::pair<QString, int>> countsByPeriod(const QList<journal::Item> &items);
// The same, counted as the items are read one at a time.
class PeriodCounts {
public:
    void add(const journal::Item &item) { ++m_counts[item.periodeIntegre]; }
    QList<std::pair<QString, int>> counts() const;

private:
    QMap<QString, int> m_counts;
};

// Writes the report to `file` and commits it; returns the number of pages.
// Needs a QGuiApplication, for the fonts. Throws Error; nothing is left
// behind then.
int writePdf(const Input &input, ExportFile &file);

// The run's items in key order, handed to `each` one at a time; called once
// per pass over them, so a run of any size is printed without holding it.
using ItemSource = std::function<void(const std::function<void(const journal::Item &)> &each)>;
struct Written {
    int pages = 0;
    int items = 0;
};
// The same with the items read from `items` (Input::items unused); throws
// Error, nothing written, when a pass reads another number of items.
Written writePdf(const Input &input, const ItemSource &items, ExportFile &file);

} // namespace runreport
