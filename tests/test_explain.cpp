/*
 * Checks the admin program's explain command, which gives each sold item a code saying what a
 * billing run on a period would do with it. The central check asks explain first, lets the window
 * run on the same period, and requires the items coded a-facturer to be exactly those stamped.
 * Other tests do the same on a generated demo, compare one run's control totals across terminal,
 * workbooks, PDF and journal, and try numbers and periods that must be refused. Helpers reduce
 * each output to text lines such as "012402a|a-facturer", so that different outputs can be
 * compared directly.
 */
#include "data/config/client_config.h"
#include "tests/support/engine_rows.h"
#include "tests/support/program_run.h"
#include "tests/support/search_scenarios.h"
#include "tests/support/test_connection.h"
#include "tests/support/testsupport.h"
#include "tests/support/tool_scenario.h"
#include "tests/support/window_harness.h"
#include "tools/demo_builder.h"

#include <QApplication>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMap>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

using tooltest::ToolScenario;
using tooltest::WindowHarness;

namespace {

using Run = testsupport::ProgramRun;

// Debian's own, where python3-openpyxl is.
constexpr auto kPython = "/usr/bin/python3";
// Serves as the title line of the terminal block, as a sheet name and as the prefix of row labels
// in the workbooks, so it must match the program's wording exactly. It is UTF-8 text and has to be
// read with fromUtf8().
constexpr auto kTotalsTitle = "Totaux de contrôle";

// Exit code of a request that cannot be answered, such as an unknown period or no usable number.
// kRefused is for a command line that is not accepted, such as --tous alone.
constexpr int kFailure = 1;
constexpr int kRefused = 2;

Run explain(const ToolScenario &scenario, const QStringList &arguments)
{
    return scenario.admin(QStringList{QStringLiteral("explain")} + arguments);
}

// "periodeIntegre|code" of the item lines printed, sorted.
QStringList printedVerdicts(const QString &out)
{
    // "A001 012402a a-facturer : ..." gives "012402a|a-facturer". The first field may be empty,
    // for an item without a Requisition. A line with a code not listed here is dropped, and the
    // comparison with the expected verdicts then fails.
    static const QRegularExpression item(
        QStringLiteral("^(\\S*) (\\S+) (a-facturer|deja-facturee|hors-fenetre|non-close|inconnue|"
                       "non-rapprochee|sans-requisition|numero-invalide|aucun-article) : "));
    QStringList verdicts;
    for (const QString &line : out.split(QLatin1Char('\n'))) {
        const QRegularExpressionMatch match = item.match(line);
        if (match.hasMatch())
            verdicts << match.captured(2) + QLatin1Char('|') + match.captured(3);
    }
    // Sorting gives up the printed order but keeps repetitions. The order is checked on the CSV
    // report instead, through csvVerdicts().
    verdicts.sort();
    return verdicts;
}

// The item line of `periodeIntegre`, or an empty text.
QString itemLine(const QString &out, const QString &periodeIntegre)
{
    for (const QString &line : out.split(QLatin1Char('\n'))) {
        // section() counts empty fields, so periodeIntegre is still field 1 when the line starts
        // with a space because its Requisition is empty.
        if (line.section(QLatin1Char(' '), 1, 1) == periodeIntegre)
            return line;
    }
    return {};
}

// "Requisition|periodeIntegre" of the report's items coded `code`, sorted.
QStringList csvItems(const QString &path, const QString &code)
{
    QFile file(path);
    // The reason is returned as a list entry, so the caller's comparison fails and shows the path
    // instead of an unexplained empty list.
    if (!file.open(QIODevice::ReadOnly))
        return {QStringLiteral("unreadable ") + path};
    QStringList lines = QString::fromUtf8(file.readAll()).split(QStringLiteral("\r\n"));
    QStringList items;
    for (const QString &line : lines.mid(1)) {
        const QStringList fields = line.split(QLatin1Char(';'));
        // The file's last line end leaves an empty string after the split. value(3) gives an empty
        // text for it, where fields[3] would be out of range.
        if (fields.value(3) == code)
            items << fields[0] + QLatin1Char('|') + fields[1];
    }
    items.sort();
    return items;
}

// Every file under `folder`, by path.
QMap<QString, QByteArray> filesUnder(const QString &folder)
{
    // Keys include the folder's own path, so the maps of two folders can be merged in snapshot()
    // without one file replacing another of the same name.
    QMap<QString, QByteArray> files;
    QDirIterator it(folder, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        files.insert(path, testsupport::readAll(path));
    }
    return files;
}

// "NoVente|Requisition|periodeIntegre|DateFacturation" of the demo's items.
QStringList demoSold(const QString &folder)
{
    const testsupport::TestConnection departement =
        testsupport::TestConnection::sqliteReadOnly(demo::departementDatabase(folder));
    QStringList items;
    for (const QVariantList &row : departement.rows(QStringLiteral(
             "SELECT NoVente, Requisition, periodeIntegre, DateFacturation FROM SVendus"))) {
        items << QStringList{row[0].toString(), row[1].toString(), row[2].toString(),
                             row[3].toString()}
                     .join(QLatin1Char('|'));
    }
    // NoVente comes first in the text and a run does not change it, so lists taken before and
    // after a run line up index by index. demoRunStampsWhatTheReportAnnounces() relies on this.
    items.sort();
    return items;
}

// The control totals printed at a terminal: "label : value" per line.
QStringList totalsBlock(const QString &out)
{
    QStringList lines = out.split(QLatin1Char('\n'));
    QStringList block;
    // Becomes true at the title. Lines are then collected until one is blank, is not indented by
    // two spaces or has no " : "; for the last case, section() returning the whole line shows that
    // the separator is absent. If the title never comes, the result is empty.
    bool in = false;
    for (const QString &line : std::as_const(lines)) {
        if (line.trimmed() == QString::fromUtf8(kTotalsTitle) + QStringLiteral(" :")) {
            in = true;
            continue;
        }
        if (!in)
            continue;
        // The block's lines are indented deeper than its title.
        if (!line.startsWith(QStringLiteral("  ")) || line.trimmed().isEmpty() ||
            line.trimmed() == line.trimmed().section(QStringLiteral(" : "), 0, 0))
            break;
        if (block.isEmpty() || line.trimmed() != block.last())
            block << line.trimmed();
        if (!line.contains(QStringLiteral(" : ")))
            break;
    }
    return block;
}

// "label : value" of the rows of `sheet` that carry the control totals.
QStringList totalsRows(const QString &workbook, const QString &sheet)
{
    // The workbook is read back by a separate Python script, which prints the sheets, rows and
    // cell values as JSON. The check therefore does not depend on the code that wrote the file.
    const Run read =
        testsupport::runProgram(QLatin1String(kPython), {QStringLiteral(CFP_READ_XLSX), workbook});
    // Returned as a row so that the caller's comparison fails with the script's own output in its
    // message.
    if (read.exitCode != 0)
        return {read.describe()};
    const QString prefix = QString::fromUtf8(kTotalsTitle) + QStringLiteral(" : ");
    QStringList rows;
    const QJsonArray sheets = QJsonDocument::fromJson(read.out.toUtf8())
                                  .object()
                                  .value(QStringLiteral("sheets"))
                                  .toArray();
    for (const auto &each : sheets) {
        if (each.toObject().value(QStringLiteral("name")).toString() != sheet)
            continue;
        for (const auto &row : each.toObject().value(QStringLiteral("rows")).toArray()) {
            const QJsonArray cells = row.toArray();
            const QString label = cells.at(0).toObject().value(QStringLiteral("value")).toString();
            // Other rows of the sheet are passed over. With its prefix removed, "Totaux de
            // contrôle : Lignes ajustées" beside a cell holding 4 becomes "Lignes ajustées : 4",
            // the form totalsBlock() gives.
            if (!label.startsWith(prefix))
                continue;
            const QJsonValue value = cells.at(1).toObject().value(QStringLiteral("value"));
            // Qt reports every JSON number as a double, whole ones included, so isDouble()
            // separates numbers from text. toInt() then prints 4 without decimals.
            rows << label.mid(prefix.size()) + QStringLiteral(" : ") +
                        (value.isDouble() ? QString::number(value.toInt()) : value.toString());
        }
    }
    return rows;
}

// "periodeIntegre|code" of the report's CSV, in its order; fails on a
// malformed file by returning its first line.
QStringList csvVerdicts(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {QStringLiteral("unreadable ") + path};
    QString text = QString::fromUtf8(file.readAll());
    QStringList lines = text.split(QStringLiteral("\r\n"), Qt::SkipEmptyParts);
    if (lines.isEmpty())
        return {QStringLiteral("empty")};
    // The byte order mark at the start of the file would otherwise stay attached to "Requisition"
    // and the header comparison would fail.
    const QStringList header = lines.takeFirst().remove(QChar(0xFEFF)).split(QLatin1Char(';'));
    // Only the first five columns are fixed; further ones may follow them.
    if (header.mid(0, 5) != QStringList{QStringLiteral("Requisition"),
                                        QStringLiteral("periodeIntegre"),
                                        QStringLiteral("DateFacturation"), QStringLiteral("Code"),
                                        QStringLiteral("Raison")})
        return {header.join(QLatin1Char(';'))};
    QStringList verdicts;
    for (const QString &line : std::as_const(lines)) {
        const QStringList fields = line.split(QLatin1Char(';'));
        // Both fields used come before the free-text reason, so a semicolon in a reason would not
        // move them.
        verdicts << fields.value(1) + QLatin1Char('|') + fields.value(3);
    }
    return verdicts;
}

// Every file of the scenario's folders, by path: what explain must leave alone.
QMap<QString, QByteArray> snapshot(const ToolScenario &scenario)
{
    QMap<QString, QByteArray> files =
        filesUnder(QFileInfo(scenario.site().config().path()).absolutePath());
    // With SQLite the databases are files too, and their folder joins the comparison, including
    // any file that appears beside them. With PostgreSQL the rows are on a server, so
    // checkNextRun() also compares soldItems().
    if (!scenario.site().isPostgres())
        files.insert(filesUnder(QFileInfo(scenario.site().pathology().remote()).absolutePath()));
    return files;
}

QStringList sortedUnique(QStringList values)
{
    values.sort();
    values.removeDuplicates();
    return values;
}

} // namespace

