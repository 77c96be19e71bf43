// Bad input handled (docs/reliability.md): what the site holds or a file
// says that the tool must refuse clearly, writing nothing, on both engines.
#include "app/main_window.h"
#include "data/common/sql_dialect.h"
#include "data/config/client_config.h"
#include "tests/support/engine_rows.h"
#include "tests/support/february_data.h"
#include "tests/support/run_texts.h"
#include "tests/support/secret_search.h"
#include "tests/support/test_connection.h"
#include "tests/support/testsupport.h"
#include "tests/support/tool_scenario.h"
#include "tests/support/window_harness.h"

#include <memory>
#include <QApplication>
#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QTest>
#include <QUuid>

using testsupport::SettingsRecord;
using testsupport::TestConnection;
using tooltest::shownSecret;
using tooltest::ToolScenario;
using tooltest::WindowHarness;

using runtext::adjusted;
using runtext::found;

namespace {

// Expected in the error box when a run is started with no period chosen. Tests whose start fails
// before the periods are listed use it: their list stays empty, so the run has nothing to work on.
const QString kNoPeriod = QStringLiteral("Aucune période sélectionnée");

// The sold items as they stand when a test expects that nothing was written; kAfter2402 is the
// same list after one successful run on period 2402. Comparing whole lists also catches a change
// to an item that should have been left alone.
const QStringList &kBefore = february::kSold;
const QStringList &kAfter2402 = february::kSoldAfter;

// Counts the sold items that carry a billing date. The query itself needs SVendus and its
// DateFacturation column, so it can't be used once a test has dropped either of them.
int billedCount(const ToolScenario &scenario)
{
    return scenario.site()
        .departement()
        .scalar(QStringLiteral("SELECT count(*) FROM SVendus WHERE DateFacturation IS NOT NULL"))
        .toInt();
}

// A login of its own on the test server that may read the pathology database.
void createPathologyRole(const ToolScenario &scenario, const QString &role, const QString &password)
{
    // Two connections are needed: a PostgreSQL role belongs to the whole server and can be created
    // from any database, but table grants apply only inside the database they are issued in.
    // Neither statement takes bound parameters, so name and password are quoted into the text.
    // Both go through a single arg() call, which substitutes in one pass; with chained calls, a
    // percent sign followed by a digit in the name could be taken for a placeholder.
    TestConnection::postgres(QStringLiteral("postgres"))
        .exec(QStringLiteral("CREATE ROLE %1 LOGIN PASSWORD %2")
                  .arg(testsupport::sqlIdentifier(role), testsupport::sqlLiteral(password)));
    // The grant covers the tables that exist at this moment, so the pathology tables must have
    // been created before this is called.
    TestConnection::postgres(scenario.pathologyDatabaseName())
        .exec(QStringLiteral("GRANT SELECT ON ALL TABLES IN SCHEMA public TO %1")
                  .arg(testsupport::sqlIdentifier(role)));
}

// The engine's own words for a missing table or column.
QRegularExpression missingObject(sqldialect::Engine engine, const QString &object)
{
    // The name is escaped so that it is matched as plain text inside the pattern.
    const QString name = QRegularExpression::escape(object);
    // The optional prefix accepts a schema or alias before the name, and on PostgreSQL the quotes
    // are optional too. Case is ignored because PostgreSQL folds unquoted names to lower case:
    // with object "DATEDEBUT", the text column "datedebut" does not exist still matches.
    return QRegularExpression(
        engine == sqldialect::Engine::Sqlite
            ? QStringLiteral("no such (table|column): (\\w+\\.)?%1\\b").arg(name)
            : QStringLiteral("(relation|column) \"?(\\w+\\.)?%1\"? does not exist").arg(name),
        QRegularExpression::CaseInsensitiveOption);
}

} // namespace

// Each test follows the same order: build a ToolScenario, spoil one thing in it, then start a
// WindowHarness. The damage has to come before start(), because the settings and the periods are
// read there. The test then reads the error boxes, checks that the window is still enabled, checks
// the department's data, and ends by requiring that shownSecret() finds nothing. Qt Test pairs a
// slot with its _data function by name, so the two must be renamed together.
class TestBadInput : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // Data given here is global: Qt Test repeats the other tests, with all their own rows, for
    // each engine row. The tests read it back with QFETCH_GLOBAL.
    void initTestCase_data() { testsupport::addEngineRows(); }
    void initTestCase();
    void init();

    void periodCodeThatIsNotANumber_data();
    void periodCodeThatIsNotANumber();
    void settingsRecordUnusable_data();
    void settingsRecordUnusable();
    void missingTableOrColumn_data();
    void missingTableOrColumn();
    void accessNumbersMatchExactly_data();
    void accessNumbersMatchExactly();
    void settingsValuesTravelUnchanged_data();
    void settingsValuesTravelUnchanged();
    void deploymentFileRefused_data();
    void deploymentFileRefused();

