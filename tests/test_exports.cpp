// cfp-admin's binary exports read back as a person's tools read them: the
// run report's text and pages (pdftotext), the workbook's cells with their
// types (openpyxl), against what the journal holds.
#include "correction/journal.h"
#include "data/common/dates.h"
#include "data/common/error.h"
#include "data/local/ads_connection.h"
#ifdef Q_OS_UNIX
#include "tests/support/engine_rows.h"
#include "tests/support/file_nodes.h"
#endif
#include "tests/support/program_run.h"
#include "tests/support/secret_search.h"
#include "tests/support/testsupport.h"
#include "tests/support/tool_scenario.h"
#include "tests/support/window_harness.h"
#include "tools/export_file.h"
#include "tools/run_report.h"
#include "tools/run_text.h"

#include <QApplication>
#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMap>
#include <QProcessEnvironment>
#include <QRegularExpression>
#include <QSet>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <QTimeZone>

using tooltest::ToolScenario;
using tooltest::WindowHarness;

namespace {

using Run = testsupport::ProgramRun;

// Debian's interpreter, which python3-openpyxl serves: a python3 earlier in
// PATH may have no openpyxl.
constexpr auto kPython = "/usr/bin/python3";

// A fixed offset with minutes, no daylight saving and no zone database
// needed: local time reads UTC plus 2 h 30.
constexpr auto kZone = "<+0230>-2:30";
// Seconds, 2 × 3600 + 30 × 60 = 9000, and it has to agree with kZone. In a POSIX zone string the
// sign counts hours west of Greenwich, so "-2:30" lies east of it. The report test adds this
// offset to a UTC stamp and also spells it out as "UTC+02:30", so all three change together.
constexpr int kZoneOffset = 9000;

// Looks through this process's own PATH, as pdfPages starts the program by its bare name.
bool havePdfText()
{
    return !QStandardPaths::findExecutable(QStringLiteral("pdftotext")).isEmpty();
}

// The import is tried for real: exit code 0 means this interpreter can load the module. Testing
// for the file first avoids starting a program that is not there.
bool haveOpenpyxl()
{
    return QFileInfo::exists(QLatin1String(kPython)) &&
           testsupport::runProgram(QLatin1String(kPython),
                                   {QStringLiteral("-c"), QStringLiteral("import openpyxl")})
                   .exitCode == 0;
}

// A workstation's session as a fresh login leaves it: no display, no Qt
// platform, a home of its own; the engine's test server is reached as
// client.ini says.
QProcessEnvironment freshEnvironment(const QString &home)
{
    // Starts from an empty environment, not from a copy of this process's. DISPLAY,
    // QT_QPA_PLATFORM and the locale variables are therefore absent, and the variables set below
    // are all it holds.
    QProcessEnvironment environment;
    environment.insert(QStringLiteral("PATH"), QStringLiteral("/usr/bin:/bin"));
    environment.insert(QStringLiteral("HOME"), home);
    environment.insert(QStringLiteral("TZ"), QLatin1String(kZone));
    return environment;
}

// The text of each page, as pdftotext lays it out.
QStringList pdfPages(const QString &path)
{
    // The final "-" sends the text to standard output, so no file appears beside the PDF. With
    // -layout a label and its value stay on one line, which factLine and reportRows depend on.
    const Run text = testsupport::runProgram(
        QStringLiteral("pdftotext"), {QStringLiteral("-layout"), path, QStringLiteral("-")});
    // A failed read gives an empty list. The tests compare the number of pages before they look at
    // one, so the failure shows up there.
    if (text.exitCode != 0)
        return {};
    // pdftotext ends a page with a form feed, so three pages split into four pieces, the last one
    // empty. Just that one piece is dropped: a blank page at the end of the report would still be
    // counted.
    QStringList pages = text.out.split(QLatin1Char('\f'));
    if (!pages.isEmpty() && pages.constLast().trimmed().isEmpty())
        pages.removeLast();
    return pages;
}

// The first line of `text` that starts with `label`, with the columns'
// blanks squeezed; empty when there is none.
QString factLine(const QString &text, const QString &label)
{
    for (const QString &line : text.split(QLatin1Char('\n'))) {
        // Runs of blanks become one and the ends are trimmed, so "Numéro        1" reads "Numéro
        // 1". Labels must therefore be written with single blanks.
        QString squeezed = line.simplified();
        if (squeezed.startsWith(label))
            return squeezed;
    }
    return {};
}

// Converts nothing: the fields are printed as `at` holds them, so a caller who wants local time
// shifts the value first.
QString listingDateTime(const QDateTime &at)
{
    return at.toString(QStringLiteral("dd/MM/yyyy HH:mm:ss"));
}

// A journal's stamp as every listing of a run gives it.
QString utcStamp(const QDateTime &at)
{
    // The suffix is plain text, not a conversion, so `at` must already be in UTC.
    return at.toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")) + QStringLiteral(" UTC");
}

// The items of the report's list, "key|Requisition|periodeIntegre|date|still",
// and the per-periodeIntegre table, "value|count", in page order.
struct ReportRows {
    QStringList items;
    // Holds the table's total too, as "Total|93", because that line has the same shape as a
    // period's.
    QStringList periods;
};

ReportRows reportRows(const QStringList &pages)
{
    // Five words without blanks between them, anchored at both ends: headings, facts and footers
    // do not match because of the date and the closing oui or non. A key or Requisition containing
    // a blank would not match either, and its item would be missing from the result.
    static const QRegularExpression item(
        QStringLiteral("^(\\S+) (\\S+) (\\S+) (\\d\\d/\\d\\d/\\d{4}) (oui|non)$"));
    // A value, a count and a share with a decimal comma: "012310 60 64,5 %" gives "012310" and
    // "60". The share must be present for the line to match, but it is not kept or checked.
    static const QRegularExpression period(QStringLiteral("^(\\S+) (\\d+) (\\d+,\\d) %$"));
    ReportRows rows;
    for (const QString &page : pages) {
        for (const QString &line : page.split(QLatin1Char('\n'))) {
            const QString squeezed = line.simplified();
            // A line cannot be both: an item ends with oui or non, a period's line with a percent
            // sign.
            if (const auto m = item.match(squeezed); m.hasMatch()) {
                rows.items << QStringList{m.captured(1), m.captured(2), m.captured(3),
                                          m.captured(4), m.captured(5)}
                                  .join(QLatin1Char('|'));
            } else if (const auto p = period.match(squeezed); p.hasMatch()) {
                rows.periods << p.captured(1) + QLatin1Char('|') + p.captured(2);
            }
        }
    }
    return rows;
}

// The journal as the tool reads it, in this process.
struct Journaled {
    journal::Journal trace;
    journal::Run run;
    QList<journal::Item> items;
    journal::ChainHead head; // the journal's, as recorded
};

// Opens its own connection and returns copies, so the result stays usable after the connection is
// gone. It shows the journal as of this call; a test that changes the journal must read it again.
Journaled readJournal(qint64 id)
{
    TAdsConnection departement;
    departement.AliasName = QStringLiteral("BM");
    const std::optional<journal::Journal> trace = journal::find(departement);
    // QVERIFY cannot be used in a function that returns a value. Without a journal nothing can be
    // compared, so the whole test program stops here.
    if (!trace)
        qFatal("no journal");
    // The values fill Journaled in the order its fields are declared, so reordering the fields
    // means reordering this list.
    return {*trace, journal::run(departement, *trace, id), journal::items(departement, *trace, id),
            journal::head(departement, *trace)};
}

// The workbook's sheets, as openpyxl reads them.
QJsonArray xlsxSheets(const QString &path)
{
    // The script is handed to the same interpreter that haveOpenpyxl tried, and its output is
    // parsed below as one JSON object with a "sheets" array.
    const Run read =
        testsupport::runProgram(QLatin1String(kPython), {QStringLiteral(CFP_READ_XLSX), path});
    // Only a warning, since this function cannot fail the test itself. Output that is not JSON
    // parses to an empty array, and the caller's check on the number of sheets then fails with
    // this text in the log.
    if (read.exitCode != 0)
        qWarning("%s", qPrintable(read.describe()));
    return QJsonDocument::fromJson(read.out.toUtf8())
        .object()
        .value(QStringLiteral("sheets"))
        .toArray();
}

// Names are compared exactly, accents included. A missing sheet gives an empty object, which
// cellRows turns into no rows and factCells into no facts.
QJsonObject sheetNamed(const QJsonArray &sheets, const QString &name)
{
    for (const auto &sheet : sheets) {
        if (sheet.toObject().value(QStringLiteral("name")).toString() == name)
            return sheet.toObject();
    }
    return {};
}

// A cell as "type:value", with "@format" for a date: "s:00012345",
// "n:3", "d:2024-02-29T00:00:00.000@yyyy-mm-dd".
QString cellText(const QJsonObject &cell)
{
    // The type stays in front of the value so that a comparison tells a text from a number: the
    // text 3 gives "s:3" and the number 3 gives "n:3".
    const QString type = cell.value(QStringLiteral("type")).toString();
    const QJsonValue value = cell.value(QStringLiteral("value"));
    // JSON numbers arrive as doubles. With 15 significant digits and no trailing zeros, a count of
    // 3 prints as "3" and not "3.0", so expected values can be written as integers.
    QString text = value.isDouble() ? QString::number(value.toDouble(), 'g', 15)
                   : value.isNull() ? QStringLiteral("(vide)")
                                    : value.toString();
    if (type == QLatin1String("d"))
        text += QLatin1Char('@') + cell.value(QStringLiteral("format")).toString();
    return type + QLatin1Char(':') + text;
}

// Keeps the sheet's order with the heading as row 0, so callers start at row 1 for data or compare
// the whole table, heading included.
QList<QStringList> cellRows(const QJsonObject &sheet)
{
    QList<QStringList> rows;
    for (const auto &row : sheet.value(QStringLiteral("rows")).toArray()) {
        QStringList cells;
        for (const auto &cell : row.toArray())
            cells << cellText(cell.toObject());
        rows << cells;
    }
    return rows;
}

// The sheet's rows as "label -> cell" (two columns: Rubrique, Valeur).
QMap<QString, QString> factCells(const QJsonObject &sheet)
{
    QMap<QString, QString> facts;
    const QList<QStringList> rows = cellRows(sheet);
    // Starts at 1 to pass over the heading. The label loses its type prefix and keeps what follows
    // the first colon, so "s:Annulée" is found as "Annulée"; the value keeps its prefix, so a
    // lookup also checks the cell's type. A label that occurs twice keeps its last value.
    for (qsizetype i = 1; i < rows.size(); ++i)
        facts.insert(rows[i].value(0).section(QLatin1Char(':'), 1), rows[i].value(1));
    return facts;
}

QString excelDate(const QDate &date)
{
    // A date cell is read back as midnight, so 29 February 2024 gives
    // "d:2024-02-29T00:00:00.000@yyyy-mm-dd". Including the number format makes a date shown in
    // another style fail as well.
    return QStringLiteral("d:%1T00:00:00.000@yyyy-mm-dd").arg(date.toString(Qt::ISODate));
}

QString excelDateTime(const QDateTime &at)
{
    // Milliseconds are kept because the end of the search is 23:59:59.997; dropping them would
    // hide a rounded value. The fields are printed as they are, without a zone conversion.
    return QStringLiteral("d:%1@yyyy-mm-dd hh:mm:ss.000")
        .arg(at.toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss.zzz")));
}

// The sheet's frozen pane, autofilter and column widths.
void checkLayout(const QJsonObject &sheet, int rows, int columns)
{
    // A pane frozen at A2 keeps row 1, the headings, in view. A failed check leaves this helper
    // but not its caller, which goes on with the test already marked as failed.
    QCOMPARE(sheet.value(QStringLiteral("freeze")).toString(), QStringLiteral("A2"));
    // One letter per column: 5 columns end at 'E'. This holds up to 26 columns, where the letters
    // run out.
    const QString lastColumn = QString(QLatin1Char(char('A' + columns - 1)));
    // `rows` counts data rows without the heading, hence the + 1: 6 rows and 5 columns give A1:E7.
    QCOMPARE(sheet.value(QStringLiteral("filter")).toString(),
             QStringLiteral("A1:%1%2").arg(lastColumn).arg(rows + 1));
    const QJsonObject widths = sheet.value(QStringLiteral("widths")).toObject();
    for (int c = 0; c < columns; ++c) {
        // A column with no recorded width reads as 0 and fails the lower bound, so a missing width
        // is caught along with a bad one.
        const double width = widths.value(QString(QLatin1Char(char('A' + c)))).toDouble();
        QVERIFY2(
            width >= 10 && width <= 61,
            qPrintable(
                QStringLiteral("column %1: width %2").arg(QLatin1Char(char('A' + c))).arg(width)));
    }
}

// Items of the periodeIntegre values given (how many of each) for requests
// closed in February 2024, among them a key-like Requisition with leading
// zeros and one a spreadsheet would run, on a department database with the
// journal.
void journaledSite(ToolScenario &scenario, const QList<std::pair<QString, int>> &periods)
{
    const QStringList requisitions{QStringLiteral("00012345"), QStringLiteral("=1+2"),
                                   QStringLiteral("S24-000101")};
    QStringList sold;
    // Runs on across the periods instead of restarting, so the Requisition values keep rotating.
    // With 012401 × 2 and 012402 × 4, the first period takes 00012345 and =1+2; the second takes
    // S24-000101, 00012345, =1+2 and S24-000101. The workbook test lists exactly these pairs.
    int n = 0;
    for (const auto &[value, count] : periods) {
        // The modulo hands out the Requisition values in turn, so any count works. With fewer than
        // three items in all, some requests have no item.
        for (int i = 0; i < count; ++i, ++n)
            sold << value + QLatin1Char('|') + requisitions[n % requisitions.size()] +
                        QLatin1Char('|');
    }
    scenario.site().addSoldItems(sold);
    // One request for each Requisition above, however many items there are. That is why the tests
    // expect 3 requests found whether there are 6 items or 93.
    scenario.site().pathology().addRequests(
        {QStringLiteral("00012345|1|14|2024-02-10 10:00:00.000"),
         QStringLiteral("=1+2|2|14|2024-02-11 10:00:00.000"),
         QStringLiteral("S24-000101|3|14|2024-02-12 10:00:00.000")});
    // The journal has to exist before the window's run, which is recorded in it; readJournal ends
    // the process when it finds none.
    const Run created = scenario.admin({QStringLiteral("journal"), QStringLiteral("create")});
    QVERIFY2(created.exitCode == 0, qPrintable(created.describe()));
}

// That site, then the window's run of 2402, journaled.
void journaledRun(ToolScenario &scenario, const QList<std::pair<QString, int>> &periods)
{
    journaledSite(scenario, periods);
    // A failed QVERIFY in the helper returns from the helper alone. Without this test the window
    // would be started on a site that was never completed.
    if (QTest::currentTestFailed())
        return;
    WindowHarness harness;
    // The order matters: the window is up, then the period is chosen, then the run starts. Each
    // step is checked, so a failure is reported where it happens and not later as a wrong figure.
    QVERIFY(harness.start());
    QVERIFY(harness.select(QStringLiteral("2402")));
    harness.run(true);
    // Compared with an empty list rather than tested for emptiness, so a failure prints details of
    // the boxes' texts.
    QCOMPARE(harness.errorBoxes(), QStringList());
}

} // namespace

// QTest finds the tests through the private slots and pairs a test with the slot of the same name
// ending in _data. The tests share no state: each one that needs a site or files builds its own
// ToolScenario and temporary folder, so one can be run alone. Two of them read the engine from the
// global rows; the others fix SQLite or need no database.
class TestExports : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // Rows added here are global: QTest repeats the test functions for each of them, and
    // QFETCH_GLOBAL reads the engine of the current one.
    void initTestCase_data() { testsupport::addEngineRows(); }
    // QTest calls this before each test function and again for each of its data rows. If it skips
    // or fails, the test's body does not run.
    void init() { CFP_REQUIRE_ENGINE(); }
    void runReportShowsWhatTheJournalHolds();
    void runReportFooterCarriesTheChainHash();
    void runReportRefusesItemsThatChangeWhilePrinted_data();
    void runReportRefusesItemsThatChangeWhilePrinted();
    void workbooksCarryTypedCells();
    void binaryExportsFollowTheFileRules_data();
    void runIsToldOneWay_data();
    void runIsToldOneWay();
    void binaryExportsFollowTheFileRules();
    void exportsOnAFullDiskLeaveNothing_data();
    void exportsOnAFullDiskLeaveNothing();
};

