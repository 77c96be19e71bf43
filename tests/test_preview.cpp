/*
 * Drives the preview command of the administration program against a scenario's databases and
 * holds its report, exit code and CSV file to what the window's own run later does. The main test
 * goes in a fixed order: read the sold items, preview, check that nothing changed, run the window,
 * then compare the items that changed with those announced. The other tests take the default
 * period, the amount total, refused inputs and command lines, and the two CSV exports under
 * several locales. The link between the helpers is a text form, "periodeIntegre|Requisition|date",
 * with the search as a fourth field where the preview gives it. Since the window's run writes the
 * dates a preview looks for, previews that must find something come before it.
 */
#include "correction/sold_item_key.h"
#include "data/common/error.h"
#include "data/local/ads_connection.h"
#ifdef Q_OS_UNIX
#include "tests/support/engine_rows.h"
#include "tests/support/error_of.h"
#include "tests/support/file_nodes.h"
#endif
#include "tests/support/program_run.h"
#include "tests/support/run_texts.h"
#include "tests/support/secret_search.h"
#include "tests/support/testsupport.h"
#include "tests/support/tool_scenario.h"
#include "tests/support/window_harness.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcessEnvironment>
#include <QSet>
#include <QTemporaryDir>
#include <QTest>

using testsupport::SettingsRecord;
using tooltest::ToolScenario;
using tooltest::WindowHarness;

using runtext::kFoundPrefix;

namespace {

// The exit codes the tests expect. An empty result has a code of its own, 3, so a caller can tell
// it from a failure (1) and from a command line that is refused (2).
constexpr int kSomethingToStamp = 0;
constexpr int kFailure = 1;
constexpr int kRefused = 2;
constexpr int kNothingToStamp = 3;

using Run = testsupport::ProgramRun;

// Puts the command's name before the options, so the tests below list options alone. It passes no
// environment; exportsReadAlikeEverywhere, which needs a locale, calls scenario.admin itself.
Run preview(const ToolScenario &scenario, const QStringList &options)
{
    return scenario.admin(QStringList{QStringLiteral("preview")} + options);
}

// The line that starts with `prefix`, or an empty text.
QString lineStarting(const QString &text, const QString &prefix)
{
    // The first match wins. A missing line comes back empty, so a QCOMPARE on it fails and shows
    // the line that was expected.
    const QStringList lines = text.split(QLatin1Char('\n'));
    for (const QString &line : lines) {
        if (line.startsWith(prefix))
            return line;
    }
    return {};
}

// The CSV as "periodeIntegre|Requisition|DateFacturation|Recherche", sorted,
// and its header; fails the test on a malformed file.
struct Csv {
    // Stays empty when the byte order mark or the final line end is missing, so the caller's
    // comparison with the expected header is what fails.
    QStringList header;
    QStringList items;
};

// Problems stop the process through qFatal or come back as an empty Csv: QVERIFY returns without a
// value and cannot be used in a function that returns one.
Csv readCsv(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        qFatal("cannot read %s", qPrintable(path));
    QByteArray bytes = file.readAll();
    Csv csv;
    // Both ends are checked before they are cut: three bytes of UTF-8 byte order mark in front,
    // one CRLF behind. With the last CRLF left in place, the split below would give an extra empty
    // line whose field count does not match the header.
    if (!bytes.startsWith("\xEF\xBB\xBF") || !bytes.endsWith("\r\n"))
        return csv;
    bytes = bytes.mid(3);
    bytes.chop(2);
    QStringList lines = QString::fromUtf8(bytes).split(QStringLiteral("\r\n"));
    csv.header = lines.takeFirst().split(QLatin1Char(';'));
    // Columns are found by name because the key's columns come first and their number can vary.
    // When the key is periodeIntegre itself, that name stands twice in the header and indexOf
    // takes the first, which holds the same value.
    const auto column = [&](const char *name) { return csv.header.indexOf(QLatin1String(name)); };
    const qsizetype periode = column("periodeIntegre");
    const qsizetype requisition = column("Requisition");
    const qsizetype date = column("DateFacturation");
    const qsizetype search = column("Recherche");
    for (const QString &line : std::as_const(lines)) {
        // A plain split, with no handling of quotes: the values these tests export hold no
        // semicolon.
        const QStringList f = line.split(QLatin1Char(';'));
        if (f.size() != csv.header.size())
            qFatal("CSV line of %d fields: %s", int(f.size()), qPrintable(line));
        // With periodeIntegre as the key, the line "012402a;A001;012402a;2024-02-29;1" becomes
        // "012402a|A001|2024-02-29|1".
        csv.items << QStringList{f[periode], f[requisition], f[date], f[search]}.join(
            QLatin1Char('|'));
    }
    // Sorting leaves the file's line order out of the comparison; exportsReadAlikeEverywhere
    // checks the order, byte for byte.
    csv.items.sort();
    return csv;
}

// "periodeIntegre|Requisition|date" of the items that went from unbilled to billed.
QStringList stamped(const QStringList &before, const QStringList &after)
{
    // Items are compared as whole texts, so a new date makes an item new: "012402a|A001|" before
    // and "012402a|A001|2024-02-29" after gives the second. An item that disappeared is not
    // reported here.
    const QSet<QString> unchanged(before.begin(), before.end());
    QStringList result;
    for (const QString &item : after) {
        if (!unchanged.contains(item))
            result << item;
    }
    result.sort();
    return result;
}

// Drops the fourth field, which the database does not hold: "012402a|A001|2024-02-29|1 et 2"
// becomes "012402a|A001|2024-02-29". The order is kept, so the expected items must be written
// sorted to compare equal with stamped().
QStringList withoutSearch(const QStringList &items)
{
    QStringList result;
    for (const QString &item : items)
        result << item.section(QLatin1Char('|'), 0, 2);
    return result;
}

// SVendus' key as the preview's CSV names it. The scenario's table may have
// none of its own: periodeIntegre, unique in these cases, is named then.
QStringList soldItemKeyOf(const ToolScenario &scenario)
{
    // Besides returning the key, this may extend client.ini. Call it before a preview that writes
    // a CSV, so that the program and the test work with the same key; some callers want this
    // effect alone and ignore the result.
    TAdsConnection departement;
    departement.AliasName = QStringLiteral("BM");
    QStringList columns;
    if (testsupport::errorOf([&] { columns = soldItemKey(departement).columns; }).isEmpty())
        return columns;
    {
        // The inner scope closes the file, which flushes the new section to disk before
        // soldItemKey is called again.
        QFile client(scenario.site().config().filePath(QStringLiteral("client.ini")));
        if (!client.open(QIODevice::Append))
            qFatal("cannot extend client.ini");
        // The leading line break starts the section on a line of its own even if the file does not
        // end with one.
        client.write("\n[svendus]\nkey=periodeIntegre\n");
    }
    return soldItemKey(departement).columns;
}

} // namespace