class TestExplain : public QObject {
    Q_OBJECT
    // What explain says of `data`, then the window's run: the items coded
    // a-facturer are exactly those it stamps. `textDated`: requests whose
    // status date is then the text given ("AccessNumber|text").
    static void checkNextRun(sqldialect::Engine engine, const searchscenario::Scenario &data,
                             const QStringList &textDated);

private Q_SLOTS:
    // Rows added in initTestCase_data() are global: QTest repeats each test function for each of
    // them, and QFETCH_GLOBAL reads the current one.
    void initTestCase_data() { testsupport::addEngineRows(); }
    // Placed in init() because QTest calls it before each test function and each data row, so the
    // check on the engine need not be repeated in the tests.
    void init() { CFP_REQUIRE_ENGINE(); }
    void verdictsAreWhatTheNextRunDoes_data();
    void verdictsAreWhatTheNextRunDoes();
    void closingDateAsOtherText();
    void demoRunStampsWhatTheReportAnnounces();
    void controlTotalsAgreeEverywhere();
    void refusedAccessNumbers_data();
    void refusedAccessNumbers();
    void refusedPeriod();
    void inputProblem_data();
    void inputProblem();
};

// The correction suite's scenarios that have sold items, every item with
// its verdict.
void TestExplain::verdictsAreWhatTheNextRunDoes_data()
{
    QTest::addColumn<searchscenario::Scenario>("scenario");
    for (const searchscenario::Scenario &scenario : searchscenario::all()) {
        // A scenario without sold items has nothing to give a verdict on.
        if (!scenario.sold.isEmpty())
            QTest::newRow(qPrintable(scenario.tag)) << scenario;
    }
}

