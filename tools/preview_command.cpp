/*
 * Runs the correction's own search and transfer steps, reads the sold items that its update
 * predicate matches, then gives up the transaction and turns the figures into a printed report, a
 * CSV or a workbook. command() hands its options to run(), which goes through onConfiguredRun() to
 * previewRun(); the Outcome filled there feeds the report, the exporters and the exit code. Items
 * are either held in Outcome::items or streamed to a callback. The item, count and sum reads share
 * one Candidates value, so they rest on the same condition. Order matters: the Searches table is
 * built before the transfer walks the two queries, and candidates are read before the rollback.
 */
#include "tools/preview_command.h"

#include "correction/correction_run.h"
#include "correction/run_view.h"
#include "correction/sold_item_key.h"
#include "data/common/dates.h"
#include "data/common/error.h"
#include "data/common/sql_dialect.h"
#include "data/config/client_config.h"
#include "data/data_access.h"
#include "data/local/ads_connection.h"
#include "data/local/ads_query.h"
#include "data/local/write_transaction.h"
#include "periods/period_list.h"
#include "tools/admin_commands.h"
#include "tools/command_line.h"
#include "tools/control_totals.h"
#include "tools/csv_writer.h"
#include "tools/xlsx_writer.h"

#include <algorithm>
#include <optional>
#include <QByteArrayView>
#include <QDir>
#include <QHash>
#include <QMap>
#include <QScopeGuard>
#include <QSqlError>
#include <QSqlQuery>
#include <QTime>
#include <QVariantMap>
#include <tuple>

