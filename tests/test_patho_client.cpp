/*
 * Runs the pathology database client, TSDDatabase and TSDQuery, against real ODBC drivers. Most
 * tests build a site with a pathology database, configure a TSDDatabase from it, and open a
 * TSDQuery that finds this database by name and connects when needed. They cover parameter
 * binding, row counts, the life of the shared connection, settings meant to divert the login, the
 * wording of errors, and waits that must end at a limit. Settings and client.ini have to be in
 * place before a query opens, because that is when they take effect.
 */
#include "data/common/error.h"
#include "data/patho/sd_database.h"
#include "data/patho/sd_query.h"
#include "tests/support/engine_rows.h"
#include "tests/support/error_of.h"
#include "tests/support/pathology_database.h"
#include "tests/support/silent_server.h"
#include "tests/support/site_fixture.h"
#include "tests/support/testsupport.h"

#include <arpa/inet.h>
#include <functional>
#include <memory>
#include <netinet/in.h>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QScopeGuard>
#include <QTest>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using testsupport::errorOf;
using testsupport::PathologyDatabase;
using testsupport::SiteFixture;

// The closed-request search as the correction run sends it.
constexpr auto kPathoClose = R"(select Distinct AccessNumber
from subrequests_VN
where SubReqStatusDate >= :DebutPeriode and SubReqStatusDate <= :FinPeriode
and SubReqStatus = 14
)";

// A loopback TCP port on which nothing listens: bound, never listened on,
// then released.
int closedPort()
{
    // Binding to port 0 lets the system choose a free port, and getsockname then reads back which
    // one it was. After the close the port is free for others too, so it should be asked for
    // shortly before use.
    const int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0;
    socklen_t length = sizeof address;
    // The calls are chained so that a failing one stops the rest, and qFatal ends the process:
    // without a port the rows that need one would prove nothing.
    if (s < 0 || ::bind(s, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
        ::getsockname(s, reinterpret_cast<sockaddr *>(&address), &length) != 0)
        qFatal("no loopback port");
    ::close(s);
    // The port is stored in network byte order and has to be converted before it is written as a
    // number into client.ini.
    return ntohs(address.sin_port);
}

// Walks the open query from its first row to the end and leaves it at eof. The search has no order
// by clause, so the result is sorted here to make comparisons independent of the engine.
QStringList accessNumbers(TSDQuery &query)
{
    QStringList found;
    for (query.first(); !query.eof(); query.next())
        found << TField(query, QStringLiteral("AccessNumber")).asString();
    found.sort();
    return found;
}

} // namespace

// The rows added in initTestCase_data are global: Qt repeats the tests for each engine row, and a
// test body reads the current one with QFETCH_GLOBAL.
class TestPathoClient : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase_data() { testsupport::addEngineRows(); }
    // Qt calls init before each test and each of its data rows, so the engine requirement is
    // checked before any fixture is built.
    void init() { CFP_REQUIRE_ENGINE(); }
    void endOfPeriodBoundary_data();
    void endOfPeriodBoundary();
    void parameterNamesIgnoreCase();
    void rowsAreCountedBeforeTheWalk();
    void isolationLevelIsSetOnTheConnection_data();
    void isolationLevelIsSetOnTheConnection();
    void connectionLivesWhileAQueryIsOpen_data();
    void connectionLivesWhileAQueryIsOpen();
    void disconnectClosesOpenQueries();
    void databaseNamesIgnoreCase();
    void hostileSettingsAgainstDrivers_data();
    void hostileSettingsAgainstDrivers();
    void errorsCarryTheDriverMessageButNoPassword_data();
    void errorsCarryTheDriverMessageButNoPassword();
    void waitsEndAtTheirLimit_data();
    void waitsEndAtTheirLimit();
};

// The start bound is a plain date and the end bound a date with time, the same two types the query
// parameters receive, so the rows also cover how each type is converted for the driver.
void TestPathoClient::endOfPeriodBoundary_data()
{
    QTest::addColumn<QString>("stored");
    QTest::addColumn<QDate>("debut");
    QTest::addColumn<QDateTime>("fin");
    QTest::addColumn<int>("found");
    const QDate first(2024, 1, 1);
    const QDate last(2024, 1, 31);
    // The period ends at .997, not at midnight of the next day. With <= in the search, a value
    // stored at exactly .997 still belongs to January.
    const QDateTime end(last, QTime(23, 59, 59, 997));
    auto row = [&](const char *name) -> QTestData & { return QTest::newRow(name); };
    row("closed at .997 is found by an end bound at .997")
        << "2024-01-31 23:59:59.997" << first << end << 1;
    // Taking one millisecond off gives .996, just below the stored .997. A driver or conversion
    // that dropped the milliseconds would find the row and fail here.
    row("closed at .997 is missed by an end bound at .996")
        << "2024-01-31 23:59:59.997" << first << end.addMSecs(-1) << 0;
    row("closed a millisecond after the end bound is missed")
        << "2024-01-31 23:59:59.998" << first << end << 0;
    // The date has no time of its own and must act as midnight: 2024-01-01 00:00:00.000 is not
    // less than the bound, so the request counts.
    row("closed at midnight of the first day is found by the start date")
        << "2024-01-01 00:00:00.000" << first << end << 1;
    row("closed the millisecond before the first day is missed")
        << "2023-12-31 23:59:59.999" << first << end << 0;
}