// The report of a run over three pages, then of the same run undone, made
// in a session with no display: every figure is the journal's.
void TestExports::runReportShowsWhatTheJournalHolds()
{
    QFETCH_GLOBAL(sqldialect::Engine, engine);
    CFP_SKIP_UNLESS(havePdfText(), QStringLiteral("needs pdftotext (package poppler-utils)"));
    ToolScenario scenario(engine, false);
    // 60 + 25 + 8 = 93 items, enough for the three pages checked below. The total and the three
    // counts are written out again in the expectations, so they change together.
    const QList<std::pair<QString, int>> periods{{QStringLiteral("012310"), 60},
                                                 {QStringLiteral("012311"), 25},
                                                 {QStringLiteral("012402"), 8}};
    journaledRun(scenario, periods);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    // The session's home lies in the folder that is listed at the end. It is a directory, so that
    // listing of files leaves it out.
    QVERIFY(QDir(dir.path()).mkdir(QStringLiteral("home")));
    const QProcessEnvironment fresh = freshEnvironment(dir.filePath(QStringLiteral("home")));
    // The accent is deliberate here: the fresh environment sets no locale variable, and the tool
    // must still create the file under this exact name.
    const QString pdf = dir.filePath(QStringLiteral("opération-1.pdf"));
    const QStringList showLine{QStringLiteral("journal"), QStringLiteral("show"),
                               QStringLiteral("1"), QStringLiteral("--pdf"), pdf};

    // Both passes write to the same path, so the second also covers the replacement of an existing
    // report and the words that announce it.
    for (const bool undone : {false, true}) {
        if (undone) {
            const Run undo = scenario.admin(
                {QStringLiteral("undo"), QStringLiteral("1"), QStringLiteral("--yes")});
            QVERIFY2(undo.exitCode == 0, qPrintable(undo.describe()));
        }
        const Run shown = scenario.admin(showLine, fresh);
        QVERIFY2(shown.exitCode == 0, qPrintable(shown.describe()));
        // Anything on standard error fails the test, which includes a complaint about the missing
        // display.
        QCOMPARE(shown.err, QString());
        // Read anew on each pass, since the undo adds an event and changes the run and its items.
        const Journaled journaled = readJournal(1);
        const journal::Run &run = journaled.run;
        // Tied to a literal number, so that an empty journal and an empty report cannot agree with
        // each other.
        QCOMPARE(journaled.items.size(), 93);

        const QStringList pages = pdfPages(pdf);
        QVERIFY2(pages.size() >= 3, qPrintable(QString::number(pages.size())));
        // The page count comes from the PDF as read back, so the tool's sentence is checked
        // against the real file. The path and the suffix go in with one arg() call, which keeps a
        // percent sign in the path from being taken for a placeholder.
        QCOMPARE(shown.out, QStringLiteral("Rapport de l'opération n° 1 (%1 page(s), 93 ligne(s)) "
                                           "écrit dans %2%3.\n")
                                .arg(pages.size())
                                .arg(pdf, undone ? QStringLiteral(" (fichier existant remplacé)")
                                                 : QString()));
        // Every page numbered, and its footer's line is the last one; each
        // carries the journal's signed checkpoint as it was when printed,
        // its full head and its key's fingerprint: the undo is an event of
        // its own (after the schema's event and the workstation's key).
        QCOMPARE(journaled.head.events, undone ? 4 : 3);
        TAdsConnection departement;
        departement.AliasName = QStringLiteral("BM");
        const std::optional<journal::Checkpoint> signed_ =
            journal::latestCheckpoint(departement, journaled.trace);
        QVERIFY(signed_);
        // Equal heads mean the checkpoint covers the journal up to its last event; an older
        // checkpoint would carry another hash.
        QCOMPARE(signed_->head, journaled.head.hash);
        QCOMPARE(signed_->fingerprint.size(), 32);
        const QString checkpointLine =
            QStringLiteral("Point de contrôle du journal : %1 événement(s), clé %2")
                .arg(journaled.head.events)
                .arg(signed_->fingerprint);
        const QString headLine = QStringLiteral("Tête : ") + journaled.head.hash;
        for (qsizetype n = 0; n < pages.size(); ++n) {
            // Trimming first removes the blank lines at the foot of the page, so the last section
            // is the last printed line. Only its end is compared, since other footer text may
            // stand on the left of it.
            const QString last = pages[n].trimmed().section(QLatin1Char('\n'), -1).simplified();
            QVERIFY2(last.endsWith(QStringLiteral("Page %1 / %2").arg(n + 1).arg(pages.size())),
                     qPrintable(QStringLiteral("page %1 ends with: %2").arg(n + 1).arg(last)));
            QCOMPARE(factLine(pages[n], QStringLiteral("Point de contrôle du journal :")),
                     checkpointLine);
            QCOMPARE(factLine(pages[n], QStringLiteral("Tête :")), headLine);
        }

        // The header, as the journal has it.
        const QString &first = pages.first();
        QVERIFY(first.contains(QStringLiteral("Rapport de l'opération n° 1")));
        // Values the site fixes are literals and the others come from the journal. The period 2402
        // gives 1 to 29 February 2024, a leap year; 365 days before 1 February 2024 is 1 February
        // 2023, because the leap day comes after the start date.
        const QStringList facts{
            QStringLiteral("Numéro 1"),
            QStringLiteral("Date et heure (UTC) %1").arg(utcStamp(run.atUtc)),
            QStringLiteral("Date et heure (locale) %1 (heure locale, UTC+02:30)")
                .arg(listingDateTime(run.atUtc.addSecs(kZoneOffset))),
            QStringLiteral("Utilisateur ") + run.user,
            QStringLiteral("Poste ") + run.machine,
            QStringLiteral("Version de l'outil ") + run.toolVersion,
            QStringLiteral("Période 2402"),
            QStringLiteral("Date de facturation écrite 29/02/2024"),
            QStringLiteral("Début de la recherche (S) 01/02/2024"),
            QStringLiteral("Fin de la recherche (E) 29/02/2024 23:59:59.997"),
            QStringLiteral("S − 365 jours (colorations) 01/02/2023"),
            QStringLiteral("Requêtes closes trouvées (N) %1").arg(run.facts.found),
            QStringLiteral("Numéros transférés %1").arg(run.facts.transferred),
            QStringLiteral("Lignes ajustées %1").arg(run.adjusted),
        };
        // These literals stop the test from passing when the journal and the report are wrong in
        // the same way.
        QCOMPARE(run.facts.found, 3);
        QCOMPARE(run.adjusted, 93);
        // The whole expected line serves as the label and the result must equal it, so text after
        // the value fails too: "Lignes ajustées 930" starts with "Lignes ajustées 93" but is not
        // equal to it.
        for (const QString &fact : facts)
            QVERIFY2(factLine(first, fact) == fact,
                     qPrintable(fact + QStringLiteral(" not in:\n") + first));
        const QString undoLine = factLine(first, QStringLiteral("Annulée"));
        if (undone) {
            QVERIFY(run.undo);
            // Only the start is compared: the line may say more after the machine's name. A run
            // that is not undone must have exactly "Annulée non".
            QVERIFY2(undoLine.startsWith(
                         QStringLiteral("Annulée oui, le %1 par %2 sur %3")
                             .arg(utcStamp(run.undo->atUtc), run.undo->user, run.undo->machine)),
                     qPrintable(undoLine));
        } else {
            QCOMPARE(undoLine, QStringLiteral("Annulée non"));
        }

        // The table per periodeIntegre and the item list: the journal's, each item once.
        const ReportRows rows = reportRows(pages);
        // The journal's counts are checked twice: against the numbers this test put in, then
        // against the table in the PDF.
        QStringList periodRows;
        for (const auto &[value, count] : runreport::countsByPeriod(journaled.items))
            periodRows << value + QLatin1Char('|') + QString::number(count);
        QCOMPARE(periodRows, (QStringList{QStringLiteral("012310|60"), QStringLiteral("012311|25"),
                                          QStringLiteral("012402|8")}));
        // The total closes the table, and the order matters here, unlike for the items below.
        QCOMPARE(rows.periods, periodRows + QStringList{QStringLiteral("Total|93")});
        QStringList expected;
        for (const journal::Item &item : journaled.items) {
            expected << QStringList{item.key.join(QLatin1Char(',')), item.requisition,
                                    item.periodeIntegre,
                                    item.written.toString(QStringLiteral("dd/MM/yyyy")),
                                    item.stillCarries() ? QStringLiteral("oui")
                                                        : QStringLiteral("non")}
                            .join(QLatin1Char('|'));
        }
        // Both lists are sorted, so the comparison is about which items are listed and not about
        // their order on the pages.
        QStringList listed = rows.items;
        listed.sort();
        expected.sort();
        QCOMPARE(listed, expected);
        // Equal lists could still share a duplicate; a set of the same size as the list rules that
        // out.
        QCOMPARE(QSet<QString>(listed.begin(), listed.end()).size(), listed.size());
        // The journal and the report could agree on a wrong answer, so the last word is pinned as
        // well: oui for each item after the run, non for each after the undo.
        for (const QString &item : std::as_const(listed))
            QVERIFY2(item.endsWith(undone ? QStringLiteral("|non") : QStringLiteral("|oui")),
                     qPrintable(item));
        // A negative result means none was found. The failure message gives the index and not the
        // text, which keeps the secret out of the test log.
        const int secret = tooltest::firstSecretIn(pages, scenario.secrets());
        QVERIFY2(secret < 0, qPrintable(QStringLiteral("secret #%1 in the report").arg(secret)));
    }
    // After two exports to the same path one file remains, and no hidden or temporary one beside
    // it.
    QCOMPARE(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden),
             QStringList{QStringLiteral("opération-1.pdf")});
}