// What explain says, then the window's run on the same period: the items
// coded a-facturer are exactly those it stamps; afterwards explain says
// which run billed them.
void TestExplain::verdictsAreWhatTheNextRunDoes()
{
    QFETCH_GLOBAL(sqldialect::Engine, engine);
    QFETCH(searchscenario::Scenario, scenario);
    checkNextRun(engine, scenario, {});
}

// A closing date the pathology database holds as text in another form
// ("T" between date and time): SQLite's searches compare the text with the
// bound bounds, so a closing on the window's last day is after E for them,
// while its date is inside: the update does not take the item. PostgreSQL
// compares typed timestamps: the same closing is found.
void TestExplain::closingDateAsOtherText()
{
    QFETCH_GLOBAL(sqldialect::Engine, engine);
    const bool sqlite = engine == sqldialect::Engine::Sqlite;
    searchscenario::Scenario data;
    // Fields are periodeIntegre, Requisition and DateFacturation. The empty last field means that
    // both items are unbilled and so could be stamped.
    data.sold = QStringList{QStringLiteral("012402a|T001|"), QStringLiteral("012402b|T002|")};
    data.requests = QStringList{QStringLiteral("T001|1|14|2024-02-29 12:00:00.000"),
                                QStringLiteral("T002|2|14|2024-02-10 10:00:00.000")};
    data.periode = QStringLiteral("2402");
    // As text, "2024-02-29T12:00:00.000" and the bound "2024-02-29 23:59:59.997" first differ at
    // the eleventh character, where "T" sorts after the space, so noon counts as later than the
    // day's end. T002 keeps the usual form and is found on both engines.
    data.verdicts = QStringList{sqlite ? QStringLiteral("012402a|non-rapprochee")
                                       : QStringLiteral("012402a|a-facturer"),
                                QStringLiteral("012402b|a-facturer")};
    // T001 is loaded with the usual form of the date and rewritten afterwards, so the altered text
    // is the only difference from an ordinary closing.
    checkNextRun(engine, data, {QStringLiteral("T001|2024-02-29T12:00:00.000")});
}