// The class has no fields: each test builds its own scenario, so rows do not see each other's
// changes. Qt Test crosses the engine rows of initTestCase_data with the rows of each test, and
// calls init() before each combination.
class TestPreview : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase_data() { testsupport::addEngineRows(); }
    void init() { CFP_REQUIRE_ENGINE(); }
    void previewAnnouncesWhatTheRunStamps_data();
    void previewAnnouncesWhatTheRunStamps();
    void periodOfTheWindowByDefault_data();
    void periodOfTheWindowByDefault();
    void amountTotal();
    void refusedInput_data();
    void refusedInput();
    void refusedCommandLine_data();
    void refusedCommandLine();
    void exportsReadAlikeEverywhere_data();
    void exportsReadAlikeEverywhere();
};

// A sold item is "periodeIntegre|Requisition|date", with an empty date while unbilled. A request
// starts with its Requisition and a number, and a stain names its request by that number. The
// period is read in the item's own text: 012402a belongs to 2402.
void TestPreview::previewAnnouncesWhatTheRunStamps_data()
{
    QTest::addColumn<QStringList>("sold");
    QTest::addColumn<QStringList>("requests");
    QTest::addColumn<QStringList>("stains");
    QTest::addColumn<QString>("periode");
    QTest::addColumn<QStringList>("bounds"); // the P, S, E and S - 365 lines
    // Counts what the two searches find, so a request found by both counts twice. It is
    // independent of the number of items.
    QTest::addColumn<int>("found");
    QTest::addColumn<QStringList>("items"); // periodeIntegre|Requisition|date|search

    using L = QStringList;
    const auto s = [](const char *text) { return QString::fromUtf8(text); };
    // Builds the four report lines in full. The widened start is written out, not computed, so the
    // row checks the program's arithmetic: 2024-02-01 less 365 days is 2023-02-01, and no leap day
    // falls between them.
    const auto bounds = [&](const char *p, const char *start, const char *end,
                            const char *widened) {
        return L{s("Plus ancienne période non facturée (P) : ") + s(p),
                 s("Début de la recherche (S) : ") + s(start),
                 s("Fin de la recherche (E) : ") + s(end),
                 s("Début de la seconde recherche (S - 365 jours) : ") + s(widened)};
    };
    // A001 lies within February. C001 dates from December, before S, and is found through its
    // stain by the second search, hence its "2". B001 comes after E, and D001, which has 13 where
    // the others have 14, is not found in spite of its stain. 012401c belongs to a found request
    // but already has its date.
    QTest::newRow("ordinary: one request per search, billed and other requests' items left")
        << L{s("012401c|A001|2024-01-31"), s("012402a|A001|"), s("012402b|A001|"),
             s("012402d|B001|"),           s("012402e|C001|"), s("012402f|D001|")}
        << L{s("A001|1|14|2024-02-10 10:00:00.000"), s("B001|2|14|2024-03-05 10:00:00.000"),
             s("C001|3|14|2023-12-15 10:00:00.000"), s("D001|4|13|2024-02-12 10:00:00.000")}
        << L{s("3|2024-01-05 09:00:00.000"), s("4|2024-02-13 09:00:00.000")} << s("2402")
        << bounds("2402",
                  "2024-02-01 00:00:00.000 (début de la période 2402, la plus ancienne non "
                  "facturée)",
                  "2024-02-29 23:59:59.997", "2023-02-01 00:00:00.000")
        << 2
        << L{s("012402a|A001|2024-02-29|1"), s("012402b|A001|2024-02-29|1"),
             s("012402e|C001|2024-02-29|2")};
    // Period 2403 is selected, but 012401a is unbilled, so S goes back to 2024-01-01. A001 stands
    // exactly on that bound and is found; A002, three milliseconds earlier, is not. The items
    // found get the end date of the selected period, 2024-03-31, not that of 2401.
    QTest::newRow("an earlier unbilled period starts the search")
        << L{s("012401a|Z999|"), s("012403a|A003|"), s("012403b|A001|")}
        << L{s("A001|1|14|2024-01-01 00:00:00.000"), s("A002|2|14|2023-12-31 23:59:59.997"),
             s("A003|3|14|2024-03-31 12:00:00.000")}
        << L{} << s("2403")
        << bounds("2401",
                  "2024-01-01 00:00:00.000 (début de la période 2401, la plus ancienne non "
                  "facturée)",
                  "2024-03-31 23:59:59.997", "2023-01-01 00:00:00.000")
        << 2 << L{s("012403a|A003|2024-03-31|1"), s("012403b|A001|2024-03-31|1")};
    // P is still reported as 9912, but the search starts on 2024-02-01: A001 just misses it and
    // A002 stands exactly on it. The old item 019912a is stamped all the same, with the end date
    // of 2402.
    QTest::newRow(
        "an unbilled period the general database does not hold: the selected period's start")
        << L{s("019912a|A002|"), s("012402a|A001|2024-02-29")}
        << L{s("A001|1|14|2024-01-31 23:59:59.997"), s("A002|2|14|2024-02-01 00:00:00.000")} << L{}
        << s("2402")
        << bounds("9912",
                  "2024-02-01 00:00:00.000 (début de la période sélectionnée, la période "
                  "9912 n'étant pas dans la base générale)",
                  "2024-02-29 23:59:59.997", "2023-02-01 00:00:00.000")
        << 1 << L{s("019912a|A002|2024-02-29|1")};
    // The request and its stain both fall in February, so the count of 2 is one request found
    // twice. That there are also two items is a coincidence of the row.
    QTest::newRow("a request found by both searches: counted twice, its items once")
        << L{s("012402a|A001|"), s("012402b|A001|")} << L{s("A001|1|14|2024-02-10 10:00:00.000")}
        << L{s("1|2024-02-11 10:00:00.000")} << s("2402")
        << bounds("2402",
                  "2024-02-01 00:00:00.000 (début de la période 2402, la plus ancienne non "
                  "facturée)",
                  "2024-02-29 23:59:59.997", "2023-02-01 00:00:00.000")
        << 2 << L{s("012402a|A001|2024-02-29|1 et 2"), s("012402b|A001|2024-02-29|1 et 2")};
    // The one request comes after E, so the count and the list are both empty although an item is
    // still unbilled.
    QTest::newRow("nothing found")
        << L{s("012402a|A001|")} << L{s("A001|1|14|2024-03-10 10:00:00.000")} << L{} << s("2402")
        << bounds("2402",
                  "2024-02-01 00:00:00.000 (début de la période 2402, la plus ancienne non "
                  "facturée)",
                  "2024-02-29 23:59:59.997", "2023-02-01 00:00:00.000")
        << 0 << L{};
    // A request is found but its items have dates already: the count is 1 and the exit code is
    // still the one for nothing to stamp.
    QTest::newRow("everything already billed: found, nothing to stamp")
        << L{s("012401a|A001|2024-01-31"), s("012402b|A001|2024-03-31")}
        << L{s("A001|1|14|2024-02-10 10:00:00.000")} << L{} << s("2402")
        << bounds("aucune, tous les articles vendus sont facturés",
                  "2024-02-01 00:00:00.000 (début de la période sélectionnée, faute de "
                  "période non facturée)",
                  "2024-02-29 23:59:59.997", "2023-02-01 00:00:00.000")
        << 1 << L{};
}