private:
    // Created once before the first test and kept until the test object is destroyed, so it lives
    // through all the rows. Its content is emptied through the static clear() rather than by
    // making a new log.
    std::unique_ptr<tooltest::MessageLog> m_log;
};

void TestBadInput::initTestCase()
{
    m_log = std::make_unique<tooltest::MessageLog>();
}

void TestBadInput::init()
{
    // Stands in init() because Qt Test calls that before each row, when the current engine is
    // known.
    CFP_REQUIRE_ENGINE();
    // Messages left by an earlier row must not count in the checks of the next one.
    tooltest::MessageLog::clear();
}

// The first two characters of each code are not an integer, while the last two are valid digits.
// The failure can therefore only come from the front part.
void TestBadInput::periodCodeThatIsNotANumber_data()
{
    QTest::addColumn<QString>("annee");
    const auto row = [&](const char *name, const QString &annee) { QTest::newRow(name) << annee; };
    row("two letters", QStringLiteral("ab01"));
    row("a digit then a letter", QStringLiteral("1a01"));
    row("a non-ASCII letter", QStringLiteral("é101"));
    row("punctuation", QStringLiteral("%;01"));
}

void TestBadInput::periodCodeThatIsNotANumber()
{
    QFETCH_GLOBAL(sqldialect::Engine, engine);
    QFETCH(QString, annee);
    ToolScenario scenario(engine);
    // Added to the ordinary periods before the window starts, since the list is read during the
    // start. The code is bound as a parameter, so the percent sign and the accented letter reach
    // the table as they are.
    scenario.site().general().exec(
        QStringLiteral("INSERT INTO Periodes (Annee, Periode, Datedebut, Datefin) VALUES (?, 1, "
                       "'2023-12-01', '2023-12-31')"),
        {annee});
    WindowHarness harness;
    QVERIFY(harness.start());

    // The whole list is compared, so a second box would fail the test. The message quotes just the
    // two characters that were converted: "1a01" is reported as '1a'.
    QCOMPARE(harness.errorBoxes(),
             QStringList{
                 QStringLiteral("'%1' n'est pas une valeur entière valide.").arg(annee.left(2))});
    QVERIFY(harness.window().isEnabled());
    // The program goes on: the other periods are listed and a run works.
    QCOMPARE(harness.window().periods().DSPeriodes.rowCount(), 4);
    QVERIFY(harness.select(QStringLiteral("2402")));
    harness.run();
    // Still the one box from the start: the run on a good period must add none.
    QCOMPARE(harness.errorBoxes().size(), 1);
    QCOMPARE(harness.label("fcLabel4"), adjusted(3));
    QCOMPARE(scenario.site().soldItems(), kAfter2402);
    QCOMPARE(shownSecret(harness, scenario), QString());
}

// The column "problem" selects the branch in the test that does the damage. A non-empty startBox
// also means that no period gets listed, and so the later run can only report kNoPeriod.
void TestBadInput::settingsRecordUnusable_data()
{
    QTest::addColumn<QString>("problem");
    QTest::addColumn<QString>("startBox"); // empty: the start shows no box
    QTest::addColumn<QString>("runBox");
    const QString wrong =
        QStringLiteral("Mot de passe de chiffrement incorrect pour la table Configinteg.adt");
    const QString unreadable = QStringLiteral("L'enregistrement 1 de la table Configinteg.adt est "
                                              "illisible");
    const QString patho = QStringLiteral("pathologie");
    QTest::newRow("the record is sealed with another password")
        << "other password" << wrong << kNoPeriod;
    QTest::newRow("the deployment file gives an empty settings password")
        << "empty password" << wrong << kNoPeriod;
    QTest::newRow("the record was altered in the database") << "altered" << unreadable << kNoPeriod;
    QTest::newRow("the settings table is missing")
        << "no table" << QStringLiteral("Ouverture de la table Configinteg.adt impossible")
        << kNoPeriod;
    // With no record, or a record that opens but holds nothing, the start succeeds and the periods
    // are listed. The lack is noticed only when the run needs the pathology settings, hence the
    // different text for the run.
    QTest::newRow("the settings table holds no record") << "no record" << QString() << patho;
    QTest::newRow("every field of the record is empty") << "empty fields" << QString() << patho;
}

