/*
 * Runs the demo generator as a separate program and checks the SQLite files, configuration and
 * messages it leaves behind. One demo is created before the first test and shared by the tests
 * that only read it; tests that change rows build another folder beside it. Rows and file bytes
 * are compared by two different helpers, because passwords differ between demos while the data
 * must not. The last test works out with its own SQL what a run on period 0713 must do, then
 * drives the window through two runs with an undo between them and compares databases, labels and
 * journal with that forecast.
 */
#include "app/main_window.h"
#include "app/message_dialogs.h"
#include "data/common/dates.h"
#include "data/common/error.h"
#include "data/config/client_config.h"
#include "data/config/deployment_settings.h"
#include "data/data_access.h"
#include "tests/support/program_run.h"
#include "tests/support/test_connection.h"
#include "tests/support/testsupport.h"
#include "tests/support/window_harness.h"
#include "tools/demo_builder.h"

#include <memory>
#include <QApplication>
#include <QCryptographicHash>
#include <QDate>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QSet>
#include <QTemporaryDir>
#include <QTest>

namespace {

using Run = testsupport::ProgramRun;
using testsupport::runProgram;

// Nothing is checked here: the exit code and both output streams come back in the Run, so each
// caller has to test exitCode itself.
Run runDemo(const QString &mode, const QString &folder)
{
    return runProgram(QStringLiteral(CFP_DEMO_EXE), {mode, folder});
}

// Read-only SQL on one of the demo's files, apart from the tool's connections.
class DemoFile {
public:
    explicit DemoFile(const QString &path)
        : m_connection(testsupport::TestConnection::sqliteReadOnly(path))
    {
    }

    // The rows of a query, each row's values joined by '|'.
    QStringList rows(const QString &sql, const QVariantList &values = {}) const
    {
        // A null value becomes an empty field, so a row (12, NULL) reads "12|" and splitting it at
        // '|' still gives two fields. Callers that split rows rely on the values themselves
        // holding no '|'.
        QStringList result;
        for (const QVariantList &row : m_connection.rows(sql, values)) {
            QStringList fields;
            for (const QVariant &field : row)
                fields << field.toString();
            result << fields.join(QLatin1Char('|'));
        }
        return result;
    }
    QString value(const QString &sql, const QVariantList &values = {}) const
    {
        const QStringList all = rows(sql, values);
        // No row and a first row holding one empty value both come back as an empty string.
        // expectedRun() relies on this to notice a period it cannot find. When a query gives
        // several rows, only the first is returned.
        return all.isEmpty() ? QString() : all.first();
    }
    int count(const QString &sql, const QVariantList &values = {}) const
    {
        // Written for count(*), which gives one row whatever the table holds. toInt() would turn
        // an empty or non-numeric result into 0.
        return value(sql, values).toInt();
    }

private:
    testsupport::TestConnection m_connection;
};

// Every file of a folder with a digest of its bytes.
QMap<QString, QByteArray> snapshot(const QString &folder)
{
    // Keys are paths relative to the folder and QMap keeps them sorted, so two snapshots compare
    // equal whatever order the directory is read in.
    QMap<QString, QByteArray> files;
    // Hidden files are listed too, so that a leftover whose name starts with a dot counts as a
    // change. Directories themselves are not entered in the map.
    QDirIterator it(folder, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        files.insert(
            QDir(folder).relativeFilePath(path),
            QCryptographicHash::hash(testsupport::readAll(path), QCryptographicHash::Sha256));
    }
    return files;
}

// What the generated data hold, independent of passwords and file layout.
QStringList content(const QString &folder)
{
    QStringList all;
    // Each query has an order by, since the lists are compared element by element and SQL promises
    // no row order without one.
    all << DemoFile(demo::generalDatabase(folder))
               .rows(QStringLiteral("select * from Periodes order by Annee"));
    all << DemoFile(demo::departementDatabase(folder))
               .rows(QStringLiteral("select * from SVendus order by NoVente"));
    const DemoFile patho(demo::pathologyDatabase(folder));
    // A table name cannot be bound as a parameter, hence arg(). "order by 1, 2" sorts on the first
    // two columns by position, so one statement serves four tables with different column names.
    for (const char *table : {"subrequests_VN", "Specimens", "Blocks", "Stains"})
        all << patho.rows(
            QStringLiteral("select * from %1 order by 1, 2").arg(QLatin1String(table)));
    return all;
}

} // namespace

