/*
 * Runs the billing correction against small made-up databases and checks what it writes, shows and
 * leaves behind. A test fills a CorrectionFixture with periods, sold items, requests and stains,
 * selects a period, then hands correctBilling() a FakeRunView that records the statuses, texts and
 * gauge moves and can act in the middle of the run. A full run searches twice, asks for
 * confirmation, transfers the access numbers to "#PathoClose" and stamps the matching unbilled
 * rows of SVendus. The engine comes from global data rows, so the database tests repeat for the
 * engines listed there. Rows must be loaded before the run, and most tests also select the period
 * first.
 */
#include "correction/correction_run.h"
#include "correction/journal.h"
#include "data/common/dates.h"
#include "data/common/error.h"
#include "data/local/ads_query.h"
#include "tests/support/correction_fixture.h"
#include "tests/support/engine_rows.h"
#include "tests/support/error_of.h"
#include "tests/support/february_data.h"
#include "tests/support/run_texts.h"
#include "tests/support/search_scenarios.h"
#include "tests/support/testsupport.h"

#include <QApplication>
#include <QByteArray>
#include <QChar>
#include <QLocale>
#include <QMap>
#include <QTest>

using correctiontest::CorrectionFixture;
using correctiontest::FakeRunView;

using runtext::kCancelled;
using runtext::kDone;
using runtext::kNoneFound;
using runtext::kOpening;
using runtext::kOpening2;
using runtext::kTransfer;
using runtext::kUpdate;

namespace {

const QStringList &kPeriods = february::kPeriods;

// The two sentences are parted by a carriage return alone, without a line feed. The date is
// formatted with the system locale's short format, so the expected text follows the machine the
// test runs on.
QString expectedConfirmation(const QDate &datefin)
{
    return QStringLiteral("Attention cette opération est irréversible.") + QChar(13) +
           QStringLiteral("Êtes-vous certain de vouloir associer toutes les requêtes trouvées dont "
                          "la date de facturation est null à ") +
           QLocale::system().toString(datefin, QLocale::ShortFormat) + QStringLiteral(" ?");
}

// Blanks around the values are cut, and the list is sorted because neither search orders its rows.
// Duplicates are kept, so the result also shows how often a number was found.
QStringList accessNumbers(TDataSet &dataSet)
{
    QStringList result;
    for (int row = 0; row < dataSet.recordCount(); ++row)
        result << dataSet.valueAt(row, QStringLiteral("AccessNumber")).toString().trimmed();
    result.sort();
    return result;
}

// Runs and returns the error's message, or an empty text when none was raised.
QString runCatching(CorrectionRun &run, FakeRunView &view)
{
    return testsupport::errorOf([&] { run.correctBilling(view); });
}

using searchscenario::kOrdinaryRequests;
using searchscenario::kOrdinarySold;
using searchscenario::kOrdinaryStains;

// The data most tests share. With 2402 selected, a run finds A001 and C001 but neither B001 nor
// D001, and stamps three items with 2024-02-29.
void ordinaryScenario(CorrectionFixture &fixture)
{
    fixture.site().addPeriods(kPeriods);
    fixture.site().addSoldItems(kOrdinarySold);
    fixture.site().pathology().addRequests(kOrdinaryRequests);
    fixture.site().pathology().addStains(kOrdinaryStains);
    fixture.selectPeriod(QStringLiteral("2402"));
}

// What a run leaves of "#PathoClose": nothing on PostgreSQL, where the table
// lives in the run's transaction; its rows on SQLite, where the connection
// keeps it until the next run.
void verifyPathoCloseAfterRun(CorrectionFixture &fixture, const QStringList &rows)
{
    // A failed check returns from this helper only: the test is marked as failed, but the caller
    // carries on with its next statement.
    if (fixture.site().isPostgres())
        QVERIFY_THROWS_EXCEPTION(Error, fixture.pathoCloseRows());
    else
        QCOMPARE(fixture.pathoCloseRows(), rows);
}

// The shared items as soldItems() lists them before a run: item, request number and billing date,
// where an empty last part means not billed. 012401c is billed from the start and must keep its
// January date.
const QStringList kOrdinaryUntouched{
    QStringLiteral("012401c|A001|2024-01-31"), QStringLiteral("012402a|A001|"),
    QStringLiteral("012402b|A001|"),           QStringLiteral("012402d|B001|"),
    QStringLiteral("012402e|C001|"),           QStringLiteral("012402f|D001|")};

} // namespace

class TestCorrection : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // The engines are global data: Qt Test runs each test function again for each of these rows,
    // and the tests read theirs with QFETCH_GLOBAL.
    void initTestCase_data() { testsupport::addEngineRows(); }
    // Qt Test calls init() before each data row of each test, so the engine is checked ahead of
    // any fixture.
    void init() { CFP_REQUIRE_ENGINE(); }
    void sqlTextsAsWritten_data();
    void sqlTextsAsWritten();
    void searchWindow_data();
    void searchWindow();
    void runOutcome_data();
    void runOutcome();
    void gaugeShowsEveryRowWithoutThrottle();
    void secondRunChangesOnlyUnbilled();
    void initPathoCloseStartsEmpty();
    void transferLeavesIndexAndStatistics();
    void errorDuringTransfer_data();
    void errorDuringTransfer();
    void guardRollsBackWhatTheSearchesDidNotFind_data();
    void guardRollsBackWhatTheSearchesDidNotFind();
    void pathologyUnreachable();
    void noPeriodSelected_data();
    void noPeriodSelected();
    void unreadablePeriodDate_data();
    void unreadablePeriodDate();
    void searchFromSkippedMidnight_data();
    void searchFromSkippedMidnight();
};