void TestPathoClient::endOfPeriodBoundary()
{
    QFETCH_GLOBAL(sqldialect::Engine, engine);
    QFETCH(QString, stored);
    QFETCH(QDate, debut);
    QFETCH(QDateTime, fin);
    QFETCH(int, found);
    SiteFixture site(engine);
    PathologyDatabase &pathology = site.addPathology();
    // Status 14 satisfies the fixed condition of the search, which leaves the stored time as the
    // one thing that decides whether the row is found.
    pathology.addRequest(QStringLiteral("A0001"), 1, 14, testsupport::parseDateTime(stored));
    TSDDatabase database;
    pathology.configure(database);
    TSDQuery query;
    query.DatabaseName = QStringLiteral("databasemlqv");
    query.setSQL(QString::fromUtf8(kPathoClose));
    query.prepare();
    query.setParam(QStringLiteral("DebutPeriode"), debut);
    query.setParam(QStringLiteral("FinPeriode"), fin);
    query.open();
    // The count is 0 or 1 as the row expects; the number itself is read only when there is a row
    // to walk.
    QCOMPARE(query.recordCount(), found);
    if (found)
        QCOMPARE(accessNumbers(query), QStringList{QStringLiteral("A0001")});
}

void TestPathoClient::parameterNamesIgnoreCase()
{
    QFETCH_GLOBAL(sqldialect::Engine, engine);
    SiteFixture site(engine);
    PathologyDatabase &pathology = site.addPathology();
    pathology.addRequests({QStringLiteral("A0001|1|14|2024-01-15 10:00:00.000")});
    TSDDatabase database;
    pathology.configure(database);
    TSDQuery query;
    query.DatabaseName = QStringLiteral("DatabaseMLQV");
    query.setSQL(QString::fromUtf8(kPathoClose));
    query.prepare();
    // Declared :DebutPeriode and :FinPeriode.
    query.setParam(QStringLiteral("debutperiode"), QDate(2024, 1, 1));
    query.setParam(QStringLiteral("FINPERIODE"), QDateTime(QDate(2024, 1, 31), QTime(23, 59)));
    query.open();
    QCOMPARE(accessNumbers(query), QStringList{QStringLiteral("A0001")});

    // The name lacks the final e of FinPeriode. An unknown parameter is refused by setParam
    // itself, with the name in the message, and does not wait for open.
    const QString message =
        errorOf([&] { query.setParam(QStringLiteral("FinPeriod"), QDate(2024, 1, 1)); });
    QVERIFY2(message.contains(QLatin1String("FinPeriod")), qPrintable(message));

    // A parameter left without a value is an error, not a silent NULL.
    TSDQuery unset;
    unset.DatabaseName = QStringLiteral("DatabaseMLQV");
    unset.setSQL(QString::fromUtf8(kPathoClose));
    unset.prepare();
    // One of the two bounds is set, so the error from open must name the other one.
    unset.setParam(QStringLiteral("DebutPeriode"), QDate(2024, 1, 1));
    const QString missing = errorOf([&] { unset.open(); });
    QVERIFY2(missing.contains(QLatin1String("FinPeriode")), qPrintable(missing));
    QVERIFY(!unset.active());
}

void TestPathoClient::rowsAreCountedBeforeTheWalk()
{
    QFETCH_GLOBAL(sqldialect::Engine, engine);
    SiteFixture site(engine);
    PathologyDatabase &pathology = site.addPathology();
    // A0001 closed twice is one request; A0004 is not closed.
    pathology.addRequests({QStringLiteral("A0003|1|14|2024-01-10 08:00:00.000"),
                           QStringLiteral("A0001|2|14|2024-01-11 08:00:00.000"),
                           QStringLiteral("A0001|3|14|2024-01-12 08:00:00.000"),
                           QStringLiteral("A0002|4|14|2024-01-13 08:00:00.000"),
                           QStringLiteral("A0004|5|13|2024-01-13 08:00:00.000")});
    // The search uses distinct and status 14, so of the five stored lines the two for A0001 count
    // once and A0004 is left out: three rows.
    TSDDatabase database;
    pathology.configure(database);
    TSDQuery query;
    query.DatabaseName = QStringLiteral("DatabaseMLQV");
    query.setSQL(QString::fromUtf8(kPathoClose));
    query.prepare();
    query.setParam(QStringLiteral("DebutPeriode"), QDate(2024, 1, 1));
    query.setParam(QStringLiteral("FinPeriode"), QDateTime(QDate(2024, 1, 31), QTime(23, 59)));
    query.open();
    // Known at once, before any next().
    QCOMPARE(query.recordCount(), 3);
    // After open no row has been counted as visited, yet the query is not at its end, so a loop on
    // eof starts correctly.
    QCOMPARE(query.recNo(), 0);
    QVERIFY(!query.eof());
    QCOMPARE(accessNumbers(query), (QStringList{QStringLiteral("A0001"), QStringLiteral("A0002"),
                                                QStringLiteral("A0003")}));
    // The walk inside accessNumbers leaves the query at its end, and the count must not depend on
    // that position.
    QVERIFY(query.eof());
    QCOMPARE(query.recordCount(), 3);
    query.close();
    // A closed query answers with zero rows and an empty field instead of raising an error or
    // showing the last row read.
    QCOMPARE(query.recordCount(), 0);
    QVERIFY(TField(query, QStringLiteral("AccessNumber")).asString().isEmpty());
}