void TestPreview::previewAnnouncesWhatTheRunStamps()
{
    QFETCH_GLOBAL(sqldialect::Engine, engine);
    QFETCH(QStringList, sold);
    QFETCH(QStringList, requests);
    QFETCH(QStringList, stains);
    QFETCH(QString, periode);
    QFETCH(QStringList, bounds);
    QFETCH(int, found);
    QFETCH(QStringList, items);

    ToolScenario scenario(engine, false);
    scenario.site().addSoldItems(sold);
    scenario.site().pathology().addRequests(requests);
    scenario.site().pathology().addStains(stains);
    // Read before anything runs: it shows first that the preview wrote nothing, then which items
    // the window changed.
    const QStringList before = scenario.site().soldItems();
    const QStringList key = soldItemKeyOf(scenario);

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString csvFile = dir.filePath(QStringLiteral("préversion.csv"));
    const Run first =
        preview(scenario, {QStringLiteral("--periode"), periode, QStringLiteral("--csv"), csvFile});
    // The code follows the items, not the requests found: a row with found at 1 and no items
    // expects 3.
    QVERIFY2(first.exitCode == (items.isEmpty() ? kNothingToStamp : kSomethingToStamp),
             qPrintable(first.describe()));
    QCOMPARE(first.err, QString());
    // The part of an expected line before " : " serves to find it in the report; then the whole
    // line is compared.
    for (const QString &line : std::as_const(bounds))
        QCOMPARE(lineStarting(first.out, line.section(QStringLiteral(" : "), 0, 0)), line);
    QCOMPARE(lineStarting(first.out, kFoundPrefix), kFoundPrefix + QString::number(found));
    // The rows select 2402 or 2403 and no other period. A row with another one needs its end date
    // added here.
    QCOMPARE(lineStarting(first.out, QStringLiteral("Articles vendus à dater")),
             QStringLiteral("Articles vendus à dater du %1 : %2")
                 .arg(periode == QLatin1String("2402") ? QStringLiteral("2024-02-29")
                                                       : QStringLiteral("2024-03-31"))
                 .arg(items.size()));
    // Also read when there is nothing to stamp: the file is then expected to hold the header
    // alone.
    const Csv csv = readCsv(csvFile);
    const QStringList header =
        key + QStringList{QStringLiteral("Requisition"), QStringLiteral("periodeIntegre"),
                          QStringLiteral("DateFacturation"), QStringLiteral("Recherche")};
    QCOMPARE(csv.header, header);
    QCOMPARE(csv.items, items);
    // Nothing written by the preview.
    QCOMPARE(scenario.site().soldItems(), before);

    // The window's run then finds the same number and stamps exactly those items.
    {
        // The harness is destroyed at the end of this block, so the window is gone before the sold
        // items are read again.
        WindowHarness harness;
        QVERIFY(harness.start());
        QVERIFY(harness.select(periode));
        harness.run(true);
        QCOMPARE(harness.errorBoxes(), QStringList());
        QCOMPARE(harness.label("fcLabel2"), kFoundPrefix + QString::number(found));
    }
    QCOMPARE(stamped(before, scenario.site().soldItems()), withoutSearch(items));

    // And a second preview has nothing left to stamp.
    const Run second = preview(scenario, {QStringLiteral("--periode"), periode});
    // Holds for each row, including those where the window stamped items: these have a date now
    // and are no longer announced.
    QVERIFY2(second.exitCode == kNothingToStamp, qPrintable(second.describe()));
    QVERIFY2(second.out.contains(QStringLiteral("Rien ne serait daté.")),
             qPrintable(second.describe()));
}

