/*
 * Exercises the data layer end to end: dates, parameters, temporary tables, batched appends,
 * encryption, transactions, lock waits, lost sessions and the French error texts are checked
 * against what callers see. Qt Test supplies the engine as global data, and a test that needs a
 * database builds a Fixture, which writes the "Data" alias before its connection is first used.
 * Control then goes through TAdsQuery and TAdsTable, which open that connection on demand, while
 * errorOf or the QVERIFY_THROWS macros catch the refusals. Setting a wait callback on the
 * connection sends PostgreSQL statements through libpq's asynchronous calls instead of Qt's
 * driver, so several tests run the same check both ways. Tests that change limits or end sessions
 * depend on order: the ini must be rewritten before the connection opens again.
 */
#include "data/common/dates.h"
#include "data/common/error.h"
#include "data/common/row_set.h"
#include "data/common/system_error.h"
#include "data/local/ads_connection.h"
#include "data/local/ads_query.h"
#include "data/local/ads_table.h"
#include "data/local/append_batch.h"
#include "data/local/sql_names.h"
#include "data/local/write_transaction.h"
#include "tests/support/engine_rows.h"
#include "tests/support/error_of.h"
#include "tests/support/silent_server.h"
#include "tests/support/test_connection.h"
#include "tests/support/testsupport.h"

#include <cerrno>
#include <memory>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QTest>

namespace {
// One general-style database per test, on the engine of the row.
struct Fixture {
    // The ini comes first because resolveAlias reads the section back from it. The connection is
    // given just its alias here and is not opened: the first statement or table does that. This
    // lets a test still change client.ini after building the Fixture, as
    // postgresWaitsEndAtTheirLimit does.
    explicit Fixture(sqldialect::Engine engine)
    {
        config.writeClientIni(
            testsupport::newAliasSection(QStringLiteral("Data"), engine, config.path()));
        const clientconfig::AliasTarget target = clientconfig::resolveAlias(QStringLiteral("Data"));
        if (target.engine == sqldialect::Engine::Sqlite) {
            sqlitePath = target.path;
            // The layer refuses a missing file: opening one creates it.
            testsupport::TestConnection::sqlite(target.path);
        }
        connection.AliasName = QStringLiteral("Data");
    }

    // A new query for each call, so no text, parameter or result carries over from one to the
    // next. The text may hold several statements separated by semicolons. A failure is thrown as
    // Error, which ends the test unless the call is wrapped in errorOf.
    void exec(const QString &sql)
    {
        TAdsQuery query(connection);
        query.setSQL(sql);
        query.execSQL();
    }

    // Reads the first column of the first row. The column is looked up by the name the engine gave
    // it, so the SQL needs no alias for count(*) or sum(). A NULL becomes 0 through toInt, so a
    // sum over no rows cannot be told from a sum of zero here.
    int count(const QString &sql)
    {
        TAdsQuery query(connection);
        query.setSQL(sql);
        query.open();
        return query.value(query.fieldNames().value(0)).toInt();
    }

    // Declared before the connection, so it is destroyed after it: members go in reverse order,
    // and the folder that holds client.ini must outlast the connection that was set up from it.
    testsupport::ConfigFolder config;
    TAdsConnection connection;
    // Stays empty on PostgreSQL. encryptedTable uses that to decide whether there is a database
    // file to search, and the SQLite lock tests open their second connection with it.
    QString sqlitePath;
};

// Looked for byte by byte in the sealed column and in the whole SQLite file, so it must be a text
// that nothing else in the test's data contains.
const QString kSecret = QStringLiteral("S3cr3t-Patho-Pwd");
} // namespace

// Qt Test finds the tests through the private slots and runs them in the order they are declared.
// A slot with a matching _data slot runs once for each of its rows, and that again for each engine
// row: three bounds on two engines make six runs of dateTimeBounds. Each run builds its own
// Fixture, so tests must not count on tables left by another.
class TestDataLayer : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // The _data slot of initTestCase fills the global table. QFETCH_GLOBAL reads the engine from
    // it, so a test needs no engine column of its own.
    void initTestCase_data() { testsupport::addEngineRows(); }
    // Called before every data row, not once per test, so the check is made for the engine of that
    // row. A failure here keeps the test body from running.
    void init() { CFP_REQUIRE_ENGINE(); }
    void systemErrorsSayWhatToDo_data();
    void systemErrorsSayWhatToDo();
    void dateTimeBounds_data();
    void dateTimeBounds();
    void zoneFreeValuesReadAsStored_data();
    void zoneFreeValuesReadAsStored();
    void parameterNamesIgnoreCase();
    void sqlNamesArePlainIdentifiers_data();
    void sqlNamesArePlainIdentifiers();
    void severalStatementsRunInOrder();
    void temporaryTableBelongsToItsConnection();
    void batchedAppends();
    void batchedAppendsKeepEveryValue();
    void rowSetKeepsEveryValue();
    void statementsRunApart();
    void largeStatementMemoryIsGivenBack();
    void tableOpenOrderLocateAppendClose();
    void disconnectClosesDataSets();
    void executeReportsRowsChanged();
    void encryptedTable();
    void engineErrorsAreReported();
    void lockedSqliteDatabaseWaitsThenFails();
    void sqliteLockWaitsShareOneLimit();
    void sessionEndedByTheServerIsReopened();
    void endedSessionOfAnUnreachableServerIsTold();
    void longSqliteStatementLetsTheWindowRun();
    void postgresLockWaitLetsTheWindowRun();
    void postgresResultsReadAlikeWhileWaiting_data();
    void postgresResultsReadAlikeWhileWaiting();
    void postgresWaitsEndAtTheirLimit_data();
    void postgresWaitsEndAtTheirLimit();
    void aliasErrors();
    void bareDatabaseTransaction();
};

void TestDataLayer::sqlNamesArePlainIdentifiers_data()
{
    QTest::addColumn<bool>("isTable");
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("expected"); // the engine's name, or the error's message

    // The .adt ending is dropped because callers still pass the table's file name. The next row
    // shows that neither the case of the ending nor the blanks around the name matter: "
    // SVendus.ADT " gives SVendus.
    QTest::newRow("a table file's name loses its extension") << true << "Periodes.adt"
                                                             << "Periodes";
    QTest::newRow("the extension in capitals, blanks around") << true << " SVendus.ADT "
                                                              << "SVendus";
    QTest::newRow("a temporary table is quoted") << true << "#PathoClose"
                                                 << "\"#PathoClose\"";
    // Refusals quote the name as it was given, its own quote mark included, since the whole
    // message is compared. The quote would otherwise end a quoted identifier early and let the
    // rest of the text run as SQL.
    QTest::newRow("a table name with a quote") << true << "Periodes\"; drop"
                                               << "Nom de table invalide : \"Periodes\"; drop\"";
    QTest::newRow("a temporary table name with a space")
        << true << "#Patho Close"
        << "Nom de table invalide : \"#Patho Close\"";
    QTest::newRow("an empty table name") << true << ""
                                         << "Nom de table invalide : \"\"";
    QTest::newRow("a field name is trimmed") << false << " DateFacturation "
                                             << "DateFacturation";
    QTest::newRow("a field name that starts with a digit") << false << "1annee"
                                                           << "Nom de champ invalide : \"1annee\"";
    // A dot is not part of a plain name, so a field cannot be qualified by its table. Only table
    // names have an ending to remove before the check.
    QTest::newRow("a qualified field name") << false << "SVendus.Annee"
                                            << "Nom de champ invalide : \"SVendus.Annee\"";
}

void TestDataLayer::sqlNamesArePlainIdentifiers()
{
    CFP_ENGINE_INDEPENDENT();
    QFETCH(bool, isTable);
    QFETCH(QString, name);
    QFETCH(QString, expected);
    // A lambda rather than a value, because the refused names throw: errorOf has to make the call
    // itself to catch the error.
    const auto convert = [&] { return isTable ? sqlnames::table(name) : sqlnames::field(name); };
    // The expected text also tells the two kinds of row apart: one that starts with "Nom de " is
    // an error message, any other is the converted name. A new row for an accepted name must
    // therefore not start with those words.
    if (expected.startsWith(QLatin1String("Nom de "))) {
        QCOMPARE(testsupport::errorOf(convert), expected);
    } else {
        QString converted;
        QVERIFY_THROWS_NO_EXCEPTION(converted = convert());
        QCOMPARE(converted, expected);
    }
}

// The found column counts the rows with At <= bound among the two that the test stores, 31 January
// 23:59:59.997 and 1 February 00:00. A bound of .997 takes the first, .996 takes neither, and
// midnight takes both.
void TestDataLayer::dateTimeBounds_data()
{
    QTest::addColumn<QDateTime>("bound");
    QTest::addColumn<int>("found");
    const QDate day(2024, 1, 31);
    QTest::newRow("stored .997 is within a bound of .997")
        << QDateTime(day, QTime(23, 59, 59, 997)) << 1;
    QTest::newRow("stored .997 is past a bound of .996")
        << QDateTime(day, QTime(23, 59, 59, 996)) << 0;
    QTest::newRow("a bound at the next midnight takes both")
        << QDateTime(day.addDays(1), QTime(0, 0)) << 2;
}

