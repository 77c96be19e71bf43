/*
 * Tells, for sold items, whether the next run would date them and, if not, why. command() builds
 * Options from the command line, and run() previews a correction run. For given access numbers,
 * explainGiven() compares their items with the preview's result; for --tous, tellEveryUnbilled()
 * queries SVendus against "#PathoClose", which is why it works inside the preview's callback.
 * Items that are not taken get their reason from the pathology database through readRequests() and
 * leftReason(). Verdicts then pass through a Sink, which counts them and fills the CSV and the
 * workbook.
 */
#include "tools/explain_command.h"

#include "correction/correction_run.h"
#include "correction/journal.h"
#include "data/common/dates.h"
#include "data/common/error.h"
#include "data/config/client_config.h"
#include "data/local/ads_connection.h"
#include "data/local/ads_query.h"
#include "data/patho/sd_query.h"
#include "periods/period_list.h"
#include "tools/admin_commands.h"
#include "tools/command_line.h"
#include "tools/control_totals.h"
#include "tools/csv_writer.h"
#include "tools/run_text.h"
#include "tools/xlsx_writer.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <optional>
#include <QDir>
#include <QHash>
#include <QMap>
#include <QSqlQuery>
#include <QTextStream>
#include <QTime>
#include <set>
#include <tuple>

namespace explain {

namespace {

// AccessNumber's width in the pathology database and in "#PathoClose".
constexpr int kAccessNumberWidth = 10;
// Access numbers bound in one read of the pathology database.
constexpr int kRequestsPerRead = 100;

// The sold items of one access number, billed or not.
constexpr auto kItemsOfRequisition = R"(select periodeIntegre, DateFacturation%1
from SVendus
where Requisition = :Requisition)";

// Every unbilled sold item, for the report.
constexpr auto kUnbilledItems = R"(select Requisition, periodeIntegre%1
from SVendus
Where DateFacturation is null)";

// Each sub-request of the given access numbers with its status and its
// latest stain, whatever its date: what the searches look at.
constexpr auto kRequestsOf = R"(select T1.AccessNumber, T1.SubReqStatus, T1.SubReqStatusDate,
(select max(T4.StainDate)
 from Specimens T10, Blocks T9, Stains T4
 where T10.SubReqNumber = T1.SubReqNumber
 and T9.SpecNum = T10.Specnum
 and T4.BlockNum = T9.BlockNum) as LastStain
from subrequests_VN T1
where T1.AccessNumber in (%1))";

// The one status isClosed() accepts. leftReason() also writes this number out in its message, so
// the two have to change together.
constexpr int kClosedStatus = 14;

// One sub-request as the pathology database holds it.
struct Request {
    // Kept as read, so that leftReason() can show a NULL or non-numeric status as it stands.
    QVariant status;
    std::optional<QDateTime> statusDate;
    std::optional<QDateTime> lastStain;
};

using Requests = QHash<QString, QVector<Request>>;

// NULL, blank text and the zero date at midnight all count as no date, so callers have a single
// case to test.
std::optional<QDateTime> readDateTime(const QVariant &value)
{
    if (value.isNull() || value.toString().trimmed().isEmpty())
        return std::nullopt;
    const QDateTime read = dates::toDateTime(value);
    if (read == dates::naive(dates::zeroDate(), QTime(0, 0)))
        return std::nullopt;
    return read;
}

// Shows milliseconds because closings are compared with the bounds at full precision: two times
// equal to the second can fall on either side of a bound.
QString listed(const QDateTime &value)
{
    return dates::toListingText(value.date()) + QLatin1Char(' ') +
           value.time().toString(QStringLiteral("HH:mm:ss.zzz"));
}

QString listed(const QDate &value)
{
    return dates::toListingText(value);
}

// The sub-requests of `accessNumbers`, read a batch at a time with the
// pathology connection the searches used.
Requests readRequests(const CorrectionRun &run, const QStringList &accessNumbers)
{
    Requests requests;
    // 250 access numbers are read as batches of 100, 100 and 50; mid() shortens the last one by
    // itself.
    for (qsizetype first = 0; first < accessNumbers.size(); first += kRequestsPerRead) {
        const QStringList batch = accessNumbers.mid(first, kRequestsPerRead);
        QStringList names;
        for (qsizetype i = 0; i < batch.size(); ++i)
            names << QStringLiteral(":n%1").arg(i);
        TSDQuery query;
        query.DatabaseName = run.QPathoClose.DatabaseName;
        // Only the markers :n0, :n1 and so on enter the SQL text. The access numbers themselves
        // are bound below, under the same names without the colon.
        query.setSQL(QString::fromUtf8(kRequestsOf).arg(names.join(QStringLiteral(", "))));
        query.prepare();
        for (qsizetype i = 0; i < batch.size(); ++i)
            query.setParam(QStringLiteral("n%1").arg(i), batch[i]);
        query.open();
        const int accessNumber = query.fieldIndex(QStringLiteral("AccessNumber"));
        const int status = query.fieldIndex(QStringLiteral("SubReqStatus"));
        const int statusDate = query.fieldIndex(QStringLiteral("SubReqStatusDate"));
        const int lastStain = query.fieldIndex(QStringLiteral("LastStain"));
        for (int row = 0; row < query.recordCount(); ++row) {
            // Sub-requests of one access number gather under one key, in the order read. The key
            // is the text the pathology database returns, and later lookups use the sold item's
            // own text, so they match exactly, letter case included.
            requests[query.valueAt(row, accessNumber).toString()].append(
                Request{query.valueAt(row, status), readDateTime(query.valueAt(row, statusDate)),
                        readDateTime(query.valueAt(row, lastStain))});
        }
        query.close();
    }
    return requests;
}