// The footer's line for the journal's chain hash: on every page when the
// journal gives one.
void TestExports::runReportFooterCarriesTheChainHash()
{
    CFP_ENGINE_INDEPENDENT();
    CFP_SKIP_UNLESS(havePdfText(), QStringLiteral("needs pdftotext (package poppler-utils)"));
    // The engine is fixed because the text comes from writePdf, called here directly with the
    // journal's data.
    ToolScenario scenario(sqldialect::Engine::Sqlite, false);
    // 70 items are meant to spill onto a second page, which the check on `count` confirms; with
    // one page, "on every page" would prove little.
    journaledRun(scenario, {{QStringLiteral("012402"), 70}});
    const Journaled journaled = readJournal(1);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString pdf = dir.filePath(QStringLiteral("chaine.pdf"));
    // Made up for this test and not read from the journal, so the footer can only have it from the
    // argument.
    const QString hash =
        QStringLiteral("9f2c4e7a0b1d3f5e6a8c0e2f4a6b8d0f1e3c5a7b9d1f3e5a7c9b1d3f5e7a9c1b");
    // Still alive when the PDF is read below, so writePdf must have put the finished file in place
    // by the time it returns, without waiting for this object's destructor.
    ExportFile file(pdf, QStringLiteral("PDF"));
    const int count = runreport::writePdf({journaled.run, journaled.trace.keyColumns,
                                           journaled.items, hash, QDateTime::currentDateTime()},
                                          file);
    const QStringList pages = pdfPages(pdf);
    // writePdf returns its own page count, and it must match what a reader of the file finds.
    QCOMPARE(pages.size(), count);
    QVERIFY(count >= 2);
    for (const QString &page : pages) {
        // Full equality shows that the hash stands whole on one line, neither shortened nor
        // wrapped.
        QCOMPARE(factLine(page, QStringLiteral("Empreinte du journal :")),
                 QStringLiteral("Empreinte du journal : ") + hash);
    }
}