void TestDataLayer::dateTimeBounds()
{
    QFETCH_GLOBAL(sqldialect::Engine, engine);
    QFETCH(QDateTime, bound);
    QFETCH(int, found);
    Fixture f(engine);
    // Three decimals are what the bounds need: with whole seconds, .997 and .996 could not be told
    // apart. The Day column is there for the comparison by date at the end.
    f.exec(QStringLiteral("create table Stamps (Id integer, At timestamp(3), Day date)"));
    TAdsTable stamps(f.connection);
    stamps.TableName = QStringLiteral("Stamps");
    stamps.open();
    const QDate day(2024, 1, 31);
    stamps.appendRecord({QStringLiteral("Id"), QStringLiteral("At"), QStringLiteral("Day")},
                        {1, QDateTime(day, QTime(23, 59, 59, 997)), day});
    stamps.appendRecord({QStringLiteral("Id"), QStringLiteral("At"), QStringLiteral("Day")},
                        {2, QDateTime(day.addDays(1), QTime(0, 0)), day.addDays(1)});
    stamps.close();

    TAdsQuery query(f.connection);
    query.setSQL(QStringLiteral("select Id, At, Day from Stamps where At <= :Bound order by Id"));
    query.prepare();
    // The statement says :Bound and the value is set as "bound". The case differs on purpose, as
    // it does further down for :d and "D" and for the field names "AT" and "day".
    query.setParam(QStringLiteral("bound"), bound);
    query.open();
    QCOMPARE(query.recordCount(), found);
    // The next day at midnight is never within a bound of the day before.
    if (found == 1)
        QCOMPARE(TField(query, QStringLiteral("Id")).asInteger(), 1);

    // What was stored reads back unchanged, milliseconds included.
    query.setSQL(QStringLiteral("select At, Day from Stamps where Id = 1"));
    // The same query object is used again with a new text and no close() in between. This text has
    // no parameters, so prepare() is not called and the bound set earlier plays no part.
    query.open();
    const TField at(query, QStringLiteral("AT"));
    const TField dayField(query, QStringLiteral("day"));
    // As stored, in whatever zone the process runs.
    QCOMPARE(at.asDateTime(), dates::naive(day, QTime(23, 59, 59, 997)));
    // The day is read from a column of type date, beside the date-time above, so both kinds are
    // shown to come back as written.
    QCOMPARE(dayField.asDate(), day);

    // A date bound compares as a date.
    query.setSQL(QStringLiteral("select Id from Stamps where Day = :d"));
    query.prepare();
    query.setParam(QStringLiteral("D"), day);
    query.open();
    QCOMPARE(query.recordCount(), 1);
}

void TestDataLayer::zoneFreeValuesReadAsStored_data()
{
    // Each value is listed twice, once for the plain route and once with a wait callback set,
    // since the two routes turn the server's answer into a QVariant in different ways and must
    // agree.
    QTest::addColumn<bool>("waiting"); // through libpq's asynchronous calls: the server alone
    QTest::addColumn<testsupport::CaseEngine>("caseEngine");
    QTest::addColumn<QString>("type");
    QTest::addColumn<QString>("stored");
    // A naive date-time, a date, or the stored text when no date reads from it.
    QTest::addColumn<QVariant>("expected");
    const QDate spring(2025, 3, 30);
    const QDate autumn(2025, 10, 26);
    for (const bool waiting : {false, true}) {
        const QString path = waiting ? QStringLiteral("through libpq: ") : QString();
        // Writes the first two columns and returns the row, so that the caller goes on with type,
        // stored and expected in the order the columns were added. The rows with waiting set are
        // server cases, because libpq is PostgreSQL's own client library.
        const auto row = [&](const char *name, bool serverOnly = false) -> QTestData & {
            return QTest::newRow(qPrintable(path + QLatin1String(name)))
                   << waiting
                   << (waiting || serverOnly ? testsupport::kServerCase
                                             : testsupport::kEveryEngine);
        };
        row("a date-time in the hour Paris skips")
            << "timestamp(3)"
            << "2025-03-30 02:30:00" << QVariant(dates::naive(spring, QTime(2, 30)));
        // This time comes twice in Paris on that day. The .250 also shows that the milliseconds
        // are kept.
        row("a date-time in the hour Paris repeats")
            << "timestamp(3)"
            << "2025-10-26 02:30:00.250" << QVariant(dates::naive(autumn, QTime(2, 30, 0, 250)));
        row("the day Paris skips an hour") << "date"
                                           << "2025-03-30" << QVariant(spring);
        // 04:30:00.5 at +02 is 02:30:00.500 in UTC. That is just the hour Paris skips on this day,
        // so a detour through local time would change the result.
        row("a date-time with a zone reads at its UTC time", true)
            << "timestamptz(3)"
            << "2025-03-30 04:30:00.5+02" << QVariant(dates::naive(spring, QTime(2, 30, 0, 500)));
        // PostgreSQL accepts infinity as a date-time and no QDateTime can hold it, so the value
        // has to come back as text instead of turning into an empty or made-up date.
        row("a date-time no date reads from is kept as its text", true)
            << "timestamp(3)"
            << "infinity" << QVariant(QStringLiteral("infinity"));
        row("a date no date reads from is kept as its text", true)
            << "date"
            << "-infinity" << QVariant(QStringLiteral("-infinity"));
    }
}

// Europe/Paris skipped 02:00 to 03:00 on 30 March 2025 and went through
// 02:00 to 03:00 twice on 26 October: a value read in local time is void
// or ambiguous there.
void TestDataLayer::zoneFreeValuesReadAsStored()
{
    QFETCH_GLOBAL(sqldialect::Engine, engine);
    QFETCH(bool, waiting);
    CFP_FETCH_CASE_ENGINE();
    QFETCH(QString, type);
    QFETCH(QString, stored);
    QFETCH(QVariant, expected);
    Fixture f(engine);
    f.exec(QStringLiteral("create table probe (v %1)").arg(type));
    f.exec(QStringLiteral("insert into probe values ('%1')").arg(stored));
    // Set after the row is stored as a plain text literal, so it is the reading that meets the
    // Paris zone.
    const testsupport::ProcessZone zone("Europe/Paris");
    // Proves that the zone took effect. In a zone where 02:30 exists on that day, a value read in
    // local time would come out right by chance and the test would prove nothing.
    QVERIFY(!QDateTime(QDate(2025, 3, 30), QTime(2, 30), Qt::LocalTime).isValid());
    // The callback has nothing to do: that one is set is enough to change the route the statement
    // takes.
    if (waiting)
        f.connection.setWaitCallback([] {});
    TAdsQuery query(f.connection);
    query.setSQL(QStringLiteral("select v from probe"));
    query.open();
    const TField v(query, QStringLiteral("v"));
    // The type held by the expected value decides how the field is read. readDate is checked in
    // each case: it gives the day of a date-time, the date itself, or nullopt for a text such as
    // infinity.
    switch (expected.typeId()) {
    case QMetaType::QDateTime:
        QCOMPARE(v.asDateTime(), expected.toDateTime());
        QCOMPARE(dates::readDate(v.value()), std::optional<QDate>(expected.toDateTime().date()));
        break;
    case QMetaType::QDate:
        QCOMPARE(v.asDate(), expected.toDate());
        QCOMPARE(dates::readDate(v.value()), std::optional<QDate>(expected.toDate()));
        break;
    default:
        // Unreadable, so refused where a decision rests on it, by its text.
        QCOMPARE(dates::readDate(v.value()), std::nullopt);
        QCOMPARE(v.asString(), expected.toString());
        break;
    }
}

// Goes through the usual sequence of close, prepare, setParam and open, with a parameter written
// :Debutperiode in the SQL and set as DebutPeriode. The bound equals the stored date, so >= must
// find the row.
void TestDataLayer::parameterNamesIgnoreCase()
{
    QFETCH_GLOBAL(sqldialect::Engine, engine);
    Fixture f(engine);
    f.exec(QStringLiteral("create table Periodes (Annee char(4), Datedebut date)"));
    f.exec(QStringLiteral("insert into Periodes values ('0713', '2008-06-01')"));
    TAdsQuery query(f.connection);
    query.setSQL(QStringLiteral("select Annee from Periodes where Datedebut >= :Debutperiode"));
    // Closing a query that was never opened is accepted: callers close before they prepare,
    // without asking whether a result is open.
    query.close();
    query.prepare();
    query.setParam(QStringLiteral("DebutPeriode"), QDate(2008, 6, 1));
    query.open();
    QCOMPARE(query.recordCount(), 1);
    QCOMPARE(TField(query, QStringLiteral("Annee")).asString(), QStringLiteral("0713"));

    // A name that the statement does not hold is an Error. If it were ignored, a misspelt
    // parameter would leave the real one without its value.
    QVERIFY_THROWS_EXCEPTION(Error, query.setParam(QStringLiteral("Fin"), 1));
}

// The semicolon inside the comment must not end a statement: cut there, the rest of the comment
// would reach the engine as SQL and fail. The inserts need the table, so a count of 2 also shows
// that the order was kept.
void TestDataLayer::severalStatementsRunInOrder()
{
    QFETCH_GLOBAL(sqldialect::Engine, engine);
    Fixture f(engine);
    f.exec(QStringLiteral("create table T (A integer);\n\n/* comment; with a semicolon */\n"
                          "insert into T values (1);\ninsert into T values (2);"));
    QCOMPARE(f.count(QStringLiteral("select count(*) as n from T")), 2);
}