bool isClosed(const Request &request)
{
    bool number = false;
    // toInt() sets `number` before the && reads it, so the order of these tests matters. A closed
    // status without a date is not a closing, which lets callers dereference statusDate once this
    // returns true.
    return request.status.toInt(&number) == kClosedStatus && number && request.statusDate;
}

// The closing of `requests` that decides: one in the window, else one that
// a later stain brings into the second search, else the latest.
const Request *decidingClosing(const QVector<Request> &requests, const preview::Outcome &bounds)
{
    // Returns null when no sub-request is closed; otherwise the pointer leads into `requests` and
    // lasts no longer than that vector. With a window of 1 to 30 June, a closing of 10 May with a
    // stain on 12 May wins over a later one of 20 May without a stain, but a closing of 5 June
    // wins over both.
    const Request *latest = nullptr;
    const Request *widened = nullptr;
    for (const Request &request : requests) {
        if (!isClosed(request))
            continue;
        const QDateTime &closed = *request.statusDate;
        if (closed >= bounds.start && closed <= bounds.end)
            return &request;
        // The stain must be strictly later than the closing; one at the same instant does not
        // count. The first closing that qualifies is kept.
        if (!widened && closed >= bounds.widenedStart && closed <= bounds.end &&
            request.lastStain && *request.lastStain > closed)
            widened = &request;
        if (!latest || closed > *latest->statusDate)
            latest = &request;
    }
    return widened ? widened : latest;
}

QString windowText(const preview::Outcome &bounds)
{
    return QStringLiteral("recherche 1 du %1 au %2, recherche 2 depuis le %3 (S - 365 jours)")
        .arg(listed(bounds.start), listed(bounds.end), listed(bounds.widenedStart));
}

QString foundText(int searches)
{
    // An item found by both searches has both bits set, which equals neither enumerator and so
    // reaches the default.
    switch (searches) {
    case preview::FirstSearch:
        return QStringLiteral("la recherche 1");
    case preview::SecondSearch:
        return QStringLiteral("la recherche 2");
    default:
        return QStringLiteral("les recherches 1 et 2");
    }
}

// Why the run stamps an item whose request `searches` found (bits of Found).
QString stampReason(int searches, const QVector<Request> &requests, const preview::Outcome &bounds)
{
    // `requests` may be empty, as it is when tellEveryUnbilled() calls this: the reason then ends
    // after naming the searches, with no closing or stain date.
    QString reason = QStringLiteral("la prochaine opération le date du %1 : demande trouvée par %2")
                         .arg(listed(bounds.datefin), foundText(searches));
    if (const Request *closing = decidingClosing(requests, bounds)) {
        reason += QStringLiteral(", close le %1").arg(listed(*closing->statusDate));
        // The stain is mentioned only when the second search found the request, since that is the
        // search in which it plays a part.
        if ((searches & preview::SecondSearch) && closing->lastStain)
            reason += QStringLiteral(", coloration du %1").arg(listed(*closing->lastStain));
    }
    return reason;
}

// The default values are a placeholder: tellEveryUnbilled() first inserts one per access number,
// then overwrites it with the result of leftReason().
struct Decision {
    Code code = Code::Inconnue;
    QString reason;
};