void TestCorrection::sqlTextsAsWritten_data()
{
    QTest::addColumn<QString>("query");
    QTest::addColumn<QStringList>("lines");
    // The literals hold UTF-8. A list ending with an empty string stands for a text that ends with
    // a newline, since the test splits the text at its newlines.
    const auto l = [](const char *text) { return QString::fromUtf8(text); };
    // Takes four characters from the third on: a smallest value starting with "010708" gives the
    // period "0708". Items already billed are left out, so with none unbilled the minimum is null.
    QTest::newRow("the earliest unbilled period")
        << l("QGetPeriodeSVendus")
        << QStringList{l("select substring(min(periodeIntegre),3,4) as periode"), l("from SVendus"),
                       l("Where DateFacturation is null")};
    QTest::newRow("the start of that period, line 2 ending with a blank")
        << l("QGetFirstDayPeriodSVendus")
        << QStringList{l("select DateDebut"), l("From Periodes "), l("where Annee = :periode")};
    // Both bounds are included, so a request closed exactly at the start or at the end of the
    // window is found.
    QTest::newRow("the requests closed in the window, ending with an empty line")
        << l("QPathoClose")
        << QStringList{l("select Distinct AccessNumber"), l("from subrequests_VN"),
                       l("where SubReqStatusDate >= :DebutPeriode and SubReqStatusDate <= "
                         ":FinPeriode"),
                       l("and SubReqStatus = 14"), l("")};
    // The joins lead from a request through its specimens and blocks to its stains. DISTINCT
    // brings a request with several later stains down to one row; a stain at the very moment of
    // closing does not count.
    QTest::newRow("the requests closed in the widened window with a later stain")
        << l("QPathoClose2")
        << QStringList{l("SELECT Distinct T1.AccessNumber"),
                       l("FROM subrequests_VN T1, Specimens T10, Blocks T9, Stains T4"),
                       l("WHERE T1.SubReqNumber = T10.SubReqNumber"),
                       l("AND T9.SpecNum = T10.Specnum"),
                       l("AND T9.BlockNum = T4.BlockNum"),
                       l("AND SubReqStatus = 14"),
                       l("AND SubReqStatusDate >= :DebutPeriode and SubReqStatusDate <= "
                         ":FinPeriode"),
                       l("AND T4.StainDate > T1.SubReqStatusDate")};
    QTest::newRow("the temporary table and its index")
        << l("QCreerPathoClose")
        << QStringList{l("/* Table Type of PathoClose.ADT is ADT*/"),
                       l("Create Table \"#PathoClose\" ( AccessNumber Char( 10 ));"), l(""),
                       l("Create Index \"AccessNumber\" on #PathoClose( AccessNumber );")};
    // The last condition is what protects earlier billing: rows that already carry a date keep it,
    // even when their request is found again.
    QTest::newRow("the billing update, line 4 starting with two tabs")
        << l("QUpdateSVendus")
        << QStringList{l("Update SVendus"), l("Set DateFacturation = :DateFinPeriode"),
                       l("Where Requisition in (Select AccessNumber"), l("\t\tFROM #PathoClose)"),
                       l("AND DateFacturation IS NULL")};
}

// The exact wording is compared, blanks, tabs and final newline included. The texts are the same
// whatever the engine, so a SQLite fixture is enough to read them.
void TestCorrection::sqlTextsAsWritten()
{
    QFETCH(QString, query);
    QFETCH(QStringList, lines);
    CFP_ENGINE_INDEPENDENT();
    CorrectionFixture fixture(sqldialect::Engine::Sqlite);
    CorrectionRun &run = fixture.run();
    const QMap<QString, QString> texts{
        {QStringLiteral("QGetPeriodeSVendus"), run.QGetPeriodeSVendus.sql()},
        {QStringLiteral("QGetFirstDayPeriodSVendus"), run.QGetFirstDayPeriodSVendus.sql()},
        {QStringLiteral("QPathoClose"), run.QPathoClose.sql()},
        {QStringLiteral("QPathoClose2"), run.QPathoClose2.sql()},
        {QStringLiteral("QCreerPathoClose"), run.QCreerPathoClose.sql()},
        {QStringLiteral("QUpdateSVendus"), run.QUpdateSVendus.sql()}};
    // An unknown name in a data row gives an empty text, which splits into one empty line and so
    // differs from the expected lines.
    QCOMPARE(texts.value(query).split(QLatin1Char('\n')), lines);
}

void TestCorrection::searchWindow_data()
{
    QTest::addColumn<searchscenario::Scenario>("scenario");
    for (const searchscenario::Scenario &scenario : searchscenario::all())
        QTest::newRow(qPrintable(scenario.tag)) << scenario;
}

// Checks which requests each search finds for the shared scenarios, without letting the run write:
// the answer to the confirmation is no.
void TestCorrection::searchWindow()
{
    QFETCH_GLOBAL(sqldialect::Engine, engine);
    QFETCH(searchscenario::Scenario, scenario);
    const QStringList &foundFirst = scenario.foundFirst;
    const QStringList &foundSecond = scenario.foundSecond;

    CorrectionFixture fixture(engine);
    fixture.site().addPeriods(kPeriods);
    searchscenario::load(fixture.site(), scenario);
    fixture.selectPeriod(scenario.periode);
    const QStringList before = fixture.site().soldItems();

    // The searches are closed at the end of the run: look at them when
    // the confirmation is asked, then cancel.
    FakeRunView view;
    view.answer = false;
    QStringList first;
    QStringList second;
    CorrectionRun &run = fixture.run();
    // Called in the middle of the run, while both searches are still open. When nothing is found
    // it is not called and both lists stay empty, which is what such a scenario expects.
    view.onConfirm = [&] {
        first = accessNumbers(run.QPathoClose);
        second = accessNumbers(run.QPathoClose2);
    };
    QCOMPARE(runCatching(run, view), QString());

    QCOMPARE(first, foundFirst);
    QCOMPARE(second, foundSecond);
    // The number shown is the sum of both searches, so a request that both of them find counts
    // twice.
    QCOMPARE(view.foundTexts,
             QStringList{runtext::found(int(foundFirst.size() + foundSecond.size()))});
    // The question is asked as soon as either search has a row, and not at all when both are
    // empty.
    QCOMPARE(view.confirmations.size(), foundFirst.isEmpty() && foundSecond.isEmpty() ? 0 : 1);
    // The run was cancelled or had nothing to do, so the sold items must be as they were before
    // it.
    QCOMPARE(fixture.site().soldItems(), before);
}