// Works in a fixed order: load the data, collect explain's answers, check that nothing was
// written, run the window, compare, then ask explain again. A failing QVERIFY leaves only this
// function, though QTest still marks the test as failed, so callers should do nothing after the
// call.
void TestExplain::checkNextRun(sqldialect::Engine engine, const searchscenario::Scenario &data,
                               const QStringList &textDated)
{
    const QString &periode = data.periode;
    const QStringList &verdicts = data.verdicts;
    ToolScenario scenario(engine, false);
    searchscenario::load(scenario.site(), data);
    for (const QString &textDate : textDated) {
        // The values are bound in the order of the question marks: the new text, which is the part
        // after the '|', then the access number before it.
        scenario.site().pathology().connection().exec(
            QStringLiteral("UPDATE subrequests_VN SET SubReqStatusDate = ? WHERE AccessNumber = ?"),
            {textDate.section(QLatin1Char('|'), 1), textDate.section(QLatin1Char('|'), 0, 0)});
    }
    // The journal is created before the run so that the run is recorded as operation 1, the number
    // looked for in explain's answers further down. It also precedes the snapshot, which would
    // otherwise show it as a change.
    const Run created = scenario.admin({QStringLiteral("journal"), QStringLiteral("create")});
    QVERIFY2(created.exitCode == 0, qPrintable(created.describe()));
    const QStringList before = scenario.site().soldItems();
    QStringList numbers;
    QStringList given; // the verdicts of the items with a Requisition
    QStringList unbilled;
    QStringList toStamp;
    for (const QString &item : before) {
        const QStringList f = item.split(QLatin1Char('|'));
        QString verdict;
        // The '|' belongs to the prefix, so that "012402a" cannot match the verdict of a longer
        // periodeIntegre beginning with the same characters.
        for (const QString &candidate : std::as_const(verdicts)) {
            if (candidate.startsWith(f[0] + QLatin1Char('|')))
                verdict = candidate;
        }
        // A sold item without a verdict is an error in the scenario, reported here before it can
        // confuse the comparisons.
        QVERIFY2(!verdict.isEmpty(), qPrintable(item));
        // Items without a Requisition cannot be asked for by number. They are expected only in the
        // --tous report, through the list of unbilled items.
        if (!f[1].isEmpty()) {
            numbers << f[1];
            given << verdict;
        }
        // --tous reports unbilled items only, whatever their code, so this list is what the CSV
        // must contain.
        if (f[2].isEmpty())
            unbilled << verdict;
        if (verdict.endsWith(QLatin1String("|a-facturer")))
            toStamp << item;
    }
    // Several items can belong to one request, and each number is passed once. The verdicts are
    // not reduced in the same way, because explain prints one line per item.
    numbers = sortedUnique(numbers);
    given.sort();

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    // Taken after all the preparation and compared after both explain commands, so one comparison
    // covers the two of them.
    const QMap<QString, QByteArray> files = snapshot(scenario);
    const Run shown =
        explain(scenario, QStringList{QStringLiteral("--periode"), periode} + numbers);
    QVERIFY2(shown.exitCode == 0, qPrintable(shown.describe()));
    // Nothing may appear on the error stream when each number is accepted.
    QCOMPARE(shown.err, QString());
    QCOMPARE(printedVerdicts(shown.out), given);
    const QString report = dir.filePath(QStringLiteral("impayes.csv"));
    const Run all = explain(scenario, {QStringLiteral("--tous"), QStringLiteral("--periode"),
                                       periode, QStringLiteral("--csv"), report});
    QVERIFY2(all.exitCode == 0, qPrintable(all.describe()));
    // Left in file order, as the order of the report is part of what is checked.
    QStringList reported = csvVerdicts(report);
    // Sorted by code, in the documented order, then periodeIntegre.
    const QStringList order{QStringLiteral("a-facturer"),       QStringLiteral("deja-facturee"),
                            QStringLiteral("hors-fenetre"),     QStringLiteral("non-close"),
                            QStringLiteral("inconnue"),         QStringLiteral("non-rapprochee"),
                            QStringLiteral("sans-requisition"), QStringLiteral("numero-invalide")};
    QStringList expectedOrder = unbilled;
    // Pairs compare by their first member and then by their second: the code's place in the list
    // decides, and periodeIntegre settles ties. "012403x|a-facturer" (0) therefore comes before
    // "012401a|hors-fenetre" (2).
    std::sort(expectedOrder.begin(), expectedOrder.end(), [&](const QString &a, const QString &b) {
        const auto rank = [&](const QString &v) {
            return std::make_pair(order.indexOf(v.section(QLatin1Char('|'), 1)),
                                  v.section(QLatin1Char('|'), 0, 0));
        };
        return rank(a) < rank(b);
    });
    QCOMPARE(reported, expectedOrder);
    // Nothing written: the site's files byte for byte, the rows on the server.
    QCOMPARE(snapshot(scenario), files);
    QCOMPARE(scenario.site().soldItems(), before);

    {
        // Limited to this block, so that the window is gone before the rows are read back.
        WindowHarness harness;
        QVERIFY(harness.start());
        QVERIFY(harness.select(periode));
        harness.run(true);
        // Comparing with an empty list, instead of testing isEmpty(), makes a failure show the
        // difference between the lists.
        QCOMPARE(harness.errorBoxes(), QStringList());
    }
    const QStringList after = scenario.site().soldItems();
    QStringList stamped;
    for (const QString &item : after) {
        // Compares whole lines, so an item changed in any field counts as touched and must then be
        // among the expected ones. The date is cut off afterwards: "012402a|T001|2024-02-29"
        // becomes "012402a|T001".
        if (!before.contains(item))
            stamped << item.section(QLatin1Char('|'), 0, 1);
    }
    QStringList expected;
    for (const QString &item : std::as_const(toStamp))
        expected << item.section(QLatin1Char('|'), 0, 1);
    stamped.sort();
    expected.sort();
    // Equality works in both directions: no announced item was left unstamped and no other item
    // was changed.
    QCOMPARE(stamped, expected);

    // Now billed by the journal's run; the item billed before says so too.
    if (!expected.isEmpty()) {
        // Asked only when something was stamped, since otherwise no item could name operation 1 as
        // the one that billed it.
        const Run again =
            explain(scenario, QStringList{QStringLiteral("--periode"), periode} + numbers);
        QVERIFY2(again.exitCode == 0, qPrintable(again.describe()));
        for (const QString &item : std::as_const(expected)) {
            const QString line = itemLine(again.out, item.section(QLatin1Char('|'), 0, 0));
            QVERIFY2(line.contains(QStringLiteral(" deja-facturee : déjà facturé le ")) &&
                         line.contains(QStringLiteral(" par l'opération n° 1 du ")),
                     qPrintable(again.describe()));
        }
    }
    for (const QString &item : before) {
        // A trailing '|' means an empty DateFacturation, so the item was unbilled before the run.
        // The ones that remain had a date the journal knows nothing about, and explain must say
        // that they were billed outside the tool.
        if (item.endsWith(QLatin1Char('|')))
            continue;
        const Run again = explain(
            scenario, {QStringLiteral("--periode"), periode, item.section(QLatin1Char('|'), 1, 1)});
        QVERIFY2(itemLine(again.out, item.section(QLatin1Char('|'), 0, 0))
                     .contains(QStringLiteral(", hors de l'outil")),
                 qPrintable(again.describe()));
    }
}