void TestDataLayer::temporaryTableBelongsToItsConnection()
{
    QFETCH_GLOBAL(sqldialect::Engine, engine);
    Fixture f(engine);
    // The table's name appears in quotes in the first statement and bare in the index. Both must
    // reach the same temporary table, although # cannot start an ordinary SQL name.
    const QString create =
        QStringLiteral("/* Table Type of PathoClose.ADT is ADT*/\n"
                       "Create Table \"#PathoClose\" ( AccessNumber Char( 10 ));\n\n"
                       "Create Index \"AccessNumber\" on #PathoClose( AccessNumber );");
    TAdsQuery creer(f.connection);
    creer.setSQL(create);
    creer.execSQL();
    // Closes the statement but not its text: the same object runs it again after the disconnect
    // below.
    creer.AdsCloseSQLStatement();

    TAdsTable patho(f.connection);
    patho.TableName = QStringLiteral("#PathoClose");
    patho.open();
    {
        // The batch has its own scope and is committed before the table closes, because closing
        // the table under an open batch makes the commit fail. The same value is added twice since
        // the index is not unique, which gives the count of 2.
        AppendBatch batch(patho);
        patho.appendRecord({QStringLiteral("AccessNumber")}, {QStringLiteral("A1")});
        patho.appendRecord({QStringLiteral("AccessNumber")}, {QStringLiteral("A1")});
        batch.commit();
    }
    patho.close();
    QCOMPARE(f.count(QStringLiteral("select count(*) from #PathoClose")), 2);

    // A second connection to the same database does not see it.
    TAdsConnection other;
    // Same alias, hence the same database, but another session. Its failure to open the table
    // shows that the name is private to the connection that created it.
    other.AliasName = QStringLiteral("Data");
    TAdsTable seen(other);
    seen.TableName = QStringLiteral("#PathoClose");
    QVERIFY_THROWS_EXCEPTION(Error, seen.open());

    // It can be created there too, independently.
    TAdsQuery creerOther(other);
    creerOther.setSQL(create);
    creerOther.execSQL();

    // Gone after disconnect, and can be made again.
    f.connection.disconnect();
    // The disconnect closed the table object too. Opening it again brings up a new session by
    // itself, and what fails in the next line is the table, which went with the old session.
    QVERIFY(!patho.active());
    QVERIFY_THROWS_EXCEPTION(Error, patho.open());
    creer.execSQL();
    patho.open();
    // No rows, where the first table had two: this is a new table and not the old one found again.
    QCOMPARE(patho.recordCount(), 0);
}

// Covers a batch's four ways to end: committed, failed on a wrong field, left without a commit,
// and cut short by the table's closing. After each one the count must still be 601, the rows of
// the committed batch.
void TestDataLayer::batchedAppends()
{
    QFETCH_GLOBAL(sqldialect::Engine, engine);
    Fixture f(engine);
    TAdsQuery creer(f.connection);
    creer.setSQL(QStringLiteral("Create Table \"#Numbers\" ( N integer, Label varchar(10) );"));
    creer.execSQL();
    TAdsTable numbers(f.connection);
    numbers.TableName = QStringLiteral("#Numbers");
    numbers.open();
    const int total = 601;
    {
        AppendBatch batch(numbers);
        // More than one full chunk, and a remainder.
        for (int i = 0; i < total; ++i) {
            numbers.appendRecord({QStringLiteral("N"), QStringLiteral("Label")},
                                 {i, QStringLiteral("n%1").arg(i)});
        }
        batch.commit();
    }
    QCOMPARE(f.count(QStringLiteral("select count(*) from #Numbers")), total);
    // 0 + 1 + ... + 600 is 601 * 600 / 2 = 180300. The sum would show a row lost and another
    // doubled, which the count alone would miss. The n600 label then shows that the remainder
    // after the last full chunk was written.
    QCOMPARE(f.count(QStringLiteral("select sum(N) from #Numbers")), total * (total - 1) / 2);
    QCOMPARE(f.count(QStringLiteral("select count(*) from #Numbers where Label = 'n600'")), 1);

    // A batch that fails leaves nothing of itself, and its commit says so.
    {
        AppendBatch batch(numbers);
        numbers.appendRecord({QStringLiteral("N"), QStringLiteral("Label")}, {1000, "ok"});
        // The append and the commit share one errorOf because the unknown field may be told by
        // either, depending on when the rows reach the engine. The second commit must throw as
        // well, so a caller that swallowed the first error cannot believe the rows were kept. The
        // row 1000 was valid and still goes with the rest.
        QVERIFY(
            !testsupport::errorOf([&] {
                 numbers.appendRecord({QStringLiteral("N"), QStringLiteral("Missing")}, {1, "x"});
                 batch.commit();
             }).isEmpty());
        QVERIFY_THROWS_EXCEPTION(Error, batch.commit());
    }
    QCOMPARE(f.count(QStringLiteral("select count(*) from #Numbers")), total);

    // A batch not committed is rolled back, whether its guard goes first
    // or the table closes under it.
    {
        AppendBatch batch(numbers);
        numbers.appendRecord({QStringLiteral("N"), QStringLiteral("Label")}, {2000, "gone"});
        // A table takes one batch at a time, so the second guard is refused. The first one stays
        // open and, never committed, takes the row 2000 back when its scope ends.
        QVERIFY_THROWS_EXCEPTION(Error, AppendBatch{numbers});
    }
    QCOMPARE(f.count(QStringLiteral("select count(*) from #Numbers")), total);
    {
        AppendBatch batch(numbers);
        numbers.appendRecord({QStringLiteral("N"), QStringLiteral("Label")}, {3000, "gone"});
        // Closing ends the batch, so the commit that follows has nothing left to keep and must
        // throw rather than report success.
        numbers.close();
        QVERIFY_THROWS_EXCEPTION(Error, batch.commit());
    }
    QCOMPARE(f.count(QStringLiteral("select count(*) from #Numbers")), total);
    numbers.close();
}

void TestDataLayer::batchedAppendsKeepEveryValue()
{
    QFETCH_GLOBAL(sqldialect::Engine, engine);
    Fixture f(engine);
    // The same rows one statement each and in a batch (COPY's text format
    // on PostgreSQL, with its escapes): they must read back alike.
    for (const char *table : {"#One", "#Batch"}) {
        f.exec(QStringLiteral("Create Table \"%1\" ( N integer, T varchar(40), R double "
                              "precision, D date, S timestamp, B boolean );")
                   .arg(QLatin1String(table)));
    }
    const QStringList fields{QStringLiteral("N"), QStringLiteral("T"), QStringLiteral("R"),
                             QStringLiteral("D"), QStringLiteral("S"), QStringLiteral("B")};
    // Each row carries something that a text format could spoil: a tab, line breaks, backslashes
    // with the \N that COPY uses for NULL, quotes, accents and trailing blanks. Rows 5 to 7 put a
    // null string, an empty string and an invalid QVariant in the same text column. Whatever one
    // statement per row makes of them, the batch must make the same.
    const QVector<QVariantList> rows{
        {1, QStringLiteral("tab\there"), 1.5, QDate(2024, 2, 29),
         dates::naive(QDate(2024, 2, 29), QTime(23, 59, 59, 997)), true},
        {2, QStringLiteral("line\nfeed\rreturn"), -0.25, QDate(1899, 12, 30),
         dates::naive(QDate(2000, 1, 1), QTime(0, 0)), false},
        {3, QStringLiteral("back\\slash \\N \\t"), 0.0, QVariant(), QVariant(), QVariant()},
        {4, QStringLiteral("quote ' \" é € end  "), QVariant(), QDate(2008, 3, 31), QVariant(),
         true},
        {5, QString(), 1e-7, QVariant(), QVariant(), QVariant()},
        {6, QStringLiteral(""), QVariant(), QVariant(), QVariant(), QVariant()},
        {7, QVariant(), QVariant(), QVariant(), QVariant(), QVariant()},
    };
    TAdsTable one(f.connection);
    one.TableName = QStringLiteral("#One");
    one.open();
    for (const QVariantList &row : rows)
        one.appendRecord(fields, row);
    one.close();
    TAdsTable batched(f.connection);
    batched.TableName = QStringLiteral("#Batch");
    batched.open();
    {
        AppendBatch batch(batched);
        for (const QVariantList &row : rows)
            batched.appendRecord(fields, row);
        batch.commit();
    }
    batched.close();

    // Turns a table into one line per row for comparison. A NULL is written as the word NULL while
    // an empty text leaves nothing between two bars, so the two cannot pass for each other. The
    // order by N lines up the rows of both tables.
    const auto read = [&](const char *table) {
        TAdsQuery query(f.connection);
        query.setSQL(QStringLiteral("select N, T, R, D, S, B from \"%1\" order by N")
                         .arg(QLatin1String(table)));
        query.open();
        QStringList lines;
        for (; !query.eof(); query.next()) {
            QStringList values;
            for (const QString &field : fields) {
                const QVariant value = query.value(field);
                values << (value.isNull() ? QStringLiteral("NULL") : value.toString());
            }
            lines << values.join(QLatin1Char('|'));
        }
        return lines;
    };
    // The table filled one statement at a time is the reference. Its size is checked first, since
    // two empty results would compare equal, and its first row is checked against the source text,
    // so that both tables cannot be wrong in the same way for that value.
    const QStringList expected = read("#One");
    QCOMPARE(expected.size(), rows.size());
    QVERIFY(expected[0].contains(QStringLiteral("tab\there")));
    QCOMPARE(read("#Batch"), expected);
}