// QTest calls the private slots in declaration order, with initTestCase() before them and
// cleanup() after each one. If initTestCase() fails, the tests that need m_demo are not run.
class DemoTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void cleanup();

    void createdDemoFollowsTheDatabasesConventions();
    void demoKeepsItsSecretsOutOfSight();
    void secondEnsureChangesNothing();
    void resetRecreatesTheSameData();
    void folderThatIsNotADemoIsLeftAlone_data();
    void folderThatIsNotADemoIsLeftAlone();
    void administratorsCheckPassesOnTheDemo();
    void wholeCorrectionOnTheDemo();

private:
    // Owns every folder created under it and deletes them when the test object is destroyed. The
    // folders "demo", "reset" and "run" are siblings in it, so no test writes into another's demo.
    QTemporaryDir m_root;
    QString m_demo; // created once, read by the tests that do not change it
};

void DemoTest::initTestCase()
{
    QVERIFY(m_root.isValid());
    m_demo = m_root.filePath(QStringLiteral("demo"));
    const Run run = runDemo(QStringLiteral("--ensure"), m_demo);
    QVERIFY2(run.exitCode == 0, qPrintable(run.err));
    // The wording matters as well as the exit code: --ensure also succeeds on a folder that
    // already holds a demo, but then answers "Démonstration existante", as
    // secondEnsureChangesNothing() expects.
    QVERIFY2(run.out.contains(QStringLiteral("Démonstration créée dans ")), qPrintable(run.out));
}

void DemoTest::cleanup()
{
    // The configuration folder set by a test would stay in force for the next one. QTest calls
    // cleanup() even when a QVERIFY has left the test early, so the reset belongs here and not at
    // the end of each test.
    clientconfig::setFolder({});
}