// The expected texts are the words PostgreSQL itself uses for the levels, since the test asks the
// server and not the client object.
void TestPathoClient::isolationLevelIsSetOnTheConnection_data()
{
    QTest::addColumn<int>("level");
    QTest::addColumn<QString>("expected");
    QTest::newRow("dirty read is read uncommitted")
        << int(TSDDatabase::tiDirtyRead) << QStringLiteral("read uncommitted");
    QTest::newRow("read committed")
        << int(TSDDatabase::tiReadCommitted) << QStringLiteral("read committed");
    // The level travels as an int because an int column needs no metatype registration; the test
    // body casts it back to the enum.
    QTest::newRow("repeatable read")
        << int(TSDDatabase::tiRepeatableRead) << QStringLiteral("repeatable read");
}

void TestPathoClient::isolationLevelIsSetOnTheConnection()
{
    QFETCH(int, level);
    QFETCH(QString, expected);
    // Just the server can report the level of a session, so the fixture is fixed to PostgreSQL
    // instead of taking the engine of the row.
    CFP_SERVER_ONLY();
    SiteFixture site(sqldialect::Engine::Postgresql);
    TSDDatabase database;
    site.addPathology().configure(database);
    // The level is set before the first open, since that call creates the connection it has to
    // apply to.
    database.TransIsolation = TSDDatabase::IsolationLevel(level);
    // Asked through the connection the queries use.
    TSDQuery query;
    query.DatabaseName = QStringLiteral("DatabaseMLQV");
    query.setSQL(QStringLiteral("SHOW transaction_isolation"));
    query.open();
    QCOMPARE(query.recordCount(), 1);
    // The column is taken by position through fieldNames, so the test does not depend on the name
    // the server gives to the result of SHOW.
    QCOMPARE(query.value(query.fieldNames().value(0)).toString(), expected);
    QCOMPARE(database.dbmsName(), QStringLiteral("PostgreSQL"));
}

void TestPathoClient::connectionLivesWhileAQueryIsOpen_data()
{
    QTest::addColumn<bool>("keep");
    QTest::newRow("without KeepConnection the last close disconnects") << false;
    QTest::newRow("with KeepConnection the connection stays") << true;
}

void TestPathoClient::connectionLivesWhileAQueryIsOpen()
{
    QFETCH_GLOBAL(sqldialect::Engine, engine);
    QFETCH(bool, keep);
    SiteFixture site(engine);
    TSDDatabase database;
    site.addPathology().configure(database);
    database.KeepConnection = keep;
    // The backend process id identifies a PostgreSQL session, so equal values mean the same
    // connection. SQLite has no such number and returns a constant, which leaves the isConnected
    // checks to do the work there.
    const QString session = site.isPostgres() ? QStringLiteral("select pg_backend_pid() as s")
                                              : QStringLiteral("select 1 as s");
    TSDQuery first;
    first.DatabaseName = QStringLiteral("DatabaseMLQV");
    first.setSQL(session);
    TSDQuery second;
    second.DatabaseName = QStringLiteral("databasemlqv");
    second.setSQL(session);

    // Configuring a database does not connect it; the first open does.
    QVERIFY(!database.isConnected());
    first.open();
    QVERIFY(database.isConnected());
    second.open();
    // Both on one connection.
    QCOMPARE(second.value(QStringLiteral("s")), first.value(QStringLiteral("s")));
    const QVariant firstSession = first.value(QStringLiteral("s"));
    // The second query is still open, so closing the first must not disconnect. After the second
    // close no query is left and KeepConnection decides.
    first.close();
    QVERIFY(database.isConnected());
    second.close();
    QCOMPARE(database.isConnected(), keep);

    first.open();
    QVERIFY(database.isConnected());
    // With KeepConnection the id must be the one seen before, without it a different one, so the
    // result of the comparison has to equal keep.
    if (site.isPostgres()) {
        // A new connection is a new server session.
        QCOMPARE(first.value(QStringLiteral("s")) == firstSession, keep);
    }
    first.close();
    QCOMPARE(database.isConnected(), keep);

    // A failed open releases what it connected.
    TSDQuery broken;
    broken.DatabaseName = QStringLiteral("DatabaseMLQV");
    broken.setSQL(QStringLiteral("select x from no_such_table"));
    // Disconnecting first forces the failing open to make the connection itself. What remains
    // afterwards must follow KeepConnection, just as after a normal close.
    database.disconnect();
    QVERIFY(!errorOf([&] { broken.open(); }).isEmpty());
    QVERIFY(!broken.active());
    QCOMPARE(database.isConnected(), keep);
}