void TestBadInput::settingsRecordUnusable()
{
    QFETCH_GLOBAL(sqldialect::Engine, engine);
    QFETCH(QString, problem);
    QFETCH(QString, startBox);
    QFETCH(QString, runBox);
    ToolScenario scenario(engine);
    const SettingsRecord record = scenario.defaultRecord();
    if (problem == QLatin1String("other password")) {
        // The record is sealed again under a new password while the deployment file keeps the old
        // one. The next branch does the reverse: the record stays as it is and the file's password
        // becomes empty.
        scenario.writeRecord(record, tooltest::uniqueSecret(QStringLiteral("Autre")));
    } else if (problem == QLatin1String("empty password")) {
        scenario.writeDeployment(QString(), scenario.pathoDefaultPassword());
    } else if (problem == QLatin1String("altered")) {
        const TestConnection side = scenario.site().departement();
        const QVector<QVariantList> rows =
            side.rows(QStringLiteral("SELECT RecNo, Sealed FROM Configinteg"));
        // Exactly one record is expected, so the bytes read here and the row updated below are the
        // same one.
        QCOMPARE(rows.size(), 1);
        QByteArray sealed = rows[0][1].toByteArray();
        // Flips the lowest bit of the middle byte, for example 0x41 to 0x40 at index 50 of 100.
        // The exclusive or changes the byte whatever its value, and the length stays the same, so
        // only the content can give the alteration away.
        sealed[sealed.size() / 2] = char(sealed[sealed.size() / 2] ^ 0x01);
        side.exec(QStringLiteral("UPDATE Configinteg SET Sealed = ? WHERE RecNo = ?"),
                  {sealed, rows[0][0]});
    } else if (problem == QLatin1String("no table")) {
        scenario.dropSettingsTable();
    } else if (problem == QLatin1String("no record")) {
        scenario.site().departement().exec(QStringLiteral("DELETE FROM Configinteg"));
    } else {
        // Written with the right password, so the record opens normally and only its empty fields
        // are under test.
        SettingsRecord empty;
        empty.pathologie = 0;
        empty.pathoUser = empty.pathoPassword = empty.pathoAlias = QString();
        empty.laboPassword = empty.bsPassword = QString();
        scenario.writeRecord(empty, scenario.configIntegPassword());
    }
    WindowHarness harness;
    QVERIFY(harness.start());

    const QStringList atStart = harness.errorBoxes();
    if (startBox.isEmpty()) {
        QCOMPARE(atStart, QStringList{});
        // A period must be selected here; otherwise the run would stop at kNoPeriod and never
        // reach the pathology settings.
        QVERIFY(harness.select(QStringLiteral("2402")));
    } else {
        QCOMPARE(atStart.size(), 1);
        QVERIFY2(atStart.first().contains(startBox), qPrintable(atStart.first()));
        QCOMPARE(harness.window().periods().DSPeriodes.rowCount(), 0);
    }
    // Nothing else is broken: the window answers and a run ends in an error box.
    QVERIFY(harness.window().isEnabled());
    harness.run();
    const QStringList boxes = harness.errorBoxes();
    // The run adds exactly one box to those of the start, so the last box in the list is the run's
    // own.
    QCOMPARE(boxes.size(), atStart.size() + 1);
    QVERIFY2(boxes.last().contains(runBox), qPrintable(boxes.last()));
    QVERIFY(harness.window().isEnabled());
    // Focus may move only once pending events are handled, so the check is retried for a while
    // instead of being made once.
    QTRY_VERIFY(harness.gridHasFocus());
    QCOMPARE(scenario.site().soldItems(), kBefore);
    QCOMPARE(shownSecret(harness, scenario), QString());
}

