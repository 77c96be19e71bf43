#include "correction/correction_run.h"

#include "correction/journal.h"
#include "correction/run_guard.h"
#include "correction/run_status.h"
#include "data/common/dates.h"
#include "data/common/error.h"
#include "data/local/ads_connection.h"
#include "data/local/append_batch.h"
#include "data/local/write_transaction.h"
#include "data/patho/sd_database.h"

#include <functional>
#include <optional>
#include <QChar>
#include <QElapsedTimer>
#include <QScopeGuard>
#include <QStringList>
#include <QVariant>
#include <QVariantList>

namespace {

// Earliest period that still has unbilled items.
constexpr auto kGetPeriodeSVendus = R"(select substring(min(periodeIntegre),3,4) as periode
from SVendus
Where DateFacturation is null)";

// Start date of that period. Line 2 ends with a blank: spelt line by line,
// where a raw string's trailing blank could be trimmed unnoticed.
constexpr auto kGetFirstDayPeriodSVendus = "select DateDebut\n"
                                           "From Periodes \n"
                                           "where Annee = :periode";

// Requests closed inside the search window (the last line is empty).
constexpr auto kPathoClose = R"(select Distinct AccessNumber
from subrequests_VN
where SubReqStatusDate >= :DebutPeriode and SubReqStatusDate <= :FinPeriode
and SubReqStatus = 14
)";

// Requests closed inside the widened window with a stain dated after their closing.
constexpr auto kPathoClose2 = R"(SELECT Distinct T1.AccessNumber
FROM subrequests_VN T1, Specimens T10, Blocks T9, Stains T4
WHERE T1.SubReqNumber = T10.SubReqNumber
AND T9.SpecNum = T10.Specnum
AND T9.BlockNum = T4.BlockNum
AND SubReqStatus = 14
AND SubReqStatusDate >= :DebutPeriode and SubReqStatusDate <= :FinPeriode
AND T4.StainDate > T1.SubReqStatusDate)";

constexpr auto kCreerPathoClose = R"(/* Table Type of PathoClose.ADT is ADT*/
Create Table "#PathoClose" ( AccessNumber Char( 10 ));

Create Index "AccessNumber" on #PathoClose( AccessNumber );)";
// Its statements: the table first, the index once the rows are in, which
// builds it in one pass instead of growing it row by row.
constexpr int kCreateTableStatement = 0;
constexpr int kCreateIndexStatement = 1;

// On PostgreSQL the table lives as long as the run's transaction, so that a
// pooled server session never keeps it for the next client.
constexpr auto kDropAtCommit = " ON COMMIT DROP";
// One left in a server session by an earlier program, in that session's
// own temporary schema only.
constexpr auto kDropPathoClose = R"(Drop Table #PathoClose)";
constexpr auto kDropLeftPathoClose = R"(DROP TABLE IF EXISTS pg_temp."#PathoClose")";

// The table's statistics for the update's planner: a fresh temporary table
// has none (no background task analyses it), and PostgreSQL then probes
// SVendus' index once per access number instead of one hash join.
constexpr auto kAnalyzePathoClose = "Analyze #PathoClose";

// The sold items the billing update stamps. Line 2 starts with two tabs,
// written as escapes so that they stay tabs.
constexpr auto kUpdatePredicate = "Where Requisition in (Select AccessNumber\n"
                                  "\t\tFROM #PathoClose)\n"
                                  "AND DateFacturation IS NULL";

constexpr auto kUpdateSVendus = "Update SVendus\n"
                                "Set DateFacturation = :DateFinPeriode\n";

using namespace runstatus;