void TestPathoClient::disconnectClosesOpenQueries()
{
    QFETCH_GLOBAL(sqldialect::Engine, engine);
    SiteFixture site(engine);
    PathologyDatabase &pathology = site.addPathology();
    pathology.addRequests({QStringLiteral("A0001|1|14|2024-01-15 10:00:00.000")});
    TSDDatabase database;
    pathology.configure(database);
    // The connection would be kept after a close, so the disconnect seen below comes from the
    // explicit call and not from closing the last query.
    database.KeepConnection = true;
    TSDQuery query;
    query.DatabaseName = QStringLiteral("DatabaseMLQV");
    query.setSQL(QString::fromUtf8(kPathoClose));
    query.prepare();
    query.setParam(QStringLiteral("DebutPeriode"), QDate(2024, 1, 1));
    query.setParam(QStringLiteral("FinPeriode"), QDateTime(QDate(2024, 1, 31), QTime(23, 59)));
    query.open();
    QCOMPARE(query.recordCount(), 1);
    int closes = 0;
    // Counting the signal shows that disconnect closes the query through the normal path, and once
    // only: a second close from the query's side would give 2.
    QObject::connect(&query, &TDataSet::afterClose, &query, [&] { ++closes; });
    database.disconnect();
    QVERIFY(!database.isConnected());
    QVERIFY(!query.active());
    QCOMPARE(closes, 1);
    QCOMPARE(query.recordCount(), 0);
    // Reopening reconnects; its parameters are still set.
    query.open();
    // The open before this line needed no new prepare or setParam, so a forced close must leave
    // both the statement and its bound values in the query.
    QVERIFY(database.isConnected());
    QCOMPARE(query.recordCount(), 1);
}

void TestPathoClient::databaseNamesIgnoreCase()
{
    CFP_ENGINE_INDEPENDENT();
    SiteFixture site(sqldialect::Engine::Sqlite);
    // The database is held by pointer so that it can be destroyed in the middle of the test, to
    // see what happens to its name.
    auto database = std::make_unique<TSDDatabase>();
    site.addPathology().configure(*database);
    QCOMPARE(TSDDatabase::findByName(QStringLiteral("databasemlqv")), database.get());
    QCOMPARE(TSDDatabase::findByName(QStringLiteral("DATABASEMLQV")), database.get());
    // A name that is one letter short finds nothing: case is ignored, but the whole name has to
    // match.
    QCOMPARE(TSDDatabase::findByName(QStringLiteral("DatabaseMLQ")), nullptr);

    TSDQuery query;
    query.DatabaseName = QStringLiteral("databasemlqv");
    query.setSQL(QStringLiteral("select count(*) as n from subrequests_VN"));
    query.open();
    QCOMPARE(query.recordCount(), 1);
    query.close();

    // The name is looked up when the query opens, so changing it on a closed query is accepted and
    // the unknown name is reported by open.
    query.DatabaseName = QStringLiteral("AutreBase");
    const QString message = errorOf([&] { query.open(); });
    QVERIFY2(message.contains(QLatin1String("AutreBase")), qPrintable(message));

    // Destroying the database must remove it from the lookup, otherwise findByName would return a
    // dangling pointer.
    database.reset();
    QCOMPARE(TSDDatabase::findByName(QStringLiteral("databasemlqv")), nullptr);
}

// A row with mustConnect false may end in an error or in a connection, but a connection has to
// reach the configured database. A row with true must connect.
void TestPathoClient::hostileSettingsAgainstDrivers_data()
{
    QTest::addColumn<QString>("slot");  // user, password or alias
    QTest::addColumn<QString>("value"); // "%OTHER%" names the other database
    QTest::addColumn<bool>("mustConnect");

    auto row = [&](const char *name) -> QTestData & { return QTest::newRow(name); };
    row("a user naming another database does not switch to it")
        << "user"
        << "cfp_trap;Database=%OTHER%" << false;
    row("a user naming another database, then ';', does not switch to it")
        << "user"
        << "cfp_trap;Database=%OTHER%;" << false;
    row("a designation naming another database does not switch to it")
        << "alias"
        << "%REMOTE%;Database=%OTHER%;" << false;
    row("a password naming another database does not switch to it")
        << "password"
        << "%PASSWORD%;Database=%OTHER%;" << false;
    // Braces and equals signs can be quoted, so this password has to work as it stands. The rows
    // with a semicolon do not require a connection.
    row("a password holding } = and { logs in on the configured database")
        << "password"
        << "%PASSWORD%}=x{y" << true;
    row("a password holding a semicolon does not reach the driver") << "password"
                                                                    << "%PASSWORD%;y" << false;
    row("a user ending in a semicolon does not reach the driver") << "user"
                                                                  << "cfp_trap;" << false;
    row("a password holding braces logs in on the configured database") << "password"
                                                                        << "{%PASSWORD%}}" << true;
}