namespace preview {

namespace {

// Milliseconds are printed, so midnight on 1 March 2024 reads 2024-03-01 00:00:00.000 and an end
// bound with a fraction of a second is not cut short.
constexpr auto kDateTimeFormat = "yyyy-MM-dd HH:mm:ss.zzz";

// The run asks the window for nothing the preview shows: the figures are
// printed once the preview is over. Confirmation is never asked, since the
// preview stops before it.
class SilentView : public RunView {
public:
    void statusUpdate(const QString &) override {}
    void setFoundText(const QString &) override {}
    void setAdjustedText(const QString &) override {}
    void showGauge(int) override {}
    void setGaugeProgress(int) override {}
    void hideGauge() override {}
    void processMessages() override {}
    bool confirm(const QString &) override { return false; }
    void setWindowEnabled(bool) override {}
    void focusGrid() override {}
};

QString foundText(Found found)
{
    switch (found) {
    case FirstSearch:
        return QStringLiteral("1");
    case SecondSearch:
        return QStringLiteral("2");
    // Leaves for the final return, which also serves a value outside the enumerators. With no
    // default label, a compiler can still warn when an enumerator is added and not handled here.
    case BothSearches:
        break;
    }
    return QStringLiteral("1 et 2");
}

QString dateText(const QDate &value)
{
    return dates::toIsoText(value);
}

// Where the rows the update would change are read: the update's own
// predicate over "#PathoClose", or, on a server where no temporary table can
// be made (a replica), the same condition over the access numbers given as
// one array.
struct Candidates {
    // Appended right after "from SVendus" and sometimes followed by "group by" or "order by", so
    // it must be text that can stand between the two.
    QString predicate;
    // Keyed by parameter name without its colon. Empty when the predicate reads "#PathoClose", in
    // which case the binding loops below do nothing.
    QVariantMap parameters;
};

// The rows the update would change.
QVector<Item> candidateItems(TAdsConnection &departement, const QStringList &keyColumns,
                             const Candidates &candidates)
{
    // Key columns as the catalog spells them, which a quoted name matches on
    // every engine; named by position, since a key may be Requisition itself.
    QStringList columns;
    for (qsizetype i = 0; i < keyColumns.size(); ++i) {
        // A copy, since replace() edits in place. Doubling the quotes keeps a name such as a"b one
        // identifier, "a""b".
        QString name = keyColumns[i];
        columns << QStringLiteral("\"%1\" as key%2")
                       .arg(name.replace(QLatin1Char('"'), QStringLiteral("\"\"")))
                       .arg(i);
    }
    columns << QStringLiteral("Requisition") << QStringLiteral("periodeIntegre");
    TAdsQuery query(departement);
    query.setSQL(QStringLiteral("select ") + columns.join(QStringLiteral(", ")) +
                 QStringLiteral("\nfrom SVendus\n") + candidates.predicate);
    query.prepare();
    // Values are bound between prepare() and open(), the same order in each of the three reads
    // that bind parameters.
    for (auto it = candidates.parameters.cbegin(); it != candidates.parameters.cend(); ++it)
        query.setParam(it.key(), it.value());
    query.open();
    // Positions are looked up once by alias, then rows are read by number. With two key columns
    // the aliases are key0 and key1, in the order of keyColumns, which Item::key must keep.
    QVector<int> keys;
    for (qsizetype i = 0; i < keyColumns.size(); ++i)
        keys << query.fieldIndex(QStringLiteral("key%1").arg(i));
    const int requisition = query.fieldIndex(QStringLiteral("Requisition"));
    const int periodeIntegre = query.fieldIndex(QStringLiteral("periodeIntegre"));
    QVector<Item> items;
    items.reserve(query.recordCount());
    for (int row = 0; row < query.recordCount(); ++row) {
        Item item;
        // A NULL becomes an empty text here, the same value that textOrder() sorts it as.
        for (const int key : std::as_const(keys))
            item.key << query.valueAt(row, key).toString();
        item.requisition = query.valueAt(row, requisition).toString();
        item.periodeIntegre = query.valueAt(row, periodeIntegre).toString();
        // foundBy still has its default at this point; previewRun() sets it from the Searches
        // table.
        items << item;
    }
    query.close();
    return items;
}

// A column's text as the program compares it (QString's order: code
// points, NULL as an empty text), for the engine's ORDER BY: SQLite
// compares text bytewise, PostgreSQL in its collation unless given bytes.
QString textOrder(const QString &column, sqldialect::Engine engine)
{
    const QString text = QStringLiteral("coalesce(cast(%1 as text), '')").arg(column);
    // For Requisition on PostgreSQL this gives convert_to(coalesce(cast(Requisition as text), ''),
    // 'UTF8'), a byte string, so the database's collation plays no part in the order.
    return engine == sqldialect::Engine::Postgresql
               ? QStringLiteral("convert_to(%1, 'UTF8')").arg(text)
               : text;
}

// The predicate with its parameters written in as literals, for a read
// that names no prepared statement: only the access numbers' array.
QString inlined(const Candidates &candidates)
{
    // Works on a copy, so the same Candidates can still be used with bound parameters by the other
    // reads.
    QString predicate = candidates.predicate;
    for (auto it = candidates.parameters.cbegin(); it != candidates.parameters.cend(); ++it) {
        // A quote inside the value is doubled so that it does not end the literal: a'b is written
        // 'a''b'.
        QString literal = it.value().toString();
        literal.replace(QLatin1Char('\''), QStringLiteral("''"));
        predicate.replace(QLatin1Char(':') + it.key(),
                          QLatin1Char('\'') + literal + QLatin1Char('\''));
    }
    return predicate;
}

// The rows the update would change told to `each` one at a time, in the
// listing's order (Requisition, periodeIntegre, then the key) as the engine
// sorts them: no item is held.
void tellCandidates(TAdsConnection &departement, const QStringList &keyColumns,
                    const Candidates &candidates, const Searches &searches, const Outcome &sofar,
                    const EachItem &each)
{
    const sqldialect::Engine engine = departement.engine();
    // These two take positions 0 and 1, so key column k is read at 2 + k in the row callback.
    // Changing this list means changing those numbers too.
    QStringList columns{QStringLiteral("Requisition"), QStringLiteral("periodeIntegre")};
    // Built in step with the column list: the fixed columns first, then each key column as a
    // tie-break. previewRun() sorts a held list by the same three criteria, so both ways of
    // listing agree.
    QStringList order{textOrder(QStringLiteral("Requisition"), engine),
                      textOrder(QStringLiteral("periodeIntegre"), engine)};
    for (QString name : keyColumns) {
        const QString quoted =
            QStringLiteral("\"%1\"").arg(name.replace(QLatin1Char('"'), QStringLiteral("\"\"")));
        columns << quoted;
        order << textOrder(quoted, engine);
    }
    // One Item is reused for all rows. A callback gets a reference whose contents change at the
    // next row, so it has to copy whatever it wants to keep.
    Item item;
    forEachRow(departement,
               QStringLiteral("select ") + columns.join(QStringLiteral(", ")) +
                   QStringLiteral("\nfrom SVendus\n") + inlined(candidates) +
                   QStringLiteral("\norder by ") + order.join(QStringLiteral(", ")),
               [&](const QSqlQuery &row) {
                   item.requisition = row.value(0).toString();
                   item.periodeIntegre = row.value(1).toString();
                   // The previous row's key values must go before this row's are appended, or the
                   // key would grow with each row.
                   item.key.clear();
                   for (int k = 0; k < keyColumns.size(); ++k)
                       item.key << row.value(2 + k).toString();
                   item.foundBy = searches.foundBy(item.requisition);
                   each(item, sofar);
               });
}

// The candidate items counted per periodeIntegre by the engine, for a
// caller that reads them its own way.
void candidateCounts(TAdsConnection &departement, Outcome &outcome, const Candidates &candidates)
{
    TAdsQuery query(departement);
    query.setSQL(QStringLiteral("select periodeIntegre, count(*) as items\nfrom SVendus\n") +
                 candidates.predicate + QStringLiteral("\ngroup by periodeIntegre"));
    query.prepare();
    for (auto it = candidates.parameters.cbegin(); it != candidates.parameters.cend(); ++it)
        query.setParam(it.key(), it.value());
    query.open();
    const int periodeIntegre = query.fieldIndex(QStringLiteral("periodeIntegre"));
    const int items = query.fieldIndex(QStringLiteral("items"));
    // Groups are added together rather than assigned, because NULL and empty text are two groups
    // to the engine but one key here: 3 items with NULL and 2 with '' give 5 under the empty key.
    // The map also puts the periods in ascending order.
    QMap<QString, int> byPeriode;
    for (int row = 0; row < query.recordCount(); ++row)
        byPeriode[query.valueAt(row, periodeIntegre).toString()] +=
            query.valueAt(row, items).toInt();
    query.close();
    for (auto count = byPeriode.cbegin(); count != byPeriode.cend(); ++count) {
        outcome.stampedByPeriode.append({count.key(), count.value()});
        // Adds to what is there, so the outcome must arrive with a count of 0, as a new Outcome
        // has.
        outcome.stampedCount += count.value();
    }
}

// The engine's own sum, so that a decimal column adds up exactly; shown
// with a decimal comma.
QString amountTotal(TAdsConnection &departement, const QString &column,
                    const Candidates &candidates)
{
    // The column name is written into the statement as it stands, unquoted, so it must already be
    // a valid identifier. previewRun() takes it from clientconfig before any search starts.
    TAdsQuery query(departement);
    query.setSQL(QStringLiteral("select sum(%1) as total\nfrom SVendus\n").arg(column) +
                 candidates.predicate);
    query.prepare();
    for (auto it = candidates.parameters.cbegin(); it != candidates.parameters.cend(); ++it)
        query.setParam(it.key(), it.value());
    query.open();
    // An aggregate without "group by" returns exactly one row, even when no item matches, so there
    // is always a row to move to.
    query.first();
    const QVariant total = query.value(QStringLiteral("total"));
    query.close();
    // A sum over no rows, or over NULL amounts alone, is NULL and not zero. The text "0" is also
    // what previewRun() sets when the searches find nothing.
    if (total.isNull())
        return QStringLiteral("0");
    // SQLite adds binary floating point: 15 digits drop its noise
    // (20155.699999999993) and keep every digit an amount has.
    QString text = total.typeId() == QMetaType::Double ? QString::number(total.toDouble(), 'g', 15)
                                                       : total.toString();
    // 20155.7 becomes 20155,7. addFigures() turns the comma back into a point to get a number for
    // the workbook, so the two must change together.
    return text.replace(QLatin1Char('.'), QLatin1Char(','));
}

} // namespace

void forEachRow(TAdsConnection &departement, const QString &sql,
                const std::function<void(const QSqlQuery &)> &each)
{
    const QString context = QStringLiteral("Lecture des articles vendus impossible");
    // Only the first statement of the translated text is run, so sql should hold a single one.
    const QVector<sqldialect::Statement> statements =
        sqldialect::prepare(sql, departement.engine());
    QSqlQuery query(departement.database());
    // Must be set before exec(): the driver decides at that moment whether to fetch the rows as
    // they are asked for or to keep the whole result.
    query.setForwardOnly(true);
    if (!query.exec(statements.value(0).text))
        throw Error(departement.describeFailure(context, query.lastError()));
    // The callback reads the query's current row, which is gone once next() is called again.
    while (query.next())
        each(query);
    // next() returns false both at the end of the rows and on a failure. Without this test a read
    // broken halfway would pass for a complete, shorter listing.
    if (query.lastError().isValid())
        throw Error(departement.describeFailure(context, query.lastError()));
    // Gives up the result now, before the caller goes on to end its transaction.
    query.finish();
}

QString dateTimeText(const QDateTime &value)
{
    return value.toString(QLatin1String(kDateTimeFormat));
}

Searches::Searches(const TDataSet &first, const TDataSet &second)
{
    // Sorted and merged in place: the table is built while the searches'
    // rows are still held, at the preview's peak of memory.
    m_entries.reserve(size_t(first.recordCount()) + size_t(second.recordCount()));
    // An estimate of ten bytes a number, 20 000 bytes for 2 000 rows. Longer numbers are still
    // stored correctly; the buffer then has to grow.
    m_numbers.reserve(qsizetype(m_entries.capacity()) * 10);
    const auto add = [&](const TDataSet &search, Found bit) {
        const int column = search.fieldIndex(QStringLiteral("AccessNumber"));
        for (int row = 0; row < search.recordCount(); ++row) {
            const QByteArray number = search.valueAt(row, column).toString().toUtf8();
            // The offset is the buffer's size before the number is added, so the entry must be
            // recorded first. "A12" then "B3456" give offset 0, length 3 and offset 3, length 5.
            // Offsets are 32 bits wide, which limits the buffer to 4 GiB.
            m_entries.push_back(
                {std::uint32_t(m_numbers.size()), std::uint32_t(number.size()), bit});
            m_numbers += number;
        }
    };
    add(first, FirstSearch);
    add(second, SecondSearch);
    // A view into the shared buffer, without a copy. m_numbers must not change while the views
    // made by the sort and the merge are in use.
    const auto bytes = [this](const Entry &entry) {
        return QByteArrayView(m_numbers).sliced(entry.offset, entry.length);
    };
    // Brings equal numbers side by side, which the merge below needs, and sets the byte order that
    // foundBy() searches by.
    std::sort(m_entries.begin(), m_entries.end(),
              [&](const Entry &a, const Entry &b) { return bytes(a) < bytes(b); });
    // One entry a number, the bits of its rows together.
    auto kept = m_entries.begin();
    // kept marks the end of the merged entries and never passes row, so writing through it cannot
    // overwrite an entry still to be read. Entries A with bit 1, A with bit 2 and B with bit 1 end
    // as A with 3 and B with 1.
    for (auto row = m_entries.begin(); row != m_entries.end(); ++row) {
        if (kept != m_entries.begin() && bytes(*(kept - 1)) == bytes(*row))
            (kept - 1)->bits |= row->bits;
        else
            *kept++ = *row;
    }
    // Only the surplus entries go. The duplicates' bytes stay in m_numbers, since removing them
    // would shift the offsets of the others.
    m_entries.erase(kept, m_entries.end());
}

Found Searches::foundBy(const QString &requisition) const
{
    const QByteArray wanted = requisition.toUtf8();
    const auto bytes = [this](const Entry &entry) {
        return QByteArrayView(m_numbers).sliced(entry.offset, entry.length);
    };
    // The comparison has to be the constructor's: UTF-8 bytes in ascending order. Another order,
    // such as one that ignores case, would make the binary search miss numbers that are present.
    const auto found = std::lower_bound(
        m_entries.begin(), m_entries.end(), wanted,
        [&](const Entry &entry, const QByteArray &number) { return bytes(entry) < number; });
    // lower_bound stops at the first entry that is not below the wanted number, which may be a
    // different, greater one; equality still has to be checked.
    if (found == m_entries.end() || bytes(*found) != wanted)
        return FirstSearch;
    // The merged bits are 1, 2 or 3, each of them a value of Found, so the cast is exact.
    return Found(found->bits);
}

void selectPeriod(PeriodList &periods, const QString &annee)
{
    // The choice is kept as the table's current row: previewRun() reads the year and start date
    // through its fields, so the cursor must stay there until then.
    TAdsTable &table = periods.Periodes;
    if (!table.active())
        table.open();
    if (table.recordCount() == 0) {
        throw Error(QStringLiteral("La table Periodes de la base générale (alias « Data ») ne "
                                   "contient aucune période"));
    }
    const QString field = periods.PeriodesAnnee.fieldName();
    if (!annee.isEmpty()) {
        // A year given by the caller has no fallback: it is found or refused. The default below
        // gives way to the first row instead.
        if (!table.locate(field, annee)) {
            throw Error(QStringLiteral("Période inconnue : « %1 » n'est pas dans la table Periodes "
                                       "de la base générale (alias « Data »)")
                            .arg(annee));
        }
        return;
    }
    if (!table.locate(field, DataAccess::startPeriod()))
        table.first();
}

Outcome previewRun(CorrectionRun &run, const PeriodList &periods, bool withKey,
                   const WhileTransferred &whileTransferred, bool listItems,
                   const EachItem &eachItem)
{
    SilentView view;
    Outcome outcome;
    // Taken from the period table's current row, so a period must have been selected before this
    // function is called.
    outcome.annee = periods.PeriodesAnnee.asString();
    outcome.datedebut = periods.PeriodesDatedebut.asDate();
    // Before anything runs: a bad name is refused at once.
    outcome.amountColumn = clientconfig::soldItemAmountColumn();
    if (withKey)
        outcome.keyColumns = soldItemKey(run.PathoClose.connection()).columns;

    // Set before the searches are opened, so an early return or an exception closes them too. On
    // the full path they are closed sooner, once their rows have been taken over.
    const auto closeSearches = qScopeGuard([&run] {
        run.QPathoClose.close();
        run.QPathoClose2.close();
    });
    // The window's run, from its opening steps on.
    run.startRun(view);
    const CorrectionRun::ClosedRequestSearch search = run.searchClosedRequests(view);
    const SearchBounds &bounds = search.bounds;
    outcome.earliestUnbilled = bounds.earliestUnbilled;
    outcome.startFromEarliest = bounds.startFromEarliestUnbilled;
    // Both starts are bound as dates: midnight.
    outcome.start = dates::naive(bounds.start, QTime(0, 0));
    outcome.end = bounds.end;
    outcome.widenedStart = dates::naive(bounds.widenedStart, QTime(0, 0));
    outcome.datefin = bounds.billingDate;
    outcome.firstSearchRows = search.closedCount;
    outcome.secondSearchRows = search.closedWithStainCount;
    // Returns before any transfer or read-only transaction begins, so there is nothing to roll
    // back. Neither callback is called, and the counts keep their zeros.
    if (outcome.firstSearchRows + outcome.secondSearchRows == 0) {
        outcome.amountTotal = QStringLiteral("0");
        return outcome;
    }

    // Before the transfer walks them to their end.
    const Searches searches(run.QPathoClose, run.QPathoClose2);
    outcome.distinctAccessNumbers = searches.distinct();

    TAdsConnection &departement = run.PathoClose.connection();
    // Nothing written either way: the transfer's transaction is rolled
    // back, and a replica reads in a read-only one.
    std::optional<WriteTransaction> readOnly;
    Candidates candidates;
    if (departement.acceptsWrites()) {
        run.transferAccessNumbers(view);
        candidates.predicate = CorrectionRun::updatePredicate();
    } else {
        // A reader of "#PathoClose" itself needs the table, which a replica
        // cannot hold.
        if (whileTransferred)
            throw Error(departement.readOnlyMessage());
        // Opened before the candidate reads, so that the items, counts and sum are all read inside
        // this transaction.
        readOnly.emplace(departement, QStringLiteral("de l'aperçu"),
                         WriteTransaction::Kind::ReadOnly);
        candidates.predicate = CorrectionRun::listedUpdatePredicate();
        candidates.parameters.insert(
            QString::fromLatin1(CorrectionRun::kAccessNumbersParameter),
            CorrectionRun::accessNumberArray(run.QPathoClose, run.QPathoClose2));
    }
    // Their rows are in "#PathoClose" (or the array) and in `searches` now:
    // what follows reads without holding them.
    run.QPathoClose.close();
    run.QPathoClose2.close();
    {
        // The update's memory for the reads over the update's predicate;
        // SQLite's page cache, though, is in this process: a caller that
        // streams, bounded in memory, keeps the engine's default there.
        std::optional<LargeStatementMemory> memory;
        // Listed items get the larger memory on both engines, as does every preview on PostgreSQL.
        // On SQLite a preview that streams or only counts leaves the default in place.
        if ((listItems && !eachItem) || departement.engine() != sqldialect::Engine::Sqlite)
            memory.emplace(departement, CorrectionRun::kUpdateMemoryMegabytes);
        // Giving eachItem takes precedence over listItems: the items are then counted by the
        // engine and streamed, and outcome.items stays empty.
        if (listItems && !eachItem) {
            outcome.items = candidateItems(departement, outcome.keyColumns, candidates);
            QMap<QString, int> byPeriode;
            for (Item &item : outcome.items) {
                item.foundBy = searches.foundBy(item.requisition);
                ++byPeriode[item.periodeIntegre];
            }
            outcome.stampedCount = int(outcome.items.size());
            for (auto count = byPeriode.cbegin(); count != byPeriode.cend(); ++count)
                outcome.stampedByPeriode.append({count.key(), count.value()});
        } else {
            // Must come before the streaming below, because each item is told together with the
            // outcome so far, counts and total included.
            candidateCounts(departement, outcome, candidates);
        }
        // With no column configured the total stays an empty text, and report() and addFigures()
        // leave its line out.
        if (!outcome.amountColumn.isEmpty())
            outcome.amountTotal = amountTotal(departement, outcome.amountColumn, candidates);
    }
    // The streamed reads keep the engine's default cache: SQLite's page
    // cache is in this process, and a sort beyond it goes to a file.
    if (eachItem)
        tellCandidates(departement, outcome.keyColumns, candidates, searches, outcome, eachItem);
    // Called last among the reads but before the transaction ends, while the predicate still has
    // its access numbers to match against.
    if (whileTransferred)
        whileTransferred(departement, searches, outcome);
    // readOnly holds a transaction only on the replica path; otherwise the one to undo belongs to
    // the run. All candidate reads must come before this point.
    if (readOnly)
        readOnly->rollback();
    else
        run.discardTransfer();
    // candidateItems() asks for no order, so a held list is sorted here. Items R1/2024, R2/2023
    // and R1/2023 come out as R1/2023, R1/2024, R2/2023, and the key decides between equals. When
    // items were streamed or only counted, the list is empty.
    std::sort(outcome.items.begin(), outcome.items.end(), [](const Item &a, const Item &b) {
        return std::tie(a.requisition, a.periodeIntegre, a.key) <
               std::tie(b.requisition, b.periodeIntegre, b.key);
    });
    return outcome;
}

namespace {

// The order here is repeated by csvRow() and xlsxRow(): key values first, then the four fixed
// columns. A column added to one must be added to all three.
QStringList exportHeader(const Outcome &outcome)
{
    return outcome.keyColumns +
           QStringList{QStringLiteral("Requisition"), QStringLiteral("periodeIntegre"),
                       QStringLiteral("DateFacturation"), QStringLiteral("Recherche")};
}

// Takes the date already formatted, since it is the same for all items and need not be turned into
// text row by row.
QStringList csvRow(const Item &item, const QString &date)
{
    return item.key +
           QStringList{item.requisition, item.periodeIntegre, date, foundText(item.foundBy)};
}

QVariantList xlsxRow(const Item &item, const QDate &datefin)
{
    QVariantList row;
    // Values stay text, so a key such as 00123 keeps its leading zeros in the workbook.
    for (const QString &value : item.key)
        row << value;
    row << item.requisition << item.periodeIntegre << datefin << foundText(item.foundBy);
    return row;
}

// The sheet of the report's figures, after the items.
void addFigures(const Outcome &outcome, XlsxWriter &xlsx)
{
    // Values keep their own types, so dates and counts do not reach the writer as text. When there
    // is no unbilled period, a null value is passed instead of an empty text.
    QList<QVariantList> figures{
        {QStringLiteral("Période sélectionnée"), outcome.annee},
        {QStringLiteral("Début de la période"), outcome.datedebut},
        {QStringLiteral("Date de facturation"), outcome.datefin},
        {QStringLiteral("Plus ancienne période non facturée (P)"),
         outcome.earliestUnbilled.isEmpty() ? QVariant() : QVariant(outcome.earliestUnbilled)},
        {QStringLiteral("Début de la recherche (S)"), outcome.start},
        {QStringLiteral("Fin de la recherche (E)"), outcome.end},
        {QStringLiteral("Début de la seconde recherche (S - 365 jours)"), outcome.widenedStart},
        {QStringLiteral("Lignes de la recherche 1"), outcome.firstSearchRows},
        {QStringLiteral("Lignes de la recherche 2"), outcome.secondSearchRows},
        {QStringLiteral("Nombre de requête close trouvée"),
         outcome.firstSearchRows + outcome.secondSearchRows},
        {QStringLiteral("Numéros de demande distincts"), outcome.distinctAccessNumbers},
        {QStringLiteral("Articles vendus à dater"), outcome.stampedCount}};
    if (!outcome.amountColumn.isEmpty()) {
        // The engine's exact sum, shown with a decimal comma: a number again.
        bool number = false;
        // The replacement is made on a copy, as the outcome is shared with the report: "20155,7"
        // is read as 20155.7. If the text does not parse as a number, it goes into the cell
        // unchanged.
        const double total = QString(outcome.amountTotal)
                                 .replace(QLatin1Char(','), QLatin1Char('.'))
                                 .toDouble(&number);
        figures << QVariantList{QStringLiteral("Total de la colonne %1").arg(outcome.amountColumn),
                                number ? QVariant(total) : QVariant(outcome.amountTotal)};
    }
    figures << controltotals::sheetRows(controltotals::ofPreview(outcome));
    xlsx.addSheet(QStringLiteral("Aperçu"), {QStringLiteral("Rubrique"), QStringLiteral("Valeur")},
                  figures);
}

void fill(const Outcome &outcome, CsvWriter &csv)
{
    const QString date = dateText(outcome.datefin);
    for (const Item &item : outcome.items)
        csv.addRow(csvRow(item, date));
}

void fill(const Outcome &outcome, XlsxWriter &xlsx)
{
    // The sheet must be begun before its rows are added. The CSV differs: its header is given when
    // the writer is constructed.
    xlsx.beginSheet(QStringLiteral("Articles"), exportHeader(outcome));
    for (const Item &item : outcome.items)
        xlsx.addRow(xlsxRow(item, outcome.datefin));
    addFigures(outcome, xlsx);
}

} // namespace

void onConfiguredRun(const QString &periode, const std::function<void(const QString &)> &noteSecret,
                     const std::function<void(CorrectionRun &, const PeriodList &)> &work)
{
    // Declared first and so destroyed last: the period list and the run below are both built on
    // it.
    DataAccess data;
    PeriodList periods(data.AdvantageGeneral);
    // As the window starts: the settings record, opened with its password,
    // configures the pathology connection of the first run.
    data.openAtStart([&] {
        // Secrets are passed on before selectPeriod() can throw, so they are already known when
        // its error message comes to be printed.
        noteSecret(data.deploymentSettings().ConfigIntegPassword);
        noteSecret(data.deploymentSettings().PathoDefaultPassword);
        noteSecret(data.ConfigIntegPathoPassword.asString());
        selectPeriod(periods, periode);
    });
    // Built only after openAtStart(), because the settings read there configure the connection it
    // uses.
    CorrectionRun correction(data, periods.Periodes);
    // The run, the period list and the data access end with this function, so work must not keep
    // references to them.
    work(correction, periods);
}

Outcome run(const Options &options, const std::function<void(const QString &)> &noteSecret)
{
    Outcome outcome;
    const bool exports = !options.csvFile.isEmpty() || !options.xlsxFile.isEmpty();
    // Declared outside the lambda because the writers have to outlive the run: they are created
    // inside it, once the key is known, and committed after it.
    std::optional<XlsxWriter> xlsx;
    std::optional<CsvWriter> csv;
    onConfiguredRun(
        options.periode, noteSecret, [&](CorrectionRun &correction, const PeriodList &periods) {
            if (!exports) {
                // listItems keeps its default, so the items are held in outcome.items, with empty
                // keys as withKey is false.
                outcome = previewRun(correction, periods, false);
                return;
            }
            // The items go to both targets as the engine gives them, in the
            // listing's order; both targets are checked before either is
            // written, once the key (their header) is known.
            const QStringList keyColumns = soldItemKey(correction.PathoClose.connection()).columns;
            // Only keyColumns is filled in, which is all that exportHeader() reads; the other
            // figures do not exist before the preview has run.
            Outcome header;
            header.keyColumns = keyColumns;
            if (!options.xlsxFile.isEmpty()) {
                xlsx.emplace(options.xlsxFile);
                xlsx->beginSheet(QStringLiteral("Articles"), exportHeader(header));
            }
            if (!options.csvFile.isEmpty())
                csv.emplace(options.csvFile, exportHeader(header));
            QString date;
            // withKey has to be true: tellCandidates() takes its key columns from the outcome, and
            // without them the rows would lack the columns already named in the header.
            outcome = previewRun(correction, periods, true, {}, false,
                                 [&](const Item &item, const Outcome &sofar) {
                                     // The billing date is not known until the searches have run,
                                     // so it is formatted at the first item and reused for the
                                     // rest.
                                     if (date.isEmpty())
                                         date = dateText(sofar.datefin);
                                     if (xlsx)
                                         xlsx->addRow(xlsxRow(item, sofar.datefin));
                                     if (csv)
                                         csv->addRow(csvRow(item, date));
                                 });
        });
    // Reached only when the preview has ended without throwing, so a failed preview commits
    // neither file. With no items, the exports still get their header, and the workbook its sheet
    // of figures.
    if (xlsx) {
        addFigures(outcome, *xlsx);
        xlsx->commit();
        outcome.xlsxReplacedFile = xlsx->replacedFile();
    }
    if (csv) {
        csv->commit();
        outcome.csvReplacedFile = csv->replacedFile();
    }
    return outcome;
}

QStringList report(const Outcome &outcome)
{
    QStringList lines;
    // The values are given to a single arg() call, which replaces the markers in one pass, so a
    // percent sign inside a value is not taken for another marker.
    lines << QStringLiteral("Période sélectionnée : %1, du %2 au %3")
                 .arg(outcome.annee, dateText(outcome.datedebut), dateText(outcome.datefin));
    lines << QStringLiteral("Date de facturation : %1").arg(dateText(outcome.datefin));
    lines << QStringLiteral("Plus ancienne période non facturée (P) : %1")
                 .arg(outcome.earliestUnbilled.isEmpty()
                          ? QStringLiteral("aucune, tous les articles vendus sont facturés")
                          : outcome.earliestUnbilled);
    QString origin;
    // Three cases, tested in this order: the search starts at P's own start; there is no P; or P
    // exists but could not be used, so the selected period's start serves. The last branch can
    // therefore count on P not being empty.
    if (outcome.startFromEarliest) {
        origin = QStringLiteral("début de la période %1, la plus ancienne non facturée")
                     .arg(outcome.earliestUnbilled);
    } else if (outcome.earliestUnbilled.isEmpty()) {
        origin = QStringLiteral("début de la période sélectionnée, faute de période non facturée");
    } else {
        origin = QStringLiteral("début de la période sélectionnée, la période %1 n'étant pas dans "
                                "la base générale")
                     .arg(outcome.earliestUnbilled);
    }
    lines << QStringLiteral("Début de la recherche (S) : %1 (%2)")
                 .arg(dateTimeText(outcome.start), origin);
    lines << QStringLiteral("Fin de la recherche (E) : %1").arg(dateTimeText(outcome.end));
    lines << QStringLiteral("Début de la seconde recherche (S - 365 jours) : %1")
                 .arg(dateTimeText(outcome.widenedStart));
    lines << QStringLiteral("Lignes de la recherche 1 : %1").arg(outcome.firstSearchRows);
    lines << QStringLiteral("Lignes de la recherche 2 : %1").arg(outcome.secondSearchRows);
    // A request found by both searches counts twice here and once in the distinct figure: searches
    // of 3 and 2 different numbers with one in common give 5 here and 4 distinct.
    lines << QStringLiteral("Nombre de requête close trouvée : ") +
                 QString::number(outcome.firstSearchRows + outcome.secondSearchRows);
    lines << QStringLiteral("Numéros de demande distincts : %1").arg(outcome.distinctAccessNumbers);
    lines << QStringLiteral("Articles vendus à dater du %1 : %2")
                 .arg(dateText(outcome.datefin))
                 .arg(outcome.stampedCount);
    if (!outcome.amountColumn.isEmpty()) {
        lines << QStringLiteral("Total de la colonne %1 de ces articles : %2")
                     .arg(outcome.amountColumn, outcome.amountTotal);
    }
    if (outcome.stampedCount == 0)
        lines << QStringLiteral("Rien ne serait daté.");
    lines << controltotals::lines(controltotals::ofPreview(outcome));
    return lines;
}

// Writes from outcome.items, so the outcome must come from a preview that listed its items, with
// the key. A streamed or count-only outcome gives a header and no rows.
bool writeCsv(const Outcome &outcome, const QString &file)
{
    CsvWriter csv(file, exportHeader(outcome));
    fill(outcome, csv);
    // commit() comes before replacedFile() is read, the same order that run() and writeXlsx()
    // follow.
    csv.commit();
    return csv.replacedFile();
}

// Has the same need for listed items as writeCsv(). The figures sheet comes from the outcome's
// totals and is written even when no item is listed.
bool writeXlsx(const Outcome &outcome, const QString &file)
{
    XlsxWriter xlsx(file);
    fill(outcome, xlsx);
    xlsx.commit();
    return xlsx.replacedFile();
}

void printReport(QStringList lines, const QString &csvFile, bool csvReplacedFile,
                 const QString &xlsxFile, bool xlsxReplacedFile, admin::Output &output)
{
    if (xlsxReplacedFile) {
        lines << QStringLiteral("Fichier XLSX écrit dans %1 (fichier existant remplacé).")
                     .arg(QDir::toNativeSeparators(xlsxFile));
    }
    if (csvReplacedFile) {
        lines << QStringLiteral("Fichier CSV écrit dans %1 (fichier existant remplacé).")
                     .arg(QDir::toNativeSeparators(csvFile));
    }
    // Standard output carries the CSV alone; the report goes beside it.
    const bool csvOnStandardOutput = csvFile == QLatin1String("-");
    // The const view keeps the loop from detaching, and so copying, the shared list.
    for (const QString &text : std::as_const(lines)) {
        if (csvOnStandardOutput)
            output.err(text);
        else
            output.out(text);
    }
}

int command(const admin::CommandLine &line, admin::Output &output)
{
    // An option given without a value is refused here because, further on, an empty text means
    // "not given": the default period would be previewed, or no CSV written, without a word. The
    // xlsx option goes through admin::binaryFile() instead.
    for (const QString &option : {QStringLiteral("periode"), QStringLiteral("csv")}) {
        if (line.options.contains(option) && line.options.value(option).isEmpty())
            throw admin::UsageError(QStringLiteral("L'option --%1 attend une valeur").arg(option));
    }
    Options options;
    options.periode = line.options.value(QStringLiteral("periode"));
    options.csvFile = line.options.value(QStringLiteral("csv"));
    options.xlsxFile = admin::binaryFile(line, QStringLiteral("xlsx"), QStringLiteral("XLSX"));
    const Outcome outcome =
        run(options, [&output](const QString &secret) { output.addSecret(secret); });
    // Printed after run() has returned, so the exports are already committed when the report
    // mentions them.
    printReport(report(outcome), options.csvFile, outcome.csvReplacedFile, options.xlsxFile,
                outcome.xlsxReplacedFile, output);
    // Covers both ways of having nothing to date: searches that found no request, and requests
    // found for which no sold item matches the update's predicate.
    return outcome.stampedCount == 0 ? admin::kNothingToStamp : admin::kSuccess;
}

} // namespace preview