// While the run lasts, long statements and lock waits on the department
// and general databases, and the pathology searches, let the window repaint.
// On a thread of their own, the department and general connections have
// nothing to repaint, since the window turns meanwhile; they keep a wait
// callback all the same, so that their statements take the paths (libpq's
// asynchronous calls, the sync VFS) whose limits and messages the run has
// always had.
class WaitRepaints {
public:
    WaitRepaints(DataAccess &data, RunView &view)
        : m_data(data), m_repaint([&view] { view.processMessages(); })
    {
        const std::function<void()> wait =
            m_data.connectionsOnOwnThread() ? std::function<void()>([] {}) : m_repaint;
        m_data.onConnections(
            [this, &wait] {
                m_data.AdvantageDepartement.setWaitCallback(wait);
                m_data.AdvantageGeneral.setWaitCallback(wait);
            },
            m_repaint);
        m_data.DatabasePatho.setWaitCallback(m_repaint);
    }
    ~WaitRepaints()
    {
        m_data.onConnections(
            [this] {
                m_data.AdvantageDepartement.setWaitCallback({});
                m_data.AdvantageGeneral.setWaitCallback({});
            },
            m_repaint);
        m_data.DatabasePatho.setWaitCallback({});
    }
    WaitRepaints(const WaitRepaints &) = delete;
    WaitRepaints &operator=(const WaitRepaints &) = delete;

private:
    DataAccess &m_data;
    const std::function<void()> m_repaint;
};

// The closing steps of a run, whatever ends it.
class RestoreWindow {
public:
    explicit RestoreWindow(RunView &view) : m_view(view) {}
    ~RestoreWindow()
    {
        m_view.setWindowEnabled(true);
        m_view.focusGrid();
    }
    RestoreWindow(const RestoreWindow &) = delete;
    RestoreWindow &operator=(const RestoreWindow &) = delete;

private:
    RunView &m_view;
};

} // namespace

CorrectionRun::CorrectionRun(DataAccess &data, const TDataSet &periodes, QObject *parent)
    : QObject(parent), QGetPeriodeSVendus(data.AdvantageDepartement),
      QGetPeriodeSVendusperiode(QGetPeriodeSVendus, QStringLiteral("periode")),
      QGetFirstDayPeriodSVendus(data.AdvantageGeneral),
      QGetFirstDayPeriodSVendusDateDebut(QGetFirstDayPeriodSVendus, QStringLiteral("DateDebut")),
      QPathoCloseAccessNumber(QPathoClose, QStringLiteral("AccessNumber")),
      QPathoClose2AccessNumber(QPathoClose2, QStringLiteral("AccessNumber")),
      PathoClose(data.AdvantageDepartement),
      PathoCloseAccessNumber(PathoClose, QStringLiteral("AccessNumber")),
      QCreerPathoClose(data.AdvantageDepartement), QUpdateSVendus(data.AdvantageDepartement),
      m_data(data), m_periodes(periodes), m_periodesAnnee(periodes, QStringLiteral("Annee")),
      m_periodesDatedebut(periodes, QStringLiteral("Datedebut")),
      m_periodesDatefin(periodes, QStringLiteral("Datefin"))
{
    // The queries name the connection as the window declares it, in lower case.
    const QString pathoDatabaseName =
        QString::fromLatin1(TSDDatabase::kPathoDatabaseName).toLower();
    QGetPeriodeSVendus.setSQL(QString::fromUtf8(kGetPeriodeSVendus));
    QGetFirstDayPeriodSVendus.setSQL(QString::fromUtf8(kGetFirstDayPeriodSVendus));
    QPathoClose.DatabaseName = pathoDatabaseName;
    QPathoClose.setSQL(QString::fromUtf8(kPathoClose));
    QPathoClose2.DatabaseName = pathoDatabaseName;
    QPathoClose2.setSQL(QString::fromUtf8(kPathoClose2));
    PathoClose.TableName = QStringLiteral("#PathoClose");
    QCreerPathoClose.setSQL(QString::fromUtf8(kCreerPathoClose));
    QUpdateSVendus.setSQL(QString::fromUtf8(kUpdateSVendus) + updatePredicate());
}