void TestPreview::periodOfTheWindowByDefault_data()
{
    QTest::addColumn<bool>("with0713");
    QTest::addColumn<QString>("line");
    QTest::newRow("0713 when the list holds it")
        << true << QStringLiteral("Période sélectionnée : 0713, du 2008-03-02 au 2008-03-31");
    QTest::newRow("else the earliest start date")
        << false << QStringLiteral("Période sélectionnée : 2401, du 2024-01-01 au 2024-01-31");
}

void TestPreview::periodOfTheWindowByDefault()
{
    QFETCH_GLOBAL(sqldialect::Engine, engine);
    QFETCH(bool, with0713);
    QFETCH(QString, line);
    ToolScenario scenario(engine, true);
    // The scenario's Periodes table does not hold 0713, so the row that needs it adds it before
    // the preview reads the list.
    if (with0713) {
        scenario.site().general().exec(
            QStringLiteral("INSERT INTO Periodes (Annee, Periode, Datedebut, "
                           "Datefin) VALUES ('0713', 13, '2008-03-02', "
                           "'2008-03-31')"));
    }
    const Run run = preview(scenario, {});
    // Both codes will do, since the period chosen is what is tested; a failure or a refusal is
    // still caught here.
    QVERIFY2(run.exitCode == kNothingToStamp || run.exitCode == kSomethingToStamp,
             qPrintable(run.describe()));
    QCOMPARE(lineStarting(run.out, QStringLiteral("Période sélectionnée")), line);
}

void TestPreview::amountTotal()
{
    QFETCH_GLOBAL(sqldialect::Engine, engine);
    // The site's SVendus has its Montant column, numeric(10,2).
    ToolScenario scenario(engine, true);
    // Sums that binary floating point does not hold exactly.
    scenario.site().departement().exec(QStringLiteral("UPDATE SVendus SET Montant = 100"));
    // The items not named below keep the 100 just written, so one wrongly counted would move the
    // total by 100 and could not pass for a rounding difference.
    scenario.site().departement().exec(
        QStringLiteral("UPDATE SVendus SET Montant = 0.1 WHERE periodeIntegre = '012402a'"));
    scenario.site().departement().exec(
        QStringLiteral("UPDATE SVendus SET Montant = 0.2 WHERE periodeIntegre = '012402b'"));
    scenario.site().departement().exec(
        QStringLiteral("UPDATE SVendus SET Montant = 0.4 WHERE periodeIntegre = '012402e'"));
    QFile client(scenario.site().config().filePath(QStringLiteral("client.ini")));
    QVERIFY(client.open(QIODevice::Append));
    client.write("\n[svendus]\namount_column=Montant\n");
    // Closing flushes the section to disk before the program is started.
    client.close();

    // 012402a and 012402b (A001) and 012402e (C001).
    const Run run = preview(scenario, {QStringLiteral("--periode"), QStringLiteral("2402")});
    QVERIFY2(run.exitCode == kSomethingToStamp, qPrintable(run.describe()));
    // 0.1 + 0.2 + 0.4 must print as 0,7, with a decimal comma and no padding zero. In binary
    // floating point 0.1 + 0.2 alone already gives 0.30000000000000004.
    QCOMPARE(lineStarting(run.out, QStringLiteral("Total")),
             QStringLiteral("Total de la colonne Montant de ces articles : 0,7"));
}