// The flag atStart is true for the period table, which is read when the window starts; the
// department and pathology tables are first touched by a run. The flag billedReadable is false for
// the two rows where billedCount() could not execute its own query.
void TestBadInput::missingTableOrColumn_data()
{
    QTest::addColumn<QString>("database");
    QTest::addColumn<QStringList>("statements");
    QTest::addColumn<QString>("object");
    QTest::addColumn<bool>("atStart");
    QTest::addColumn<bool>("billedReadable");
    const auto row = [&](const char *name, const char *database, const QStringList &statements,
                         const char *object, bool atStart, bool billedReadable) {
        QTest::newRow(name) << QString::fromLatin1(database) << statements
                            << QString::fromLatin1(object) << atStart << billedReadable;
    };
    row("general: the period table is missing", "general", {"DROP TABLE Periodes"}, "Periodes",
        true, true);
    // The index goes first because SQLite refuses to drop a column that an index still uses. The
    // same order is kept in the other rows that drop an indexed column.
    row("general: the period table has no start date column", "general",
        {"DROP INDEX CSDATEDEBUT", "ALTER TABLE Periodes DROP COLUMN Datedebut"}, "DATEDEBUT", true,
        true);
    row("department: SVendus is missing", "departement", {"DROP TABLE SVendus"}, "SVendus", false,
        false);
    row("department: SVendus has no DateFacturation column", "departement",
        {"ALTER TABLE SVendus DROP COLUMN DateFacturation"}, "DateFacturation", false, false);
    row("department: SVendus has no periodeIntegre column", "departement",
        {"ALTER TABLE SVendus DROP COLUMN periodeIntegre"}, "periodeIntegre", false, true);
    row("department: SVendus has no Requisition column, found by the update", "departement",
        {"DROP INDEX SVendusRequisition", "ALTER TABLE SVendus DROP COLUMN Requisition"},
        "Requisition", false, true);
    row("pathology: subrequests_VN is missing", "pathology", {"DROP TABLE subrequests_VN"},
        "subrequests_VN", false, true);
    row("pathology: Stains is missing", "pathology", {"DROP TABLE Stains"}, "Stains", false, true);
    row("pathology: subrequests_VN has no SubReqStatusDate column", "pathology",
        {"DROP INDEX subrequests_VN_Status",
         "ALTER TABLE subrequests_VN DROP COLUMN SubReqStatusDate"},
        "SubReqStatusDate", false, true);
}

void TestBadInput::missingTableOrColumn()
{
    QFETCH_GLOBAL(sqldialect::Engine, engine);
    QFETCH(QString, database);
    QFETCH(QStringList, statements);
    QFETCH(QString, object);
    QFETCH(bool, atStart);
    QFETCH(bool, billedReadable);
    ToolScenario scenario(engine);
    if (database == QLatin1String("general"))
        scenario.site().general().execAll(statements);
    else if (database == QLatin1String("departement"))
        scenario.site().departement().execAll(statements);
    else
        scenario.site().pathology().connection().execAll(statements);
    WindowHarness harness;
    QVERIFY(harness.start());
    // For these rows the start must show no box at all, which proves that the missing object is
    // met during the run. Joining the boxes into one string makes a failure print their text.
    if (!atStart) {
        QCOMPARE(harness.errorBoxes().join(QLatin1Char('\n')), QString());
        QVERIFY(harness.select(QStringLiteral("2402")));
    }
    harness.run();

    const QStringList boxes = harness.errorBoxes();
    // A failure at the start gives two boxes: the engine's error, then kNoPeriod from the run on
    // an empty list. Otherwise the run's own error is the only one. In both cases the engine's
    // text is in the first box.
    QCOMPARE(boxes.size(), atStart ? 2 : 1);
    const QRegularExpression engineText = missingObject(engine, object);
    QVERIFY2(engineText.match(boxes.first()).hasMatch(), qPrintable(boxes.first()));
    if (atStart) {
        QCOMPARE(harness.window().periods().DSPeriodes.rowCount(), 0);
        QVERIFY2(boxes.last().contains(kNoPeriod), qPrintable(boxes.last()));
    }
    QVERIFY(harness.window().isEnabled());
    QTRY_VERIFY(harness.gridHasFocus());
    // One dated item is the count expected after a failed run; a higher one would mean that the
    // run had stamped items before it stopped.
    if (billedReadable)
        QCOMPARE(billedCount(scenario), 1);
    QCOMPARE(shownSecret(harness, scenario), QString());
}