void TestPathoClient::hostileSettingsAgainstDrivers()
{
    QFETCH_GLOBAL(sqldialect::Engine, engine);
    QFETCH(QString, slot);
    QFETCH(QString, value);
    QFETCH(bool, mustConnect);
    SiteFixture site(engine);
    const PathologyDatabase &pathology = site.addPathology();
    // Another pathology database beside it, which a smuggled attribute
    // would reach instead.
    const PathologyDatabase other(engine, site.config().path());
    // The two branches prepare the same trap in different ways: PostgreSQL needs a login that
    // could enter the other database, while SQLite needs an order of attributes in which a
    // smuggled one would come first.
    if (site.isPostgres()) {
        // The login the injected settings aim at exists and may read the other
        // database: only quoting keeps them out.
        testsupport::ensurePgRole(QStringLiteral("cfp_trap"), pathology.password());
    } else {
        // The user and password come first, so that an attribute they smuggled
        // in would be the first "Database" the driver meets.
        site.writeClientIni({{QStringLiteral("pathology.sqlserver"),
                              QStringLiteral("[pathology.sqlserver]\nconnection=\"Driver=SQLite3;"
                                             "UID=${user};PWD=${password};Database=${remote};"
                                             "Timeout=2000\"\n")}});
    }
    // Both databases get a table of the same name with a different content, so the value read
    // tells which one the query reached.
    auto addMarker = [&](const PathologyDatabase &database, const QString &x) {
        database.connection().exec(QStringLiteral("CREATE TABLE marker (x text)"));
        database.connection().exec(QStringLiteral("INSERT INTO marker VALUES (?)"), {x});
        database.grantRead(QStringLiteral("marker"));
    };
    addMarker(pathology, QStringLiteral("mine"));
    addMarker(other, QStringLiteral("other"));
    // The trap login may read the marker of the other database, so a diverted login would return
    // "other" and not stop at a permission error.
    if (site.isPostgres())
        other.grantRead(QStringLiteral("marker"), QStringLiteral("cfp_trap"));

    // The placeholders are filled in here because the names and the password exist only once both
    // databases have been created.
    value.replace(QLatin1String("%OTHER%"), other.remote())
        .replace(QLatin1String("%REMOTE%"), pathology.remote())
        .replace(QLatin1String("%PASSWORD%"), pathology.password());
    TSDDatabase database;
    pathology.configure(database);
    // The settings are replaced by position and this relies on the order configure leaves them in:
    // the user first, the password second.
    if (slot == QLatin1String("user")) {
        database.Params[0] = QStringLiteral("USER NAME=") + value;
    } else if (slot == QLatin1String("password")) {
        database.Params[1] = QStringLiteral("Password=") + value;
    } else {
        database.RemoteDatabase = value;
    }
    // The right login for a password row is the role with that very
    // password; the role is the process's, so the next test gets its own back.
    const bool rolePassword = site.isPostgres() && slot == QLatin1String("password");
    // The role receives the hostile text as its real password. A password changed or cut on its
    // way to the server would therefore be rejected.
    if (rolePassword)
        testsupport::ensurePgRole(pathology.user(), value);
    // The guard also runs when a failing check returns early from the test, so the changed
    // password does not outlive it.
    const auto restorePassword = qScopeGuard([&] {
        if (rolePassword)
            testsupport::ensurePgRole(pathology.user(), pathology.password());
    });

    TSDQuery query;
    query.DatabaseName = QStringLiteral("DatabaseMLQV");
    query.setSQL(QStringLiteral("select x from marker"));
    const QString message = errorOf([&] { query.open(); });
    // A connection that succeeds must have read the marker of the configured database. An error is
    // accepted where the row allows one, but it must not show the password.
    if (message.isEmpty()) {
        QCOMPARE(query.value(QStringLiteral("x")).toString(), QStringLiteral("mine"));
    } else {
        QVERIFY2(!mustConnect, qPrintable(message));
        QVERIFY2(!message.contains(pathology.password()), qPrintable(message));
    }
}