// On the demo, as the README shows it: the report's a-facturer items are
// those the window's run then stamps, and nothing else changes.
void TestExplain::demoRunStampsWhatTheReportAnnounces()
{
    // The demo is made of SQLite files whatever the current engine row, so repeating this test for
    // each engine would show nothing new.
    CFP_ENGINE_INDEPENDENT();
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString folder = dir.filePath(QStringLiteral("demo"));
    QVERIFY(demo::prepare(folder, demo::Mode::Ensure).created);
    const QStringList before = demoSold(folder);
    const QMap<QString, QByteArray> files = filesUnder(folder);
    // The report and workbook go beside the demo folder and not into it, otherwise they would
    // appear as changes when the folder is compared.
    const QString report = dir.filePath(QStringLiteral("impayes.csv"));
    const QString workbook = dir.filePath(QStringLiteral("impayes.xlsx"));
    // No period is given here and none is selected in the window below, so the two agree only if
    // they start from the same default.
    const Run all =
        testsupport::runAdmin({QStringLiteral("explain"), QStringLiteral("--tous"),
                               QStringLiteral("--csv"), report, QStringLiteral("--xlsx"), workbook},
                              demo::configFolder(folder));
    QVERIFY2(all.exitCode == 0, qPrintable(all.describe()));
    QCOMPARE(filesUnder(folder), files);
    const QStringList announced = csvItems(report, QStringLiteral("a-facturer"));
    // Without this, an empty report and a run that stamps nothing would agree and prove nothing.
    QVERIFY2(!announced.isEmpty(), qPrintable(all.describe()));
    QVERIFY(QFileInfo(workbook).size() > 0);

    clientconfig::setFolder(demo::configFolder(folder));
    // Runs on each way out of the function, including the return inside a failing QVERIFY, so the
    // next test does not inherit this folder.
    const auto restore = qScopeGuard([] { clientconfig::setFolder({}); });
    {
        WindowHarness harness;
        QVERIFY(harness.start());
        harness.run(true);
        QCOMPARE(harness.errorBoxes(), QStringList());
    }
    const QStringList after = demoSold(folder);
    // Has to come before the loop, which uses the same index in both lists.
    QCOMPARE(after.size(), before.size());
    QStringList stamped;
    for (qsizetype i = 0; i < before.size(); ++i) {
        const QStringList was = before[i].split(QLatin1Char('|'));
        const QStringList now = after[i].split(QLatin1Char('|'));
        QCOMPARE(now.mid(0, 3), was.mid(0, 3));
        if (was[3] != now[3]) {
            // Only an empty date may be filled in. An item already billed must not receive another
            // date.
            QVERIFY2(was[3].isEmpty(), qPrintable(before[i] + QStringLiteral(" -> ") + after[i]));
            // Put in the order csvItems() uses, Requisition before periodeIntegre, so that the two
            // sorted lists can be compared.
            stamped << was[1] + QLatin1Char('|') + was[2];
        }
    }
    stamped.sort();
    QCOMPARE(stamped, announced);
}