QString CorrectionRun::updatePredicate()
{
    return QString::fromUtf8(kUpdatePredicate);
}

QString CorrectionRun::listedUpdatePredicate()
{
    return QStringLiteral("Where Requisition = ANY(:%1)\nAND DateFacturation IS NULL")
        .arg(QLatin1String(kAccessNumbersParameter));
}

QString CorrectionRun::accessNumberArray(const TDataSet &first, const TDataSet &second)
{
    QString array = QStringLiteral("{");
    bool any = false;
    for (const TDataSet *search : {&first, &second}) {
        const int column = search->fieldIndex(QStringLiteral("AccessNumber"));
        for (int row = 0; row < search->recordCount(); ++row) {
            QString number = search->valueAt(row, column).toString();
            // Quoted elements: only a double quote and a backslash escaped.
            number.replace(QLatin1Char('\\'), QStringLiteral("\\\\"));
            number.replace(QLatin1Char('"'), QStringLiteral("\\\""));
            if (any)
                array += QLatin1Char(',');
            array += QLatin1Char('"') + number + QLatin1Char('"');
            any = true;
        }
    }
    return array + QLatin1Char('}');
}

QString CorrectionRun::noPeriodMessage()
{
    return QStringLiteral("Aucune période sélectionnée : choisissez une période dans la liste "
                          "avant de lancer l'opération");
}

QString CorrectionRun::confirmationMessage(const QDate &datefin)
{
    return QStringLiteral("Attention cette opération est irréversible.") + QChar(13) +
           QStringLiteral("Êtes-vous certain de vouloir associer toutes les requêtes trouvées "
                          "dont la date de facturation est null à ") +
           dates::toUserText(datefin) + QStringLiteral(" ?");
}

void CorrectionRun::correctBilling(RunView &view)
{
    view.setWindowEnabled(false);
    const RestoreWindow restore(view);
    const WaitRepaints repaints(m_data, view);

    startRun(view);
    // A replica is refused before any search, rather than after the
    // confirmation.
    m_data.onConnections([this] { m_data.AdvantageDepartement.requireWritable(); }, repaint(view));
    requireJournalWitness(view);
    const ClosedRequestSearch search = searchClosedRequests(view);
    if (QPathoClose.eof() && QPathoClose2.eof()) {
        view.statusUpdate(kStatusNoneFound);
    } else if (!view.confirm(confirmationMessage(search.bounds.billingDate))) {
        view.statusUpdate(kStatusCancelled);
    } else {
        // Whatever ends the run, its transaction ends where it lives.
        const auto endRun = qScopeGuard([this, &view] { endRunTransaction(view); });
        // An error in the transfer leaves before the update can run.
        transferAccessNumbers(view);
        // Their rows are all in "#PathoClose" now: given back before the
        // update takes its memory.
        QPathoClose.close();
        QPathoClose2.close();
        updateSVendus(view, search);
    }

    QPathoClose.close();
    QPathoClose2.close();
}

void CorrectionRun::endRunTransaction(RunView &view) noexcept
{
    if (!m_runTransaction)
        return;
    try {
        m_data.onConnections([this] { m_runTransaction.reset(); }, repaint(view));
    } catch (const Error &) {
        // Rolling back never throws: only the hand-over could, and the
        // connection's end rolls the transaction back all the same.
    }
}

void CorrectionRun::startRun(RunView &view)
{
    requireSelectedPeriod();
    m_data.SetupDatabasePatho();
    // This also closes ConfigInteg, which nothing opens again: from the
    // second run on, SetupDatabasePatho reads an empty record and the
    // pathology connection keeps the first run's settings. Kept on purpose.
    m_data.disconnectDepartement(repaint(view));
    m_data.reopenEndedSessions(repaint(view));
}