// Works on the in-memory rows alone, with three columns. Column 0 mixes texts with a NULL, column
// 1 adds an empty string and a typed null, and column 2 holds integers, so each way of keeping a
// column meets a gap.
void TestDataLayer::rowSetKeepsEveryValue()
{
    CFP_ENGINE_INDEPENDENT();
    RowSet set(3);
    // A QVariant that is valid and null, with the type QString. A default QVariant has no type and
    // is not valid: the checks below use isNull for the first and isValid for the second.
    const QVariant typedNull = QVariant(QMetaType::fromType<QString>());
    set.append({QStringLiteral("A001"), QStringLiteral("x"), 1});
    set.append({QVariant(), QString(), 2});
    set.append({QStringLiteral("été"), typedNull, QVariant()});
    set.append({QStringLiteral("C003")}); // a short row: NULLs after it
    QCOMPARE(set.size(), 4);
    QCOMPARE(set.value(0, 0), QVariant(QStringLiteral("A001")));
    QVERIFY(!set.value(1, 0).isValid());
    QCOMPARE(set.value(2, 0), QVariant(QStringLiteral("été")));
    QCOMPARE(set.value(3, 0), QVariant(QStringLiteral("C003")));
    // A NULL of a type keeps it; the other rows of its column are unchanged.
    QCOMPARE(set.value(2, 1).typeId(), int(QMetaType::QString));
    QVERIFY(set.value(2, 1).isNull());
    QCOMPARE(set.value(0, 1), QVariant(QStringLiteral("x")));
    QCOMPARE(set.value(1, 1).toString(), QString());
    QVERIFY(!set.value(3, 1).isValid());
    QCOMPARE(set.value(1, 2), QVariant(2));
    // Outside the set, a read gives an invalid QVariant instead of failing. The rows go from 0 to
    // 3 and the columns from 0 to 2, so row 9 and column 3 are both past the end.
    QVERIFY(!set.value(9, 0).isValid());
    QVERIFY(!set.value(0, 3).isValid());

    // A value changed inside a text column, and added columns.
    set.setValue(1, 0, QStringLiteral("B002"));
    // The new text replaced a NULL between two other texts. Its neighbours are read again because
    // a longer value in the middle of a column must not move or cut them.
    QCOMPARE(set.value(0, 0), QVariant(QStringLiteral("A001")));
    QCOMPARE(set.value(1, 0), QVariant(QStringLiteral("B002")));
    QCOMPARE(set.value(2, 0), QVariant(QStringLiteral("été")));
    // The new column takes index 3, after the others. Rows already there read as invalid in it
    // until setValue gives them something.
    set.addColumns(1);
    QCOMPARE(set.columnCount(), 4);
    QVERIFY(!set.value(3, 3).isValid());
    set.setValue(3, 3, 7);
    QCOMPARE(set.value(3, 3), QVariant(7));

    // Drops the rows but keeps all four columns, the added one included. The short row appended
    // next lands at index 0 again.
    set.clearRows();
    QCOMPARE(set.size(), 0);
    QCOMPARE(set.columnCount(), 4);
    set.append({QStringLiteral("D004")});
    QCOMPARE(set.value(0, 0), QVariant(QStringLiteral("D004")));
}

// execStatements takes the index of the first statement, from 0, and how many to run. The text
// holds three: the create at 0, the insert of 1 at index 1 and the insert of 2 at index 2.
void TestDataLayer::statementsRunApart()
{
    QFETCH_GLOBAL(sqldialect::Engine, engine);
    Fixture f(engine);
    TAdsQuery create(f.connection);
    create.setSQL(QStringLiteral("create table T (A integer);\ninsert into T values (1);\n"
                                 "insert into T values (2)"));
    QCOMPARE(create.execStatements(0, 1), 0);
    QCOMPARE(f.count(QStringLiteral("select count(*) from T")), 0);
    // Skips statement 1 and runs the insert of 2 alone, so the sum is 2 and not 3.
    QCOMPARE(create.execStatements(2, 1), 1);
    QCOMPARE(f.count(QStringLiteral("select sum(A) from T")), 2);
    // Runs both inserts: 2 + 1 + 2 gives the sum of 5. The result is 1 although two rows were
    // added, so it is not the total over the statements run.
    QCOMPARE(create.execStatements(1, 2), 1);
    QCOMPARE(f.count(QStringLiteral("select sum(A) from T")), 5);
    // Two statements from index 2 would go past the last one. The request is refused before
    // anything runs: had the insert at index 2 gone through first, the sum would be 7.
    QVERIFY_THROWS_EXCEPTION(Error, create.execStatements(2, 2));
    QCOMPARE(f.count(QStringLiteral("select sum(A) from T")), 5);
}

// Follows the setting through the life of LargeStatementMemory: raised while the object lives,
// back to its first value once it goes, inside or outside a transaction. Each step reads it as the
// layer's statements see it, and some also read it on the bare session.
void TestDataLayer::largeStatementMemoryIsGivenBack()
{
    QFETCH_GLOBAL(sqldialect::Engine, engine);
    Fixture f(engine);
    // The setting in KiB, as each engine reads it.
    const QString setting =
        engine == sqldialect::Engine::Sqlite
            ? QStringLiteral("SELECT -cache_size FROM pragma_cache_size")
            : QStringLiteral("SELECT pg_size_bytes(current_setting('work_mem')) / 1024");
    const int before = f.count(setting);
    // Without these bounds, raising the setting to 16 MiB might change nothing and the checks
    // would pass for no reason. SQLite writes a cache size in KiB as a negative number, which the
    // query turns around; a size in pages would come out negative and stop here.
    QVERIFY(before > 0);
    QVERIFY(before < 16 * 1024);
    // What the engine connection's session holds, outside the statements'
    // own settings: a pooled server session keeps it for its next clients.
    const auto sessionSetting = [&] {
        QSqlQuery session(f.connection.database());
        // The -1 for a failed read equals no real setting, so the failure shows in the comparison.
        // The query uses the QSqlDatabase directly, because going through TAdsQuery would show the
        // statements' own setting.
        return session.exec(setting) && session.next() ? session.value(0).toInt() : -1;
    };
    // The two engines differ here. On PostgreSQL the raised value must stay out of the session
    // itself, while on SQLite it is set on the connection, where the session query sees it too.
    const bool server = engine == sqldialect::Engine::Postgresql;
    {
        // The size is given in MiB and read back in KiB: 16 becomes 16 * 1024 = 16384.
        const LargeStatementMemory memory(f.connection, 16);
        QCOMPARE(f.count(setting), 16 * 1024);
        QCOMPARE(sessionSetting(), server ? before : 16 * 1024);
        f.exec(QStringLiteral("create table T (A integer)"));
        // A transaction begun while it lives has it too.
        const WriteTransaction transaction(f.connection, QStringLiteral("d'essai"));
        // The transaction is declared after the memory object and so ends first, without a commit.
        // The setting is given back after that.
        QCOMPARE(f.count(setting), 16 * 1024);
    }
    QCOMPARE(f.count(setting), before);
    QCOMPARE(sessionSetting(), before);
    // Inside a transaction, for it alone.
    {
        WriteTransaction transaction(f.connection, QStringLiteral("d'essai"));
        {
            // Here the order is turned round: the memory object begins and ends inside the
            // transaction, which is still open and then commits.
            const LargeStatementMemory memory(f.connection, 16);
            QCOMPARE(f.count(setting), 16 * 1024);
        }
        transaction.commit();
    }
    QCOMPARE(f.count(setting), before);
    QCOMPARE(sessionSetting(), before);
    // A connection made again while it lived keeps its own default.
    {
        const LargeStatementMemory memory(f.connection, 16);
        // The new session starts with the default and never had the raised value. When the object
        // goes at the end of the scope, it must leave that session as it is, which the check after
        // the scope confirms.
        f.connection.disconnect();
        f.connection.connect();
        QCOMPARE(f.count(setting), before);
    }
    QCOMPARE(f.count(setting), before);
    // A larger setting is left alone.
    {
        // 1 MiB is 1024 KiB: a session that already has 4096 keeps 4096. The object raises the
        // setting and never lowers it.
        const LargeStatementMemory memory(f.connection, 1);
        QCOMPARE(f.count(setting), before);
    }
    // T was created before the uncommitted transaction began, so the end of that transaction did
    // not take it away.
    QCOMPARE(f.count(QStringLiteral("select count(*) from T")), 0);
}