void TestExports::runReportRefusesItemsThatChangeWhilePrinted_data()
{
    // Only the sign is used: below zero the second pass leaves out the last item, above zero it
    // gives the last item twice.
    QTest::addColumn<int>("change"); // items more (or fewer) on the drawing pass
    QTest::newRow("one item fewer") << -1;
    QTest::newRow("one item more") << 1;
}

// The report reads the items once to count its pages and again to draw
// them: a journal that gives another number of items the second time would
// number the pages wrongly, so nothing is written.
void TestExports::runReportRefusesItemsThatChangeWhilePrinted()
{
    CFP_ENGINE_INDEPENDENT();
    QFETCH(int, change);
    ToolScenario scenario(sqldialect::Engine::Sqlite, false);
    journaledRun(scenario, {{QStringLiteral("012402"), 70}});
    const Journaled journaled = readJournal(1);
    // Dropping one item must still leave some to draw, so that the refusal comes from the
    // difference and not from an empty list.
    QVERIFY(journaled.items.size() >= 2);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString pdf = dir.filePath(QStringLiteral("changé.pdf"));
    // Counts the calls to the item source, and so the passes that writePdf makes.
    int passes = 0;
    const runreport::ItemSource items =
        [&](const std::function<void(const journal::Item &)> &each) {
            // The first call is the counting pass and gives the 70 items unchanged. The second
            // gives 69 or 71, depending on `change`.
            const bool drawing = ++passes > 1;
            const qsizetype count = journaled.items.size() - (drawing && change < 0 ? 1 : 0);
            for (qsizetype i = 0; i < count; ++i)
                each(journaled.items[i]);
            // The last item again: the number of items differs while the items themselves stay
            // valid.
            if (drawing && change > 0)
                each(journaled.items.last());
        };
    {
        // The block makes sure this object is destroyed before the folder is listed, so the
        // listing shows what remains after its cleanup.
        ExportFile file(pdf, QStringLiteral("PDF"));
        try {
            // The item list stays empty because the items come through the source passed as the
            // second argument.
            runreport::writePdf({journaled.run,
                                 journaled.trace.keyColumns,
                                 {},
                                 QString(),
                                 QDateTime::currentDateTime()},
                                items, file);
            // Reached when writePdf does not throw, so a report that was written counts as a
            // failure.
            QFAIL("the report was written from items that changed between its passes");
        } catch (const Error &error) {
            QVERIFY2(error.message().contains(QStringLiteral("rien n'a été écrit")),
                     qPrintable(error.message()));
        }
    }
    // Two calls show that the refusal came after the drawing pass had begun, not from some earlier
    // error with a similar message.
    QCOMPARE(passes, 2);
    QCOMPARE(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden | QDir::System), QStringList());
}