// One run's control totals as each output shows them: preview and explain
// before the run, the journal's terminal listing, workbook and PDF after it.
void TestExplain::controlTotalsAgreeEverywhere()
{
    QFETCH_GLOBAL(sqldialect::Engine, engine);
    CFP_SKIP_UNLESS(QFileInfo::exists(QLatin1String(kPython)),
                    QStringLiteral("needs python3-openpyxl"));
    // pdftotext is a separate program, needed to read the figures back from the PDF.
    CFP_SKIP_UNLESS(!QStandardPaths::findExecutable(QStringLiteral("pdftotext")).isEmpty(),
                    QStringLiteral("needs pdftotext (package poppler-utils)"));
    ToolScenario scenario(engine, true);
    // Two more unbilled items on requests the scenario already has, with a periodeIntegre of their
    // own, so that the breakdown by periodeIntegre has a 012403x line to look for.
    scenario.site().addSoldItems(
        {QStringLiteral("012403x|A001|"), QStringLiteral("012403y|C001|")});
    const Run created = scenario.admin({QStringLiteral("journal"), QStringLiteral("create")});
    QVERIFY2(created.exitCode == 0, qPrintable(created.describe()));
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QStringList period{QStringLiteral("--periode"), QStringLiteral("2402")};

    const Run previewed = scenario.admin(QStringList{QStringLiteral("preview")} + period);
    QVERIFY2(previewed.exitCode == 0, qPrintable(previewed.describe()));
    // The preview's totals are the reference for the outputs that follow. They are taken before
    // the run because the run bills the items they count.
    const QStringList totals = totalsBlock(previewed.out);
    // Every figure, and items of two periodeIntegre values.
    QVERIFY2(totals.size() >= 8, qPrintable(previewed.describe()));
    QVERIFY2(totals.contains(QStringLiteral("Lignes ajustées, periodeIntegre 012403x : 1")),
             qPrintable(totals.join(QLatin1Char('\n'))));

    // Only two requests are named, but the totals describe the whole run and must not shrink to
    // those two.
    const Run explained =
        explain(scenario, period + QStringList{QStringLiteral("A001"), QStringLiteral("B001")});
    QVERIFY2(explained.exitCode == 0, qPrintable(explained.describe()));
    QCOMPARE(totalsBlock(explained.out), totals);
    const QString report = dir.filePath(QStringLiteral("impayes.xlsx"));
    const Run all = explain(
        scenario, QStringList{QStringLiteral("--tous"), QStringLiteral("--xlsx"), report} + period);
    QVERIFY2(all.exitCode == 0, qPrintable(all.describe()));
    QCOMPARE(totalsBlock(all.out), totals);
    // The explain workbook has a sheet of its own for the totals, while the preview and the
    // journal put them on "Aperçu" and "Opération". totalsRows() therefore needs the sheet's name.
    QCOMPARE(totalsRows(report, QString::fromUtf8(kTotalsTitle)), totals);
    const QString apercu = dir.filePath(QStringLiteral("apercu.xlsx"));
    const Run previewBook = scenario.admin(
        QStringList{QStringLiteral("preview"), QStringLiteral("--xlsx"), apercu} + period);
    QVERIFY2(previewBook.exitCode == 0, qPrintable(previewBook.describe()));
    QCOMPARE(totalsRows(apercu, QStringLiteral("Aperçu")), totals);

    {
        WindowHarness harness;
        QVERIFY(harness.start());
        QVERIFY(harness.select(QStringLiteral("2402")));
        harness.run(true);
        QCOMPARE(harness.errorBoxes(), QStringList());
    }

    // The journal records every figure: the same words and numbers.
    const auto sameTotals = [&](const QStringList &shown) { return shown == totals; };
    // The journal was created in this test and the window has run once, so the run is number 1.
    const QStringList journalShow{QStringLiteral("journal"), QStringLiteral("show"),
                                  QStringLiteral("1")};
    const Run shown = scenario.admin(journalShow);
    QVERIFY2(shown.exitCode == 0, qPrintable(shown.describe()));
    const QStringList journaled = totalsBlock(shown.out);
    QVERIFY2(sameTotals(journaled), qPrintable(journaled.join(QLatin1Char('\n'))));
    const QString operation = dir.filePath(QStringLiteral("operation-1.xlsx"));
    const QString pdf = dir.filePath(QStringLiteral("operation-1.pdf"));
    const Run exported =
        scenario.admin(journalShow + QStringList{QStringLiteral("--xlsx"), operation,
                                                 QStringLiteral("--pdf"), pdf});
    QVERIFY2(exported.exitCode == 0, qPrintable(exported.describe()));
    QCOMPARE(totalsRows(operation, QStringLiteral("Opération")), journaled);
    // The "-" makes pdftotext write to standard output, where the test can read it.
    const Run text = testsupport::runProgram(
        QStandardPaths::findExecutable(QStringLiteral("pdftotext")), {pdf, QStringLiteral("-")});
    QVERIFY2(text.exitCode == 0, qPrintable(text.describe()));
    // Reduces each run of spaces and line breaks to a single space, so the column gap between a
    // label and its figure no longer matters.
    const QString page = text.out.simplified();
    for (const QString &line : journaled) {
        if (line.contains(QStringLiteral("periodeIntegre")))
            continue; // the PDF's table per periodeIntegre, checked by its own suite
        // "Lignes ajustées : 4" is looked for as "Lignes ajustées 4", because the colon belongs to
        // the terminal's form and not to the PDF's.
        const QString printed = line.section(QStringLiteral(" : "), 0, 0) + QLatin1Char(' ') +
                                line.section(QStringLiteral(" : "), 1);
        QVERIFY2(page.contains(printed), qPrintable(printed + QStringLiteral("\n") + page));
    }
    // A run journaled before the journal kept the searches' rows: a dash for
    // those three figures, the others unchanged.
    scenario.site().departement().exec(QStringLiteral(
        "UPDATE CfpJournalRun SET Found1 = NULL, Found2 = NULL, FoundDistinct = NULL"));
    // Built from the reference by changing only the three labels concerned, so the comparison
    // below also checks that the other lines are the same. The prefix test covers the two
    // searches; the distinct count has a label of its own.
    QStringList older = totals;
    for (QString &line : older) {
        const QString label = line.section(QStringLiteral(" : "), 0, 0);
        if (label.startsWith(QLatin1String("Lignes de la recherche")) ||
            label == QStringLiteral("Numéros de demande distincts"))
            line = label + QStringLiteral(" : —");
    }
    const Run olderShown = scenario.admin(journalShow);
    QVERIFY2(olderShown.exitCode == 0, qPrintable(olderShown.describe()));
    QCOMPARE(totalsBlock(olderShown.out), older);
    // Shows that the loop changed exactly three lines, one for each column emptied above.
    QCOMPARE(older.filter(QStringLiteral(" : —")).size(), 3);

    // The list's N and items columns.
    const Run listed = scenario.admin({QStringLiteral("journal"), QStringLiteral("list")});
    QVERIFY2(listed.exitCode == 0, qPrintable(listed.describe()));
    // The list is read after the three columns were emptied, so this check also requires that its
    // N does not depend on them.
    const QString found =
        totals.filter(QStringLiteral("(N) : ")).value(0).section(QStringLiteral(" : "), 1);
    // The " : " straight after the label leaves out the lines "Lignes ajustées, periodeIntegre
    // ...", which begin with the same words.
    const QString stamped = totals.filter(QStringLiteral("Lignes ajustées : "))
                                .value(0)
                                .section(QStringLiteral(" : "), 1);
    QVERIFY2(listed.out.section(QLatin1Char('\n'), 1, 1)
                 .simplified()
                 .endsWith(QStringLiteral(" %1 %2 non").arg(found, stamped)),
             qPrintable(listed.describe()));
}