// Walks through a table's whole use: open in index order, read through fields, locate, refuse a
// write when read-only, close, then open again to see a row that another table object added.
void TestDataLayer::tableOpenOrderLocateAppendClose()
{
    QFETCH_GLOBAL(sqldialect::Engine, engine);
    Fixture f(engine);
    f.exec(QStringLiteral("create table Periodes (Annee char(4) primary key, Periode smallint, "
                          "Datedebut date, Datefin date)"));
    // The latest period is inserted first, so the order expected below can come only from
    // IndexFieldNames and not from the order of insertion.
    f.exec(QStringLiteral("insert into Periodes values ('0713', 13, '2008-06-01', '2008-06-30');"
                          "insert into Periodes values ('0701', 1, '2007-06-01', '2007-06-30');"
                          "insert into Periodes values ('0702', 2, '2007-07-01', '2007-07-31')"));
    TAdsTable periodes(f.connection);
    periodes.TableName = QStringLiteral("Periodes.adt");
    periodes.IndexFieldNames = QStringLiteral("DATEDEBUT");
    periodes.ReadOnly = true;
    periodes.open();
    // A TField is tied to the table and a name, not to a row: it reads whichever record is
    // current. That is why these three, made once, follow next(), locate(), close() and the later
    // opening.
    const TField annee(periodes, QStringLiteral("Annee"));
    const TField periode(periodes, QStringLiteral("Periode"));
    const TField fin(periodes, QStringLiteral("Datefin"));
    QStringList order;
    for (periodes.first(); !periodes.eof(); periodes.next())
        order << annee.asString();
    QCOMPARE(order, (QStringList{"0701", "0702", "0713"}));

    QVERIFY(periodes.locate(QStringLiteral("Annee"), QStringLiteral("0713")));
    QCOMPARE(periode.asInteger(), 13);
    QCOMPARE(fin.asDate(), QDate(2008, 6, 30));
    // A failed locate leaves the current record where it was, so annee still reads 0713. "071" is
    // the start of a stored value and finds nothing, because the whole value must match.
    QVERIFY(!periodes.locate(QStringLiteral("Annee"), QStringLiteral("071")));
    QCOMPARE(annee.asString(), QStringLiteral("0713"));
    QVERIFY_THROWS_EXCEPTION(Error, periodes.appendRecord({QStringLiteral("Annee")}, {"0801"}));

    periodes.close();
    // On a closed table a field reads as the blank value of its type, an empty string, 0 or 30
    // December 1899, and does not throw. Code that reads a field after a close gets these values
    // and no warning.
    QCOMPARE(annee.asString(), QString());
    QCOMPARE(periode.asInteger(), 0);
    QCOMPARE(fin.asDate(), QDate(1899, 12, 30));

    TAdsTable writable(f.connection);
    writable.TableName = QStringLiteral("Periodes");
    writable.open();
    writable.appendRecord({QStringLiteral("Annee"), QStringLiteral("Periode"),
                           QStringLiteral("Datedebut"), QStringLiteral("Datefin")},
                          {QStringLiteral("0801"), 1, QDate(2008, 7, 1), QDate(2008, 7, 31)});
    writable.close();
    // The row was written through another table object, so periodes has to be opened again to show
    // it: three rows from the insert and one appended make four.
    periodes.open();
    QCOMPARE(periodes.recordCount(), 4);
    QVERIFY(periodes.locate(QStringLiteral("Annee"), QStringLiteral("0801")));
    QCOMPARE(TField(periodes, QStringLiteral("Datedebut")).asDate(), QDate(2008, 7, 1));
}

// Closing the connection must reach each data set opened on it, a table and a query here, although
// neither is closed by name. Their fields then read as blanks.
void TestDataLayer::disconnectClosesDataSets()
{
    QFETCH_GLOBAL(sqldialect::Engine, engine);
    Fixture f(engine);
    f.exec(QStringLiteral("create table T (A integer, B varchar(10), C date)"));
    f.exec(QStringLiteral("insert into T values (7, 'x', '2020-02-02')"));
    TAdsTable table(f.connection);
    table.TableName = QStringLiteral("T");
    table.open();
    TAdsQuery query(f.connection);
    query.setSQL(QStringLiteral("select A from T where A = :a"));
    query.prepare();
    query.setParam(QStringLiteral("a"), 7);
    query.open();
    QCOMPARE(TField(query, QStringLiteral("A")).asInteger(), 7);

    f.connection.disconnect();
    QVERIFY(!f.connection.isConnected());
    QVERIFY(!table.active());
    QVERIFY(!query.active());
    QCOMPARE(TField(table, QStringLiteral("A")).asInteger(), 0);
    QCOMPARE(TField(table, QStringLiteral("B")).asString(), QString());
    QCOMPARE(TField(table, QStringLiteral("C")).asDate(), dates::zeroDate());

    // Opening again reconnects on demand, parameters kept.
    query.open();
    QVERIFY(f.connection.isConnected());
    // The single row is A = 7, found with the value bound before the disconnect: neither the text
    // nor the parameter had to be set again.
    QCOMPARE(query.recordCount(), 1);
}

void TestDataLayer::executeReportsRowsChanged()
{
    QFETCH_GLOBAL(sqldialect::Engine, engine);
    Fixture f(engine);
    f.exec(QStringLiteral("create table SVendus (Requisition varchar(20), DateFacturation date, "
                          "periodeIntegre varchar(10))"));
    f.exec(QStringLiteral("insert into SVendus values ('R1', null, 'XX0713');"
                          "insert into SVendus values ('R1', '2001-01-01', 'XX0712');"
                          "insert into SVendus values ('R2', null, 'XX0714')"));
    TAdsQuery update(f.connection);
    update.setSQL(QStringLiteral("Update SVendus\nSet DateFacturation = :DateFinPeriode\n"
                                 "Where Requisition in ('R1', 'R9')\nAND DateFacturation IS NULL"));
    update.prepare();
    update.setParam(QStringLiteral("DateFinPeriode"), QDate(2008, 6, 30));
    // Of the three rows, one matches: R1 without a date. The other R1 is already dated, R2 is not
    // in the list and no R9 exists. The update gives that row a date, so the second run finds
    // nothing and reports 0.
    QCOMPARE(update.execSQL(), 1);
    QCOMPARE(update.execSQL(), 0);
    update.AdsCloseSQLStatement();

    TAdsQuery periode(f.connection);
    periode.setSQL(QStringLiteral("select substring(min(periodeIntegre),3,4) as periode\n"
                                  "from SVendus\nWhere DateFacturation is null"));
    periode.open();
    // After the update, the one row still without a date is R2 with XX0714. Four characters from
    // the third, counted from 1, give 0714.
    QCOMPARE(TField(periode, QStringLiteral("periode")).asString(), QStringLiteral("0714"));
    QCOMPARE(f.count(QStringLiteral("select count(*) from SVendus where DateFacturation = "
                                    "'2008-06-30'")),
             1);
}

// Writes a row with the password set, then opens the table again without it, with a wrong one and
// with the right one. It ends by reading what is stored, to show that neither the value nor the
// password can be found there.
void TestDataLayer::encryptedTable()
{
    QFETCH_GLOBAL(sqldialect::Engine, engine);
    Fixture f(engine);
    TAdsTable::createEncrypted(f.connection, QStringLiteral("Configinteg.adt"),
                               QStringLiteral("table-password"), false);
    {
        TAdsTable writer(f.connection);
        writer.TableName = QStringLiteral("Configinteg.adt");
        writer.open();
        QVERIFY(writer.isEncrypted());
        // Until AdsEnableEncryption is called, an append is refused, so a value can never be
        // stored in the clear because the call was forgotten.
        QVERIFY_THROWS_EXCEPTION(Error,
                                 writer.appendRecord({QStringLiteral("PathoPassword")}, {kSecret}));
        writer.AdsEnableEncryption(QStringLiteral("table-password"));
        writer.appendRecord({QStringLiteral("Pathologie"), QStringLiteral("PathoUser"),
                             QStringLiteral("PathoPassword"), QStringLiteral("PathoAlias")},
                            {8, QStringLiteral("lecteur"), kSecret, QStringLiteral("srv:db")});
        QCOMPARE(writer.recordCount(), 1);
        QCOMPARE(TField(writer, QStringLiteral("PathoPassword")).asString(), kSecret);
    }

    TAdsTable table(f.connection);
    table.TableName = QStringLiteral("Configinteg.adt");
    table.open();
    const TField pathologie(table, QStringLiteral("Pathologie"));
    const TField password(table, QStringLiteral("PathoPassword"));
    QCOMPARE(table.recordCount(), 1);
    // Without the password the table still opens and its rows can be counted, but the field reads
    // as blank. Code that needs the value must enable encryption first and not take the empty text
    // for the stored one.
    QCOMPARE(password.asString(), QString());

    // The message says what is wrong without repeating the password that was tried, since messages
    // end up on screens and in logs. The field stays blank after the refusal.
    const QString refused =
        testsupport::errorOf([&] { table.AdsEnableEncryption(QStringLiteral("wrong")); });
    QVERIFY2(refused.contains(QStringLiteral("Mot de passe de chiffrement incorrect")),
             qPrintable(refused));
    QVERIFY(!refused.contains(QStringLiteral("wrong")));
    QCOMPARE(password.asString(), QString());

    // Takes effect on the table as it stands: the fields made before the password was known now
    // read the values, with no new opening.
    table.AdsEnableEncryption(QStringLiteral("table-password"));
    QCOMPARE(pathologie.asInteger(), 8);
    QCOMPARE(password.asString(), kSecret);
    QCOMPARE(TField(table, QStringLiteral("PathoAlias")).asString(), QStringLiteral("srv:db"));

    // Nothing readable is stored.
    TAdsQuery raw(f.connection);
    raw.setSQL(QStringLiteral("select Sealed from Configinteg"));
    raw.open();
    QVERIFY(!raw.value(QStringLiteral("Sealed")).toByteArray().contains(kSecret.toUtf8()));
    QVERIFY(!raw.value(QStringLiteral("Sealed")).toByteArray().contains("lecteur"));
    if (!f.sqlitePath.isEmpty()) {
        f.connection.disconnect();
        const QByteArray bytes = testsupport::readAll(f.sqlitePath);
        // An empty read would contain neither text and let the two searches below pass, so it is
        // ruled out first.
        QVERIFY(!bytes.isEmpty());
        QVERIFY(!bytes.contains(kSecret.toUtf8()));
        QVERIFY(!bytes.contains("table-password"));
    }
}