// The preview's workbook before the run, the journal's after it: text keys
// and Requisition, date cells, numbers, a frozen header with its filter.
void TestExports::workbooksCarryTypedCells()
{
    QFETCH_GLOBAL(sqldialect::Engine, engine);
    CFP_SKIP_UNLESS(
        haveOpenpyxl(),
        QStringLiteral("needs /usr/bin/python3 with openpyxl (package python3-openpyxl)"));
    ToolScenario scenario(engine, false);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());

    // Before the run: what the preview would stamp.
    const QList<std::pair<QString, int>> periods{{QStringLiteral("012401"), 2},
                                                 {QStringLiteral("012402"), 4}};
    journaledSite(scenario, periods);
    if (QTest::currentTestFailed())
        return;
    // NoVente as the engine spells it.
    QString keyName;
    {
        TAdsConnection departement;
        departement.AliasName = QStringLiteral("BM");
        const std::optional<journal::Journal> trace = journal::find(departement);
        // The expected heading uses just the first key column, so the test insists that there is
        // exactly one.
        QVERIFY(trace && trace->keyColumns.size() == 1);
        keyName = QStringLiteral("s:") + trace->keyColumns.first();
    }
    const QString apercu = dir.filePath(QStringLiteral("aperçu.xlsx"));
    const Run previewed =
        scenario.admin({QStringLiteral("preview"), QStringLiteral("--periode"),
                        QStringLiteral("2402"), QStringLiteral("--xlsx"), apercu});
    QVERIFY2(previewed.exitCode == 0, qPrintable(previewed.describe()));
    // The preview must not announce the workbook on standard output, whereas `journal show`
    // further down has to name the XLSX there.
    QVERIFY2(!previewed.out.contains(QStringLiteral("XLSX")), qPrintable(previewed.describe()));
    {
        const QJsonArray sheets = xlsxSheets(apercu);
        QCOMPARE(sheets.size(), 2);
        const QJsonObject articles = sheetNamed(sheets, QStringLiteral("Articles"));
        const QList<QStringList> rows = cellRows(articles);
        // One heading and six items. This check also has to come before rows.first(), which needs
        // at least one row.
        QCOMPARE(rows.size(), 7);
        QCOMPARE(rows.first(),
                 (QStringList{keyName, QStringLiteral("s:Requisition"),
                              QStringLiteral("s:periodeIntegre"),
                              QStringLiteral("s:DateFacturation"), QStringLiteral("s:Recherche")}));
        QStringList items;
        for (qsizetype r = 1; r < rows.size(); ++r) {
            // The key's value is not pinned, only its type, which must be text. mid(1) then leaves
            // it out of the comparison.
            QVERIFY2(rows[r].value(0).startsWith(QStringLiteral("s:")),
                     qPrintable(rows[r].join(' ')));
            items << rows[r].mid(1).join(QLatin1Char(' '));
        }
        // The sheet's order is not checked here. The expected list is in sorted order: '0' comes
        // before '=', which comes before 'S'.
        items.sort();
        const QString date = excelDate(QDate(2024, 2, 29));
        // "=1+2" must come back as the text "s:=1+2", not as a formula or the number 3, and
        // 00012345 must keep its zeros. S24-000101 appears twice with 012402 because the rotation
        // of Requisition values gives it two of the four items.
        QCOMPARE(items,
                 (QStringList{
                     QStringLiteral("s:00012345 s:012401 ") + date + QStringLiteral(" s:1"),
                     QStringLiteral("s:00012345 s:012402 ") + date + QStringLiteral(" s:1"),
                     QStringLiteral("s:=1+2 s:012401 ") + date + QStringLiteral(" s:1"),
                     QStringLiteral("s:=1+2 s:012402 ") + date + QStringLiteral(" s:1"),
                     QStringLiteral("s:S24-000101 s:012402 ") + date + QStringLiteral(" s:1"),
                     QStringLiteral("s:S24-000101 s:012402 ") + date + QStringLiteral(" s:1")}));
        // Six data rows and five columns, so the filter must span A1:E7.
        checkLayout(articles, 6, 5);
        const QMap<QString, QString> figures =
            factCells(sheetNamed(sheets, QStringLiteral("Aperçu")));
        QCOMPARE(figures.value(QStringLiteral("Période sélectionnée")), QStringLiteral("s:2402"));
        QCOMPARE(figures.value(QStringLiteral("Date de facturation")), date);
        // A QDateTime built without a zone is local time, but excelDateTime prints its fields
        // unconverted, so the machine's zone does not affect the expected text.
        QCOMPARE(figures.value(QStringLiteral("Début de la recherche (S)")),
                 excelDateTime(QDateTime(QDate(2024, 1, 1), QTime(0, 0))));
        QCOMPARE(figures.value(QStringLiteral("Fin de la recherche (E)")),
                 excelDateTime(QDateTime(QDate(2024, 2, 29), QTime(23, 59, 59, 997))));
        QCOMPARE(figures.value(QStringLiteral("Nombre de requête close trouvée")),
                 QStringLiteral("n:3"));
        QCOMPARE(figures.value(QStringLiteral("Numéros de demande distincts")),
                 QStringLiteral("n:3"));
        QCOMPARE(figures.value(QStringLiteral("Articles vendus à dater")), QStringLiteral("n:6"));
    }

    // The run, then its journal.
    {
        // The block destroys the window before the tool reads the journal. This is the scenario's
        // first run, hence the operation number 1 below.
        WindowHarness harness;
        QVERIFY(harness.start());
        QVERIFY(harness.select(QStringLiteral("2402")));
        harness.run(true);
        QCOMPARE(harness.errorBoxes(), QStringList());
    }
    const QString operation = dir.filePath(QStringLiteral("operation-1.xlsx"));
    // The same data by the other route: the preview told what would be stamped, and this export
    // tells what the journal recorded.
    const Run shown = scenario.admin({QStringLiteral("journal"), QStringLiteral("show"),
                                      QStringLiteral("1"), QStringLiteral("--xlsx"), operation});
    QVERIFY2(shown.exitCode == 0, qPrintable(shown.describe()));
    QCOMPARE(shown.out,
             QStringLiteral("6 ligne(s) de l'opération n° 1 exportée(s) en XLSX dans %1.\n")
                 .arg(operation));
    const Journaled journaled = readJournal(1);
    const QJsonArray sheets = xlsxSheets(operation);
    QCOMPARE(sheets.size(), 3);
    const QJsonObject lines = sheetNamed(sheets, QStringLiteral("Lignes"));
    const QList<QStringList> rows = cellRows(lines);
    QCOMPARE(
        rows.first(),
        (QStringList{keyName, QStringLiteral("s:Requisition"), QStringLiteral("s:periodeIntegre"),
                     QStringLiteral("s:Date écrite"), QStringLiteral("s:La porte encore")}));
    QStringList expected;
    for (const journal::Item &item : journaled.items) {
        // The key is compared in full here, since the journal read in this process supplies the
        // expected value. With the one key column checked above, the comma never appears.
        expected << QStringList{QStringLiteral("s:") + item.key.join(QLatin1Char(',')),
                                QStringLiteral("s:") + item.requisition,
                                QStringLiteral("s:") + item.periodeIntegre, excelDate(item.written),
                                QStringLiteral("s:oui")}
                        .join(QLatin1Char(' '));
    }
    QStringList cells;
    for (qsizetype r = 1; r < rows.size(); ++r)
        cells << rows[r].join(QLatin1Char(' '));
    // Not sorted, unlike the preview's rows: the sheet must keep the order in which journal::items
    // returns them.
    QCOMPARE(cells, expected);
    checkLayout(lines, 6, 5);

    const journal::Run &run = journaled.run;
    const QMap<QString, QString> facts = factCells(sheetNamed(sheets, QStringLiteral("Opération")));
    QCOMPARE(facts.value(QStringLiteral("Numéro")), QStringLiteral("n:1"));
    QCOMPARE(facts.value(QStringLiteral("Date et heure (UTC)")), excelDateTime(run.atUtc));
    QCOMPARE(facts.value(QStringLiteral("Utilisateur")), QStringLiteral("s:") + run.user);
    // The period is text although it looks like a number, while the operation's number and the
    // counts are numeric cells.
    QCOMPARE(facts.value(QStringLiteral("Période")), QStringLiteral("s:2402"));
    QCOMPARE(facts.value(QStringLiteral("Date de facturation écrite")),
             excelDate(QDate(2024, 2, 29)));
    QCOMPARE(facts.value(QStringLiteral("Fin de la recherche (E)")),
             excelDateTime(QDateTime(QDate(2024, 2, 29), QTime(23, 59, 59, 997))));
    QCOMPARE(facts.value(QStringLiteral("Requêtes closes trouvées (N)")),
             QStringLiteral("n:%1").arg(run.facts.found));
    QCOMPARE(facts.value(QStringLiteral("Numéros transférés")),
             QStringLiteral("n:%1").arg(run.facts.transferred));
    QCOMPARE(facts.value(QStringLiteral("Lignes ajustées")), QStringLiteral("n:6"));
    QCOMPARE(facts.value(QStringLiteral("Annulée")), QStringLiteral("s:non"));
    const QList<QStringList> counts =
        cellRows(sheetNamed(sheets, QStringLiteral("Par periodeIntegre")));
    // The whole sheet is compared, heading and order included, so a total row or an extra column
    // would fail. The counts must be numbers and the periods texts with their leading zero.
    QCOMPARE(counts,
             (QList<QStringList>{{QStringLiteral("s:periodeIntegre"), QStringLiteral("s:Lignes")},
                                 {QStringLiteral("s:012401"), QStringLiteral("n:2")},
                                 {QStringLiteral("s:012402"), QStringLiteral("n:4")}}));
    // The cells as read, since the file itself is compressed.
    const int secret =
        tooltest::firstSecretIn({QString::fromUtf8(QJsonDocument(xlsxSheets(operation)).toJson()),
                                 QString::fromUtf8(QJsonDocument(xlsxSheets(apercu)).toJson())},
                                scenario.secrets());
    QVERIFY2(secret < 0, qPrintable(QStringLiteral("secret #%1 in a workbook").arg(secret)));
}