// Why the update leaves an unbilled item of `accessNumber` that it does not
// take: named from the request as the pathology database holds it.
Decision leftReason(const QString &accessNumber, const Requests &requests,
                    const preview::Outcome &bounds)
{
    // Blank and invalid numbers are settled before the lookup. tellEveryUnbilled() never asks the
    // pathology database about them, so looking them up first would report them as unknown there.
    if (accessNumber.trimmed().isEmpty())
        return {Code::SansRequisition, QStringLiteral("l'article n'a pas de Requisition : aucune "
                                                      "demande ne peut le faire facturer")};
    if (const QString problem = inputProblem(accessNumber); !problem.isEmpty())
        return {Code::NumeroInvalide, problem};
    const auto found = requests.constFind(accessNumber);
    if (found == requests.constEnd() || found->isEmpty()) {
        return {Code::Inconnue,
                QStringLiteral("aucune demande « %1 » dans la base de pathologie (subrequests_VN)")
                    .arg(accessNumber)};
    }
    const Request *closing = decidingClosing(*found, bounds);
    if (!closing) {
        // No sub-request is closed, so the state of each is listed: a request with two of them
        // shows two statuses, separated by a comma.
        QStringList states;
        for (const Request &request : *found) {
            states << (request.statusDate
                           ? QStringLiteral("statut %1 depuis le %2")
                                 .arg(request.status.toString(), listed(*request.statusDate))
                           : QStringLiteral("statut %1 sans date de statut")
                                 .arg(request.status.isNull() ? QStringLiteral("vide")
                                                              : request.status.toString()));
        }
        return {Code::NonClose, QStringLiteral("la demande n'est pas close (statut 14 avec sa "
                                               "date attendu) : %1")
                                    .arg(states.join(QStringLiteral(", ")))};
    }
    const QDateTime &closed = *closing->statusDate;
    // Tested again because decidingClosing() falls back on the latest closing, which may lie
    // outside both searches.
    const bool inFirst = closed >= bounds.start && closed <= bounds.end;
    const bool inSecond = closed >= bounds.widenedStart && closed <= bounds.end &&
                          closing->lastStain && *closing->lastStain > closed;
    // The searches' dates would accept this closing, yet the item was not taken. What remains is a
    // difference between the two databases in how they compare the number.
    if (inFirst || inSecond) {
        return {Code::NonRapprochee,
                QStringLiteral("demande close le %1, dans la fenêtre (%2), mais la mise à jour "
                               "ne retient pas l'article : sa Requisition « %3 » n'est pas égale, "
                               "pour la base du département, au numéro que rend la base de "
                               "pathologie")
                    .arg(listed(closed), windowText(bounds), accessNumber)};
    }
    // The order of these tests carries the meaning. Once closings after the end and before the
    // second search are set aside, the closing lies between widenedStart and start, so only its
    // stain can have kept it out. For a window starting on 1 June, a closing of 10 May whose last
    // stain is of 9 May reaches the last branch.
    QString where;
    if (closed > bounds.end) {
        where = QStringLiteral("après la fin de la recherche : une opération sur une période "
                               "plus tardive la trouvera");
    } else if (closed < bounds.widenedStart) {
        where = QStringLiteral("avant même le début de la recherche 2");
    } else if (!closing->lastStain) {
        where = QStringLiteral("avant le début de la recherche 1, sans coloration qui la "
                               "ramène dans la recherche 2");
    } else {
        where = QStringLiteral("avant le début de la recherche 1, sa dernière coloration (%1) "
                               "n'étant pas postérieure à la clôture")
                    .arg(listed(*closing->lastStain));
    }
    return {Code::HorsFenetre, QStringLiteral("demande close le %1, hors de la fenêtre (%2) : %3")
                                   .arg(listed(closed), windowText(bounds), where)};
}

QString amountField(const QString &column)
{
    // A column name cannot be bound as a parameter, so it goes into the text. The alias gives
    // readers one name whatever the configured column, and an empty column adds no field at all.
    return column.isEmpty() ? QString() : QStringLiteral(", %1 as amount").arg(column);
}

// The run's items by Requisition, with the searches that found each.
QHash<QString, int> stampedRequisitions(const preview::Outcome &outcome)
{
    // Items sharing a Requisition have their bits joined: one found by the first search and
    // another by the second make the number found by both. A new key starts at 0.
    QHash<QString, int> stamped;
    for (const preview::Item &item : outcome.items)
        stamped[item.requisition] |= item.foundBy;
    return stamped;
}

QString billedReason(TAdsConnection &departement, const std::optional<journal::Journal> &trace,
                     const QString &requisition, const QString &periodeIntegre, const QDate &billed)
{
    // Without a journal there is no run to look for, and the item is described as billed outside
    // the tool, just as when the journal has no matching run.
    const std::optional<journal::Run> by =
        trace ? journal::stampedBy(departement, *trace, requisition, periodeIntegre, billed)
              : std::nullopt;
    if (!by) {
        return QStringLiteral("déjà facturé le %1, hors de l'outil (aucune opération du journal "
                              "n'a écrit cette date)")
            .arg(listed(billed));
    }
    return QStringLiteral("déjà facturé le %1 par l'opération n° %2 du %3")
        .arg(listed(billed))
        .arg(by->id)
        .arg(runtext::utc(by->atUtc));
}

