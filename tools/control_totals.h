#pragma once

#include "correction/journal.h"

#include <optional>
#include <QList>
#include <QString>
#include <QStringList>
#include <QVariantList>
#include <utility>

namespace preview {
struct Outcome;
} // namespace preview

// A run's control totals, computed once here and shown in the same words
// by preview, explain, journal show (terminal, XLSX) and the PDF report:
// whichever output a clerk compares, the figures and their labels agree.
namespace controltotals {

struct Totals {
    // Unknown for a journaled run that did not record them.
    std::optional<int> firstSearchRows;
    std::optional<int> secondSearchRows;
    std::optional<int> found; // N, rows of both searches
    std::optional<int> distinctAccessNumbers;
    std::optional<int> transferred;                  // rows appended to "#PathoClose"
    int stamped = 0;                                 // items the update stamps, or stamped
    QList<std::pair<QString, int>> byPeriodeIntegre; // stamped items, in the values' order
};

// What a preview (or explain) announces for the run it stands for.
Totals ofPreview(const preview::Outcome &outcome);
// What a journaled run recorded, its items giving the split by periodeIntegre.
Totals ofRun(const journal::Run &run, const QList<journal::Item> &items);

// The figures as labelled everywhere: label and value, "—" for an
// unknown one; the split by periodeIntegre left out.
QList<std::pair<QString, QString>> figures(const Totals &totals);

// The block printed at a terminal: a title line, then one indented line per
// figure and per periodeIntegre.
QStringList lines(const Totals &totals);

// The same rows for a workbook's sheet of figures: label and value, a
// number or "—".
QList<QVariantList> sheetRows(const Totals &totals);

} // namespace controltotals