// Each row gives the access numbers put in the pathology database and the requisitions put in
// SVendus. The requisitions hold the same values plus near misses, which must stay without a date.
void TestBadInput::accessNumbersMatchExactly_data()
{
    QTest::addColumn<QStringList>("accessNumbers");
    QTest::addColumn<QStringList>("requisitions");
    const auto row = [&](const char *name, const QStringList &accessNumbers,
                         const QStringList &requisitions) {
        QTest::newRow(name) << accessNumbers << requisitions;
    };
    // Decodes the literals as UTF-8, which the accented letters in some rows need.
    const auto s = [](const char *text) { return QString::fromUtf8(text); };
    row("quotes and semicolons", {s("O'Brien"), s("a\"b"), s("A;1")},
        {s("O'Brien"), s("OBrien"), s("o'brien"), s("a\"b"), s("ab"), s("A;1"), s("A;"), s("A")});
    // The near misses are what pattern matching would accept: "5000" fits "50%" and "a1b" fits
    // "_1%" when the signs are read as SQL wildcards.
    row("braces and percent signs", {s("{B}1"), s("50%"), s("_1%")},
        {s("{B}1"), s("{B}"), s("B1"), s("50%"), s("50"), s("5000"), s("_1%"), s("a1b"), s("_1")});
    row("non-ASCII letters", {s("Zoé1"), s("Ærø")},
        {s("Zoé1"), s("Zoe1"), s("ZOÉ1"), s("zoé1"), s("Ærø"), s("Aero"), s("ærø")});
    row("blanks at either end", {s(" A002"), s("A003 ")},
        {s(" A002"), s("A002"), s("  A002"), s("A003 "), s("A003"), s("A003  "), s(" A003")});
    // The near misses are one character shorter, one longer, and the same value with a trailing
    // blank, so neither cutting nor padding to 10 characters can pass unnoticed.
    row("10 characters exactly", {s("0123456789")},
        {s("0123456789"), s("012345678"), s("0123456789 "), s("01234567890")});
    // "0123456789X" and "0123456789Y" become equal if either side is cut to 10 characters.
    row("more than 10 characters", {s("0123456789X"), s("ABCDEFGHIJKLMNOPQRS")},
        {s("0123456789X"), s("0123456789"), s("0123456789Y"), s("ABCDEFGHIJKLMNOPQRS"),
         s("ABCDEFGHIJ")});
    row("text that reads as SQL",
        {s("x');DROP--"), s("1 OR 1=1"), s(":DateFinPe"), s("#PathoClose")},
        {s("x');DROP--"), s("x"), s("1 OR 1=1"), s("1"), s(":DateFinPe"), s("#PathoClose"),
         s("PathoClose")});
}

void TestBadInput::accessNumbersMatchExactly()
{
    QFETCH_GLOBAL(sqldialect::Engine, engine);
    QFETCH(QStringList, accessNumbers);
    QFETCH(QStringList, requisitions);
    // Without the ordinary data, the only requests and sold items are those of the row, so the
    // counts and lists below can be compared exactly.
    ToolScenario scenario(engine, /*ordinaryData=*/false);
    if (scenario.site().isPostgres()) {
        // Room for the longer values on both sides; SQLite does not limit text.
        scenario.site().pathology().connection().exec(
            QStringLiteral("ALTER TABLE subrequests_VN ALTER COLUMN "
                           "AccessNumber TYPE varchar(40)"));
        scenario.site().departement().exec(
            QStringLiteral("ALTER TABLE SVendus ALTER COLUMN Requisition TYPE varchar(40)"));
    }
    QStringList requests;
    // The arg() call applies to the literal alone, before the concatenation, so percent signs in
    // an access number are never taken for placeholders.
    for (int i = 0; i < accessNumbers.size(); ++i)
        requests << accessNumbers[i] + QStringLiteral("|%1|14|2024-02-10 10:00:00.000").arg(i + 1);
    scenario.site().pathology().addRequests(requests);
    QStringList sold;
    QStringList expected;
    for (int i = 0; i < requisitions.size(); ++i) {
        // The index is padded to two digits to keep the keys distinct and of equal length: item 3
        // gets "01240203". The last field of a sold item is left empty, meaning no billing date
        // yet.
        const QString periode = QStringLiteral("012402%1").arg(i, 2, 10, QLatin1Char('0'));
        sold << periode + QLatin1Char('|') + requisitions[i] + QLatin1Char('|');
        // Exactly: the same characters, every one of them.
        expected << periode + QLatin1Char('|') + requisitions[i] + QLatin1Char('|') +
                        (accessNumbers.contains(requisitions[i]) ? QStringLiteral("2024-02-29")
                                                                 : QString());
    }
    scenario.site().addSoldItems(sold);
    // Sorted so that the comparison with soldItems() does not depend on the order in which the row
    // lists its requisitions.
    expected.sort();
    // Counts the requisitions that have an exact match. In the row with quotes and semicolons, 8
    // items are sold and 3 match, so the label must report 3 adjusted.
    int stamped = 0;
    for (const QString &requisition : requisitions)
        stamped += accessNumbers.contains(requisition) ? 1 : 0;

    WindowHarness harness;
    QVERIFY(harness.start());
    QVERIFY(harness.select(QStringLiteral("2402")));
    harness.run();

    QCOMPARE(harness.errorBoxes().join(QLatin1Char('\n')), QString());
    QCOMPARE(harness.label("fcLabel2"), found(int(accessNumbers.size())));
    // Near misses do not matter here: the transfer takes the requests found in pathology, whether
    // or not an item was sold for them.
    QStringList transferred = accessNumbers;
    transferred.sort();
    QCOMPARE(harness.pathoCloseRows(), transferred);
    QCOMPARE(harness.label("fcLabel4"), adjusted(stamped));
    QCOMPARE(scenario.site().soldItems(), expected);
    QCOMPARE(shownSecret(harness, scenario), QString());
}