// Gives one verdict per sold item, so a number with three items yields three. It needs the
// preview's finished outcome, because an unbilled item is declared billable by finding its
// Requisition there.
QVector<Verdict> explainGiven(CorrectionRun &run, const preview::Outcome &outcome,
                              const QStringList &accessNumbers)
{
    TAdsConnection &departement = run.PathoClose.connection();
    const QHash<QString, int> stamped = stampedRequisitions(outcome);
    const std::optional<journal::Journal> trace = journal::find(departement);
    // Read once for the whole list, ahead of the loop, so that the pathology database is queried
    // per batch rather than per access number.
    const Requests requests = readRequests(run, accessNumbers);
    QVector<Verdict> verdicts;
    for (const QString &accessNumber : accessNumbers) {
        TAdsQuery query(departement);
        query.setSQL(QString::fromUtf8(kItemsOfRequisition).arg(amountField(outcome.amountColumn)) +
                     QStringLiteral("\norder by periodeIntegre"));
        query.prepare();
        query.setParam(QStringLiteral("Requisition"), accessNumber);
        query.open();
        // A number without items still gets one verdict, with period, date and amount left empty.
        // The row loop below then has nothing to do.
        if (query.recordCount() == 0) {
            verdicts << Verdict{accessNumber,
                                {},
                                {},
                                {},
                                Code::AucunArticle,
                                QStringLiteral("aucun article vendu ne porte la Requisition « %1 »")
                                    .arg(accessNumber)};
        }
        // Negative when no amount column is configured, in which case the amounts stay null.
        const int amount = query.fieldIndex(QStringLiteral("amount"));
        for (int row = 0; row < query.recordCount(); ++row) {
            Verdict verdict;
            verdict.requisition = accessNumber;
            verdict.periodeIntegre =
                query.valueAt(row, QStringLiteral("periodeIntegre")).toString();
            // Any value but NULL keeps the update away, readable or not.
            const QVariant billed = query.valueAt(row, QStringLiteral("DateFacturation"));
            verdict.billed = dates::readDate(billed).value_or(QDate());
            if (amount >= 0)
                verdict.amount = query.valueAt(row, amount);
            const QVector<Request> ofRequest = requests.value(accessNumber);
            if (!billed.isNull()) {
                // An existing date is examined before the searches' result, so an item already
                // dated is reported as such even when its request was found again.
                verdict.code = Code::DejaFacturee;
                verdict.reason =
                    verdict.billed.isValid()
                        ? billedReason(departement, trace, accessNumber, verdict.periodeIntegre,
                                       verdict.billed)
                        : QStringLiteral("DateFacturation renseignée (« %1 ») mais illisible "
                                         "comme date : la mise à jour ne prend que les articles "
                                         "où elle est vide")
                              .arg(billed.toString());
            } else if (const auto found = stamped.constFind(accessNumber);
                       found != stamped.constEnd()) {
                verdict.code = Code::AFacturer;
                // Unlike the --tous path, the sub-requests are at hand here, so the reason can
                // also give the closing date.
                verdict.reason = stampReason(*found, ofRequest, outcome);
            } else {
                const Decision decision = leftReason(accessNumber, requests, outcome);
                verdict.code = decision.code;
                verdict.reason = decision.reason;
            }
            verdicts << verdict;
        }
        query.close();
    }
    return verdicts;
}

QStringList exportHeader(const QString &amountColumn)
{
    // Sink::add() builds its rows in this same order, with the amount last and only when a column
    // is configured. Header and rows have to change together.
    QStringList header{QStringLiteral("Requisition"), QStringLiteral("periodeIntegre"),
                       QStringLiteral("DateFacturation"), QStringLiteral("Code"),
                       QStringLiteral("Raison")};
    if (!amountColumn.isEmpty())
        header << amountColumn;
    return header;
}

QString amountText(const QVariant &amount)
{
    if (amount.isNull())
        return {};
    // Fifteen significant digits hide binary rounding: 0.1 + 0.2 comes out as "0,3" rather than
    // 0,30000000000000004. The decimal point becomes a comma, so 1234.5 gives "1234,5". Values
    // that are not doubles keep their own text apart from that replacement.
    QString text = amount.typeId() == QMetaType::Double
                       ? QString::number(amount.toDouble(), 'g', 15)
                       : amount.toString();
    return text.replace(QLatin1Char('.'), QLatin1Char(','));
}

// Items and amounts of a code, or of a code in one periodeIntegre.
struct Tally {
    int items = 0;
    double amount = 0;
};