void TestExports::binaryExportsFollowTheFileRules_data()
{
    QTest::addColumn<QString>("option");
    QTest::addColumn<QString>("target"); // what the option names
    // In this table 2 stands for a command line that is refused, 1 for a file that could not be
    // written, and 0 for success.
    QTest::addColumn<int>("exitCode");
    // DIR and LONG are placeholders: the temporary folder and the long name exist only once the
    // test runs, and it fills them in then.
    QTest::addColumn<QString>("message"); // the start of the line that says what happened
    for (const char *option : {"pdf", "xlsx"}) {
        const QString o = QString::fromLatin1(option);
        const QString format = o.toUpper();
        // Puts the option in front of the row's name, so the same case has a different name for
        // each format.
        const auto row = [&](const char *name, const char *target, int exitCode,
                             const QString &message) {
            QTest::newRow(qPrintable(QStringLiteral("--%1: %2").arg(o, QLatin1String(name))))
                << o << QString::fromLatin1(target) << exitCode << message;
        };
        row("standard output is refused", "-", 2,
            QStringLiteral("cfp-admin : --%1 - refusé : un fichier %2 est binaire, il ne s'écrit "
                           "pas sur la sortie standard ; donnez un nom de fichier (« ./- » pour "
                           "un fichier nommé « - »)")
                .arg(o, format));
        // An empty argument is refused as bad usage, before any attempt to write: exit code 2, not
        // 1.
        row("an empty name", "", 2,
            QStringLiteral("cfp-admin : --%1 attend un nom de fichier").arg(o));
        row("a folder that does not exist", "absent/out", 1,
            QStringLiteral("cfp-admin : Écriture du fichier %1 DIR/absent/out impossible : "
                           "fichier ou dossier introuvable ; vérifier le chemin, et créer le "
                           "dossier s'il manque")
                .arg(format));
        row("a name too long", "long", 1,
            QStringLiteral("cfp-admin : Écriture du fichier %1 DIR/LONG impossible : nom trop "
                           "long ; raccourcir le nom du fichier ou de ses dossiers")
                .arg(format));
#ifdef Q_OS_LINUX
        // No one, root included, creates a file there.
        row("a folder no one may write in", "/proc/cfp-report", 1,
            QStringLiteral("cfp-admin : Écriture du fichier %1 /proc/cfp-report impossible : ")
                .arg(format));
#endif
#ifdef Q_OS_UNIX
        // Opening a pipe for writing waits until someone reads it, so the tool has to recognise
        // the node's type and refuse it rather than hang.
        row("a named pipe", "pipe", 1,
            QStringLiteral("cfp-admin : Écriture du fichier %1 DIR/node refusée : ce n'est pas un "
                           "fichier ordinaire")
                .arg(format));
        // Creating a device node takes privileges that a test session may lack, so the row is
        // added only where it can be done.
        if (testsupport::canMakeDevices()) {
            row("a character device", "device", 1,
                QStringLiteral("cfp-admin : Écriture du fichier %1 DIR/node refusée : ce n'est pas "
                               "un fichier ordinaire")
                    .arg(format));
        }
#endif
        // Each format has its own sentence, and both must end by saying that a file was replaced.
        // Two items fit on one page, hence "1 page(s), 2 ligne(s)".
        row("an existing file is replaced, and said to be", "file", 0,
            o == QLatin1String("pdf")
                ? QStringLiteral("Rapport de l'opération n° 1 (1 page(s), 2 ligne(s)) écrit dans "
                                 "DIR/out (fichier existant remplacé).")
                : QStringLiteral("2 ligne(s) de l'opération n° 1 exportée(s) en XLSX dans DIR/out "
                                 "(fichier existant remplacé)."));
    }
}