void TestCorrection::runOutcome_data()
{
    QTest::addColumn<QStringList>("sold");
    QTest::addColumn<QStringList>("requests");
    QTest::addColumn<QStringList>("stains");
    QTest::addColumn<bool>("answer");
    QTest::addColumn<QStringList>("statuses");
    QTest::addColumn<int>("found");
    QTest::addColumn<bool>("asked");             // the confirmation was shown
    QTest::addColumn<int>("gauge");              // its maximum; -1: no gauge
    QTest::addColumn<int>("adjusted");           // -1: no count shown
    QTest::addColumn<QStringList>("pathoClose"); // null: no such table
    QTest::addColumn<QStringList>("soldAfter");
    // The statuses of a run that goes through to the end, in order. Cancelled and empty runs leave
    // this sequence after the second search.
    const QStringList ran{kOpening, kOpening2, kTransfer, kUpdate, kDone};
    // A001 and C001 are found, so the gauge goes to 2. They have three unbilled items, 012402a,
    // 012402b and 012402e, hence 3 adjusted; 012401c also belongs to A001 but keeps its January
    // date.
    QTest::newRow("an ordinary run stamps the unbilled items of found requests")
        << kOrdinarySold << kOrdinaryRequests << kOrdinaryStains << true << ran << 2 << true << 2
        << 3 << QStringList{QStringLiteral("A001"), QStringLiteral("C001")}
        << QStringList{
               QStringLiteral("012401c|A001|2024-01-31"), QStringLiteral("012402a|A001|2024-02-29"),
               QStringLiteral("012402b|A001|2024-02-29"), QStringLiteral("012402d|B001|"),
               QStringLiteral("012402e|C001|2024-02-29"), QStringLiteral("012402f|D001|")};
    // The connection that searched then holds no temporary table.
    QTest::newRow("a cancelled run writes nothing")
        << kOrdinarySold << kOrdinaryRequests << kOrdinaryStains << false
        << QStringList{kOpening, kOpening2, kCancelled} << 2 << true << -1 << -1 << QStringList()
        << kOrdinaryUntouched;
    // The request was closed on 10 March, after period 2402 ends on 29 February, so neither search
    // finds it and the run stops before the question.
    QTest::newRow("nothing found: no question, nothing written")
        << QStringList{QStringLiteral("012402a|A001|")}
        << QStringList{QStringLiteral("A001|1|14|2024-03-10 10:00:00.000")} << QStringList() << true
        << QStringList{kOpening, kOpening2, kNoneFound} << 0 << false << -1 << -1 << QStringList()
        << QStringList{QStringLiteral("012402a|A001|")};
    const QStringList billed{QStringLiteral("012401a|A001|2024-01-31"),
                             QStringLiteral("012402b|A001|2024-03-31")};
    // The request is found and transferred, so the gauge still goes to 1, but both its items carry
    // a date and the update changes 0 rows. The later March date is not replaced by the February
    // one.
    QTest::newRow("everything already billed: nothing adjusted")
        << billed << QStringList{QStringLiteral("A001|1|14|2024-02-10 10:00:00.000")}
        << QStringList() << true << ran << 1 << true << 1 << 0
        << QStringList{QStringLiteral("A001")} << billed;
    // Closed on 10 February with a stain on the 11th, A001 satisfies both searches: 2 found and 2
    // rows transferred. The update tests membership with IN, so its one item is still stamped and
    // counted once.
    QTest::newRow("a request found by both searches is transferred twice, stamped once")
        << QStringList{QStringLiteral("012402a|A001|")}
        << QStringList{QStringLiteral("A001|1|14|2024-02-10 10:00:00.000")}
        << QStringList{QStringLiteral("1|2024-02-11 10:00:00.000")} << true << ran << 2 << true << 2
        << 1 << QStringList{QStringLiteral("A001"), QStringLiteral("A001")}
        << QStringList{QStringLiteral("012402a|A001|2024-02-29")};
}