void TestPathoClient::errorsCarryTheDriverMessageButNoPassword_data()
{
    // A pathology database on the row's engine; without one the case does
    // not depend on the engine.
    QTest::addColumn<bool>("withPathology");
    // The case engine ties a row to certain engines, because some failures, such as a rejected
    // password, exist on a server and not with a file.
    QTest::addColumn<testsupport::CaseEngine>("caseEngine");
    QTest::addColumn<QString>("section"); // %PORT% is a closed loopback port
    QTest::addColumn<QString>("user");    // %USER% the pathology login, %PASSWORD% the password
    QTest::addColumn<QString>("password");
    QTest::addColumn<QString>("context");
    QTest::addColumn<QString>("driverText");
    QTest::addColumn<QString>("serverDriverText"); // on PostgreSQL when it differs

    // The two contexts tell the phases apart: a failure while connecting and a failure while
    // running the search must be worded differently.
    const QString connect = QStringLiteral("Connexion à la base de pathologie");
    const QString execute = QStringLiteral("requête de pathologie");
    // Section, user and password are empty, so the row keeps the fixture's own template and login.
    // The connection succeeds and the dropped table makes the statement fail.
    QTest::newRow("a missing pathology table")
        << true << testsupport::kEveryEngine << QString() << QString() << QString() << execute
        << "no such table"
        << "does not exist";
    const QString pg = QStringLiteral("[pathology.sqlserver]\nconnection=\"Driver={PostgreSQL "
                                      "Unicode};Server=127.0.0.1;Port=%PORT%;Database=${remote};"
                                      "UID=${user};PWD=${password}\"\n");
    QTest::newRow("psqlODBC: an unreachable server (closed loopback port)")
        << false << testsupport::kEveryEngine << pg << "lecteur"
        << "Secret-Patho-1" << connect << "Connection refused" << QString();
    QTest::newRow("FreeTDS as the SQL Server kind: an unreachable server (closed loopback port)")
        << false << testsupport::kEveryEngine
        << QStringLiteral("[pathology.sqlserver]\nconnection=\"Driver=FreeTDS;Server=127.0.0.1;"
                          "Port=%PORT%;Database=${database};UID=${user};PWD=${password};"
                          "TDS_Version=7.4\"\n")
        << "lecteur"
        << "Secret-Patho-1" << connect << "FreeTDS" << QString();
    // The file holds an Oracle template alone, so the error comes from the lookup for the
    // sqlserver kind, before a driver is involved.
    QTest::newRow("no template for the server kind")
        << false << testsupport::kEveryEngine
        << QStringLiteral("[pathology.oracle]\nconnection=\"Driver=X\"\n") << "lecteur"
        << "Secret-Patho-1" << connect << "sqlserver" << QString();
    QTest::newRow("a rejected login (wrong password)")
        << true << testsupport::kServerCase << QString() << "%USER%"
        << "Wrong-Secret-1" << connect << "password authentication failed" << QString();
    // The user is set to the password itself. PostgreSQL repeats the user name in its refusal, so
    // the secret arrives inside the driver's text and has to be removed from there.
    QTest::newRow("a rejected login whose user the driver echoes is the password")
        << true << testsupport::kServerCase << QString() << "%PASSWORD%"
        << "Secret-Echoed-1" << connect << "password authentication failed" << QString();
}

void TestPathoClient::errorsCarryTheDriverMessageButNoPassword()
{
    QFETCH_GLOBAL(sqldialect::Engine, engine);
    QFETCH(bool, withPathology);
    CFP_FETCH_CASE_ENGINE();
    QFETCH(QString, section);
    QFETCH(QString, user);
    QFETCH(QString, password);
    QFETCH(QString, context);
    QFETCH(QString, driverText);
    QFETCH(QString, serverDriverText);
    if (!withPathology)
        CFP_ENGINE_INDEPENDENT();
    // The same failure reads differently on the two engines; a row without a server text uses one
    // wording for both.
    if (engine == sqldialect::Engine::Postgresql && !serverDriverText.isEmpty())
        driverText = serverDriverText;

    // A site of its own; its pathology database, without the requests
    // table, for a row that asks for one.
    SiteFixture site(engine);
    TSDDatabase database;
    database.DatabaseName = QStringLiteral("DatabaseMLQV");
    // This is the text the error must not contain. When the row gives no password, the login of
    // the fixture is in use and its password takes this place.
    QString secret = password;
    if (withPathology) {
        const PathologyDatabase &pathology = site.addPathology();
        pathology.connection().exec(QStringLiteral("DROP TABLE subrequests_VN"));
        pathology.configure(database);
        user.replace(QLatin1String("%USER%"), pathology.user());
        if (secret.isEmpty())
            secret = pathology.password();
    }
    if (!section.isEmpty()) {
        // The port is taken just before the file is written, which keeps short the time in which
        // another program could start listening on it.
        section.replace(QLatin1String("%PORT%"), QString::number(closedPort()));
        // The row's template alone: no pathology database to reach.
        site.config().writeClientIni(section);
        database.RemoteDatabase = QStringLiteral("127.0.0.1:patho");
    }
    // %PASSWORD% stands for the row's own password, not the fixture's, so the user and the secret
    // become the same text.
    user.replace(QLatin1String("%PASSWORD%"), password);
    // An empty password column means that the login set by configure stays; otherwise both
    // settings are replaced together.
    if (!password.isEmpty()) {
        database.Params = {QStringLiteral("USER NAME=") + user,
                           QStringLiteral("Password=") + password};
    }

    TSDQuery query;
    query.DatabaseName = QStringLiteral("DatabaseMLQV");
    query.setSQL(QString::fromUtf8(kPathoClose));
    // Preparing and setting parameters happen outside errorOf, so they must work without a
    // connection and the failure has to come from open.
    query.prepare();
    query.setParam(QStringLiteral("DebutPeriode"), QDate(2024, 1, 1));
    query.setParam(QStringLiteral("FinPeriode"), QDateTime(QDate(2024, 1, 31), QTime(23, 59)));
    const QString message = errorOf([&] { query.open(); });
    QVERIFY2(!message.isEmpty(), "no error");
    QVERIFY2(message.contains(context), qPrintable(message));
    // The driver's own words are compared without case, as the wording around them is not under
    // the control of the client.
    QVERIFY2(message.contains(driverText, Qt::CaseInsensitive), qPrintable(message));
    QVERIFY2(!message.contains(secret), qPrintable(message));
    // Nor the connection string.
    QVERIFY2(!message.contains(QLatin1String("PWD=")), qPrintable(message));
    // In the row with the missing table the connection itself had succeeded, so these checks also
    // show that a failed open gives it back.
    QVERIFY(!query.active());
    QVERIFY(!database.isConnected());
}