void TestExplain::refusedAccessNumbers_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("input"); // standard input, with "-"
    QTest::addColumn<QStringList>("messages");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QStringList>("explained"); // periodeIntegre|code

    using L = QStringList;
    // The expected messages contain accents and « », so the literals are decoded as UTF-8.
    const auto s = [](const char *text) { return QString::fromUtf8(text); };
    // One refused number does not stop the command: the other is still explained and the exit code
    // stays 0. A001 has three items, hence three verdicts.
    QTest::newRow("too long, beside one explained")
        << L{s("A0010000000"), s("A001")} << QString()
        << L{s("cfp-admin : Numéro refusé : le numéro de demande « A0010000000 » a 11 "
               "caractères, plus que les 10 d'AccessNumber")}
        << 0 << L{s("012401c|deja-facturee"), s("012402a|a-facturer"), s("012402b|a-facturer")};
    // The message replaces the character by "?" and names it by its code, so the error line itself
    // stays within Latin characters.
    QTest::newRow("a character outside Latin-1, beside one explained")
        << L{s("B00\u2603"), s("B001")} << QString()
        << L{s("cfp-admin : Numéro refusé : le numéro de demande « B00? » contient le caractère "
               "U+2603, que la base de pathologie ne compare pas (caractères latins imprimables "
               "seulement)")}
        << 0 << L{s("012402d|hors-fenetre")};
    // Four lines are read: C001 is explained, the empty line and the one with a tab are refused,
    // and ZZZZ is a valid number without any item. Its verdict comes first because "-" sorts
    // before the digits.
    QTest::newRow("on standard input: an empty line and a tab refused, the others explained")
        << L{s("-")} << s("C001\n\nC0\t1\nZZZZ\n")
        << L{s("cfp-admin : Numéro refusé : numéro de demande vide"),
             s("cfp-admin : Numéro refusé : le numéro de demande « C0?1 » contient le caractère "
               "U+0009, que la base de pathologie ne compare pas (caractères latins imprimables "
               "seulement)")}
        << 0 << L{s("-|aucun-article"), s("012402e|a-facturer")};
    // With no number left to explain, the command fails and prints no item line.
    QTest::newRow("none readable: exit 1")
        << L{s("")} << QString() << L{s("cfp-admin : Numéro refusé : numéro de demande vide")}
        << kFailure << L{};
}