void TestBadInput::settingsValuesTravelUnchanged_data()
{
    QTest::addColumn<testsupport::CaseEngine>("caseEngine");
    // Names the setting that receives the value: "settings", "password", "user" or "alias". It
    // decides which branch of the test writes it.
    QTest::addColumn<QString>("slot");
    // %REMOTE%, %TRAP%: the databases; %USER%, %PASSWORD%: the right login, so
    // that a value read as two attributes would reach the trap.
    QTest::addColumn<QString>("value");
    // In the "settings" rows this is instead the password the record is sealed with, and empty
    // means the same as the value. In the other rows, empty means that no login is created.
    QTest::addColumn<QString>("serverValue"); // the login's password on the server
    QTest::addColumn<QString>("outcome");     // "ok" or a part of the error box
    const QString odd = QStringLiteral(" p'a\"s%s{w}o}rd-été ");
    const QString refused = QStringLiteral("de la connexion de pathologie contient « ; »");
    const QString wrongSettings = QStringLiteral("Mot de passe de chiffrement incorrect");
    QTest::newRow(
        "a settings password with quotes, semicolons, commas, braces, percent signs, non-ASCII "
        "letters and blanks at both ends opens the record")
        << testsupport::kEveryEngine << "settings" << QStringLiteral("  c'l\"é;,{}%=x  ")
        << QString() << "ok";
    QTest::newRow("a settings password that differs from the record's by its blanks is refused")
        << testsupport::kEveryEngine << "settings" << QStringLiteral("Clé-à-blancs")
        << QStringLiteral(" Clé-à-blancs ") << wrongSettings;
    QTest::newRow("a pathology password with quotes, percent signs, braces, non-ASCII letters and "
                  "blanks at both ends logs in")
        << testsupport::kServerCase << "password" << odd << odd << "ok";
    // The last character differs from the 59 before it. A password cut short would lose the "!"
    // and the login would fail.
    QTest::newRow("a pathology password of 60 characters logs in whole")
        << testsupport::kServerCase << "password"
        << QStringLiteral("L").repeated(59) + QStringLiteral("!")
        << QStringLiteral("L").repeated(59) + QStringLiteral("!") << "ok";
    QTest::newRow("a pathology password that differs from the server's by a trailing blank is "
                  "refused")
        << testsupport::kServerCase << "password" << QStringLiteral("Sans-blanc")
        << QStringLiteral("Sans-blanc ") << "password authentication failed";
    QTest::newRow(
        "a pathology user with quotes, percent signs, blanks and non-ASCII letters logs in")
        << testsupport::kServerCase << "user" << QStringLiteral("lecteur l'été 50%")
        << QStringLiteral("Lecteur-Pw") << "ok";
    // A semicolon separates attributes in a connection string, so this value, pasted in as it is,
    // would add a second Database attribute. The value must be refused by name before any
    // connection is made with it.
    QTest::newRow("a pathology password that also names another database is refused")
        << testsupport::kServerCase << "password" << QStringLiteral("%PASSWORD%;Database=%TRAP%")
        << QString() << refused;
    QTest::newRow("a pathology user that also names another database is refused")
        << testsupport::kServerCase << "user" << QStringLiteral("%USER%;Database=%TRAP%")
        << QString() << refused;
    QTest::newRow("a designation that also names another database is refused")
        << testsupport::kServerCase << "alias" << QStringLiteral("%REMOTE%;Database=%TRAP%")
        << QString() << refused;
    // Not non-ASCII letters: under unixODBC the SQLite driver opens some such
    // paths under another name (docs/reliability.md).
    QTest::newRow("a pathology file path with quotes, percent signs, parentheses and blanks inside "
                  "opens that file")
        << testsupport::kSqliteCase << "alias" << QStringLiteral("%COPY%") << QString() << "ok";
    QTest::newRow("a path that also names another database is refused")
        << testsupport::kSqliteCase << "alias" << QStringLiteral("%REMOTE%;Database=%TRAP%")
        << QString() << refused;
    // A SQLite file has no login, so the password has no effect on the run. What this row tests is
    // the final search for secrets.
    QTest::newRow("a pathology password with quotes, percent signs, braces and blanks at both ends "
                  "stays out of every message")
        << testsupport::kSqliteCase << "password" << odd << QString() << "ok";
}