void TestCorrection::runOutcome()
{
    QFETCH_GLOBAL(sqldialect::Engine, engine);
    QFETCH(QStringList, sold);
    QFETCH(QStringList, requests);
    QFETCH(QStringList, stains);
    QFETCH(bool, answer);
    QFETCH(QStringList, statuses);
    QFETCH(int, found);
    QFETCH(bool, asked);
    QFETCH(int, gauge);
    QFETCH(int, adjusted);
    QFETCH(QStringList, pathoClose);
    QFETCH(QStringList, soldAfter);
    CorrectionFixture fixture(engine);
    fixture.site().addPeriods(kPeriods);
    fixture.site().addSoldItems(sold);
    fixture.site().pathology().addRequests(requests);
    fixture.site().pathology().addStains(stains);
    fixture.selectPeriod(QStringLiteral("2402"));

    FakeRunView view;
    view.answer = answer;
    // Read when the update is announced, because on PostgreSQL the table is gone once the run's
    // transaction has ended.
    QStringList atUpdate;
    fixture.readPathoCloseAt(view, kUpdate, atUpdate);
    QCOMPARE(runCatching(fixture.run(), view), QString());

    QCOMPARE(fixture.site().soldItems(), soldAfter);
    QCOMPARE(view.statuses, statuses);
    QCOMPARE(view.foundTexts, QStringList{runtext::found(found)});
    // The question names the end of the selected period, 29 February 2024, which is also the date
    // that gets stamped.
    QCOMPARE(view.confirmations,
             asked ? QStringList{expectedConfirmation(QDate(2024, 2, 29))} : QStringList());
    QCOMPARE(view.adjustedTexts,
             adjusted < 0 ? QStringList() : QStringList{runtext::adjusted(adjusted)});
    QCOMPARE(view.gaugeMaximums, gauge < 0 ? QVector<int>() : QVector<int>{gauge});
    // A gauge that was shown must reach its maximum and be hidden exactly once. The check after
    // this block, that none is visible, holds for runs without a gauge too.
    if (gauge >= 0) {
        QCOMPARE(view.gaugeProgress.last(), gauge);
        QCOMPARE(view.gaugeHides, 1);
    }
    QVERIFY(!view.gaugeVisible);
    // The controls are disabled once and enabled once, in that order, whichever way the run ends.
    // The error tests below expect the same.
    QCOMPARE(view.enabledChanges, (QVector<bool>{false, true}));
    QCOMPARE(view.gridFocus, 1);
    QVERIFY(view.processed > 0);
    if (pathoClose.isEmpty()) {
        // The connection is checked first, so the error expected next comes from the missing table
        // and not from a closed connection.
        QVERIFY(fixture.data().AdvantageDepartement.isConnected());
        QVERIFY_THROWS_EXCEPTION(Error, fixture.pathoCloseRows());
    } else {
        QCOMPARE(atUpdate, pathoClose);
        verifyPathoCloseAfterRun(fixture, pathoClose);
    }
    // Both searches must be closed after the run, whether it finished, was cancelled or found
    // nothing; searchWindow() has to look at them during the run for that reason.
    QVERIFY(!fixture.run().QPathoClose.active());
    QVERIFY(!fixture.run().QPathoClose2.active());
}

// Three requests closed in February plus A003 again, whose stain of 13 February follows its
// closing on the 12th, make 3 + 1 = 4 rows to transfer.
void TestCorrection::gaugeShowsEveryRowWithoutThrottle()
{
    QFETCH_GLOBAL(sqldialect::Engine, engine);
    CorrectionFixture fixture(engine);
    fixture.site().addPeriods(kPeriods);
    fixture.site().pathology().addRequests({QStringLiteral("A001|1|14|2024-02-10 10:00:00.000"),
                                            QStringLiteral("A002|2|14|2024-02-11 10:00:00.000"),
                                            QStringLiteral("A003|3|14|2024-02-12 10:00:00.000")});
    fixture.site().pathology().addStains({QStringLiteral("3|2024-02-13 10:00:00.000")});
    fixture.selectPeriod(QStringLiteral("2402"));
    // A refresh interval of zero makes the gauge report each row. With a longer one, fast rows
    // could pass without being shown and the exact sequence below could not be expected.
    fixture.run().setRefreshInterval(std::chrono::milliseconds(0));

    FakeRunView view;
    // Starts at -1, so the check below also fails if progress 1 was never reported. The count
    // taken there is the base for the four further rounds of event processing that must follow.
    int processedAtShow = -1;
    view.onGaugeProgress = [&](int progress) {
        if (progress == 1)
            processedAtShow = view.processed;
    };
    QCOMPARE(runCatching(fixture.run(), view), QString());

    QCOMPARE(view.gaugeMaximums, QVector<int>{4});
    // Shown at 0, then every row, then full before it is hidden.
    QCOMPARE(view.gaugeProgress, (QVector<int>{0, 1, 2, 3, 4, 4}));
    QCOMPARE(view.gaugeHides, 1);
    QVERIFY(processedAtShow >= 0);
    QVERIFY(view.processed >= processedAtShow + 4);
    // No items were sold in this test: the run still completes, and shows a count of zero rather
    // than none.
    QCOMPARE(view.adjustedTexts, QStringList{runtext::adjusted(0)});
}

void TestCorrection::secondRunChangesOnlyUnbilled()
{
    QFETCH_GLOBAL(sqldialect::Engine, engine);
    CorrectionFixture fixture(engine);
    fixture.site().addPeriods(kPeriods);
    // Z999 is never found and keeps the search starting in January.
    fixture.site().addSoldItems({QStringLiteral("012401z|Z999|"), QStringLiteral("012402a|A001|"),
                                 QStringLiteral("012402b|A001|")});
    fixture.site().pathology().addRequests({QStringLiteral("A001|1|14|2024-02-10 10:00:00.000")});
    fixture.selectPeriod(QStringLiteral("2402"));

    FakeRunView first;
    QCOMPARE(runCatching(fixture.run(), first), QString());
    QCOMPARE(first.adjustedTexts, QStringList{runtext::adjusted(2)});

    // The new item is the one row of A001 left without a date. Because 012401z is still unbilled,
    // the search again starts in January and finds A001's closing of February although March is
    // now selected.
    fixture.site().addSoldItems({QStringLiteral("012403c|A001|")});
    fixture.selectPeriod(QStringLiteral("2403"));
    FakeRunView second;
    QStringList atUpdate;
    fixture.readPathoCloseAt(second, kUpdate, atUpdate);
    QCOMPARE(runCatching(fixture.run(), second), QString());

    // One row, not three: the two February items keep the date from the first run, and the March
    // item gets the end of its own selected period.
    QCOMPARE(second.adjustedTexts, QStringList{runtext::adjusted(1)});
    QCOMPARE(second.statuses, (QStringList{kOpening, kOpening2, kTransfer, kUpdate, kDone}));
    QCOMPARE(fixture.site().soldItems(), (QStringList{QStringLiteral("012401z|Z999|"),
                                                      QStringLiteral("012402a|A001|2024-02-29"),
                                                      QStringLiteral("012402b|A001|2024-02-29"),
                                                      QStringLiteral("012403c|A001|2024-03-31")}));
    // Each run starts with an empty temporary table.
    QCOMPARE(atUpdate, QStringList{QStringLiteral("A001")});
    verifyPathoCloseAfterRun(fixture, atUpdate);
}