void CorrectionRun::requireJournalWitness(RunView &view)
{
    // A journal that no longer extends what this workstation last saw
    // stops the run before any search.
    m_data.onConnections(
        [this] { journal::requireWitnessOfDepartement(m_data.AdvantageDepartement); },
        repaint(view));
}

std::function<void()> CorrectionRun::repaint(RunView &view)
{
    return [&view] { view.processMessages(); };
}

void CorrectionRun::requireSelectedPeriod() const
{
    // Without a current row the dates read as the zero date: the run would
    // search up to 30 December 1899 and could stamp that date.
    if (m_periodes.eof())
        throw Error(noPeriodMessage());
    if (m_periodesDatefin.isNull()) {
        throw Error(QStringLiteral("La période sélectionnée n'a pas de date de fin : "
                                   "l'opération ne peut pas être lancée"));
    }
}

CorrectionRun::ClosedRequestSearch CorrectionRun::searchClosedRequests(RunView &view)
{
    requireSelectedPeriod();

    ClosedRequestSearch search;
    search.bounds = m_data.onConnections([this] { return readSearchBounds(); }, repaint(view));
    const SearchBounds &bounds = search.bounds;

    QPathoClose.close();
    QPathoClose.prepare();
    QPathoClose.setParam(QStringLiteral("DebutPeriode"), bounds.start);
    QPathoClose.setParam(QStringLiteral("FinPeriode"), bounds.end);

    QPathoClose2.close();
    QPathoClose2.prepare();
    QPathoClose2.setParam(QStringLiteral("DebutPeriode"), bounds.widenedStart);
    QPathoClose2.setParam(QStringLiteral("FinPeriode"), bounds.end);

    view.statusUpdate(kStatusOpening);
    QPathoClose.open();
    view.statusUpdate(kStatusOpening2);
    QPathoClose2.open();

    search.closedCount = QPathoClose.recordCount();
    search.closedWithStainCount = QPathoClose2.recordCount();
    view.setFoundText(QStringLiteral("Nombre de requête close trouvée : ") +
                      QString::number(search.closedCount + search.closedWithStainCount));
    view.processMessages();
    return search;
}

SearchBounds CorrectionRun::readSearchBounds()
{
    // Each read in a transaction of its own, which carries the alias's
    // bounds and search path whatever a pooled server session holds.
    const std::optional<WriteTransaction> departement =
        readTransaction(m_data.AdvantageDepartement);
    const std::optional<WriteTransaction> general = readTransaction(m_data.AdvantageGeneral);
    QGetPeriodeSVendus.close();
    QGetPeriodeSVendus.open();
    QGetPeriodeSVendus.first();
    const QString periode = QGetPeriodeSVendusperiode.asString();

    QGetFirstDayPeriodSVendus.close();
    QGetFirstDayPeriodSVendus.prepare();
    QGetFirstDayPeriodSVendus.setParam(QStringLiteral("periode"), periode);
    QGetFirstDayPeriodSVendus.open();
    QGetFirstDayPeriodSVendus.first();

    // The earliest unbilled period's start, or the selected one's when the
    // general database has none; the selected period only gives the end.
    SearchBounds bounds = searchBounds(
        {m_periodesAnnee.asString(), m_periodesDatedebut.value(), m_periodesDatefin.value()},
        periode,
        QGetFirstDayPeriodSVendus.eof()
            ? std::nullopt
            : std::optional<QVariant>(QGetFirstDayPeriodSVendusDateDebut.value()));

    QGetPeriodeSVendus.close();
    QGetFirstDayPeriodSVendus.close();
    return bounds;
}