void TestDataLayer::engineErrorsAreReported()
{
    QFETCH_GLOBAL(sqldialect::Engine, engine);
    Fixture f(engine);
    TAdsTable missing(f.connection);
    missing.TableName = QStringLiteral("Configinteg.adt");
    const QString notFound = testsupport::errorOf([&] { missing.open(); });
    QVERIFY2(notFound.contains(QStringLiteral("Configinteg")), qPrintable(notFound));
    TAdsQuery bad(f.connection);
    bad.setSQL(QStringLiteral("select nothing from nowhere"));
    // The error must come from open(): setSQL stands outside the macro, so an exception thrown
    // there would fail the test.
    QVERIFY_THROWS_EXCEPTION(Error, bad.open());
    bad.setSQL(QStringLiteral("select 'unterminated"));
    QVERIFY_THROWS_EXCEPTION(Error, bad.open());

    // The same rule as in sqlNamesArePlainIdentifiers, seen through the table: the name is
    // refused, and the text after the semicolon never runs.
    missing.TableName = QStringLiteral("Periodes; drop table x");
    QVERIFY_THROWS_EXCEPTION(Error, missing.open());
}

void TestDataLayer::lockedSqliteDatabaseWaitsThenFails()
{
    CFP_ONLY_ON(sqldialect::Engine::Sqlite);
    Fixture f(sqldialect::Engine::Sqlite);
    f.exec(QStringLiteral("create table SVendus (Requisition varchar(20), DateFacturation date)"));
    f.exec(QStringLiteral("insert into SVendus values ('R1', null)"));
    // The connection closes so that its next opening takes the short wait from client.ini. Without
    // this, it would keep the limit it was opened with.
    f.connection.disconnect();
    testsupport::setBusyTimeout(f.config, testsupport::kShortLockWaitMs);

    // Another program holds the write lock.
    const testsupport::TestConnection holder = testsupport::TestConnection::sqlite(f.sqlitePath);
    // BEGIN IMMEDIATE takes SQLite's write lock at once, without any write, so the update that
    // follows meets it for certain.
    QVERIFY(holder.tryExec(QStringLiteral("BEGIN IMMEDIATE")));

    TAdsQuery update(f.connection);
    update.setSQL(QStringLiteral("Update SVendus Set DateFacturation = :d"));
    update.prepare();
    update.setParam(QStringLiteral("d"), QDate(2008, 6, 30));
    // A window waiting on the lock still gets its turns.
    int calls = 0;
    f.connection.setWaitCallback([&calls] { ++calls; });
    QElapsedTimer waited;
    waited.start();
    const QString busy = testsupport::errorOf([&] { update.execSQL(); });
    QVERIFY2(busy.contains(QStringLiteral("occupée")), qPrintable(busy));
    // The whole short wait set above: the lock was held throughout.
    QVERIFY(waited.elapsed() >= testsupport::kShortLockWaitMs * 9 / 10);
    // Turns during the wait, not only before or after it; how many a
    // second is a speed figure, for bench/.
    if (TAdsConnection::callsBackOnSqlite())
        QVERIFY2(calls >= 2, qPrintable(QString::number(calls)));
    // The callback holds a reference to calls, which is destroyed before f because it was declared
    // after it. It has to be taken off before that.
    f.connection.setWaitCallback({});

    // With the lock gone, the row still has no date: the refused update wrote nothing. The same
    // query object then succeeds with the parameter set earlier.
    QVERIFY(holder.tryExec(QStringLiteral("ROLLBACK")));
    QCOMPARE(f.count(QStringLiteral("select count(*) from SVendus where DateFacturation is null")),
             1);
    QCOMPARE(update.execSQL(), 1);
}

void TestDataLayer::sqliteLockWaitsShareOneLimit()
{
    if (!TAdsConnection::callsBackOnSqlite())
        QSKIP("built without the SQLite wait handlers");
    CFP_ONLY_ON(sqldialect::Engine::Sqlite);
    Fixture f(sqldialect::Engine::Sqlite);
    f.exec(QStringLiteral("create table SVendus (Requisition varchar(20), DateFacturation date)"));
    f.connection.disconnect();
    testsupport::setBusyTimeout(f.config, testsupport::kShortLockWaitMs);
    const testsupport::TestConnection holder = testsupport::TestConnection::sqlite(f.sqlitePath);
    QVERIFY(holder.tryExec(QStringLiteral("BEGIN IMMEDIATE")));

    const QString update = QStringLiteral("update SVendus set DateFacturation = null");
    QElapsedTimer clock;
    clock.start();
    // The connection was closed above, so this statement also opens it, with the new limit. It is
    // expected to use that limit up, and the second one to be refused on what is left.
    const QString first = testsupport::errorOf([&] { f.exec(update); });
    const qint64 firstMs = clock.elapsed();
    clock.restart();
    const QString second = testsupport::errorOf([&] { f.exec(update); });
    const qint64 secondMs = clock.elapsed();
    // The message gives the delay, the database, the key, its section and the file, which is all a
    // user needs to change the limit. It must be the same for both statements, although the second
    // hardly waited.
    const QString limit =
        QStringLiteral("après le délai d'attente de %1 ms de la base \"Data\" (clé "
                       "busy_timeout_ms de la section [alias.Data] de %2)")
            .arg(testsupport::kShortLockWaitMs)
            .arg(f.config.filePath(QStringLiteral("client.ini")));
    QVERIFY2(first.contains(limit), qPrintable(first));
    QVERIFY2(second.contains(limit), qPrintable(second));
    QVERIFY2(firstMs >= testsupport::kShortLockWaitMs * 9 / 10,
             qPrintable(QString::number(firstMs)));
    // The connection's opening had the whole limit: the next statement
    // gives up at once instead of waiting as long again.
    QVERIFY2(secondMs < testsupport::kShortLockWaitMs / 2, qPrintable(QString::number(secondMs)));

    // An operation (a run) starts with the whole limit again.
    f.connection.setWaitCallback([] {});
    // Setting a callback marks the start of an operation and resets the limit, so this statement
    // waits about as long as the first one did.
    clock.restart();
    testsupport::errorOf([&] { f.exec(update); });
    QVERIFY(clock.elapsed() >= testsupport::kShortLockWaitMs * 9 / 10);
    f.connection.setWaitCallback({});
}

void TestDataLayer::sessionEndedByTheServerIsReopened()
{
    QFETCH_GLOBAL(sqldialect::Engine, engine);
    Fixture f(engine);
    f.exec(QStringLiteral("create table Periodes (Annee varchar(4))"));
    f.exec(QStringLiteral("insert into Periodes values ('0712'), ('0713')"));
    TAdsTable periodes(f.connection);
    periodes.TableName = QStringLiteral("Periodes");
    periodes.open();
    // Serves as a mark of the session: a temporary table lives as long as the session that made
    // it, so being able to read it shows that the session is still the same.
    f.exec(QStringLiteral("create temporary table Kept (Id integer)"));

    // A live session is left as it is: its temporary table is still there.
    f.connection.reopenIfEnded();
    QCOMPARE(f.count(QStringLiteral("select count(*) from Kept")), 0);

    if (engine == sqldialect::Engine::Postgresql) {
        // Ends the sessions from the server's side, so the connection still believes that it is
        // open. reopenIfEnded has to find out and connect again.
        testsupport::endToolSessions({clientconfig::resolveAlias(QStringLiteral("Data")).database});
        f.connection.reopenIfEnded();
        // The first statement after works, on a new session: the temporary
        // table went with the old one.
        QCOMPARE(f.count(QStringLiteral("select count(*) from Periodes")), 2);
        QVERIFY_THROWS_EXCEPTION(Error, f.count(QStringLiteral("select count(*) from Kept")));
    }
    // Runs on both engines: on SQLite no session was ended, and the connection must work as
    // before.
    QCOMPARE(f.count(QStringLiteral("select count(*) from Periodes")), 2);
    // The data set read before keeps its rows.
    QVERIFY(periodes.active());
    QCOMPARE(periodes.recordCount(), 2);
}

void TestDataLayer::endedSessionOfAnUnreachableServerIsTold()
{
    CFP_SERVER_ONLY();
    Fixture f(sqldialect::Engine::Postgresql);
    // Opens the session first. Without one there would be nothing for the server to end, and
    // reopenIfEnded would have no loss to tell.
    QCOMPARE(f.count(QStringLiteral("select 1")), 1);
    // Read before the ini is changed, because the real server's address is needed twice: to end
    // the session there, and in the message, which names the server that was lost and not the
    // silent one.
    const clientconfig::AliasTarget target = clientconfig::resolveAlias(QStringLiteral("Data"));
    // The alias now leads to a server that never answers.
    const testsupport::SilentServer silent;
    f.config.writeClientIni(silent.aliasSection(QStringLiteral("Data"), 2));
    testsupport::endToolSessions({target.database});

    const QString message = testsupport::errorOf([&] { f.connection.reopenIfEnded(); });
    const QString expected =
        QStringLiteral("La session de la base \"Data\" a été coupée par le serveur PostgreSQL "
                       "« %1:%2 » (serveur redémarré ou arrêté) et la reconnexion a échoué : le "
                       "serveur est injoignable. Vérifiez que le serveur est démarré et joignable "
                       "depuis ce poste, puis les clés host, port et service de la section "
                       "[alias.Data] de %3 ; rien n'a été modifié. Détail : Connexion à la base "
                       "\"Data\" impossible")
            .arg(target.host)
            .arg(target.port)
            .arg(f.config.filePath(QStringLiteral("client.ini")));
    // Only the start is compared: the detail of the failed connection follows, and its wording
    // belongs to the connection's own error. Afterwards the connection must count as closed.
    QVERIFY2(message.startsWith(expected), qPrintable(message));
    QVERIFY(!f.connection.isConnected());
}