// Where the verdicts go, one at a time: the CSV and the workbook's rows as
// they come, the counts per code. The workbook's summary comes before its
// rows, so with a workbook the items are told twice: once for the tallies
// (tally()), then for the rows (add()), the summary written between
// (beginItems()). Both targets are checked when it is made, before any is
// written.
class Sink {
public:
    // `counts` is held by reference and filled by add(), so the map has to outlive the Sink.
    Sink(const Options &options, const QString &amountColumn, QMap<Code, int> &counts)
        : m_amountColumn(amountColumn), m_counts(counts), m_withAmount(!amountColumn.isEmpty())
    {
        if (!options.xlsxFile.isEmpty())
            m_xlsx.emplace(options.xlsxFile);
        if (!options.csvFile.isEmpty())
            m_csv.emplace(options.csvFile, exportHeader(amountColumn));
    }

    // Whether the items must be told to tally() before add().
    bool needsTallies() const { return m_xlsx.has_value(); }

    void tally(const Verdict &verdict)
    {
        // A null amount converts to 0: the item is counted but adds nothing to the total.
        const double amount = verdict.amount.toDouble();
        // Each verdict counts twice, under its code and under its code and period. Two items of
        // one code, 10 in period A and 5 in period B, give 15 for the code, 10 for A and 5 for B.
        for (Tally *tally :
             {&m_byCode[verdict.code], &m_byPeriod[{verdict.code, verdict.periodeIntegre}]}) {
            ++tally->items;
            tally->amount += amount;
        }
    }

    // The workbook's summary and figures, then its « Articles » sheet open.
    void beginItems(const preview::Outcome &run)
    {
        if (!m_xlsx)
            return;
        // The tallies must be complete by now: the summary is written from them once, before the
        // sheet that add() fills row by row is opened.
        writeSummary(run);
        m_xlsx->beginSheet(QStringLiteral("Articles"), exportHeader(m_amountColumn));
    }

    void add(const Verdict &verdict)
    {
        // Counted here and not in tally(), so the figures are right with or without a workbook and
        // the double telling does not double them.
        ++m_counts[verdict.code];
        if (m_csv) {
            // The CSV takes text, with ISO dates and decimal commas, while the workbook row below
            // takes typed dates and numbers.
            QStringList row{verdict.requisition, verdict.periodeIntegre,
                            verdict.billed.isValid() ? dates::toIsoText(verdict.billed) : QString(),
                            codeText(verdict.code), verdict.reason};
            if (m_withAmount)
                row << amountText(verdict.amount);
            m_csv->addRow(row);
        }
        if (m_xlsx) {
            QVariantList row{verdict.requisition, verdict.periodeIntegre,
                             verdict.billed.isValid() ? QVariant(verdict.billed) : QVariant(),
                             codeText(verdict.code), verdict.reason};
            // A null amount stays an empty cell, to keep it distinct from an amount of 0.
            if (m_withAmount)
                row << (verdict.amount.isNull() ? QVariant() : QVariant(verdict.amount.toDouble()));
            m_xlsx->addRow(row);
        }
    }

    // The workbook first, then the CSV; returns whether each replaced a file.
    std::pair<bool, bool> commit()
    {
        std::pair<bool, bool> replaced{false, false};
        if (m_xlsx) {
            // If this throws, the CSV is not committed either.
            m_xlsx->commit();
            replaced.first = m_xlsx->replacedFile();
        }
        if (m_csv) {
            m_csv->commit();
            replaced.second = m_csv->replacedFile();
        }
        return replaced;
    }

private:
    void writeSummary(const preview::Outcome &run)
    {
        QStringList header{QStringLiteral("Code"), QStringLiteral("periodeIntegre"),
                           QStringLiteral("Articles")};
        if (m_withAmount)
            header << QStringLiteral("Total %1").arg(m_amountColumn);
        QList<QVariantList> summary;
        // Builds one summary row, with a total only when an amount column is configured, to match
        // the header above.
        const auto line = [&](Code code, const QVariant &periode, const Tally &tally) {
            QVariantList row{codeText(code), periode, tally.items};
            if (m_withAmount)
                row << tally.amount;
            summary << row;
        };
        // Each code gets its overall line, marked "toutes", followed by a line for each of its
        // periods. Both maps are ordered, so codes come in enumerator order and periods in text
        // order.
        for (const auto &[code, tally] : m_byCode) {
            line(code, QStringLiteral("toutes"), tally);
            for (const auto &[key, ofPeriod] : m_byPeriod) {
                if (key.first == code)
                    line(code, key.second, ofPeriod);
            }
        }
        m_xlsx->addSheet(QStringLiteral("Synthèse"), header, summary);
        m_xlsx->addSheet(QStringLiteral("Totaux de contrôle"),
                         {QStringLiteral("Rubrique"), QStringLiteral("Valeur")},
                         controltotals::sheetRows(controltotals::ofPreview(run)));
    }