void CorrectionRun::InitPathoClose()
{
    TAdsConnection &departement = PathoClose.connection();
    departement.connect();
    if (departement.engine() == sqldialect::Engine::Postgresql) {
        // The run's one transaction starts here, and the table lives as long
        // as it: a pooled server session keeps nothing of the run. A table of
        // an earlier run in progress goes with its transaction.
        m_runTransaction.reset();
        m_runTransaction = beginRunTransaction(departement);
        const QVector<sqldialect::Statement> statements =
            sqldialect::prepare(QCreerPathoClose.sql(), sqldialect::Engine::Postgresql);
        for (const QString &sql :
             {QString::fromUtf8(kDropLeftPathoClose),
              statements[kCreateTableStatement].text + QString::fromUtf8(kDropAtCommit)}) {
            TAdsQuery create(departement);
            create.setSQL(sql);
            create.execSQL();
            create.AdsCloseSQLStatement();
        }
        return;
    }
    try {
        PathoClose.open();
        PathoClose.close();
        departement.disconnect();
        departement.connect();
    } catch (const Error &) {
        // Usually the table does not exist yet: nothing to reset.
    }
    QCreerPathoClose.execStatements(kCreateTableStatement, 1);
    QCreerPathoClose.AdsCloseSQLStatement();
}

std::optional<WriteTransaction> CorrectionRun::readTransaction(TAdsConnection &connection)
{
    connection.connect();
    if (connection.engine() != sqldialect::Engine::Postgresql)
        return std::nullopt;
    return std::optional<WriteTransaction>(std::in_place, connection, QStringLiteral("de lecture"),
                                           WriteTransaction::Kind::ReadOnly);
}

std::unique_ptr<WriteTransaction> CorrectionRun::beginRunTransaction(TAdsConnection &departement)
{
    const QString what = QStringLiteral("de la correction");
    try {
        return std::make_unique<WriteTransaction>(departement, what);
    } catch (const Error &) {
        if (!departement.connectionLost())
            throw;
    }
    // Nothing of the run is on the server yet: a connection lost since the
    // searches (a server restarted, a pooler that dropped it) is made again,
    // once.
    departement.disconnect();
    return std::make_unique<WriteTransaction>(departement, what);
}

void CorrectionRun::discardTransfer()
{
    if (m_runTransaction) {
        // The table goes with the transaction.
        m_runTransaction.reset();
        return;
    }
    TAdsQuery drop(PathoClose.connection());
    drop.setSQL(QString::fromUtf8(kDropPathoClose));
    drop.execSQL();
    drop.AdsCloseSQLStatement();
}

void CorrectionRun::indexPathoClose()
{
    QCreerPathoClose.execStatements(kCreateIndexStatement, 1);
    QCreerPathoClose.AdsCloseSQLStatement();
    TAdsQuery analyze(PathoClose.connection());
    analyze.setSQL(QString::fromUtf8(kAnalyzePathoClose));
    analyze.execSQL();
    analyze.AdsCloseSQLStatement();
}

void CorrectionRun::transferAccessNumbers(RunView &view)
{
    view.statusUpdate(kStatusTransfer);
    m_data.onConnections([this, &view] { fillPathoClose(view); }, repaint(view));
}

void CorrectionRun::fillPathoClose(RunView &view)
{
    // The view belongs to the thread that started the run: its calls go
    // there, and are handled before the transfer goes on.
    const auto toView = [this](const std::function<void()> &call) { m_data.toWaitingThread(call); };
    InitPathoClose();
    PathoClose.open();

    const int total = QPathoClose.recordCount() + QPathoClose2.recordCount();
    toView([&] { view.showGauge(total); });

    // One transaction on the connection's own table; a window pass per row
    // would cost more than the append itself.
    AppendBatch batch(PathoClose);
    int progress = 0;
    QElapsedTimer sinceRefresh;
    sinceRefresh.start();
    const std::function<void()> refresh = [&] {
        view.setGaugeProgress(progress);
        view.processMessages();
    };
    const auto advance = [&] {
        ++progress;
        if (sinceRefresh.elapsed() >= m_refreshInterval.count()) {
            toView(refresh);
            sinceRefresh.restart();
        }
    };
    // One field list and one value list for all the rows, which are many.
    const QStringList fields{PathoCloseAccessNumber.fieldName()};
    QVariantList values(1);
    const auto append = [&](const TField &accessNumber) {
        values[0] = accessNumber.asString();
        PathoClose.appendRecord(fields, values);
        advance();
    };
    while (!QPathoClose.eof()) {
        append(QPathoCloseAccessNumber);
        QPathoClose.next();
    }
    while (!QPathoClose2.eof()) {
        append(QPathoClose2AccessNumber);
        QPathoClose2.next();
    }
    // The update reads the table: its rows must be in first (on SQLite
    // committed, on PostgreSQL kept by the run's transaction).
    batch.commit();
    toView([&] { view.setGaugeProgress(progress); });
    indexPathoClose();

    toView([&] { view.hideGauge(); });
    PathoClose.close();
}

