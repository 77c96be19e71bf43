/*
 * Gathers the counts of a preview or of a journaled run into one Totals value, then renders it as
 * label and text pairs, terminal lines or worksheet rows. ofPreview() and ofRun() fill the value;
 * the three renderers draw their labels and order from numbers(), so a label changed there changes
 * in each output. Counts stay optional until they are rendered, which keeps a figure that was not
 * recorded distinct from a zero.
 */
#include "tools/control_totals.h"

#include "tools/preview_command.h"

#include <QMap>

namespace controltotals {

namespace {

constexpr auto kTitle = "Totaux de contrôle";
constexpr auto kUnknown = "—";

QString periodLabel(const QString &periodeIntegre)
{
    return QStringLiteral("Lignes ajustées, periodeIntegre %1").arg(periodeIntegre);
}

QList<std::pair<QString, std::optional<int>>> numbers(const Totals &totals)
{
    return {{QStringLiteral("Lignes de la recherche 1"), totals.firstSearchRows},
            {QStringLiteral("Lignes de la recherche 2"), totals.secondSearchRows},
            {QStringLiteral("Requêtes closes trouvées (N)"), totals.found},
            {QStringLiteral("Numéros de demande distincts"), totals.distinctAccessNumbers},
            {QStringLiteral("Numéros transférés"), totals.transferred},
            {QStringLiteral("Lignes ajustées"), totals.stamped}};
}

QString text(const std::optional<int> &value)
{
    return value ? QString::number(*value) : QString::fromUtf8(kUnknown);
}

} // namespace

Totals ofPreview(const preview::Outcome &outcome)
{
    Totals totals;
    totals.firstSearchRows = outcome.firstSearchRows;
    totals.secondSearchRows = outcome.secondSearchRows;
    totals.found = outcome.firstSearchRows + outcome.secondSearchRows;
    totals.distinctAccessNumbers = outcome.distinctAccessNumbers;
    // The run appends every row of both searches, duplicates included.
    totals.transferred = totals.found;
    totals.stamped = outcome.stampedCount;
    totals.byPeriodeIntegre = outcome.stampedByPeriode;
    return totals;
}

Totals ofRun(const journal::Run &run, const QList<journal::Item> &items)
{
    Totals totals;
    // The search counts and the distinct access numbers stay unset here, so they are shown as "—".
    totals.found = run.facts.found;
    totals.transferred = run.facts.transferred;
    totals.stamped = run.adjusted;
    // QMap iterates in key order, whatever the order of the items: "200712", "200711", "200711"
    // give 200711 with 2, then 200712 with 1.
    QMap<QString, int> counts;
    for (const journal::Item &item : items)
        ++counts[item.periodeIntegre];
    for (auto count = counts.cbegin(); count != counts.cend(); ++count)
        totals.byPeriodeIntegre.append({count.key(), count.value()});
    return totals;
}

QList<std::pair<QString, QString>> figures(const Totals &totals)
{
    QList<std::pair<QString, QString>> shown;
    for (const auto &[label, value] : numbers(totals))
        shown.append({label, text(value)});
    return shown;
}

QStringList lines(const Totals &totals)
{
    QStringList shown{QString::fromUtf8(kTitle) + QStringLiteral(" :")};
    for (const auto &[label, value] : figures(totals))
        shown << QStringLiteral("  %1 : %2").arg(label, value);
    for (const auto &[periodeIntegre, count] : totals.byPeriodeIntegre)
        shown << QStringLiteral("  %1 : %2").arg(periodLabel(periodeIntegre)).arg(count);
    return shown;
}

QList<QVariantList> sheetRows(const Totals &totals)
{
    const QString prefix = QString::fromUtf8(kTitle) + QStringLiteral(" : ");
    QList<QVariantList> rows;
    // Reads numbers() and not figures(), so that a known value reaches the sheet as an integer
    // instead of text; only an unknown one becomes a string.
    for (const auto &[label, value] : numbers(totals))
        rows << QVariantList{prefix + label,
                             value ? QVariant(*value) : QVariant(QString::fromUtf8(kUnknown))};
    for (const auto &[periodeIntegre, count] : totals.byPeriodeIntegre)
        rows << QVariantList{prefix + periodLabel(periodeIntegre), count};
    return rows;
}

} // namespace controltotals