void TestPathoClient::waitsEndAtTheirLimit_data()
{
    // A pathology database that another program holds, on the engine of
    // the case; otherwise a silent server, whatever the engine.
    QTest::addColumn<bool>("held");
    // A lock on a file and a lock on a table are different situations, so the held rows name the
    // one engine they apply to; the rows for the silent server do not use the database at all.
    QTest::addColumn<testsupport::CaseEngine>("caseEngine");
    QTest::addColumn<QString>("driver"); // for the silent server
    // Here "login" means that the wait begins while connecting, and "statement" that the
    // connection exists already and the search itself waits.
    QTest::addColumn<QString>("heldAt"); // where the held database keeps the tool waiting
    // A server that never answers: both drivers honour the login timeout,
    // the watch's limit comes first.
    QTest::newRow("psqlODBC: a server that takes the connection and never answers")
        << false << testsupport::kEveryEngine << "PostgreSQL Unicode" << QString();
    QTest::newRow("FreeTDS: a server that takes the connection and never answers")
        << false << testsupport::kEveryEngine << "FreeTDS" << QString();
    // The SQLite ODBC driver ignores both timeouts and SQLCancel: the tool
    // gives up on it, and it ends once the file is let go.
    QTest::newRow("another program holds the file as the driver connects")
        << true << testsupport::kSqliteCase << QString() << "login";
    QTest::newRow("another program holds the file as a statement runs")
        << true << testsupport::kSqliteCase << QString() << "statement";
    // psqlODBC honours SQLCancel: the statement ends at the limit.
    QTest::newRow("a table lock keeps the statement waiting")
        << true << testsupport::kServerCase << QString() << "statement";
}