void TestCorrection::initPathoCloseStartsEmpty()
{
    QFETCH_GLOBAL(sqldialect::Engine, engine);
    CorrectionFixture fixture(engine);
    CorrectionRun &run = fixture.run();

    // Called directly, outside a run, for the first time on this connection: it has to create the
    // table, which is then readable and empty.
    run.InitPathoClose();
    QCOMPARE(fixture.pathoCloseRows(), QStringList{});
    run.PathoClose.open();
    // The same number goes in twice and both rows must be there: the index on the table is not
    // unique, and a request found by both searches relies on that.
    for (int i = 0; i < 2; ++i) {
        run.PathoClose.appendRecord({QStringLiteral("AccessNumber")},
                                    QVariantList{QStringLiteral("A001")});
    }
    run.PathoClose.close();
    QCOMPARE(fixture.pathoCloseRows(),
             (QStringList{QStringLiteral("A001"), QStringLiteral("A001")}));

    // The table exists now: the reset drops it with the connection.
    run.InitPathoClose();
    QCOMPARE(fixture.pathoCloseRows(), QStringList{});
}

void TestCorrection::transferLeavesIndexAndStatistics()
{
    QFETCH_GLOBAL(sqldialect::Engine, engine);
    CorrectionFixture fixture(engine);
    ordinaryScenario(fixture);

    // Built once the rows were in, before the update: the table's index,
    // and its statistics, which the update's planner reads; looked at
    // when the update is announced, inside the run's transaction.
    const bool postgres = fixture.site().isPostgres();
    // Reads a count on the department connection, the one that holds the temporary table; another
    // connection would not see it. The column is taken by position because the count has no name
    // of its own here.
    const auto count = [&](const QString &sql) {
        TAdsQuery query(fixture.data().AdvantageDepartement);
        query.setSQL(sql);
        query.open();
        return query.value(query.fieldNames().value(0)).toInt();
    };
    // Both start at -1, so the checks after the run also fail if the update was never announced.
    int indexes = -1;
    int statistics = -1;
    QStringList rows;
    FakeRunView view;
    view.onStatus = [&](const QString &status) {
        if (status != kUpdate)
            return;
        // The inner double quotes keep the capitals and the "#" of the name in PostgreSQL's
        // regclass lookup. SQLite lists the indexes of temporary tables in sqlite_temp_master, not
        // in sqlite_master.
        indexes = count(postgres ? QStringLiteral("select count(*) from pg_index where indrelid = "
                                                  "'\"#PathoClose\"'::regclass")
                                 : QStringLiteral("select count(*) from sqlite_temp_master where "
                                                  "type = 'index' and tbl_name = '#PathoClose'"));
        // The column was created without quotes, so PostgreSQL knows it in lower case, while the
        // quoted table name keeps its capitals.
        statistics =
            count(postgres ? QStringLiteral("select count(*) from pg_stats where tablename = "
                                            "'#PathoClose' and attname = 'accessnumber'")
                           : QStringLiteral("select count(*) from temp.sqlite_stat1 where "
                                            "tbl = '#PathoClose'"));
        rows = fixture.pathoCloseRows();
    };
    QCOMPARE(runCatching(fixture.run(), view), QString());

    QCOMPARE(indexes, 1);
    QVERIFY(statistics > 0);
    QCOMPARE(rows, (QStringList{QStringLiteral("A001"), QStringLiteral("C001")}));
    verifyPathoCloseAfterRun(fixture, rows);
}

void TestCorrection::errorDuringTransfer_data()
{
    QTest::addColumn<bool>("terminateSession");
    QTest::newRow("the department connection is closed after the first row") << false;
    QTest::newRow("the department server session ends after the first row") << true;
}

// Breaks the department connection in the middle of the transfer and checks that nothing was
// stamped, that the controls come back, and that the same CorrectionRun can be used again.
void TestCorrection::errorDuringTransfer()
{
    QFETCH_GLOBAL(sqldialect::Engine, engine);
    QFETCH(bool, terminateSession);
    // Ending a session from the outside needs a database server, so this row applies to a server
    // engine only.
    if (terminateSession)
        CFP_SERVER_ONLY();
    CorrectionFixture fixture(engine);
    ordinaryScenario(fixture);
    // Without a throttle progress 1 is certain to be reported, and that is the moment the
    // connection is broken.
    fixture.run().setRefreshInterval(std::chrono::milliseconds(0));

    FakeRunView view;
    bool broken = false;
    view.onGaugeProgress = [&](int progress) {
        // The flag limits the break to a single time and also proves, after the run, that it took
        // place.
        if (progress != 1 || broken)
            return;
        broken = true;
        if (terminateSession)
            fixture.terminateDepartementSession();
        else
            fixture.data().AdvantageDepartement.disconnect();
    };
    const QString message = runCatching(fixture.run(), view);

    QVERIFY(broken);
    QVERIFY2(!message.isEmpty(), "the run must report the failure");
    // The run stopped in the transfer: the update was not announced, and the gauge is still on
    // display because the failed run did not reach the step that hides it.
    QCOMPARE(view.statuses.last(), kTransfer);
    QVERIFY(view.gaugeVisible);
    QVERIFY(view.adjustedTexts.isEmpty());
    QCOMPARE(view.enabledChanges, (QVector<bool>{false, true}));
    QCOMPARE(view.gridFocus, 1);
    QCOMPARE(fixture.site().soldItems(), kOrdinaryUntouched);

    // The next run starts afresh and completes.
    FakeRunView next;
    // Uses the same fixture and run object without selecting the period again. Three adjusted rows
    // are the full result of the ordinary data, so the failed attempt left nothing that counts
    // twice.
    QCOMPARE(runCatching(fixture.run(), next), QString());
    QCOMPARE(next.adjustedTexts, QStringList{runtext::adjusted(3)});
}