    const QString m_amountColumn;
    QMap<Code, int> &m_counts;
    const bool m_withAmount;
    std::optional<XlsxWriter> m_xlsx;
    std::optional<CsvWriter> m_csv;
    std::map<Code, Tally> m_byCode;
    std::map<std::pair<Code, QString>, Tally> m_byPeriod;
};

// The unbilled items that the update takes, by periodeIntegre: its own
// predicate over "#PathoClose".
QString takenItems(const QString &amountColumn)
{
    // The amount field is filled in before the predicate is appended, so arg() never touches the
    // predicate's text. The selected columns are read by position in tellEveryUnbilled():
    // Requisition, periodeIntegre, then the amount.
    return QStringLiteral("select Requisition, periodeIntegre%1\nfrom SVendus\n")
               .arg(amountField(amountColumn)) +
           CorrectionRun::updatePredicate() +
           QStringLiteral("\norder by periodeIntegre, Requisition");
}

// The unbilled items it leaves: the same membership, taken as false where
// the update's IN would not hold (NULL included).
QString leftItems(const QString &amountColumn)
{
    // For a NULL Requisition, IN yields NULL, the CASE turns that into 0 and the row is kept. A
    // plain NOT IN would drop it, and the item would appear in neither list.
    return QString::fromUtf8(kUnbilledItems).arg(amountField(amountColumn)) +
           QStringLiteral("\nand (case when Requisition in (Select AccessNumber FROM #PathoClose) "
                          "then 1 else 0 end) = 0\norder by periodeIntegre, Requisition");
}

// Every unbilled item told to `each`, by code then periodeIntegre, while
// "#PathoClose" holds the run's access numbers (without `searches`, when
// the searches found nothing, none is taken). The engine gives the rows
// in that order: the items the update takes first, then, once per code,
// those it leaves. Only the access numbers it leaves are held, with the
// pathology database's reason for each.
void tellEveryUnbilled(CorrectionRun &run, TAdsConnection &departement,
                       const preview::Searches *searches, const preview::Outcome &outcome,
                       const std::function<void(const Verdict &)> &each)
{
    const bool withAmount = !outcome.amountColumn.isEmpty();
    // Reads by position, so takenItems() and both forms of the query for items left must select
    // the same columns in the same order. Column 2 exists only with an amount column.
    const auto verdictOf = [withAmount](const QSqlQuery &row, Code code) {
        Verdict verdict;
        verdict.requisition = row.value(0).toString();
        verdict.periodeIntegre = row.value(1).toString();
        if (withAmount)
            verdict.amount = row.value(2);
        verdict.code = code;
        return verdict;
    };
    if (searches) {
        preview::forEachRow(
            departement, takenItems(outcome.amountColumn), [&](const QSqlQuery &row) {
                Verdict verdict = verdictOf(row, Code::AFacturer);
                // No sub-requests are passed, as the pathology database is not read for items the
                // update takes; their reason names the searches alone.
                verdict.reason = stampReason(searches->foundBy(verdict.requisition), {}, outcome);
                each(verdict);
            });
    }
    // Without searches there is no "#PathoClose" to compare with, so the query selects every
    // unbilled item.
    const QString left =
        searches ? leftItems(outcome.amountColumn)
                 : QString::fromUtf8(kUnbilledItems).arg(amountField(outcome.amountColumn)) +
                       QStringLiteral("\norder by periodeIntegre, Requisition");
    QHash<QString, Decision> decisions;
    // A first pass collects the distinct access numbers, since their reasons must be known before
    // the rows can be told by code. NULL and empty values share one key.
    preview::forEachRow(departement, left, [&decisions](const QSqlQuery &row) {
        decisions.insert(row.value(0).toString(), {});
    });
    if (decisions.isEmpty())
        return;
    QStringList readable;
    // Blank or invalid numbers are not sent to the pathology database; leftReason() settles them
    // without it.
    for (auto decision = decisions.cbegin(); decision != decisions.cend(); ++decision) {
        if (!decision.key().trimmed().isEmpty() && inputProblem(decision.key()).isEmpty())
            readable << decision.key();
    }
    const Requests requests = readRequests(run, readable);
    // An ordered set, so the codes come out in enumerator order, as they do in the summary.
    std::set<Code> codes;
    for (auto decision = decisions.begin(); decision != decisions.end(); ++decision) {
        *decision = leftReason(decision.key(), requests, outcome);
        codes.insert(decision->code);
    }
    for (const Code code : codes) {
        // Runs the same query again for each code instead of keeping the rows in memory. With
        // three codes and 1000 items left, 3000 rows are read here, but each is told once because
        // its access number has a single decision.
        preview::forEachRow(departement, left, [&](const QSqlQuery &row) {
            const Decision &decision = decisions[row.value(0).toString()];
            if (decision.code != code)
                return;
            Verdict verdict = verdictOf(row, code);
            verdict.reason = decision.reason;
            each(verdict);
        });
    }
}

} // namespace