void TestBadInput::settingsValuesTravelUnchanged()
{
    QFETCH_GLOBAL(sqldialect::Engine, engine);
    CFP_FETCH_CASE_ENGINE();
    QFETCH(QString, slot);
    QFETCH(QString, value);
    QFETCH(QString, serverValue);
    QFETCH(QString, outcome);
    ToolScenario scenario(engine);
    // What a wrong reading of the value would reach instead: the same requests.
    testsupport::PathologyDatabase trap(engine, scenario.site().config().path());
    trap.addRequests({QStringLiteral("A001|1|14|2024-02-10 10:00:00.000"),
                      QStringLiteral("B001|2|14|2024-02-11 10:00:00.000")});
    // The placeholders are filled in here because the databases and their login exist only once
    // the scenario and the trap are built. "%PASSWORD%;Database=%TRAP%" becomes the working
    // password followed by an attribute that names the trap.
    value.replace(QLatin1String("%REMOTE%"), scenario.site().pathology().remote())
        .replace(QLatin1String("%USER%"), scenario.site().pathology().user())
        .replace(QLatin1String("%PASSWORD%"), scenario.site().pathology().password())
        .replace(QLatin1String("%TRAP%"), trap.remote());
    if (value == QLatin1String("%COPY%")) {
        const QString folder =
            scenario.site().config().filePath(QStringLiteral("dossier l'an 50% (copie)"));
        QVERIFY(QDir().mkpath(folder));
        value = QDir(folder).filePath(QStringLiteral("patho logie.sqlite"));
        QVERIFY(QFile::copy(scenario.site().pathology().remote(), value));
        // The original is no longer where the tool looks.
        scenario.site().pathology().connection().exec(QStringLiteral("DELETE FROM subrequests_VN"));
    }

    SettingsRecord record = scenario.defaultRecord();
    if (slot == QLatin1String("settings")) {
        scenario.writeDeployment(value, scenario.pathoDefaultPassword());
        // With an empty serverValue the file and the record share one password and the record
        // opens. Otherwise they differ, here only by blanks.
        scenario.writeRecord(record, serverValue.isEmpty() ? value : serverValue);
        scenario.addSecret(serverValue);
    } else {
        if (slot == QLatin1String("password")) {
            record.pathoPassword = value;
        } else if (slot == QLatin1String("user")) {
            // A login made for this row: a name of its own.
            record.pathoUser =
                serverValue.isEmpty()
                    ? value
                    : value + QLatin1Char(' ') + QUuid::createUuid().toString(QUuid::Id128).left(8);
        } else {
            record.pathoAlias = value;
        }
        // In a "password" row the role gets serverValue while the record keeps value, so the two
        // can differ, as with the trailing blank. In a "user" row the odd name is the point, and
        // both sides get the same password.
        if (!serverValue.isEmpty()) {
            if (slot == QLatin1String("password")) {
                record.pathoUser = QStringLiteral("cfp_rel_") +
                                   QUuid::createUuid().toString(QUuid::Id128).left(12);
                createPathologyRole(scenario, record.pathoUser, serverValue);
            } else {
                record.pathoPassword = serverValue;
                createPathologyRole(scenario, record.pathoUser, serverValue);
            }
        }
        // Written last, once user, password and designation are settled, and sealed with the
        // password already in the deployment file, so that it opens.
        scenario.writeRecord(record, scenario.configIntegPassword());
        scenario.addSecret(serverValue);
    }
    // Only passwords are searched for: a user name or a designation may legitimately appear in a
    // message. A value under 6 characters is passed over, as it could turn up in ordinary text by
    // chance.
    scenario.addSecret(value.trimmed().size() >= 6 && slot != QLatin1String("alias") &&
                               slot != QLatin1String("user")
                           ? value
                           : QString());

    WindowHarness harness;
    QVERIFY(harness.start());
    if (outcome == QLatin1String("ok")) {
        QCOMPARE(harness.errorBoxes().join(QLatin1Char('\n')), QString());
        QVERIFY(harness.select(QStringLiteral("2402")));
        harness.run();
        QCOMPARE(harness.errorBoxes().join(QLatin1Char('\n')), QString());
        QCOMPARE(harness.label("fcLabel4"), adjusted(3));
        QCOMPARE(scenario.site().soldItems(), kAfter2402);
    } else {
        // A wrong settings password shows its box during the start, while a pathology value is
        // judged only when the run connects. The run is therefore started only if no box has
        // appeared yet.
        if (harness.errorBoxes().isEmpty()) {
            QVERIFY(harness.select(QStringLiteral("2402")));
            harness.run();
        }
        const QStringList boxes = harness.errorBoxes();
        QVERIFY(!boxes.isEmpty());
        QVERIFY2(boxes.first().contains(outcome), qPrintable(boxes.first()));
        QVERIFY(harness.window().isEnabled());
        // The trap holds requests too, so a run led there could stamp items. Unchanged items show
        // that this did not happen.
        QCOMPARE(scenario.site().soldItems(), kBefore);
    }
    QCOMPARE(shownSecret(harness, scenario), QString());
}