// The fault column is a key that refusedInput compares word for word to prepare the failure; a new
// row needs its branch there. The messages are beginnings, as the program may add details after
// them.
void TestPreview::refusedInput_data()
{
    QTest::addColumn<QString>("fault");
    QTest::addColumn<QString>("message");
    QTest::addColumn<QString>("serverMessage"); // on PostgreSQL when it differs
    // Without a serverMessage the null pointer becomes an empty text, and the test then keeps the
    // common message for both engines.
    const auto row = [&](const char *name, const char *fault, const char *message,
                         const char *serverMessage = nullptr) {
        QTest::newRow(name) << QString::fromLatin1(fault) << QString::fromUtf8(message)
                            << QString::fromUtf8(serverMessage);
    };
    row("a period the list does not hold", "unknown period",
        "cfp-admin : Période inconnue : « 2412 » n'est pas dans la table Periodes");
    row("a start date that cannot be read: the window's refusal", "unreadable date",
        "cfp-admin : La date de début de la période 2402 est illisible : « 11/11/2023 »",
        "cfp-admin : La date de début de la période 2402 n'est pas renseignée");
    row("a pathology server that does not answer", "pathology",
        "cfp-admin : Connexion à la base de pathologie \"DatabaseMLQV\" impossible");
    row("an amount column that is no column name", "amount",
        "cfp-admin : La clé amount_column de la section [svendus]");
    row("a CSV file in a folder that does not exist", "csv", "cfp-admin : Écriture du fichier CSV");
#ifdef Q_OS_UNIX
    row("a CSV target that is a named pipe", "pipe", "cfp-admin : Écriture du fichier CSV");
    // Root runs ./test on CI: the device then, the named pipe always.
    if (testsupport::canMakeDevices()) {
        row("a CSV target that is a character device", "device",
            "cfp-admin : Écriture du fichier CSV");
    }
#endif
}

void TestPreview::refusedInput()
{
    QFETCH_GLOBAL(sqldialect::Engine, engine);
    QFETCH(QString, fault);
    QFETCH(QString, message);
    QFETCH(QString, serverMessage);
    if (engine == sqldialect::Engine::Postgresql && !serverMessage.isEmpty())
        message = serverMessage;
    ToolScenario scenario(engine, true);
    const QStringList before = scenario.site().soldItems();
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    // These options are valid on their own, so that the failure comes from the one fault added
    // below.
    QStringList options{QStringLiteral("--periode"), QStringLiteral("2402")};
    if (fault == QLatin1String("unknown period")) {
        // Index 1 is the value that follows --periode.
        options[1] = QStringLiteral("2412");
    } else if (fault == QLatin1String("unreadable date")) {
        // A date column of PostgreSQL holds no unreadable text: a NULL then.
        if (scenario.site().isPostgres()) {
            // The constraint has to go first, or the server would reject the NULL of the next
            // statement.
            scenario.site().general().exec(
                QStringLiteral("ALTER TABLE Periodes ALTER COLUMN Datedebut DROP NOT NULL"));
            scenario.site().general().exec(
                QStringLiteral("UPDATE Periodes SET Datedebut = NULL WHERE Annee = '2402'"));
        } else {
            scenario.site().general().exec(QStringLiteral(
                "UPDATE Periodes SET Datedebut = '11/11/2023' WHERE Annee = '2402'"));
        }
    } else if (fault == QLatin1String("pathology")) {
        // The record is the scenario's own except for the pathology alias. On SQLite the path lies
        // in a folder that does not exist, and SQLite does not create folders, so the database
        // cannot be opened.
        SettingsRecord record = scenario.defaultRecord();
        record.pathoAlias = scenario.site().isPostgres()
                                ? QStringLiteral("cfp_no_such_database")
                                : dir.filePath(QStringLiteral("absent/pathologie.sqlite"));
        scenario.writeRecord(record, scenario.configIntegPassword());
    } else if (fault == QLatin1String("amount")) {
        // The value holds a second SQL statement. It must be refused as a column name, and the
        // comparison of the sold items further down shows that SVendus is still whole.
        QFile client(scenario.site().config().filePath(QStringLiteral("client.ini")));
        QVERIFY(client.open(QIODevice::Append));
        client.write("\n[svendus]\namount_column=\"Montant; drop table SVendus\"\n");
    } else if (fault == QLatin1String("csv")) {
        // Called for its effect on client.ini: with a key settled, the refusal comes from the CSV
        // target and not from a missing key.
        soldItemKeyOf(scenario);
        options << QStringLiteral("--csv") << dir.filePath(QStringLiteral("absent/out.csv"));
    }
    // A node that is no file, refused by name and left as it was.
    const QString node = dir.filePath(QStringLiteral("node"));
    // Stays empty for the faults that make no node, and so tells the checks below whether there is
    // one to look at.
    QString identity;
#ifdef Q_OS_UNIX
    if (fault == QLatin1String("pipe") || fault == QLatin1String("device")) {
        soldItemKeyOf(scenario);
        const QString made = fault == QLatin1String("pipe")
                                 ? testsupport::makeNamedPipe(node)
                                 : testsupport::makeCharacterDevice(node);
        // The helpers return an error text, empty when the node was made.
        QVERIFY2(made.isEmpty(), qPrintable(made));
        identity = testsupport::nodeIdentity(node);
        options << QStringLiteral("--csv") << node;
    }
#endif

    const Run run = preview(scenario, options);
    QVERIFY2(run.exitCode == kFailure, qPrintable(run.describe()));
    QVERIFY2(run.err.startsWith(message), qPrintable(run.describe()));
    QCOMPARE(run.out, QString());
    QCOMPARE(scenario.site().soldItems(), before);
    // What the folder may hold afterwards: nothing, or the node alone. A partial CSV file or a
    // database created by mistake would show up in the listing. QDir::System is needed because Qt
    // leaves pipes and devices out without it.
    QStringList left;
    if (!identity.isEmpty()) {
        QVERIFY2(run.err.startsWith(message + QLatin1Char(' ') + node + QStringLiteral(" refusée")),
                 qPrintable(run.describe()));
        // The same identity means that the node was not deleted and replaced by an ordinary file
        // of the same name.
        QCOMPARE(testsupport::nodeIdentity(node), identity);
        left << QStringLiteral("node");
    }
    QCOMPARE(QDir(dir.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::System),
             left);
    // The result is a position in the list of secrets, negative when none was found. The message
    // gives the position alone, so a failing test does not print the secret in its own log.
    const int secret = tooltest::firstSecretIn({run.out, run.err}, scenario.secrets());
    QVERIFY2(secret < 0, qPrintable(QStringLiteral("secret #%1 printed").arg(secret)));
}