void TestPathoClient::waitsEndAtTheirLimit()
{
    QFETCH_GLOBAL(sqldialect::Engine, engine);
    QFETCH(bool, held);
    CFP_FETCH_CASE_ENGINE();
    QFETCH(QString, driver);
    QFETCH(QString, heldAt);
    if (!held)
        CFP_ENGINE_INDEPENDENT();
    SiteFixture site(engine);
    const QString ini = site.config().filePath(QStringLiteral("client.ini"));
    TSDDatabase database;
    std::unique_ptr<testsupport::SilentServer> silent;
    PathologyDatabase *pathology = nullptr;
    // The limit appears in the expected message. One second matches the login_timeout_s written
    // for a held database; the silent server uses two, so a fixed number in the message would be
    // noticed.
    int limitS = 1;
    if (!held) {
        // The server accepts the connection but sends nothing, so the client cannot rely on a
        // refusal and has to end the wait itself.
        silent = std::make_unique<testsupport::SilentServer>();
        limitS = 2;
        site.config().writeClientIni(silent->pathologySection(driver, limitS));
        database.DatabaseName = QStringLiteral("DatabaseMLQV");
        database.RemoteDatabase = QStringLiteral("srv-patho:MLQV");
        database.Params = {QStringLiteral("USER NAME=lecteur"),
                           QStringLiteral("Password=Secret-Patho-1")};
    } else {
        pathology = &site.addPathology();
        pathology->addRequests({QStringLiteral("A0001|1|14|2024-01-15 10:00:00.000")});
        pathology->configure(database);
        // The SQLite driver's own lock wait far above the tool's limits.
        QString section = pathology->clientIniSection();
        // With the driver's wait raised this far, an open that ends within a second or so was
        // ended by the client's limit and not by the driver.
        section.replace(QLatin1String("Timeout=2000"), QLatin1String("Timeout=600000"));
        // The section is trimmed before the two limits are added, so they follow its last line
        // directly and belong to [pathology.sqlserver].
        site.writeClientIni(
            {{QStringLiteral("pathology.sqlserver"),
              section.trimmed() + QStringLiteral("\nlogin_timeout_s=1\nquery_timeout_s=1\n\n")}});
    }
    TSDQuery query;
    query.DatabaseName = QStringLiteral("DatabaseMLQV");
    query.setSQL(QString::fromUtf8(kPathoClose));
    query.prepare();
    query.setParam(QStringLiteral("DebutPeriode"), QDate(2024, 1, 1));
    query.setParam(QStringLiteral("FinPeriode"), QDateTime(QDate(2024, 1, 31), QTime(23, 59)));
    // The login rows skip this block, so their first connection is attempted while the database is
    // already held.
    if (heldAt == QLatin1String("statement")) {
        // Connected before the database is held.
        database.KeepConnection = true;
        TSDQuery probe;
        probe.DatabaseName = QStringLiteral("DatabaseMLQV");
        probe.setSQL(QStringLiteral("select 1 as s"));
        // The probe is destroyed at the end of this block. KeepConnection, set above, is what
        // leaves the connection open for the search.
        probe.open();
        QVERIFY(database.isConnected());
    }
    // Held by the test until the end of the wait.
    std::unique_ptr<testsupport::TestConnection> holder;
    if (pathology) {
        // The lock is taken on a connection of its own, because one held by the client's
        // connection would not block the client.
        holder = std::make_unique<testsupport::TestConnection>(
            site.isPostgres() ? testsupport::TestConnection::postgres(pathology->remote())
                              : testsupport::TestConnection::sqlite(pathology->remote()));
        // On SQLite BEGIN EXCLUSIVE locks the file at once. On PostgreSQL BEGIN locks nothing yet
        // and only starts the transaction that the table lock needs to last.
        QVERIFY(holder->tryExec(site.isPostgres() ? QStringLiteral("BEGIN")
                                                  : QStringLiteral("BEGIN EXCLUSIVE")));
        if (site.isPostgres()) {
            // ACCESS EXCLUSIVE is the one PostgreSQL lock mode that conflicts with a plain select,
            // so a weaker mode would let the search through.
            QVERIFY(holder->tryExec(
                QStringLiteral("LOCK TABLE subrequests_VN IN ACCESS EXCLUSIVE MODE")));
        }
    }

    QElapsedTimer clock;
    // The clock starts after the fixture and the lock are ready, so it measures the wait of this
    // one open.
    clock.start();
    const QString message = errorOf([&] { query.open(); });
    const qint64 elapsed = clock.elapsed();
    const QString server =
        QStringLiteral("le serveur de pathologie « %1 »").arg(database.RemoteDatabase);
    // The complete message is compared, so it must name the server, the limit, the key to change
    // and the file holding it. The statement text has a fixed 1 s because those rows all use
    // query_timeout_s=1.
    const QString expected =
        heldAt == QLatin1String("statement")
            ? QStringLiteral("Exécution de la requête de pathologie impossible : %1 n'a pas "
                             "répondu dans le délai de 1 s (clé query_timeout_s de la section "
                             "[pathology.sqlserver] de %2) ; la requête a été annulée")
                  .arg(server, ini)
            : QStringLiteral("Connexion à la base de pathologie \"DatabaseMLQV\" impossible : %1 "
                             "n'a pas répondu dans le délai de connexion de %2 s (clé "
                             "login_timeout_s de la section [pathology.sqlserver] de %3)")
                  .arg(server)
                  .arg(limitS)
                  .arg(ini);
    QCOMPARE(message, expected);
    // Far above the limit and the grace after a cancel: only a wait
    // without end fails this.
    QVERIFY2(elapsed < 60000, qPrintable(QString::number(elapsed)));
    // This holds for the statement rows too, although they set KeepConnection: after a wait that
    // was given up, that setting no longer keeps the connection.
    QVERIFY(!query.active());
    // A connection whose statement was given up on is not used again.
    QVERIFY(!database.isConnected());
    // The rows for the silent server have no lock to release and end here.
    if (!holder)
        return;
    // The rollback ends the transaction and with it the lock, which lets a driver still waiting on
    // the file finish.
    QVERIFY(holder->tryExec(QStringLiteral("ROLLBACK")));
    // Once let go, the same query reads its rows on a new connection.
    QCOMPARE(errorOf([&] { query.open(); }), QString());
    // Finding A0001 shows that the statement and its two bounds outlived the abandoned wait.
    QCOMPARE(accessNumbers(query), QStringList{QStringLiteral("A0001")});
}

int main(int argc, char **argv)
{
    testsupport::prepareProcess();
    QCoreApplication app(argc, argv);
    TestPathoClient test;
    // The exit code is the number of failed tests, so a caller can treat anything but zero as a
    // failure.
    return QTest::qExec(&test, argc, argv);
}

#include "test_patho_client.moc"