void TestCorrection::guardRollsBackWhatTheSearchesDidNotFind_data()
{
    QTest::addColumn<testsupport::CaseEngine>("caseEngine");
    QTest::addColumn<bool>("journaled");
    QTest::addColumn<bool>("foreignRow"); // else a trigger changes the stamped rows' number
    QTest::addColumn<QString>("expected");
    // The searches transfer A001 and C001, and the test adds X713 while the run is under way: 3
    // numbers where 2 are expected.
    const QString foreign = QStringLiteral("la table temporaire \"#PathoClose\" de la base "
                                           "\"BM\" contient 3 numéro(s) d'accès au lieu des 2 que "
                                           "cette opération y a transférés : ce n'est pas la "
                                           "sienne");
    QTest::newRow("a row the searches did not find, without a journal")
        << testsupport::kEveryEngine << false << true
        << QStringLiteral("La mise à jour des dates de facturation a été annulée, rien n'a été "
                          "écrit : ") +
               foreign;
    // The start of the message depends on whether a journal exists: with one, it says that both
    // the update and its journal were undone.
    const QString journaledPrefix =
        QStringLiteral("La mise à jour des dates de facturation et son "
                       "journal ont été annulés, rien n'a été écrit : ");
    QTest::newRow("a row the searches did not find, journaled")
        << testsupport::kEveryEngine << true << true << journaledPrefix + foreign;
    // SQLite's RETURNING gives the row as the update set it, before triggers.
    QTest::newRow("a trigger gives the stamped rows another number, journaled")
        << testsupport::kServerCase << true << false
        << journaledPrefix +
               QStringLiteral("3 ligne(s) de SVendus modifiée(s) portent un numéro de demande "
                              "(Requisition) que les recherches de cette opération n'ont pas "
                              "trouvé");
}

// The check before the commit: a "#PathoClose" that holds more than the
// run appended, or changed rows whose number none of its access numbers
// matches, roll the whole run back.
void TestCorrection::guardRollsBackWhatTheSearchesDidNotFind()
{
    QFETCH_GLOBAL(sqldialect::Engine, engine);
    // Some rows apply to one kind of engine only; the case engine fetched here is matched with the
    // global one before anything is set up.
    CFP_FETCH_CASE_ENGINE();
    QFETCH(bool, journaled);
    QFETCH(bool, foreignRow);
    QFETCH(QString, expected);
    CorrectionFixture fixture(engine);
    ordinaryScenario(fixture);
    // An unbilled item without any request. If the added X713 went unnoticed, the update would
    // stamp this item, so its empty date shows that the rollback worked.
    fixture.site().addSoldItems({QStringLiteral("012402x|X713|")});
    if (journaled)
        journal::create(fixture.data().AdvantageDepartement);
    if (!foreignRow) {
        // The trigger alters the number as a row is updated: A001 becomes ZA001, which matches no
        // access number of the run. The three stamped items of A001 and C001 are those counted in
        // the expected message.
        fixture.site().departement().execAll(
            {QStringLiteral("CREATE FUNCTION renumber() RETURNS trigger LANGUAGE plpgsql AS $$ "
                            "BEGIN NEW.Requisition := 'Z' || NEW.Requisition; RETURN NEW; END $$"),
             QStringLiteral("CREATE TRIGGER renumber BEFORE UPDATE ON SVendus FOR EACH ROW "
                            "EXECUTE FUNCTION renumber()")});
    }
    const QStringList before = fixture.site().soldItems();

    FakeRunView view;
    view.onStatus = [&](const QString &status) {
        // The row is added when the update is announced, after the transfer and before the
        // stamping. In the other case the trigger does the work and nothing is inserted.
        if (status != kUpdate || !foreignRow)
            return;
        // On the run's own connection, inside its transaction on PostgreSQL.
        TAdsQuery insert(fixture.data().AdvantageDepartement);
        insert.setSQL(QStringLiteral("INSERT INTO #PathoClose (AccessNumber) VALUES ('X713')"));
        insert.execSQL();
    };
    QCOMPARE(runCatching(fixture.run(), view), expected);

    // Taken after the trigger was set up, the earlier list covers dates and request numbers alike,
    // so a number left changed would show here as well.
    QCOMPARE(fixture.site().soldItems(), before);
    QVERIFY(view.adjustedTexts.isEmpty());
    if (journaled) {
        TAdsConnection &departement = fixture.data().AdvantageDepartement;
        // The journal was created above, so find() has one to return. It must hold no run: the
        // entry is undone together with the update it describes.
        QCOMPARE(journal::runs(departement, *journal::find(departement)).size(), 0);
    }
}

void TestCorrection::pathologyUnreachable()
{
    QFETCH_GLOBAL(sqldialect::Engine, engine);
    CorrectionFixture fixture(engine);
    ordinaryScenario(fixture);
    // Comes after the scenario, whose requests and stains have to be written to the pathology
    // database first.
    fixture.makePathologyUnreachable();

    FakeRunView view;
    const QString message = runCatching(fixture.run(), view);

    QVERIFY2(!message.isEmpty(), "the run must report the failure");
    // The first search already fails, so its opening status is the only one, and the question is
    // not reached.
    QCOMPARE(view.statuses, QStringList{kOpening});
    QVERIFY(view.confirmations.isEmpty());
    QCOMPARE(view.enabledChanges, (QVector<bool>{false, true}));
    QCOMPARE(view.gridFocus, 1);
    QCOMPARE(fixture.site().soldItems(), kOrdinaryUntouched);
}