void TestDataLayer::longSqliteStatementLetsTheWindowRun()
{
    if (!TAdsConnection::callsBackOnSqlite())
        QSKIP("built without the SQLite wait handlers");
    CFP_ONLY_ON(sqldialect::Engine::Sqlite);
    Fixture f(sqldialect::Engine::Sqlite);
    int calls = 0;
    f.connection.setWaitCallback([&calls] { ++calls; });
    QElapsedTimer took;
    took.start();
    // Makes a million rows from nothing: i goes up by one until i < 1000000 no longer holds. This
    // gives a long statement without a table or any lock, so the calls counted come from its work
    // and not from a wait.
    const int total = f.count(QStringLiteral(
        "with recursive n(i) as (select 1 union all select i + 1 from n where i < 1000000) "
        "select count(*) from n"));
    QCOMPARE(total, 1000000);
    // About one call per 15 ms of work; the statement takes far longer.
    QVERIFY2(calls > 0, qPrintable(QString::number(took.elapsed())));
    const int before = calls;
    // With the callback taken off, the same long statement must leave the counter where it was.
    f.connection.setWaitCallback({});
    f.count(QStringLiteral(
        "with recursive n(i) as (select 1 union all select i + 1 from n where i < 1000000) "
        "select count(*) from n"));
    QCOMPARE(calls, before);
}

void TestDataLayer::postgresLockWaitLetsTheWindowRun()
{
    CFP_SERVER_ONLY();
    Fixture f(sqldialect::Engine::Postgresql);
    f.exec(QStringLiteral("create table SVendus (Requisition varchar(20), DateFacturation date)"));
    f.exec(QStringLiteral("insert into SVendus values ('R1', null), ('R2', null)"));
    const clientconfig::AliasTarget target = clientconfig::resolveAlias(QStringLiteral("Data"));

    // Another session holds a row lock that the update must wait for.
    const testsupport::TestConnection holder =
        testsupport::TestConnection::postgres(target.database);
    QVERIFY(holder.tryExec(QStringLiteral("BEGIN")));
    // Writes the value that is already there. The data does not change, but the row stays locked
    // until the holder's transaction ends.
    QVERIFY(holder.tryExec(QStringLiteral("UPDATE SVendus SET Requisition = 'R1' WHERE "
                                          "Requisition = 'R1'")));

    int calls = 0;
    // Opened before the callback is set, so the turns counted below belong to the statements and
    // not to the opening.
    f.connection.connect();
    // This runs on the test's own thread, inside execSQL. It is the one place from which the
    // holder can let go: the code after the update is not reached while the update waits.
    f.connection.setWaitCallback([&] {
        // The window keeps its turns while the server waits; after a while
        // the other session lets go.
        if (++calls == 5)
            holder.tryExec(QStringLiteral("COMMIT"));
    });
    TAdsQuery update(f.connection);
    update.setSQL(QStringLiteral("Update SVendus\nSet DateFacturation = :d\n"
                                 "Where Requisition in ('R1', 'R2')\nAND DateFacturation IS NULL"));
    update.prepare();
    update.setParam(QStringLiteral("D"), QDate(2008, 6, 30));
    // Both rows are still without a date once the holder has committed, since it touched
    // Requisition alone, so the update changes two.
    QCOMPARE(update.execSQL(), 2);
    QVERIFY(calls >= 5);

    // Errors still come back as errors, and values are still bound.
    TAdsQuery bad(f.connection);
    // A text is bound where a date is expected. The server refuses it and quotes the value in its
    // error, which shows that both the value and the error pass through the asynchronous route.
    bad.setSQL(QStringLiteral("update SVendus set DateFacturation = :v"));
    bad.prepare();
    bad.setParam(QStringLiteral("v"), QStringLiteral("not a date"));
    const QString refused = testsupport::errorOf([&] { bad.execSQL(); });
    QVERIFY2(refused.contains(QStringLiteral("not a date")), qPrintable(refused));
    f.connection.setWaitCallback({});
    // Still two rows with the date of the first update: the refused one changed nothing.
    QCOMPARE(f.count(QStringLiteral("select count(*) from SVendus where DateFacturation = "
                                    "'2008-06-30'")),
             2);
}

void TestDataLayer::postgresResultsReadAlikeWhileWaiting_data()
{
    QTest::addColumn<QString>("type");
    QTest::addColumn<QString>("literal");
    QTest::newRow("text") << "text"
                          << "'0713'";
    // The test recognises this row by its type, varchar(10), and reads it through
    // substring(min(v),3,4): 010713a gives 0713. Another row of that type would get the same
    // query.
    QTest::newRow("a substring, as the earliest unbilled period reads") << "varchar(10)"
                                                                        << "'010713a'";
    QTest::newRow("fixed-width text keeps its padding") << "char(6)"
                                                        << "'ab'";
    QTest::newRow("a null") << "text"
                            << "null";
    QTest::newRow("date") << "date"
                          << "'2007-12-09'";
    QTest::newRow("date-time with milliseconds") << "timestamp(3)"
                                                 << "'2008-03-31 23:59:59.997'";
    QTest::newRow("small integer") << "smallint"
                                   << "-7";
    QTest::newRow("integer") << "integer"
                             << "2147483647";
    // 9007199254740993 is 2 to the power 53, plus 1, the first whole number that a double cannot
    // hold. Read through a double it would come back as 9007199254740992.
    QTest::newRow("big integer") << "bigint"
                                 << "9007199254740993";
    QTest::newRow("negative big integer") << "bigint"
                                          << "-9007199254740993";
    QTest::newRow("numeric") << "numeric(10,2)"
                             << "12.50";
    QTest::newRow("boolean") << "boolean"
                             << "true";
}

void TestDataLayer::postgresResultsReadAlikeWhileWaiting()
{
    QFETCH(QString, type);
    QFETCH(QString, literal);
    CFP_SERVER_ONLY();
    Fixture f(sqldialect::Engine::Postgresql);
    f.exec(QStringLiteral("create table probe (v %1)").arg(type));
    f.exec(QStringLiteral("insert into probe values (%1)").arg(literal));
    const QString select = type == QLatin1String("varchar(10)")
                               ? QStringLiteral("select substring(min(v),3,4) as v from probe")
                               : QStringLiteral("select v from probe");
    // Uses a new query each time, so nothing of the first reading can be taken for the second. The
    // column names are returned as well, because the two routes must agree on them too.
    const auto read = [&] {
        TAdsQuery query(f.connection);
        query.setSQL(select);
        query.open();
        const QStringList names = query.fieldNames();
        return std::make_pair(names, query.value(QStringLiteral("v")));
    };
    // Through Qt's driver, then through libpq's asynchronous calls.
    const auto [names, plain] = read();
    f.connection.setWaitCallback([] {});
    const auto [waitedNames, waited] = read();
    f.connection.setWaitCallback({});
    QCOMPARE(waitedNames, names);
    // Whether the value is null is compared first. Type and value are compared for the others, so
    // an integer that came back as text would fail even if it printed the same.
    QCOMPARE(waited.isNull(), plain.isNull());
    if (!plain.isNull()) {
        QCOMPARE(waited.typeId(), plain.typeId());
        QCOMPARE(waited, plain);
    }
}

void TestDataLayer::postgresWaitsEndAtTheirLimit_data()
{
    QTest::addColumn<QString>("wait");
    QTest::addColumn<bool>("waiting"); // a wait callback set: libpq's asynchronous calls
    // Needs no server: nothing answers on the port.
    QTest::newRow("a server that takes the connection and never answers") << "connect" << false;
    // The lock and the long statement run once on each route, because each has to notice the limit
    // and tell it in the same words.
    for (const bool waiting : {false, true}) {
        const QString how = waiting ? QStringLiteral(", while a window waits") : QString();
        QTest::newRow(qPrintable(QStringLiteral("a row locked by another session") + how))
            << "lock" << waiting;
        QTest::newRow(qPrintable(QStringLiteral("a statement the server works on past its "
                                                "limit") +
                                 how))
            << "statement" << waiting;
    }
}