// Refused, failed or done, the target is a whole file or left as it was,
// and nothing is left beside it.
void TestExports::binaryExportsFollowTheFileRules()
{
    CFP_ENGINE_INDEPENDENT();
    QFETCH(QString, option);
    QFETCH(QString, target);
    QFETCH(int, exitCode);
    QFETCH(QString, message);
    ToolScenario scenario(sqldialect::Engine::Sqlite, false);
    journaledRun(scenario, {{QStringLiteral("012402"), 2}});
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString node = dir.filePath(QStringLiteral("node"));
    const QString out = dir.filePath(QStringLiteral("out"));
    QString path = target;
    // The names expected in the folder afterwards. It stays empty unless the case itself puts
    // something there, so any other leftover fails the last check.
    QStringList left;
    QString identity;
    // A name past the system's limit for one name (255 bytes).
    const QString longName(300, QLatin1Char('n'));
    // These names stand for paths in the temporary folder. The other targets ("-", the empty name
    // and the path under /proc) reach the tool as written.
    if (target == QLatin1String("absent/out")) {
        path = dir.filePath(target);
    } else if (target == QLatin1String("long")) {
        path = dir.filePath(longName);
    } else if (target == QLatin1String("file")) {
        path = out;
        // Goes out of scope at the end of this branch, which flushes and closes it before the tool
        // runs.
        QFile earlier(out);
        QVERIFY(earlier.open(QIODevice::WriteOnly));
        earlier.write("earlier export\n");
        left << QStringLiteral("out");
    }
#ifdef Q_OS_UNIX
    if (target == QLatin1String("pipe") || target == QLatin1String("device")) {
        path = node;
        const QString made = target == QLatin1String("pipe")
                                 ? testsupport::makeNamedPipe(node)
                                 : testsupport::makeCharacterDevice(node);
        QVERIFY2(made.isEmpty(), qPrintable(made));
        // Taken before the run and compared afterwards: a node replaced by another of the same
        // name would pass the listing but not this.
        identity = testsupport::nodeIdentity(node);
        left << QStringLiteral("node");
    }
#endif
    const QString previous = QDir::currentPath();
    // The tool is run from the temporary folder, so a file wrongly named "-" would land where the
    // last check looks.
    QVERIFY(QDir::setCurrent(dir.path()));
    const Run run = scenario.admin({QStringLiteral("journal"), QStringLiteral("show"),
                                    QStringLiteral("1"), QLatin1String("--") + option, path});
    // Restored before the results are checked, because a failing check returns at once and would
    // leave the process in a folder about to be deleted.
    QVERIFY(QDir::setCurrent(previous));
    QVERIFY2(run.exitCode == exitCode, qPrintable(run.describe()));
    // Success is told on standard output and failure on standard error; in both cases the first
    // line carries the message.
    const QString said = (exitCode == 0 ? run.out : run.err).section(QLatin1Char('\n'), 0, 0);
    // LONG is replaced before DIR, since the folder's path could contain the letters LONG, while
    // the long name is made of n alone and cannot contain DIR.
    message.replace(QStringLiteral("LONG"), longName);
    message.replace(QStringLiteral("DIR"), dir.path());
    // Only the start is compared, as the system's reason may follow it.
    QVERIFY2(said.startsWith(message), qPrintable(run.describe()));
    if (exitCode != 0)
        QCOMPARE(run.out, QString());
    if (!identity.isEmpty())
        QCOMPARE(testsupport::nodeIdentity(node), identity);
    if (target == QLatin1String("file")) {
        const QByteArray bytes = testsupport::readAll(out);
        // The first bytes identify the format: "%PDF-" for a PDF and the ZIP signature for a
        // workbook. They also show that the earlier text is gone from the start of the file.
        QVERIFY(bytes.startsWith(option == QLatin1String("pdf") ? "%PDF-" : "PK\x03\x04"));
    }
    // No "-" written for standard output, nothing beside the target.
    QCOMPARE(QDir(dir.path())
                 .entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot | QDir::System),
             left);
}