void TestCorrection::noPeriodSelected_data()
{
    QTest::addColumn<QStringList>("periods");
    QTest::addColumn<bool>("openList");
    QTest::addColumn<QString>("expected");
    const QString none = QStringLiteral("Aucune période sélectionnée : choisissez une période dans "
                                        "la liste avant de lancer l'opération");
    // The periods exist in the database, but the list was not opened, so there is no current row
    // to take a period from. An empty list that was opened gives the same message.
    QTest::newRow("the period list was never opened") << kPeriods << false << none;
    QTest::newRow("the period list is empty") << QStringList{} << true << none;
    // The parts are the period, its start and its end; here the end is left empty. A period is
    // selected in this row, so the message differs from the two before.
    QTest::newRow("the only period has no end date")
        << QStringList{QStringLiteral("2402|2024-02-01|")} << true
        << QStringLiteral("La période sélectionnée n'a pas de date de fin : l'opération ne "
                          "peut pas être lancée");
}

void TestCorrection::noPeriodSelected()
{
    QFETCH_GLOBAL(sqldialect::Engine, engine);
    QFETCH(QStringList, periods);
    QFETCH(bool, openList);
    QFETCH(QString, expected);
    CorrectionFixture fixture(engine);
    fixture.site().addPeriods(periods);
    fixture.site().addSoldItems({QStringLiteral("012402a|A001|")});
    // Should the missing dates be read as the zero date 1899-12-30, a search could find A001,
    // closed on that very day. The request in February would show up if the period's dates were
    // used all the same.
    fixture.site().pathology().addRequests({QStringLiteral("A001|1|14|1899-12-30 10:00:00.000"),
                                            QStringLiteral("A002|2|14|2024-02-10 10:00:00.000")});
    if (openList)
        fixture.periodes().open();

    // Open on the department connection: the run's disconnect would close it.
    TAdsQuery canary(fixture.data().AdvantageDepartement);
    canary.setSQL(QStringLiteral("select count(*) as n from SVendus"));
    canary.open();

    FakeRunView view;
    // QFAIL leaves the callback only, not the test: it records the failure, and the run goes on
    // with the view's answer.
    view.onConfirm = [] { QFAIL("no confirmation may be asked"); };
    QCOMPARE(runCatching(fixture.run(), view), expected);

    // Still active means that the run refused before it touched the department connection, and so
    // before it reset the temporary table.
    QVERIFY(canary.active());
    QVERIFY(view.statuses.isEmpty());
    QVERIFY(view.foundTexts.isEmpty());
    QVERIFY(view.confirmations.isEmpty());
    QCOMPARE(view.enabledChanges, (QVector<bool>{false, true}));
    QCOMPARE(view.gridFocus, 1);
    QCOMPARE(fixture.site().soldItems(), QStringList{QStringLiteral("012402a|A001|")});
}

void TestCorrection::unreadablePeriodDate_data()
{
    QTest::addColumn<QString>("annee");
    QTest::addColumn<QString>("column");
    QTest::addColumn<QVariant>("value");
    QTest::addColumn<QString>("expected");

    // A null that has the type of a text, so what reaches the database is a missing value and not
    // an empty text; the two give different messages.
    const QVariant null(QMetaType::fromType<QString>());
    const auto text = [](const char *t) { return QVariant(QString::fromUtf8(t)); };
    QTest::newRow("a null start of the selected period")
        << QStringLiteral("2402") << QStringLiteral("Datedebut") << null
        << QStringLiteral("La date de début de la période 2402 n'est pas renseignée");
    QTest::newRow("a start of the selected period in another format")
        << QStringLiteral("2402") << QStringLiteral("Datedebut") << text("11/11/2007")
        << QStringLiteral("La date de début de la période 2402 est illisible : « 11/11/2007 »");
    // An empty text is a value that cannot be read, not a missing one: it is reported as
    // unreadable, with nothing between the quotation marks.
    QTest::newRow("an empty start of the selected period")
        << QStringLiteral("2402") << QStringLiteral("Datedebut") << text("")
        << QStringLiteral("La date de début de la période 2402 est illisible : «  »");
    QTest::newRow("an end of the selected period in another format")
        << QStringLiteral("2402") << QStringLiteral("Datefin") << text("29/02/2024")
        << QStringLiteral("La date de fin de la période 2402 est illisible : « 29/02/2024 »");
    // Period 2401 is not the one selected. Its start is read because item 012401a is unbilled and
    // makes it the earliest unbilled period, so the message must name 2401.
    QTest::newRow("a start of the earliest unbilled period in another format")
        << QStringLiteral("2401") << QStringLiteral("Datedebut") << text("11/11/2007")
        << QStringLiteral("La date de début de la période 2401 est illisible : « 11/11/2007 »");
    QTest::newRow("a null start of the earliest unbilled period")
        << QStringLiteral("2401") << QStringLiteral("Datedebut") << null
        << QStringLiteral("La date de début de la période 2401 n'est pas renseignée");
}