void TestDataLayer::postgresWaitsEndAtTheirLimit()
{
    QFETCH(QString, wait);
    QFETCH(bool, waiting);
    CFP_SERVER_ONLY();
    QElapsedTimer clock;
    // This case makes its own folder and connection and returns before the Fixture, since it never
    // gets as far as a database.
    if (wait == QLatin1String("connect")) {
        testsupport::ConfigFolder config;
        const testsupport::SilentServer server;
        config.writeClientIni(server.aliasSection(QStringLiteral("BM"), 2));
        TAdsConnection connection;
        connection.AliasName = QStringLiteral("BM");
        clock.start();
        const QString message = testsupport::errorOf([&] { connection.connect(); });
        QCOMPARE(message,
                 QStringLiteral("Connexion à la base \"BM\" impossible : le serveur PostgreSQL "
                                "« %1 » n'a pas répondu dans le délai de connexion de 2 s (clé "
                                "connect_timeout_s de la section [alias.BM] de %2)")
                     .arg(server.address(), config.filePath(QStringLiteral("client.ini"))));
        // Far above the limit: only a wait without end fails this.
        QVERIFY2(clock.elapsed() < 60000, qPrintable(QString::number(clock.elapsed())));
        QVERIFY(!connection.isConnected());
        return;
    }

    Fixture f(sqldialect::Engine::Postgresql);
    const QString ini = f.config.filePath(QStringLiteral("client.ini"));
    // The text is read back and the two keys added at its end, so they join the section the
    // Fixture wrote. This has to come before the first exec, which opens the connection with the
    // limits then in the file.
    f.config.writeClientIni(QString::fromUtf8(testsupport::readAll(ini)) +
                            QStringLiteral("lock_timeout_ms=500\nstatement_timeout_s=1\n"));
    f.exec(QStringLiteral("create table SVendus (Requisition varchar(20), DateFacturation date)"));
    f.exec(QStringLiteral("insert into SVendus values ('R1', null), ('R2', null)"));
    const clientconfig::AliasTarget target = clientconfig::resolveAlias(QStringLiteral("Data"));
    const QString server =
        QStringLiteral("le serveur PostgreSQL « %1:%2 »").arg(target.host).arg(target.port);

    // The other session keeps its lock until the test ends it.
    const testsupport::TestConnection holder =
        testsupport::TestConnection::postgres(target.database);
    QVERIFY(holder.tryExec(QStringLiteral("BEGIN")));
    QVERIFY(holder.tryExec(QStringLiteral("UPDATE SVendus SET Requisition = 'R2' WHERE "
                                          "Requisition = 'R2'")));
    TAdsQuery query(f.connection);
    // In the lock case the row R2 is held, and 500 ms is below the statement limit of 1 s, so the
    // lock limit is reached first. In the other case the query touches no table: it would sleep
    // for 60 s, and the statement limit has to end it.
    if (wait == QLatin1String("lock")) {
        query.setSQL(QStringLiteral("Update SVendus Set DateFacturation = :d Where "
                                    "DateFacturation IS NULL"));
        query.prepare();
        query.setParam(QStringLiteral("d"), QDate(2008, 6, 30));
    } else {
        query.setSQL(QStringLiteral("select pg_sleep(60)"));
        query.prepare();
    }
    if (waiting)
        f.connection.setWaitCallback([] {});
    clock.start();
    const QString message = testsupport::errorOf([&] { query.execSQL(); });
    const qint64 elapsed = clock.elapsed();
    f.connection.setWaitCallback({});
    const QString expected =
        wait == QLatin1String("lock")
            ? QStringLiteral("Exécution de la requête impossible : une autre session verrouille "
                             "encore les lignes ou la table demandées de la base \"Data\" sur %1 "
                             "après le délai d'attente des verrous de 500 ms (clé lock_timeout_ms "
                             "de la section [alias.Data] de %2) ; la requête a été annulée")
            : QStringLiteral("Exécution de la requête impossible : %1 n'a pas terminé la requête "
                             "sur la base \"Data\" dans le délai de 1 s (clé statement_timeout_s "
                             "de la section [alias.Data] de %2) ; elle a été annulée");
    // The two values are filled in with one call to arg, so a percent sign inside the path could
    // not be taken for a place to fill. The whole message is compared, on both routes.
    QCOMPARE(message, expected.arg(server, ini));
    // A statement left to run would take the 60 s of pg_sleep or wait on a lock that is never
    // released, so a time below that shows that it was cut short.
    QVERIFY2(elapsed < 60000, qPrintable(QString::number(elapsed)));
    QVERIFY(holder.tryExec(QStringLiteral("ROLLBACK")));
    // Nothing was written, and the connection still serves.
    QCOMPARE(f.count(QStringLiteral("select count(*) from SVendus where DateFacturation is null")),
             2);
}

void TestDataLayer::aliasErrors()
{
    CFP_ENGINE_INDEPENDENT();
    testsupport::ConfigFolder config;
    TAdsConnection connection;
    // No file exists yet, so the first connect fails for want of client.ini. The second finds the
    // file but no BM section, and its message must name the alias asked for.
    connection.AliasName = QStringLiteral("BM");
    QVERIFY_THROWS_EXCEPTION(Error, connection.connect()); // no client.ini
    config.writeClientIni(QStringLiteral("[alias.Data]\nengine=sqlite\npath=general.sqlite\n"));
    const QString unknown = testsupport::errorOf([&] { connection.connect(); });
    QVERIFY2(unknown.contains(QStringLiteral("\"BM\"")), qPrintable(unknown));
    // The lower-case name finds the [alias.Data] section, so the complaint is now about the
    // database file and no longer about the alias.
    connection.AliasName = QStringLiteral("data");
    const QString missing = testsupport::errorOf([&] { connection.connect(); });
    QVERIFY2(missing.contains(QStringLiteral("introuvable")), qPrintable(missing));
    // SQLite creates a missing file when it opens one. The layer has to check first, or a mistyped
    // path would leave an empty database behind and hide the mistake.
    QVERIFY(!QFile::exists(config.filePath(QStringLiteral("general.sqlite"))));
}

void TestDataLayer::systemErrorsSayWhatToDo_data()
{
    QTest::addColumn<int>("code");
    QTest::addColumn<QString>("said"); // empty: the system's own text, quoted
    QTest::newRow("a missing file or folder")
        << ENOENT
        << QStringLiteral("fichier ou dossier introuvable ; vérifier le chemin, et créer le "
                          "dossier s'il manque");
    QTest::newRow("a right refused")
        << EACCES
        << QStringLiteral("accès refusé ; donner les droits au compte qui lance le programme "
                          "(ls -l, chmod) ou choisir un autre dossier");
    QTest::newRow("an operation not permitted")
        << EPERM
        << QStringLiteral("opération non permise ; donner les droits au compte qui lance le "
                          "programme (ls -l, chmod) ou choisir un autre dossier");
    QTest::newRow("a read-only file system")
        << EROFS
        << QStringLiteral("système de fichiers en lecture seule ; choisir un dossier sur un "
                          "disque accessible en écriture");
    QTest::newRow("a full disk") << ENOSPC
                                 << QStringLiteral("disque plein ; libérer de la place ou choisir "
                                                   "un autre disque");
    QTest::newRow("a quota reached") << EDQUOT
                                     << QStringLiteral("quota de disque atteint ; libérer de la "
                                                       "place ou choisir un autre disque");
    QTest::newRow("a name too long")
        << ENAMETOOLONG
        << QStringLiteral("nom trop long ; raccourcir le nom du fichier ou de ses dossiers");
    // The last two rows have no advice of their own. The empty text makes the test build the
    // general message around the system's wording, which may differ from one machine to another.
    QTest::newRow("another error keeps the system's text") << EISDIR << QString();
    QTest::newRow("so does a broken pipe") << EPIPE << QString();
}

// An errno, or the text Qt keeps of it, is told the same way.
void TestDataLayer::systemErrorsSayWhatToDo()
{
    CFP_ENGINE_INDEPENDENT();
    QFETCH(int, code);
    QFETCH(QString, said);
    // The system's own text for the code is what Qt keeps of an error once the number is gone.
    // describeText must lead from that text back to the same advice that describe gives for the
    // number.
    const QString system = qt_error_string(code);
    QVERIFY(!system.isEmpty());
    if (said.isEmpty())
        said = QStringLiteral("erreur du système « %1 »").arg(system);
    QCOMPARE(systemerror::describe(code), said);
    QCOMPARE(systemerror::describeText(system), said);
    // A text Qt did not take from errno is kept as it came.
    QCOMPARE(systemerror::describeText(QStringLiteral("Unknown error")),
             QStringLiteral("erreur du système « Unknown error »"));
}

// qExec returns 0 when all passed and something else otherwise, and that becomes the exit code.
// The process is prepared before the application object exists, and that object must be there
// before Qt loads its SQL drivers.
int main(int argc, char **argv)
{
    testsupport::prepareProcess();
    QCoreApplication app(argc, argv);
    TestDataLayer test;
    return QTest::qExec(&test, argc, argv);
}

#include "test_data_layer.moc"

// A file the tool creates keeps a guarded insert only once committed, and a
// transaction it cannot begin is told, not skipped.
void TestDataLayer::bareDatabaseTransaction()
{
    const QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString name = QStringLiteral("bare_transaction");
    {
        // Opened under a name of its own, and used through Qt alone, without the layer's
        // connection. The inner scope matters: db and query must both be gone before
        // removeDatabase, or Qt finds the connection still in use.
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name);
        db.setDatabaseName(dir.filePath(QStringLiteral("bare.db")));
        QVERIFY(db.open());
        QSqlQuery query(db);
        QVERIFY(query.exec(QStringLiteral("CREATE TABLE T (V INTEGER)")));
        {
            DatabaseTransaction kept(db, QStringLiteral("de T"));
            QVERIFY(query.exec(QStringLiteral("INSERT INTO T VALUES (1)")));
            kept.commit();
            // Once committed, the guard has no transaction left, so a second commit is an Error
            // and not a silent success.
            QVERIFY_THROWS_EXCEPTION(Error, kept.commit());
        }
        {
            const DatabaseTransaction dropped(db, QStringLiteral("de T"));
            QVERIFY(query.exec(QStringLiteral("INSERT INTO T VALUES (2)")));
        }
        // Joins all the values into one text: "1" shows that the committed row stayed and the
        // other was taken back, where "1,2" would mean that the guard had not rolled back.
        QVERIFY(query.exec(QStringLiteral("SELECT group_concat(V) FROM T")));
        QVERIFY(query.next());
        QCOMPARE(query.value(0).toString(), QStringLiteral("1"));
        // Releases the SELECT, which is still on its row, before the database is closed.
        query.finish();
        db.close();
        // The database is closed, so the transaction cannot begin and the constructor itself must
        // throw. The label passed to it, "de T", comes back in the message to say which
        // transaction failed.
        const QString message = testsupport::errorOf(
            [&] { const DatabaseTransaction closed(db, QStringLiteral("de T")); });
        QVERIFY2(message.startsWith(QStringLiteral("Début de la transaction de T impossible")),
                 qPrintable(message));
    }
    QSqlDatabase::removeDatabase(name);
}