void DemoTest::createdDemoFollowsTheDatabasesConventions()
{
    const DemoFile general(demo::generalDatabase(m_demo));
    const QStringList periods = general.rows(QStringLiteral(
        "select Annee, Periode, Datedebut, Datefin from Periodes order by Datedebut"));
    // At least 39 rows, thirteen periods for each of three years. The qsizetype keeps both sides
    // of the comparison the same signed type.
    QVERIFY(periods.size() >= qsizetype(3) * 13);
    // Stays invalid until the first row has been handled, as the first period has no predecessor.
    // After that each start must be the day after the previous end, which rules out gaps and
    // overlaps. This works only because the query sorts by Datedebut.
    QDate previousEnd;
    for (const QString &row : periods) {
        const QStringList f = row.split(QLatin1Char('|'));
        const QDate debut = QDate::fromString(f[2], Qt::ISODate);
        const QDate fin = QDate::fromString(f[3], Qt::ISODate);
        QVERIFY2(debut.isValid() && fin.isValid() && debut <= fin, qPrintable(row));
        // Fiscal year code "YY": from 1 April 20YY to 31 March 20YY+1.
        const int year = 2000 + f[0].left(2).toInt();
        // For code "0713" the year is 2007, so the period must lie between 2007-04-01 and
        // 2008-03-31.
        QVERIFY2(debut >= QDate(year, 4, 1) && fin <= QDate(year + 1, 3, 31), qPrintable(row));
        // The last two characters of the code repeat the period number. Comparing integers makes
        // "01" equal to 1.
        QCOMPARE(f[0].mid(2).toInt(), f[1].toInt());
        if (previousEnd.isValid())
            QVERIFY2(debut == previousEnd.addDays(1), qPrintable(row));
        previousEnd = fin;
    }
    QCOMPARE(general.count(QStringLiteral("select count(*) from Periodes where Annee = '0713'")),
             1);
    // A period 13 closes its fiscal year, so the one of year 07 ends in March 2008.
    // wholeCorrectionOnTheDemo() is built around this period.
    QVERIFY(general.value(QStringLiteral("select Datefin from Periodes where Annee = '0713'"))
                .startsWith(QLatin1String("2008-03")));

    const DemoFile departement(demo::departementDatabase(m_demo));
    QVERIFY(departement.count(QStringLiteral("select count(*) from SVendus")) >= 2000);
    // Unbilled and billed items must both exist: a run may date only the first kind and has to
    // leave the second as it is.
    QVERIFY(departement.count(
                QStringLiteral("select count(*) from SVendus where DateFacturation is null")) > 0);
    QVERIFY(departement.count(QStringLiteral(
                "select count(*) from SVendus where DateFacturation is not null")) > 0);
    // SQL counts characters from 1, so substr(x, 3, 4) takes characters 3 to 6: "012402a" gives
    // "2402". More than 13 distinct codes cannot come from a single year of thirteen periods.
    QVERIFY(departement.count(QStringLiteral(
                "select count(distinct substr(periodeIntegre, 3, 4)) from SVendus")) > 13);
    // Stored forms: dates 'yyyy-MM-dd', and characters 3 to 6 of
    // periodeIntegre a period of the general database.
    QCOMPARE(departement.count(QStringLiteral(
                 "select count(*) from SVendus where DateFacturation is not null and "
                 "DateFacturation not glob '[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]'")),
             0);
    const QStringList codes = departement.rows(
        QStringLiteral("select distinct substr(periodeIntegre, 3, 4) from SVendus"));
    for (const QString &code : codes) {
        // A count of exactly 1 rejects both a code that Periodes does not know and one it holds
        // twice.
        QVERIFY2(general.count(QStringLiteral("select count(*) from Periodes where Annee = ?"),
                               {code}) == 1,
                 qPrintable(code));
    }
    // SQLite stores no SQL text for the indexes it creates by itself, so only an index made by an
    // explicit statement naming Requisition can match.
    QVERIFY(departement.count(QStringLiteral("select count(*) from sqlite_master where type = "
                                             "'index' and tbl_name = 'SVendus' and sql like "
                                             "'%Requisition%'")) == 1);

    const DemoFile patho(demo::pathologyDatabase(m_demo));
    // GLOB has to match the whole value, so a stamp without milliseconds or with a "T" before the
    // time is counted as wrong. The fixed width makes text order the same as time order, and the
    // bounds in expectedRun() depend on that.
    const QString stamp = QStringLiteral("'[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9] "
                                         "[0-9][0-9]:[0-9][0-9]:[0-9][0-9].[0-9][0-9][0-9]'");
    QCOMPARE(patho.count(QStringLiteral("select count(*) from subrequests_VN where "
                                        "SubReqStatusDate not glob %1")
                             .arg(stamp)),
             0);
    QCOMPARE(
        patho.count(
            QStringLiteral("select count(*) from Stains where StainDate not glob %1").arg(stamp)),
        0);
    QCOMPARE(patho.count(QStringLiteral("select count(*) from subrequests_VN where "
                                        "length(AccessNumber) > 10")),
             0);
    // Both searches in expectedRun() keep only status 14. Requests with and without it are needed
    // for that filter to select some rows and reject others.
    QVERIFY(patho.count(
                QStringLiteral("select count(*) from subrequests_VN where SubReqStatus = 14")) > 0);
    QVERIFY(patho.count(QStringLiteral(
                "select count(*) from subrequests_VN where SubReqStatus <> 14")) > 0);
    // Every sold item belongs to a request of the pathology database.
    const QSet<QString> accessNumbers = [&] {
        // The list is kept in a variable because both iterators must come from the same container;
        // calling rows() twice would pair the start of one list with the end of another.
        const QStringList list =
            patho.rows(QStringLiteral("select distinct AccessNumber from subrequests_VN"));
        return QSet<QString>(list.cbegin(), list.cend());
    }();
    const QStringList requisitions =
        departement.rows(QStringLiteral("select distinct Requisition from SVendus"));
    for (const QString &requisition : requisitions)
        QVERIFY2(accessNumbers.contains(requisition), qPrintable(requisition));
}