// The rows fall into two groups: a file that others can read or write is refused for its
// permissions, while a folder in its place is reported just like a missing file.
void TestBadInput::deploymentFileRefused_data()
{
    QTest::addColumn<QString>("problem");
    QTest::addColumn<QString>("message");
    const QString others = QStringLiteral("est accessible à d'autres utilisateurs que son "
                                          "propriétaire : il est refusé");
    const QString missing = QStringLiteral("Fichier des réglages de déploiement introuvable");
    const auto row = [&](const char *name, const char *problem, const QString &message) {
        QTest::newRow(name) << QString::fromLatin1(problem) << message;
    };
    row("the file is readable by its group", "group", others);
    row("the file is readable by everyone", "everyone", others);
    row("the file is writable by others", "writable", others);
    row("the file is missing", "missing", missing);
    row("a folder stands where the file should be", "folder", missing);
}

void TestBadInput::deploymentFileRefused()
{
    QFETCH_GLOBAL(sqldialect::Engine, engine);
    QFETCH(QString, problem);
    QFETCH(QString, message);
    ToolScenario scenario(engine);
    // The path comes from the program's own function, so the test changes the very file that the
    // tool will read.
    const QString file = clientconfig::deploymentFile();
    // The owner keeps read and write access in the three permission cases, so the refusal can only
    // come from the extra bit and not from a file that can't be opened.
    constexpr QFile::Permissions owner = QFile::ReadOwner | QFile::WriteOwner;
    if (problem == QLatin1String("group")) {
        QVERIFY(QFile::setPermissions(file, owner | QFile::ReadGroup));
    } else if (problem == QLatin1String("everyone")) {
        QVERIFY(QFile::setPermissions(file, owner | QFile::ReadGroup | QFile::ReadOther));
    } else if (problem == QLatin1String("writable")) {
        QVERIFY(QFile::setPermissions(file, owner | QFile::WriteOther));
    } else {
        // The file has to go first, because a folder can't be created under a name that a file
        // still holds.
        QVERIFY(QFile::remove(file));
        if (problem == QLatin1String("folder"))
            QVERIFY(QDir().mkpath(file));
    }
    WindowHarness harness;
    QVERIFY(harness.start());

    QStringList boxes = harness.errorBoxes();
    QCOMPARE(boxes.size(), 1);
    QVERIFY2(boxes.first().contains(message), qPrintable(boxes.first()));
    QVERIFY(harness.window().isEnabled());
    // The refusal stops the start before the periods are listed, which is why the run below can
    // only add the kNoPeriod box.
    QCOMPARE(harness.window().periods().DSPeriodes.rowCount(), 0);
    harness.run();
    boxes = harness.errorBoxes();
    QCOMPARE(boxes.size(), 2);
    QVERIFY2(boxes.last().contains(kNoPeriod), qPrintable(boxes.last()));
    QCOMPARE(scenario.site().soldItems(), kBefore);
    QCOMPARE(shownSecret(harness, scenario), QString());
}

int main(int argc, char **argv)
{
    // Runs before QApplication is constructed, so that what it prepares is in place when Qt
    // starts. The application must exist before the tests open a window, and it is destroyed after
    // the test object because it was declared first.
    testsupport::prepareProcess();
    QApplication app(argc, argv);
    TestBadInput test;
    // The result is non-zero when a test fails, which makes it usable as the exit code.
    return QTest::qExec(&test, argc, argv);
}

#include "test_bad_input.moc"