void TestExports::runIsToldOneWay_data()
{
    QTest::addColumn<QStringList>("key");
    QTest::addColumn<QDate>("written");
    QTest::addColumn<QDate>("current");
    QTest::addColumn<QString>("expected"); // the item's texts joined by "|"

    const QDate day(2024, 2, 29);
    QTest::newRow("a whole key, the row still carrying the date")
        << QStringList{"R1", "7"} << day << day << "R1|7|S24-1|2402|2024-02-29|oui";
    // The missing part becomes an empty text, hence the two bars in "R1||S24-1". Without it the
    // later values would slide under the wrong headings.
    QTest::newRow("a key shorter than its columns is padded")
        << QStringList{"R1"} << day << day << "R1||S24-1|2402|2024-02-29|oui";
    // The row now carries 1 March instead of the 29 February that was written, so the answer turns
    // to "non".
    QTest::newRow("a row stamped again since")
        << QStringList{"R1", "7"} << day << day.addDays(1) << "R1|7|S24-1|2402|2024-02-29|non";
}

// The terminal, the exports and the report tell a run the same way.
void TestExports::runIsToldOneWay()
{
    CFP_ENGINE_INDEPENDENT();
    QFETCH(QStringList, key);
    QFETCH(QDate, written);
    QFETCH(QDate, current);
    QFETCH(QString, expected);
    // "Requisition" is both a key column and a column of its own, so the heading has it twice; the
    // duplicate must not be merged.
    const QStringList columns{QStringLiteral("Requisition"), QStringLiteral("Ligne")};
    journal::Item item;
    item.key = key;
    item.requisition = QStringLiteral("S24-1");
    item.periodeIntegre = QStringLiteral("2402");
    item.written = written;
    // Set in all the rows, so the answer to "La porte encore" turns on the two dates alone.
    item.sameRow = true;
    item.current = current;
    QCOMPARE(runtext::itemHeader(columns),
             (QStringList{"Requisition", "Ligne", "Requisition", "periodeIntegre", "Date écrite",
                          "La porte encore"}));
    const QStringList texts = runtext::itemTexts(item, columns, dates::toIsoText);
    QCOMPARE(texts.join(QLatin1Char('|')), expected);
    const QVariantList cells = runtext::itemCells(item, columns);
    // Cells and texts must have the same number of columns, since both stand under the same
    // heading.
    QCOMPARE(cells.size(), texts.size());
    // Index 2 + 2 = 4: two key columns, Requisition and periodeIntegre come first. The cell must
    // hold a date, not its text, and the short key reaches the same index only because it is
    // padded.
    QCOMPARE(cells.value(columns.size() + 2), QVariant(written));

    journal::Run run;
    // A run without an undo record gives the same word in the full and in the brief form.
    QCOMPARE(runtext::undone(run), QStringLiteral("non"));
    QCOMPARE(runtext::undoneBriefly(run), QStringLiteral("non"));
    journal::Undo undo;
    // Single-digit hours, minutes and seconds check that the stamp is padded to 07:05:09.
    undo.atUtc = QDateTime(QDate(2024, 3, 1), QTime(7, 5, 9), Qt::UTC);
    undo.user = QStringLiteral("facturation");
    undo.machine = QStringLiteral("poste-3");
    // Different from `skipped`, so exchanging the two counts would change the sentence.
    undo.restored = 2;
    undo.skipped = 1;
    run.undo = undo;
    QCOMPARE(runtext::undone(run),
             QStringLiteral("oui, le 2024-03-01 07:05:09 UTC par facturation sur poste-3 : 2 "
                            "ligne(s) remise(s) à vide, 1 ignorée(s)"));
    // The brief form stops after the user, leaving out the machine and both counts.
    QCOMPARE(runtext::undoneBriefly(run),
             QStringLiteral("oui, le 2024-03-01 07:05:09 UTC par facturation"));
}

void TestExports::exportsOnAFullDiskLeaveNothing_data()
{
    QTest::addColumn<QString>("option");
    // The name the tool's message uses for the format, kept apart from the option's spelling.
    QTest::addColumn<QString>("format");
    QTest::newRow("the CSV") << QStringLiteral("csv") << QStringLiteral("CSV");
    QTest::newRow("the workbook") << QStringLiteral("xlsx") << QStringLiteral("XLSX");
    QTest::newRow("the report") << QStringLiteral("pdf") << QStringLiteral("PDF");
}

// A write that stops short, whichever it is, fails the export: exit 1, the
// French reason, no file in place, no cut file and nothing beside it. The
// run's items make every format larger than the limit.
void TestExports::exportsOnAFullDiskLeaveNothing()
{
    CFP_ENGINE_INDEPENDENT();
    QFETCH(QString, option);
    QFETCH(QString, format);
    ToolScenario scenario(sqldialect::Engine::Sqlite, false);
    // Enough items to push even the compressed workbook over the limit, as the first export below
    // verifies for the format at hand.
    journaledRun(scenario, {{QStringLiteral("012402"), 1500}});
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString out = dir.filePath(QStringLiteral("out"));
    const QStringList arguments{QStringLiteral("journal"), QStringLiteral("show"),
                                QStringLiteral("1"), QLatin1String("--") + option, out};

    // Without the limit, the same export is larger than it.
    constexpr int kLimitKilobytes = 16;
    const Run whole = scenario.admin(arguments);
    QVERIFY2(whole.exitCode == 0, qPrintable(whole.describe()));
    // The limit is 16 × 1024 = 16384 bytes. A smaller file would fit within it, and the limited
    // run would then prove nothing.
    QVERIFY2(QFileInfo(out).size() > qint64(kLimitKilobytes) * 1024,
             qPrintable(QString::number(QFileInfo(out).size())));
    // The limited run must start with no target, or the final listing could not tell an old file
    // from a cut one.
    QVERIFY(QFile::remove(out));

    const Run cut = scenario.adminOnFullDisk(kLimitKilobytes, arguments);
    QVERIFY2(cut.exitCode == 1, qPrintable(cut.describe()));
    // Nothing may be announced on standard output when the export has failed.
    QCOMPARE(cut.out, QString());
    const QString said = cut.err.section(QLatin1Char('\n'), 0, 0);
    const QString start =
        QStringLiteral("cfp-admin : Écriture du fichier %1 %2 impossible : ").arg(format, out);
    // The start and the end of the line are pinned; the reason between them is left open.
    QVERIFY2(said.startsWith(start), qPrintable(cut.describe()));
    QVERIFY2(said.endsWith(QStringLiteral(" ; rien n'a été écrit")), qPrintable(cut.describe()));
    // Hidden and system entries are listed too, so a temporary file under any name would be seen.
    QCOMPARE(QDir(dir.path())
                 .entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot | QDir::System),
             QStringList());
}

int main(int argc, char **argv)
{
    // Comes before QApplication, whose constructor chooses the platform plugin from the
    // environment; settings made after it would come too late for that.
    testsupport::prepareProcess();
    // A QApplication rather than a QCoreApplication, because the harness drives the real window.
    QApplication app(argc, argv);
    TestExports test;
    // Returns 0 when no test failed, which makes it usable as the program's exit code.
    return QTest::qExec(&test, argc, argv);
}

#include "test_exports.moc"