void DemoTest::demoKeepsItsSecretsOutOfSight()
{
    const QString config = demo::configFolder(m_demo);
    const QString deploymentFile = QDir(config).filePath(QStringLiteral("deployment.ini"));
    // Refuses a file others can read: the window would refuse it too.
    DeploymentSettings deployment;
    // The variable is declared beforehand because a declaration inside the macro would end with
    // the macro's own scope.
    QVERIFY_THROWS_NO_EXCEPTION(deployment = DeploymentSettings::read(deploymentFile));
    // The minimum length also keeps an empty password out of the search below, where contains()
    // would find an empty text in each file.
    QVERIFY(deployment.ConfigIntegPassword.size() >= 16);
    QVERIFY(deployment.PathoDefaultPassword.size() >= 16);

    // Set before the DataAccess object is created, so that it works on this demo's configuration.
    // cleanup() puts it back.
    clientconfig::setFolder(config);
    DataAccess data;
    QVERIFY_THROWS_NO_EXCEPTION(data.ConfigInteg.open());
    QCOMPARE(data.ConfigInteg.recordCount(), 1);
    QCOMPARE(data.ConfigIntegPathologie.asInteger(), 2);
    // Both paths are resolved first, so that a symbolic link in the temporary directory's path or
    // a relative spelling does not make one file look like two.
    QCOMPARE(QFileInfo(data.ConfigIntegPathoAlias.asString()).canonicalFilePath(),
             QFileInfo(demo::pathologyDatabase(m_demo)).canonicalFilePath());
    const QString pathoPassword = data.ConfigIntegPathoPassword.asString();
    QVERIFY(pathoPassword.size() >= 16);
    data.ConfigInteg.close();

    // The passwords in readable form, as the program itself obtains them. deployment.ini is left
    // out of the files searched because two of them are read from it.
    const QStringList secrets{deployment.ConfigIntegPassword, deployment.PathoDefaultPassword,
                              pathoPassword};
    for (const QString &file :
         {QDir(config).filePath(QStringLiteral("client.ini")), demo::departementDatabase(m_demo),
          demo::generalDatabase(m_demo), demo::pathologyDatabase(m_demo)}) {
        const QByteArray bytes = testsupport::readAll(file);
        // An unreadable file would give no bytes, contain no password and so pass the search that
        // follows.
        QVERIFY(!bytes.isEmpty());
        for (const QString &secret : secrets)
            QVERIFY2(!bytes.contains(secret.toUtf8()), qPrintable(file));
    }
}

void DemoTest::secondEnsureChangesNothing()
{
    const QMap<QString, QByteArray> before = snapshot(m_demo);
    // Two empty snapshots would be equal too, so the folder must first be shown to hold files.
    QVERIFY(before.size() >= 6);
    const Run run = runDemo(QStringLiteral("--ensure"), m_demo);
    QVERIFY2(run.exitCode == 0, qPrintable(run.err));
    QVERIFY2(run.out.contains(QStringLiteral("Démonstration existante")), qPrintable(run.out));
    // Compares bytes, not rows: a password generated again or a database rewritten with the same
    // data would show here, while content() would not notice it.
    QCOMPARE(snapshot(m_demo), before);
}