void TestExplain::refusedAccessNumbers()
{
    QFETCH_GLOBAL(sqldialect::Engine, engine);
    QFETCH(QStringList, arguments);
    QFETCH(QString, input);
    QFETCH(QStringList, messages);
    QFETCH(int, exitCode);
    QFETCH(QStringList, explained);
    ToolScenario scenario(engine, true);
    const QStringList before = scenario.site().soldItems();
    // The "--" ends the options, so what follows is read as access numbers even when it is empty
    // or begins with a dash.
    const QStringList line = QStringList{QStringLiteral("explain"), QStringLiteral("--periode"),
                                         QStringLiteral("2402"), QStringLiteral("--")} +
                             arguments;
    // Standard input is supplied only for rows that have some, and then the configuration path has
    // to be passed explicitly.
    const Run run = input.isEmpty() ? scenario.admin(line)
                                    : testsupport::runAdmin(line, scenario.site().config().path(),
                                                            input.toUtf8());
    QVERIFY2(run.exitCode == exitCode, qPrintable(run.describe()));
    // The whole error output is compared, in order, so an additional message fails the test as
    // well.
    QCOMPARE(run.err.split(QLatin1Char('\n'), Qt::SkipEmptyParts), messages);
    QCOMPARE(printedVerdicts(run.out), explained);
    QCOMPARE(scenario.site().soldItems(), before);
}

void TestExplain::refusedPeriod()
{
    QFETCH_GLOBAL(sqldialect::Engine, engine);
    ToolScenario scenario(engine, true);
    const Run run = explain(
        scenario, {QStringLiteral("--periode"), QStringLiteral("2412"), QStringLiteral("A001")});
    QVERIFY2(run.exitCode == kFailure, qPrintable(run.describe()));
    QVERIFY2(run.err.startsWith(QStringLiteral(
                 "cfp-admin : Période inconnue : « 2412 » n'est pas dans la table Periodes")),
             qPrintable(run.describe()));
    // An unknown period must be refused before anything is printed, so that no partial answer can
    // be taken for a complete one.
    QCOMPARE(run.out, QString());
    // --tous alone is turned down with the other exit code, which lets a script tell a bad command
    // line from an unknown period.
    const Run usage = explain(scenario, {QStringLiteral("--tous")});
    QVERIFY2(usage.exitCode == kRefused, qPrintable(usage.describe()));
}

void TestExplain::inputProblem_data()
{
    QTest::addColumn<QString>("accessNumber");
    QTest::addColumn<bool>("refused");
    // Ten characters is the longest number accepted; the next row has one more. Together they fix
    // the limit on both sides.
    QTest::newRow("ten characters") << QStringLiteral("S07-000778") << false;
    QTest::newRow("eleven characters") << QStringLiteral("S07-0007789") << true;
    // Accented letters within Latin-1 are accepted and count as one character each.
    QTest::newRow("Latin-1 accents") << QStringLiteral("É-001") << false;
    QTest::newRow("a control character") << QStringLiteral("A\x01") << true;
    QTest::newRow("DEL") << QStringLiteral("A\x7F") << true;
    // U+0152 lies just outside Latin-1, whose last character is U+00FF, although it is a Latin
    // letter.
    QTest::newRow("beyond Latin-1") << QStringLiteral("A\u0152") << true;
    QTest::newRow("empty") << QString() << true;
}

void TestExplain::inputProblem()
{
    CFP_ENGINE_INDEPENDENT();
    QFETCH(QString, accessNumber);
    QFETCH(bool, refused);
    // Through the command: a refused number is named and exit 1, the others are read.
    ToolScenario scenario(sqldialect::Engine::Sqlite, true);
    const Run run = explain(scenario, {QStringLiteral("--"), accessNumber});
    // An accepted number gives exit code 0 even when no item belongs to it, so the test needs no
    // data for these numbers.
    QCOMPARE(run.exitCode, refused ? kFailure : 0);
    // Compares two booleans, so it also requires that an accepted number does not produce the
    // refusal message.
    QCOMPARE(run.err.startsWith(QStringLiteral("cfp-admin : Numéro refusé : ")), refused);
}

int main(int argc, char **argv)
{
    testsupport::prepareProcess();
    QApplication app(argc, argv);
    TestExplain test;
    return QTest::qExec(&test, argc, argv);
}

#include "test_explain.moc"