void CorrectionRun::updateSVendus(RunView &view, const ClosedRequestSearch &search)
{
    view.statusUpdate(kStatusUpdate);
    const int adjusted =
        m_data.onConnections([this, &search] { return stampSVendus(search); }, repaint(view));
    view.setAdjustedText(QStringLiteral("Nombre de ligne ajustée : ") + QString::number(adjusted));
    view.statusUpdate(kStatusDone);
}

int CorrectionRun::stampSVendus(const ClosedRequestSearch &search)
{
    const SearchBounds &bounds = search.bounds;
    TAdsConnection &departement = m_data.AdvantageDepartement;
    // On SQLite the transfer has committed on its own, away from the
    // file's write lock; the update and its check take it here.
    if (!m_runTransaction) {
        m_runTransaction =
            std::make_unique<WriteTransaction>(departement, QStringLiteral("de la correction"));
    }
    QUpdateSVendus.close();
    QUpdateSVendus.prepare();
    QUpdateSVendus.setParam(QStringLiteral("DateFinPeriode"), bounds.billingDate);
    const LargeStatementMemory memory(departement, kUpdateMemoryMegabytes);
    // Every row of both searches is appended, duplicates included.
    const int transferred = search.closedCount + search.closedWithStainCount;
    // Without a journal the run is the same as ever.
    const std::optional<journal::Journal> trace = journal::find(departement);
    int adjusted = 0;
    journal::AfterCommit signCheckpoint;
    if (trace) {
        journal::RunFacts facts;
        facts.annee = m_periodesAnnee.asString();
        facts.datefin = bounds.billingDate;
        facts.searchStart = bounds.start;
        facts.searchEnd = bounds.end;
        facts.searchStartYear = bounds.widenedStart;
        facts.found = search.closedCount + search.closedWithStainCount;
        facts.found1 = search.closedCount;
        facts.found2 = search.closedWithStainCount;
        TAdsQuery distinct(m_data.AdvantageDepartement);
        distinct.setSQL(
            QStringLiteral("SELECT count(DISTINCT AccessNumber) AS n FROM #PathoClose"));
        distinct.open();
        facts.foundDistinct = distinct.value(QStringLiteral("n")).toInt();
        distinct.close();
        facts.transferred = transferred;
        adjusted =
            journal::runUpdate(departement, *trace, QUpdateSVendus.sql(),
                               {{QStringLiteral("DateFinPeriode"), QVariant(bounds.billingDate)}},
                               facts, &signCheckpoint);
    } else {
        adjusted = QUpdateSVendus.execSQL();
        try {
            runguard::requireOwnTransfer(departement, transferred);
        } catch (const Error &error) {
            throw Error(QStringLiteral("La mise à jour des dates de facturation a été annulée, "
                                       "rien n'a été écrit : ") +
                        error.message());
        }
    }
    QUpdateSVendus.AdsCloseSQLStatement();
    const std::unique_ptr<WriteTransaction> transaction = std::move(m_runTransaction);
    transaction->commit();
    if (signCheckpoint)
        signCheckpoint();
    return adjusted;
}