// Mistakes in the command line itself, which exit with 2 where refusedInput expects 1. "-" is
// refused for --xlsx alone: exportsReadAlikeEverywhere uses it with --csv.
void TestPreview::refusedCommandLine_data()
{
    QTest::addColumn<QStringList>("options");
    QTest::newRow("--periode without its value") << QStringList{QStringLiteral("--periode")};
    QTest::newRow("--csv without its value") << QStringList{QStringLiteral("--csv")};
    QTest::newRow("--xlsx without its value") << QStringList{QStringLiteral("--xlsx")};
    // A workbook is binary: never to a terminal.
    QTest::newRow("--xlsx to standard output")
        << QStringList{QStringLiteral("--xlsx"), QStringLiteral("-")};
    QTest::newRow("an option of another command")
        << QStringList{QStringLiteral("--pathologie"), QStringLiteral("2")};
    QTest::newRow("a word after the command") << QStringList{QStringLiteral("2402")};
}

void TestPreview::refusedCommandLine()
{
    CFP_ENGINE_INDEPENDENT();
    QFETCH(QStringList, options);
    // The engine is fixed here instead of being taken from the global row, as the command line is
    // refused alike whatever the database.
    ToolScenario scenario(sqldialect::Engine::Sqlite, true);
    const Run run = preview(scenario, options);
    QVERIFY2(run.exitCode == kRefused, qPrintable(run.describe()));
    // Just the end is compared: the hint is common to the rows, while the text before it depends
    // on the mistake.
    QVERIFY2(run.err.endsWith(QStringLiteral("\nEssayez « cfp-admin --help » pour plus "
                                             "d'informations.\n")),
             qPrintable(run.describe()));
    QCOMPARE(run.out, QString());
}

void TestPreview::exportsReadAlikeEverywhere_data()
{
    QTest::addColumn<QString>("locale");
    // Short dates read 29 Feb 2024, 29/02/2024 and 2/29/24 in these.
    for (const char *locale : {"C.UTF-8", "fr_FR.UTF-8", "en_US.UTF-8"}) {
        QTest::newRow(qPrintable(QStringLiteral("LANG=") + QLatin1String(locale)))
            << QString::fromLatin1(locale);
    }
}