QString codeText(Code code)
{
    // There is no default, so a compiler that checks enum switches can point out a new Code left
    // without a text. AucunArticle leaves the switch for the final return.
    switch (code) {
    case Code::AFacturer:
        return QStringLiteral("a-facturer");
    case Code::DejaFacturee:
        return QStringLiteral("deja-facturee");
    case Code::HorsFenetre:
        return QStringLiteral("hors-fenetre");
    case Code::NonClose:
        return QStringLiteral("non-close");
    case Code::Inconnue:
        return QStringLiteral("inconnue");
    case Code::NonRapprochee:
        return QStringLiteral("non-rapprochee");
    case Code::SansRequisition:
        return QStringLiteral("sans-requisition");
    case Code::NumeroInvalide:
        return QStringLiteral("numero-invalide");
    case Code::AucunArticle:
        break;
    }
    return QStringLiteral("aucun-article");
}

// Returns an empty text for a usable number. run() applies it to the numbers typed in, and
// leftReason() to those stored in SVendus.
QString inputProblem(const QString &accessNumber)
{
    if (accessNumber.isEmpty())
        return QStringLiteral("numéro de demande vide");
    // Ten characters pass and eleven are refused.
    if (accessNumber.size() > kAccessNumberWidth) {
        return QStringLiteral("le numéro de demande « %1 » a %2 caractères, plus que les %3 "
                              "d'AccessNumber")
            .arg(accessNumber)
            .arg(accessNumber.size())
            .arg(kAccessNumberWidth);
    }
    for (const QChar character : accessNumber) {
        const char16_t unit = character.unicode();
        // Accepts printable ASCII and the upper Latin-1 range: "é" (U+00E9) passes, while a tab
        // (U+0009), U+007F and "€" (U+20AC) do not.
        if ((unit >= 0x20 && unit < 0x7F) || (unit >= 0xA0 && unit <= 0xFF))
            continue;
        // The offending character is shown as "?" and given by its code in at least four
        // hexadecimal digits: "A€1" appears as "A?1" with U+20ac.
        return QStringLiteral("le numéro de demande « %1 » contient le caractère U+%2, que la "
                              "base de pathologie ne compare pas (caractères latins imprimables "
                              "seulement)")
            .arg(QString(accessNumber).replace(character, QLatin1Char('?')))
            .arg(int(unit), 4, 16, QLatin1Char('0'));
    }
    return {};
}

Outcome run(const Options &options, const std::function<void(const QString &)> &noteSecret)
{
    Outcome outcome;
    QStringList readable;
    // Refused numbers are noted without stopping the others. Duplicates are dropped, and the order
    // of first appearance is kept.
    for (const QString &accessNumber : options.accessNumbers) {
        if (const QString problem = inputProblem(accessNumber); !problem.isEmpty())
            outcome.refused << QStringLiteral("Numéro refusé : %1").arg(problem);
        else if (!readable.contains(accessNumber))
            readable << accessNumber;
    }
    // With no usable number left, it returns before any run is configured; the outcome then holds
    // just the refusals.
    if (!options.everyUnbilled && readable.isEmpty())
        return outcome;
    preview::onConfiguredRun(
        options.periode, noteSecret, [&](CorrectionRun &correction, const PeriodList &periods) {
            if (!options.everyUnbilled) {
                outcome.run = preview::previewRun(correction, periods, false);
                outcome.items = explainGiven(correction, outcome.run, readable);
                // Made after the preview here, because the amount column is taken from its
                // outcome.
                Sink sink(options, outcome.run.amountColumn, outcome.counts);
                // A full pass for the tallies has to end before beginItems(), which writes the
                // summary from them.
                if (sink.needsTallies()) {
                    for (const Verdict &verdict : std::as_const(outcome.items))
                        sink.tally(verdict);
                }
                sink.beginItems(outcome.run);
                for (const Verdict &verdict : std::as_const(outcome.items))
                    sink.add(verdict);
                std::tie(outcome.xlsxReplacedFile, outcome.csvReplacedFile) = sink.commit();
                return;
            }
            // Every item told while "#PathoClose" is there; the targets
            // are checked before the run starts.
            Sink sink(options, clientconfig::soldItemAmountColumn(), outcome.counts);
            // Goes through the items twice when a workbook is wanted, once for the tallies and
            // once for the rows, and a single time for a CSV alone.
            const auto tellAll = [&](TAdsConnection &departement, const preview::Searches *searches,
                                     const preview::Outcome &sofar) {
                if (sink.needsTallies()) {
                    tellEveryUnbilled(correction, departement, searches, sofar,
                                      [&sink](const Verdict &verdict) { sink.tally(verdict); });
                }
                sink.beginItems(sofar);
                tellEveryUnbilled(correction, departement, searches, sofar,
                                  [&sink](const Verdict &verdict) { sink.add(verdict); });
            };
            // Tells whether the preview called the function below. If it did not, the items are
            // told afterwards without searches, so that the report still covers the unbilled
            // items.
            bool told = false;
            outcome.run = preview::previewRun(
                correction, periods, false,
                [&](TAdsConnection &departement, const preview::Searches &searches,
                    const preview::Outcome &sofar) {
                    tellAll(departement, &searches, sofar);
                    told = true;
                },
                false);
            if (!told)
                tellAll(correction.PathoClose.connection(), nullptr, outcome.run);
            // Reached only when the preview and the telling have gone through; an exception in
            // either skips the commit.
            std::tie(outcome.xlsxReplacedFile, outcome.csvReplacedFile) = sink.commit();
        });
    return outcome;
}