void DemoTest::resetRecreatesTheSameData()
{
    const QString folder = m_root.filePath(QStringLiteral("reset"));
    QVERIFY(runDemo(QStringLiteral("--ensure"), folder).exitCode == 0);
    const QStringList generated = content(folder);
    // Two demos created separately hold the same rows, although their passwords differ. The later
    // comparisons depend on this repeatability.
    QCOMPARE(generated, content(m_demo));
    const QByteArray firstDeployment = testsupport::readAll(
        QDir(demo::configFolder(folder)).filePath(QStringLiteral("deployment.ini")));

    // The connection is a temporary that ends with this statement, so the test does not hold the
    // database open while --reset replaces it.
    testsupport::TestConnection::sqlite(demo::departementDatabase(folder))
        .exec(QStringLiteral("update SVendus set DateFacturation = '2001-01-01'"));
    // Proves that content() sees the edit. Without this, the equality after --reset would also
    // hold if the reset had done nothing.
    QVERIFY(content(folder) != generated);

    const Run run = runDemo(QStringLiteral("--reset"), folder);
    QVERIFY2(run.exitCode == 0, qPrintable(run.err));
    QVERIFY2(run.out.contains(QStringLiteral("Démonstration créée")), qPrintable(run.out));
    QCOMPARE(content(folder), generated);
    // Fresh passwords each time.
    QVERIFY(testsupport::readAll(
                QDir(demo::configFolder(folder)).filePath(QStringLiteral("deployment.ini"))) !=
            firstDeployment);
    // Nothing of the old one or of the work in progress is left beside it.
    const QStringList siblings =
        QDir(m_root.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
    // The listing above asks for hidden entries because names beginning with a dot are otherwise
    // left out, and this loop would then pass without having looked at them.
    for (const QString &name : siblings)
        QVERIFY2(!name.startsWith(QLatin1String(".reset.")), qPrintable(name));
}

void DemoTest::folderThatIsNotADemoIsLeftAlone_data()
{
    QTest::addColumn<QString>("mode");
    QTest::newRow("ensure refuses a folder holding other files") << QStringLiteral("--ensure");
    QTest::newRow("reset refuses a folder holding other files") << QStringLiteral("--reset");
}

void DemoTest::folderThatIsNotADemoIsLeftAlone()
{
    QFETCH(QString, mode);
    QTemporaryDir folder;
    QFile notes(folder.filePath(QStringLiteral("notes.txt")));
    QVERIFY(notes.open(QIODevice::WriteOnly));
    notes.write("à garder\n");
    // Closing writes the buffered text to disk. A snapshot taken earlier could record an empty
    // file and differ from the later one for no fault of the program.
    notes.close();
    const QMap<QString, QByteArray> before = snapshot(folder.path());

    const Run run = runDemo(mode, folder.path());
    QCOMPARE(run.exitCode, 1);
    QVERIFY2(run.err.contains(QStringLiteral("ne contient pas une démonstration")),
             qPrintable(run.err));
    QCOMPARE(snapshot(folder.path()), before);
}

void DemoTest::administratorsCheckPassesOnTheDemo()
{
    const Run run = testsupport::runAdmin({QStringLiteral("check")}, demo::configFolder(m_demo));
    QVERIFY2(run.exitCode == 0, qPrintable(run.out + run.err));
    QVERIFY(run.out.contains(QStringLiteral("Résultat : tout est correct.")));
}

namespace {

// What a run on period 0713 must do, worked out on the files themselves.
struct Expected {
    // Datefin of period 0713 as stored, "yyyy-MM-dd". It is both the date a run writes into
    // DateFacturation and the base of the search window's upper bound.
    QString fin0713;
    int found = 0;         // rows of both searches, as the count line shows them
    QSet<QString> first;   // access numbers of the first search
    QSet<QString> second;  // and of the second
    QSet<QString> toStamp; // NoVente of the items the update must change
    int unbilled = 0;
    int alreadyBilled = 0;       // items of the found requests that keep their date
    QSet<QString> stampedBefore; // NoVente of the items already dated with 0713's end
};

QSet<QString> toSet(const QStringList &list)
{
    return QSet<QString>(list.cbegin(), list.cend());
}

// Reads the current billing dates, so it must be called before the run it forecasts and again
// before each further run.
Expected expectedRun(const QString &folder)
{
    const DemoFile general(demo::generalDatabase(folder));
    const DemoFile departement(demo::departementDatabase(folder));
    const DemoFile patho(demo::pathologyDatabase(folder));
    Expected e;
    e.fin0713 = general.value(QStringLiteral("select Datefin from Periodes where Annee = '0713'"));
    // The smallest periodeIntegre is taken on the whole text before characters 3 to 6 are cut out.
    // With no unbilled item, min() is null and the code comes back empty.
    const QString earliest = departement.value(QStringLiteral(
        "select substr(min(periodeIntegre), 3, 4) from SVendus where DateFacturation is null"));
    QString debut =
        general.value(QStringLiteral("select Datedebut from Periodes where Annee = ?"), {earliest});
    // Reached when nothing is unbilled or when the earliest code is not in Periodes: the window
    // then starts with 0713 itself.
    if (debut.isEmpty())
        debut =
            general.value(QStringLiteral("select Datedebut from Periodes where Annee = '0713'"));
    const QString end = e.fin0713 + QStringLiteral(" 23:59:59.997");
    // The second search starts 365 days earlier: 2007-04-01 becomes 2006-04-01. A bare date sorts
    // before the same date followed by a time, so the whole first day is included.
    const QString debut365 =
        QDate::fromString(debut, Qt::ISODate).addDays(-365).toString(Qt::ISODate);
    const QStringList first = patho.rows(
        QStringLiteral("select distinct AccessNumber from subrequests_VN where "
                       "SubReqStatusDate >= ? and SubReqStatusDate <= ? and SubReqStatus = 14"),
        {debut, end});
    // Follows request, specimen, block and stain, and keeps closed requests with a stain dated
    // after the closing. distinct is needed because one request can have many such stains.
    const QStringList second = patho.rows(
        QStringLiteral("select distinct T1.AccessNumber from subrequests_VN T1, Specimens T10, "
                       "Blocks T9, Stains T4 where T1.SubReqNumber = T10.SubReqNumber and "
                       "T9.SpecNum = T10.Specnum and T9.BlockNum = T4.BlockNum and "
                       "SubReqStatus = 14 and SubReqStatusDate >= ? and SubReqStatusDate <= ? "
                       "and T4.StainDate > T1.SubReqStatusDate"),
        {debut365, end});
    // A request found by both searches counts twice here but once in the union below. With 3 and 2
    // rows and one request in common, found is 5 while the union holds 4.
    e.found = int(first.size() + second.size());
    e.first = toSet(first);
    e.second = toSet(second);
    const QSet<QString> found = e.first + e.second;
    const QStringList unbilled = departement.rows(
        QStringLiteral("select NoVente, Requisition from SVendus where DateFacturation is null"));
    e.unbilled = int(unbilled.size());
    for (const QString &row : unbilled) {
        const QStringList f = row.split(QLatin1Char('|'));
        if (found.contains(f[1]))
            e.toStamp.insert(f[0]);
    }
    const QStringList billed = departement.rows(
        QStringLiteral("select Requisition from SVendus where DateFacturation is not null"));
    // Counts items and not requests: two billed items of the same found request add 2.
    for (const QString &requisition : billed)
        e.alreadyBilled += found.contains(requisition) ? 1 : 0;
    // Once a run is over, the date alone cannot tell these items from the newly stamped ones, so
    // they are noted beforehand.
    e.stampedBefore = toSet(departement.rows(
        QStringLiteral("select NoVente from SVendus where DateFacturation = ?"), {e.fin0713}));
    return e;
}

} // namespace

void DemoTest::wholeCorrectionOnTheDemo()
{
    // A copy, so that the other tests see the demo as created.
    const QString folder = m_root.filePath(QStringLiteral("run"));
    QVERIFY(runDemo(QStringLiteral("--ensure"), folder).exitCode == 0);

    const Expected before = expectedRun(folder);
    // The demo shows every part of the run at work: both searches, one
    // finding requests the other does not, items to stamp, items that keep
    // their billing date and items that stay unbilled.
    QVERIFY(!before.first.isEmpty());
    // subtract() changes the set it is called on, so it works on a copy.
    QVERIFY(!QSet<QString>(before.second).subtract(before.first).isEmpty());
    QVERIFY(!before.toStamp.isEmpty());
    QVERIFY(before.alreadyBilled > 0);
    QVERIFY(before.toStamp.size() < before.unbilled);
    {
        // The bounds: closed on the last instant of 0713 is in, the next one out.
        const DemoFile patho(demo::pathologyDatabase(folder));
        const QString last = before.fin0713 + QStringLiteral(" 23:59:59.997");
        const QString next =
            QDate::fromString(before.fin0713, Qt::ISODate).addDays(1).toString(Qt::ISODate) +
            QStringLiteral(" 00:00:00.000");
        const QString closedAt = QStringLiteral("select AccessNumber from subrequests_VN where "
                                                "SubReqStatus = 14 and SubReqStatusDate = ?");
        // Exactly one request closes at each bound, so value() in the next check can only mean
        // that one.
        QCOMPARE(patho.rows(closedAt, {last}).size(), 1);
        QVERIFY(before.first.contains(patho.value(closedAt, {last})));
        QCOMPARE(patho.rows(closedAt, {next}).size(), 1);
        QVERIFY(!before.first.contains(patho.value(closedAt, {next})));
    }

    // The window, as ./run opens it on the demo; the second run finds what
    // the first left.
    clientconfig::setFolder(demo::configFolder(folder));
    // Scripted dialogs are recorded in shown() and take their answer from setNextAnswer(); a real
    // modal box would wait for a user.
    MessageDialogs::setScripted(true);
    MessageDialogs::clearShown();
    auto window = std::make_unique<TFCorrectifFacturePatho>();
    window->show();
    QVERIFY2(MessageDialogs::shown().isEmpty(), qPrintable(MessageDialogs::shown().value(0).text));
    // The period the runs use is in sight among the demo's periods.
    QString why;
    QVERIFY2(tooltest::currentRowInSight(*window, &why), qPrintable(why));

    const QString stampedWith =
        QStringLiteral("select NoVente from SVendus where DateFacturation = ?");
    const auto admin = [&](const QStringList &arguments) {
        return testsupport::runAdmin(arguments, demo::configFolder(folder));
    };
    QSet<QString> firstStamped;
    for (int run = 1; run <= 2; ++run) {
        const Expected expected = expectedRun(folder);
        // The undo between the runs gives the second one the same rows again.
        if (run == 2)
            QCOMPARE(expected.toStamp, firstStamped);
        firstStamped = expected.toStamp;
        MessageDialogs::clearShown();
        // The answer has to be in place before the click, as the confirmation appears while the
        // handler runs. The labels are read as soon as the handler returns.
        MessageDialogs::setNextAnswer(0);
        window->fcShapeBtn1Click();
        QVERIFY2(tooltest::currentRowInSight(*window, &why), qPrintable(why));

        const QVector<MessageDialogs::Shown> shown = MessageDialogs::shown();
        // A single box means that the confirmation appeared and no error message followed it.
        QCOMPARE(shown.size(), 1);
        QCOMPARE(shown.first().title, QStringLiteral("Confirmation"));
        QVERIFY(shown.first().text.endsWith(
            dates::toUserText(QDate::fromString(expected.fin0713, Qt::ISODate)) +
            QStringLiteral(" ?")));
        QCOMPARE(window->findChild<QLabel *>(QStringLiteral("fcLabel2"))->text(),
                 QStringLiteral("Nombre de requête close trouvée : %1").arg(expected.found));
        QCOMPARE(window->findChild<QLabel *>(QStringLiteral("fcLabel4"))->text(),
                 QStringLiteral("Nombre de ligne ajustée : %1").arg(expected.toStamp.size()));
        QCOMPARE(window->findChild<QLabel *>(QStringLiteral("fcLabel3"))->text(),
                 QStringLiteral("Opération en cours : Terminer avec succès"));

        // Exactly the expected items now carry the end date, the earlier ones kept theirs.
        const DemoFile departement(demo::departementDatabase(folder));
        // Comparing whole sets catches an item left out as well as one stamped by mistake. unite()
        // changes its set, hence the copy.
        QCOMPARE(toSet(departement.rows(stampedWith, {expected.fin0713})),
                 QSet<QString>(expected.stampedBefore).unite(expected.toStamp));
        QCOMPARE(departement.count(
                     QStringLiteral("select count(*) from SVendus where DateFacturation is null")),
                 expected.unbilled - int(expected.toStamp.size()));

        // The run in the journal the demo holds, then back.
        const Run listed = admin({QStringLiteral("journal"), QStringLiteral("list")});
        QVERIFY2(listed.exitCode == 0, qPrintable(listed.out + listed.err));
        // The table, then the chain's head: the first run, then the run, its
        // undo and the second run.
        const QStringList blocks = listed.out.trimmed().split(QStringLiteral("\n\n"));
        QCOMPARE(blocks.size(), 2);
        const QStringList lines = blocks.first().split(QLatin1Char('\n'));
        // One header line and one line per run journaled so far.
        QCOMPARE(lines.size(), 1 + run);
        // The undo and the second run each add one event, which takes the count from 3 to 5.
        QVERIFY2(
            blocks.last().startsWith(QStringLiteral("Tête de la chaîne : ")) &&
                blocks.last().contains(QStringLiteral("(%1 événement(s))").arg(run == 1 ? 3 : 5)),
            qPrintable(listed.out));
        // The newest run stands directly under the header, so after the second run this line
        // begins with 2.
        QVERIFY2(lines[1].startsWith(QString::number(run)) &&
                     lines[1].contains(QStringLiteral("0713")) &&
                     lines[1].endsWith(QStringLiteral("non")),
                 qPrintable(listed.out));
        // The undo is tried on the first run only; the second one stays billed.
        if (run == 2)
            break;
        const QString csv = m_root.filePath(QStringLiteral("operation.csv"));
        const Run exportRun = admin({QStringLiteral("journal"), QStringLiteral("show"),
                                     QStringLiteral("1"), QStringLiteral("--csv"), csv});
        QVERIFY2(exportRun.exitCode == 0, qPrintable(exportRun.out + exportRun.err));
        QFile exported(csv);
        QVERIFY(exported.open(QIODevice::ReadOnly));
        // trimmed() removes the final line end, which would otherwise give an extra empty line and
        // upset the count below.
        const QStringList csvLines =
            QString::fromUtf8(exported.readAll()).trimmed().split(QStringLiteral("\r\n"));
        QCOMPARE(csvLines.size(), 1 + expected.toStamp.size());
        QVERIFY2(csvLines[0].endsWith(QStringLiteral(
                     "NoVente;Requisition;periodeIntegre;Date écrite;La porte encore")),
                 qPrintable(csvLines[0]));
        QSet<QString> keys;
        for (qsizetype i = 1; i < csvLines.size(); ++i) {
            keys.insert(csvLines[i].section(QLatin1Char(';'), 0, 0));
            // The last column says that the item still has the date the run wrote. This holds
            // because the export is made before the undo.
            QVERIFY(csvLines[i].endsWith(QStringLiteral(";oui")));
        }
        // Together with the line count checked above, equal sets mean that each stamped item
        // appears exactly once.
        QCOMPARE(keys, expected.toStamp);

        // Without --yes the command must change nothing. The confirmed undo that follows shows it,
        // since it still finds all the items and ignores none.
        const Run refused = admin({QStringLiteral("undo"), QStringLiteral("1")});
        QCOMPARE(refused.exitCode, 1);
        QVERIFY2(refused.err.contains(QStringLiteral("donnez --yes")), qPrintable(refused.err));
        const Run undone =
            admin({QStringLiteral("undo"), QStringLiteral("1"), QStringLiteral("--yes")});
        QVERIFY2(undone.exitCode == 0, qPrintable(undone.out + undone.err));
        // Its date as the listings write it, whatever the locale.
        QVERIFY2(undone.out.contains(QStringLiteral("date de facturation %1.")
                                         .arg(QDate::fromString(expected.fin0713, Qt::ISODate)
                                                  .toString(QStringLiteral("dd/MM/yyyy")))),
                 qPrintable(undone.out));
        QVERIFY2(undone.out.contains(QStringLiteral("Opération n° 1 annulée : %1 ligne(s) "
                                                    "remise(s) à vide, 0 ignorée(s).")
                                         .arg(expected.toStamp.size())),
                 qPrintable(undone.out));
        // Items that had this date before the run must keep it: the undo empties only what the run
        // itself wrote.
        QCOMPARE(toSet(departement.rows(stampedWith, {expected.fin0713})), expected.stampedBefore);
        const Run again =
            admin({QStringLiteral("undo"), QStringLiteral("1"), QStringLiteral("--yes")});
        QCOMPARE(again.exitCode, 1);
        QVERIFY2(again.err.contains(QStringLiteral("déjà été annulée")), qPrintable(again.err));
    }
    window->close();
    // The window is destroyed while dialogs are still scripted, so a message raised on closing
    // cannot stop the test to wait for a user.
    window.reset();
    MessageDialogs::setScripted(false);
}

int main(int argc, char **argv)
{
    // Comes before QApplication so that whatever it prepares for the process is in place when the
    // Qt constructor reads its environment.
    testsupport::prepareProcess();
    QApplication app(argc, argv);
    DemoTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "test_demo.moc"