// Both exports of one run, as a spreadsheet and a script read them:
// values from the pathology system that a spreadsheet would run, a
// negative key, a file already there, standard output, a named pipe, and
// the workstation's locale.
void TestPreview::exportsReadAlikeEverywhere()
{
    QFETCH_GLOBAL(sqldialect::Engine, engine);
    QFETCH(QString, locale);
    ToolScenario scenario(engine, false);
    // The Requisition values start with =, +, - and @, the characters by which a spreadsheet may
    // take a cell for a formula.
    scenario.site().addSoldItems({QStringLiteral("012402a|=1+2|"),
                                  QStringLiteral("012402b|+SUM(1)|"),
                                  QStringLiteral("012402c|-3+4|"), QStringLiteral("012402d|@A1|")});
    // Each text is "NoVente|periodeIntegre": "-3|012402a" gives the key -3 to item 012402a.
    for (const char *key : {"-3|012402a", "7|012402b", "8|012402c", "9|012402d"}) {
        const QString k = QString::fromLatin1(key);
        scenario.site().departement().exec(
            QStringLiteral("UPDATE SVendus SET NoVente = %1 WHERE periodeIntegre = '%2'")
                .arg(k.section(QLatin1Char('|'), 0, 0), k.section(QLatin1Char('|'), 1)));
    }
    scenario.site().pathology().addRequests({QStringLiteral("=1+2|1|14|2024-02-10 10:00:00.000"),
                                             QStringLiteral("+SUM(1)|2|14|2024-02-11 10:00:00.000"),
                                             QStringLiteral("-3+4|3|14|2024-02-12 10:00:00.000"),
                                             QStringLiteral("@A1|4|14|2024-02-13 10:00:00.000")});
    // LC_ALL takes precedence over LANG and the other LC_ variables, so the row's locale holds
    // whatever the machine's settings. It reaches the program through this environment; the test's
    // own process, where the window runs, keeps its locale.
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("LC_ALL"), locale);
    environment.insert(QStringLiteral("LANG"), locale);
    const auto run = [&](const QStringList &arguments) {
        return scenario.admin(arguments, environment);
    };
    // The journal has to exist before the window runs, because the exports and listings below read
    // that run as operation 1.
    const Run created = run({QStringLiteral("journal"), QStringLiteral("create")});
    QVERIFY2(created.exitCode == 0, qPrintable(created.describe()));
    // NoVente as the engine spells it.
    const QStringList key = soldItemKeyOf(scenario);
    // The expected CSV texts below have a single key column in front.
    QCOMPARE(key.size(), 1);
    const QByteArray keyName = key.first().toUtf8();
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    // A file of this name would mean that "-" had been taken as a path. It must be absent now for
    // the check near the end to prove anything.
    const QString dash = QDir::current().filePath(QStringLiteral("-"));
    QVERIFY(!QFileInfo::exists(dash));

    // The preview: ISO dates, an apostrophe before each formula, the key -3 a number.
    const QString apercu = dir.filePath(QStringLiteral("apercu.csv"));
    // Ends with --csv, so each run appends its own target.
    const QStringList previewLine{QStringLiteral("preview"), QStringLiteral("--periode"),
                                  QStringLiteral("2402"), QStringLiteral("--csv")};
    const Run first = run(previewLine + QStringList{apercu});
    QVERIFY2(first.exitCode == kSomethingToStamp, qPrintable(first.describe()));
    // On a new file the report does not mention the CSV; the second run below, which replaces it,
    // must say so.
    QVERIFY2(!first.out.contains(QStringLiteral("Fichier CSV")), qPrintable(first.describe()));
    // The lines follow Requisition in character order, + then - then = then @, which puts the key
    // -3 third. The apostrophe goes before the text -3+4 but not before the number -3.
    const QByteArray previewCsv("\xEF\xBB\xBF" + keyName +
                                ";Requisition;periodeIntegre;DateFacturation;Recherche\r\n"
                                "7;'+SUM(1);012402b;2024-02-29;1\r\n"
                                "8;'-3+4;012402c;2024-02-29;1\r\n"
                                "-3;'=1+2;012402a;2024-02-29;1\r\n"
                                "9;'@A1;012402d;2024-02-29;1\r\n");
    QCOMPARE(testsupport::readAll(apercu), previewCsv);
    const Run again = run(previewLine + QStringList{apercu});
    QVERIFY2(again.exitCode == kSomethingToStamp, qPrintable(again.describe()));
    QCOMPARE(again.out.trimmed().section(QLatin1Char('\n'), -1),
             QStringLiteral("Fichier CSV écrit dans %1 (fichier existant remplacé).").arg(apercu));
    // The same bytes again: the second run replaced the file and did not append to it.
    QCOMPARE(testsupport::readAll(apercu), previewCsv);
    // "-": the same bytes on standard output, the report beside them.
    const Run piped = run(previewLine + QStringList{QStringLiteral("-")});
    // With the CSV on standard output the report moves to the error output, so a script reading
    // the first gets nothing but the file.
    QVERIFY2(piped.exitCode == kSomethingToStamp, qPrintable(piped.describe()));
    QCOMPARE(piped.out, QString::fromUtf8(previewCsv));
    QCOMPARE(lineStarting(piped.err, QStringLiteral("Articles vendus à dater")),
             QStringLiteral("Articles vendus à dater du 2024-02-29 : 4"));

    {
        // Runs after the previews, since it stamps the four items and would leave them nothing to
        // announce. It also writes the journal operation that the rest of the test reads.
        WindowHarness harness;
        QVERIFY(harness.start());
        QVERIFY(harness.select(QStringLiteral("2402")));
        harness.run(true);
        QCOMPARE(harness.errorBoxes(), QStringList());
    }

    // The journal's export: the same form.
    const QString operation = dir.filePath(QStringLiteral("operation-1.csv"));
    const QStringList showLine{QStringLiteral("journal"), QStringLiteral("show"),
                               QStringLiteral("1"), QStringLiteral("--csv")};
    // The journal lists the key -3 first, where the preview had it third. The last column reads
    // "oui" because nothing has changed the dates since the run.
    const QByteArray journalCsv("\xEF\xBB\xBF" + keyName +
                                ";Requisition;periodeIntegre;Date écrite;La porte encore\r\n"
                                "-3;'=1+2;012402a;2024-02-29;oui\r\n"
                                "7;'+SUM(1);012402b;2024-02-29;oui\r\n"
                                "8;'-3+4;012402c;2024-02-29;oui\r\n"
                                "9;'@A1;012402d;2024-02-29;oui\r\n");
    // The common beginning of both messages; the endings differ according to whether the file was
    // new or replaced.
    const QString exported =
        QStringLiteral("4 ligne(s) de l'opération n° 1 exportée(s) dans %1").arg(operation);
    const Run shown = run(showLine + QStringList{operation});
    QVERIFY2(shown.exitCode == 0, qPrintable(shown.describe()));
    QCOMPARE(shown.out, exported + QStringLiteral(".\n"));
    QCOMPARE(testsupport::readAll(operation), journalCsv);
    const Run shownAgain = run(showLine + QStringList{operation});
    QVERIFY2(shownAgain.exitCode == 0, qPrintable(shownAgain.describe()));
    QCOMPARE(shownAgain.out, exported + QStringLiteral(" (fichier existant remplacé).\n"));
    const Run shownPiped = run(showLine + QStringList{QStringLiteral("-")});
    QVERIFY2(shownPiped.exitCode == 0, qPrintable(shownPiped.describe()));
    QCOMPARE(shownPiped.out, QString::fromUtf8(journalCsv));
    QCOMPARE(shownPiped.err, QStringLiteral("4 ligne(s) de l'opération n° 1 exportée(s) sur la "
                                            "sortie standard.\n"));
    QVERIFY2(!QFileInfo::exists(dash), "a file named \"-\" was written");