// A date read as the zero date would reach back to 1899 and find the
// request closed in 2005.
void TestCorrection::unreadablePeriodDate()
{
    QFETCH_GLOBAL(sqldialect::Engine, engine);
    QFETCH(QString, annee);
    QFETCH(QString, column);
    QFETCH(QVariant, value);
    QFETCH(QString, expected);

    CorrectionFixture fixture(engine);
    fixture.site().addPeriods(kPeriods);
    // Overwrites one date of a period just added, and must come before the selection below, so
    // that the run meets the stored value as it is.
    fixture.storePeriodDate(annee, column, value);
    const QStringList sold{QStringLiteral("012401a|A001|"), QStringLiteral("012402b|A002|")};
    fixture.site().addSoldItems(sold);
    fixture.site().pathology().addRequests({QStringLiteral("A001|1|14|2005-06-01 10:00:00.000"),
                                            QStringLiteral("A002|2|14|2024-02-10 10:00:00.000")});
    fixture.selectPeriod(QStringLiteral("2402"));

    FakeRunView view;
    view.onConfirm = [] { QFAIL("no confirmation may be asked"); };
    QCOMPARE(runCatching(fixture.run(), view), expected);

    // The dates are read before the first search is opened: an unreadable one leaves no status and
    // no count, whichever period it belongs to.
    QVERIFY(view.statuses.isEmpty());
    QVERIFY(view.foundTexts.isEmpty());
    QVERIFY(view.confirmations.isEmpty());
    QCOMPARE(view.enabledChanges, (QVector<bool>{false, true}));
    QCOMPARE(view.gridFocus, 1);
    QCOMPARE(fixture.site().soldItems(), sold);
}

void TestCorrection::searchFromSkippedMidnight_data()
{
    QTest::addColumn<QString>("sold");
    QTest::addColumn<QString>("selected");
    QTest::addColumn<QString>("end");
    QTest::addColumn<bool>("fromEarliest");
    // The unbilled item belongs to 0708, so the search starts with that period on 14 October
    // although 0709 is selected. The end remains that of the selected period, 8 December.
    QTest::newRow("the earliest unbilled period starts "
                  "on the skipped midnight")
        << QStringLiteral("010708a|Z999|") << QStringLiteral("0709")
        << QStringLiteral("2007-12-08 23:59:59.997") << true;
    // The one item is already billed, so there is no earliest unbilled period, and the search
    // starts with the selected period itself.
    QTest::newRow("the selected period starts on the "
                  "skipped midnight")
        << QStringLiteral("010707a|Z999|2007-10-13") << QStringLiteral("0708")
        << QStringLiteral("2007-11-10 23:59:59.997") << false;
}

// America/Sao_Paulo skipped from 00:00 to 01:00 on 14 October 2007.
void TestCorrection::searchFromSkippedMidnight()
{
    QFETCH_GLOBAL(sqldialect::Engine, engine);
    QFETCH(QString, sold);
    QFETCH(QString, selected);
    QFETCH(QString, end);
    QFETCH(bool, fromEarliest);

    CorrectionFixture fixture(engine);
    fixture.site().addPeriods({QStringLiteral("0707|2007-09-16|2007-10-13"),
                               QStringLiteral("0708|2007-10-14|2007-11-10"),
                               QStringLiteral("0709|2007-11-11|2007-12-08")});
    fixture.site().addSoldItems({sold});
    // A001 is closed exactly at the start of the window and A002 one millisecond before it. A004
    // is closed exactly at the widened start, one year earlier, and A003 lies before both.
    fixture.site().pathology().addRequests({QStringLiteral("A001|1|14|2007-10-14 00:00:00.000"),
                                            QStringLiteral("A002|2|14|2007-10-13 23:59:59.999"),
                                            QStringLiteral("A003|3|14|2005-06-01 10:00:00.000"),
                                            QStringLiteral("A004|4|14|2006-10-14 00:00:00.000")});
    // Both stains come after the closing of their request, so A003 is left out by its date alone.
    // A001 has no stain and cannot appear in the second search.
    fixture.site().pathology().addStains(
        {QStringLiteral("3|2005-06-02 09:00:00.000"), QStringLiteral("4|2006-10-15 09:00:00.000")});

    const testsupport::ProcessZone zone("America/Sao_Paulo");
    // Makes sure that the zone is in effect and that its data has the gap; without it the rest of
    // the test would pass without trying the case.
    QVERIFY(!QDateTime(QDate(2007, 10, 14), QTime(0, 0), Qt::LocalTime).isValid());
    fixture.selectPeriod(selected);

    FakeRunView view;
    CorrectionRun &run = fixture.run();
    // Calls the search step alone, without the confirmation and the transfer, so the bounds can be
    // read from its result and both searches are still open for the checks below.
    const CorrectionRun::ClosedRequestSearch search = run.searchClosedRequests(view);

    // The start must remain 14 October even though that day has no midnight in this zone, and the
    // widened start is the same day one year before.
    QCOMPARE(search.bounds.start, QDate(2007, 10, 14));
    QCOMPARE(search.bounds.widenedStart, QDate(2006, 10, 14));
    QCOMPARE(dates::toSqlText(search.bounds.end), end);
    // The name of the earliest unbilled period is empty when there is none, and the flag tells
    // which of the two starts was used.
    QCOMPARE(search.bounds.earliestUnbilled, fromEarliest ? QStringLiteral("0708") : QString());
    QCOMPARE(search.bounds.startFromEarliestUnbilled, fromEarliest);
    // A001 shows that the bound was not moved to 01:00, and the absence of A002 that it was not
    // moved back into the previous day.
    QCOMPARE(accessNumbers(run.QPathoClose), QStringList{QStringLiteral("A001")});
    QCOMPARE(accessNumbers(run.QPathoClose2), QStringList{QStringLiteral("A004")});
    QCOMPARE(search.closedCount, 1);
    QCOMPARE(search.closedWithStainCount, 1);
    QCOMPARE(view.statuses, (QStringList{kOpening, kOpening2}));
    // One request from each search gives the total of 2 that the view shows.
    QCOMPARE(view.foundTexts, QStringList{runtext::found(2)});
}

int main(int argc, char **argv)
{
    // Comes before the application object is built, so what it sets up for the process is in place
    // when Qt starts.
    testsupport::prepareProcess();
    QApplication app(argc, argv);
    TestCorrection test;
    return QTest::qExec(&test, argc, argv);
}

#include "test_correction.moc"