QStringList report(const Outcome &outcome)
{
    QStringList lines = preview::report(outcome.run);
    const QMap<Code, int> &counts = outcome.counts;
    // Follows the enumerator order of Code. A code that no item received has no entry, and so no
    // line.
    for (auto count = counts.cbegin(); count != counts.cend(); ++count)
        lines << QStringLiteral("Articles %1 : %2").arg(codeText(count.key())).arg(count.value());
    return lines;
}

namespace {

QStringList itemLines(const Outcome &outcome)
{
    QStringList lines;
    for (const Verdict &verdict : outcome.items) {
        // A dash stands for an empty period, as in the verdict for a number without items, so the
        // line keeps its four parts.
        lines << QStringLiteral("%1 %2 %3 : %4")
                     .arg(verdict.requisition,
                          verdict.periodeIntegre.isEmpty() ? QStringLiteral("-")
                                                           : verdict.periodeIntegre,
                          codeText(verdict.code), verdict.reason);
    }
    return lines;
}

// The access numbers of standard input, one a line.
QStringList standardInputLines()
{
    QTextStream in(stdin);
    in.setEncoding(QStringConverter::Utf8);
    QStringList lines;
    QString line;
    // Blank lines are kept here; run() then reports them as empty access numbers.
    while (in.readLineInto(&line))
        lines << line;
    return lines;
}

} // namespace

int command(const admin::CommandLine &line, admin::Output &output)
{
    // An option that is present but empty is refused, whereas an absent one passes and leaves its
    // value empty.
    for (const QString &option : {QStringLiteral("periode"), QStringLiteral("csv")}) {
        if (line.options.contains(option) && line.options.value(option).isEmpty())
            throw admin::UsageError(QStringLiteral("L'option --%1 attend une valeur").arg(option));
    }
    Options options;
    options.periode = line.options.value(QStringLiteral("periode"));
    options.csvFile = line.options.value(QStringLiteral("csv"));
    options.xlsxFile = admin::binaryFile(line, QStringLiteral("xlsx"), QStringLiteral("XLSX"));
    options.everyUnbilled = line.hasFlag(QStringLiteral("tous"));
    if (options.everyUnbilled) {
        if (!line.arguments.isEmpty())
            throw admin::UsageError(
                QStringLiteral("explain --tous ne prend pas de numéro de demande"));
        // A file is required because run() does not keep the items in the outcome for --tous:
        // apart from the counts, there would be nothing to print.
        if (options.csvFile.isEmpty() && options.xlsxFile.isEmpty())
            throw admin::UsageError(
                QStringLiteral("explain --tous écrit son rapport dans --csv ou --xlsx"));
    } else if (line.arguments.isEmpty()) {
        throw admin::UsageError(
            QStringLiteral("explain attend des numéros de demande, ou « - » pour les lire sur "
                           "l'entrée standard, ou --tous"));
    } else if (line.arguments == QStringList{QStringLiteral("-")}) {
        options.accessNumbers = standardInputLines();
    } else {
        options.accessNumbers = line.arguments;
    }
    const Outcome outcome =
        run(options, [&output](const QString &secret) { output.addSecret(secret); });
    // Refusals go to the error output, and the usable numbers are still explained.
    for (const QString &refused : outcome.refused)
        output.err(QStringLiteral("cfp-admin : ") + refused);
    // Any usable number yields at least one verdict, even without a sold item, so an empty list
    // means that none was usable.
    if (!options.everyUnbilled && outcome.items.isEmpty())
        return admin::kFailure;
    QStringList lines = report(outcome);
    if (!options.everyUnbilled)
        lines << itemLines(outcome);
    preview::printReport(lines, options.csvFile, outcome.csvReplacedFile, options.xlsxFile,
                         outcome.xlsxReplacedFile, output);
    return admin::kSuccess;
}

} // namespace explain