#ifdef Q_OS_UNIX
    const QString pipe = dir.filePath(QStringLiteral("pipe"));
    const QString made = testsupport::makeNamedPipe(pipe);
    QVERIFY2(made.isEmpty(), qPrintable(made));
    const QString identity = testsupport::nodeIdentity(pipe);
    // Opening a named pipe for writing normally waits for a reader, and there is none here, so the
    // export has to recognise the pipe and refuse it.
    const Run refused = run(showLine + QStringList{pipe});
    QVERIFY2(refused.exitCode == kFailure, qPrintable(refused.describe()));
    QVERIFY2(refused.err.startsWith(
                 QStringLiteral("cfp-admin : Écriture du fichier CSV %1 refusée").arg(pipe)),
             qPrintable(refused.describe()));
    QCOMPARE(refused.out, QString());
    QCOMPARE(testsupport::nodeIdentity(pipe), identity);
#endif

    // The listings: dd/MM/yyyy whatever the locale.
    const Run listed = run({QStringLiteral("journal"), QStringLiteral("list")});
    // simplified() below folds the padding between columns, so the check does not depend on their
    // widths.
    QVERIFY2(listed.exitCode == 0, qPrintable(listed.describe()));
    // The run's line, the second; the chain's head follows the table.
    QVERIFY2(listed.out.trimmed()
                 .section(QLatin1Char('\n'), 1, 1)
                 .simplified()
                 .endsWith(QStringLiteral(" 2402 29/02/2024 4 4 non")),
             qPrintable(listed.describe()));
    const Run table = run({QStringLiteral("journal"), QStringLiteral("show"), QStringLiteral("1")});
    QVERIFY2(table.exitCode == 0, qPrintable(table.describe()));
    QCOMPARE(lineStarting(table.out, QStringLiteral("  Période")),
             QStringLiteral("  Période 2402, date de facturation 29/02/2024"));
    // The same bounds as in the preview, in the listing's date form: S is 01/02/2024 and the
    // second search starts 365 days earlier, on 01/02/2023.
    QCOMPARE(lineStarting(table.out, QStringLiteral("  Recherche")),
             QStringLiteral("  Recherche du 01/02/2024 au 29/02/2024 23:59:59.997, et depuis le "
                            "01/02/2023 pour les colorations"));
    // Section 1 onwards of the text cut at blank lines: the details above the first blank line go,
    // and the table stays.
    QStringList rows =
        table.out.trimmed().section(QStringLiteral("\n\n"), 1).split(QLatin1Char('\n'));
    for (QString &row : rows)
        row = row.simplified();
    // The values appear here as stored, "=1+2" without an apostrophe: the mark belongs to the CSV
    // exports, not to the terminal's listing.
    QCOMPARE(rows, (QStringList{key.first() + QStringLiteral(" Requisition periodeIntegre Date "
                                                             "écrite La porte encore"),
                                QStringLiteral("-3 =1+2 012402a 29/02/2024 oui"),
                                QStringLiteral("7 +SUM(1) 012402b 29/02/2024 oui"),
                                QStringLiteral("8 -3+4 012402c 29/02/2024 oui"),
                                QStringLiteral("9 @A1 012402d 29/02/2024 oui")}));
}

// prepareProcess comes before the application object, so what it sets up is in place when Qt
// starts. A QApplication is needed because the tests open the window. The exit code is that of
// qExec, zero when the tests pass.
int main(int argc, char **argv)
{
    testsupport::prepareProcess();
    QApplication app(argc, argv);
    TestPreview test;
    return QTest::qExec(&test, argc, argv);
}

#include "test_preview.moc"
