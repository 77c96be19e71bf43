#include "data/common/error.h"
#include "data/patho/sd_database.h"
#include "data/patho/sd_query.h"
#include "tests/support/engine_rows.h"
#include "tests/support/error_of.h"
#include "tests/support/testsupport.h"

#include <arpa/inet.h>
#include <functional>
#include <memory>
#include <netinet/in.h>
#include <QCoreApplication>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QTest>
#include <QUuid>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using testsupport::errorOf;

// The closed-request search as the correction run sends it.
constexpr auto kPathoClose = R"(select Distinct AccessNumber
from subrequests_VN
where SubReqStatusDate >= :DebutPeriode and SubReqStatusDate <= :FinPeriode
and SubReqStatus = 14
)";

QString uniqueId()
{
    return QUuid::createUuid().toString(QUuid::Id128).left(12);
}

// A loopback TCP port on which nothing listens: bound, never listened on,
// then released.
int closedPort()
{
    const int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0;
    socklen_t length = sizeof address;
    if (s < 0 || ::bind(s, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
        ::getsockname(s, reinterpret_cast<sockaddr *>(&address), &length) != 0)
        qFatal("no loopback port");
    ::close(s);
    return ntohs(address.sin_port);
}

// A pathology database reached through a real ODBC driver as the SQL
// Server kind: a SQLite file through the SQLite driver, or a database of
// the test server through psqlODBC with a password login.
class PathoServer {
public:
    explicit PathoServer(const QString &engine) : m_engine(engine)
    {
        if (isPostgres()) {
            m_remote = testsupport::createPgDatabase(QStringLiteral("patho_client"));
            user = QStringLiteral("cfp_patho_client");
            password = QStringLiteral("Pw-") + uniqueId();
            testsupport::ensurePgRole(user, password);
        } else {
            m_remote = m_config.filePath(QStringLiteral("patho_%1.sqlite").arg(uniqueId()));
            // The SQLite driver would make an empty file of a missing one.
            m_side = QStringLiteral("patho_side_") + uniqueId();
            QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), m_side);
            db.setDatabaseName(m_remote);
            if (!db.open())
                qFatal("cannot create %s", qPrintable(m_remote));
            user = QStringLiteral("lecteur");
            password = QStringLiteral("Pw-") + uniqueId();
        }
        writeTemplate(isPostgres() ? testsupport::pathologyPgSection()
                                   : testsupport::pathologySqliteSection());
    }

    ~PathoServer()
    {
        if (!m_side.isEmpty()) {
            QSqlDatabase::database(m_side, false).close();
            QSqlDatabase::removeDatabase(m_side);
        }
    }

    bool isPostgres() const { return m_engine == QLatin1String("postgresql"); }
    const QString &remote() const { return m_remote; }
    QString filePath(const QString &name) const { return m_config.filePath(name); }

    void writeTemplate(const QString &section) const { m_config.writeClientIni(section); }

    void exec(const QString &sql) const
    {
        if (isPostgres()) {
            testsupport::execPg(m_remote, sql);
            return;
        }
        QSqlQuery query(QSqlDatabase::database(m_side, false));
        if (!query.exec(sql))
            qFatal("%s: %s", qPrintable(sql), qPrintable(query.lastError().text()));
    }

    void createRequests() const
    {
        exec(QStringLiteral("CREATE TABLE subrequests_VN (AccessNumber varchar(10) NOT NULL, "
                            "SubReqNumber integer, SubReqStatus integer, SubReqStatusDate %1)")
                 .arg(isPostgres() ? QStringLiteral("timestamp(3)") : QStringLiteral("text")));
        if (isPostgres())
            exec(QStringLiteral("GRANT SELECT ON subrequests_VN TO \"%1\"").arg(user));
    }

    // Dates in the one stored form, which both engines read.
    void addRequest(const QString &accessNumber, int status, const QString &statusDate) const
    {
        exec(QStringLiteral("INSERT INTO subrequests_VN VALUES ('%1', 1, %2, '%3')")
                 .arg(accessNumber)
                 .arg(status)
                 .arg(statusDate));
    }

    void configure(TSDDatabase &database) const
    {
        database.DatabaseName = QStringLiteral("DatabaseMLQV");
        database.ServerType = TSDDatabase::stSQLServer;
        database.Params = {QStringLiteral("USER NAME=") + user,
                           QStringLiteral("Password=") + password};
        database.RemoteDatabase = m_remote;
    }

    QString user;
    QString password;

private:
    QString m_engine;
    testsupport::ConfigFolder m_config;
    QString m_remote;
    QString m_side;
};

QStringList accessNumbers(TSDQuery &query)
{
    QStringList found;
    for (query.first(); !query.eof(); query.next())
        found << TField(query, QStringLiteral("AccessNumber")).asString();
    found.sort();
    return found;
}

} // namespace

class TestPathoClient : public QObject {
    Q_OBJECT

private Q_SLOTS:

    void endOfPeriodBoundary_data();
    void endOfPeriodBoundary();
    void parameterNamesIgnoreCase_data() { engines(); }
    void parameterNamesIgnoreCase();
    void rowsAreCountedBeforeTheWalk_data() { engines(); }
    void rowsAreCountedBeforeTheWalk();
    void isolationLevelIsSetOnTheConnection_data();
    void isolationLevelIsSetOnTheConnection();
    void connectionLivesWhileAQueryIsOpen_data();
    void connectionLivesWhileAQueryIsOpen();
    void disconnectClosesOpenQueries_data() { engines(); }
    void disconnectClosesOpenQueries();
    void databaseNamesIgnoreCase();
    void hostileSettingsAgainstDrivers_data();
    void hostileSettingsAgainstDrivers();
    void errorsCarryTheDriverMessageButNoPassword_data();
    void errorsCarryTheDriverMessageButNoPassword();

private:
    static void engines() { testsupport::addEngineColumnAndRows(); }
};

void TestPathoClient::endOfPeriodBoundary_data()
{
    QTest::addColumn<QString>("engine");
    QTest::addColumn<QString>("stored");
    QTest::addColumn<QDate>("debut");
    QTest::addColumn<QDateTime>("fin");
    QTest::addColumn<int>("found");
    const QDate first(2024, 1, 1);
    const QDate last(2024, 1, 31);
    const QDateTime end(last, QTime(23, 59, 59, 997));
    for (const QString &engine : testsupport::engines()) {
        auto row = [&](const char *name) -> QTestData & {
            return QTest::newRow(qPrintable(engine + QStringLiteral(": ") + QLatin1String(name)));
        };
        row("closed at .997 is found by an end bound at .997")
            << engine << "2024-01-31 23:59:59.997" << first << end << 1;
        row("closed at .997 is missed by an end bound at .996")
            << engine << "2024-01-31 23:59:59.997" << first << end.addMSecs(-1) << 0;
        row("closed a millisecond after the end bound is missed")
            << engine << "2024-01-31 23:59:59.998" << first << end << 0;
        row("closed at midnight of the first day is found by the start date")
            << engine << "2024-01-01 00:00:00.000" << first << end << 1;
        row("closed the millisecond before the first day is missed")
            << engine << "2023-12-31 23:59:59.999" << first << end << 0;
    }
}

void TestPathoClient::endOfPeriodBoundary()
{
    QFETCH(QString, engine);
    QFETCH(QString, stored);
    QFETCH(QDate, debut);
    QFETCH(QDateTime, fin);
    QFETCH(int, found);
    PathoServer server(engine);
    server.createRequests();
    server.addRequest(QStringLiteral("A0001"), 14, stored);
    TSDDatabase database;
    server.configure(database);
    TSDQuery query;
    query.DatabaseName = QStringLiteral("databasemlqv");
    query.setSQL(QString::fromUtf8(kPathoClose));
    query.prepare();
    query.setParam(QStringLiteral("DebutPeriode"), debut);
    query.setParam(QStringLiteral("FinPeriode"), fin);
    query.open();
    QCOMPARE(query.recordCount(), found);
    if (found)
        QCOMPARE(accessNumbers(query), QStringList{QStringLiteral("A0001")});
}

void TestPathoClient::parameterNamesIgnoreCase()
{
    QFETCH(QString, engine);
    PathoServer server(engine);
    server.createRequests();
    server.addRequest(QStringLiteral("A0001"), 14, QStringLiteral("2024-01-15 10:00:00.000"));
    TSDDatabase database;
    server.configure(database);
    TSDQuery query;
    query.DatabaseName = QStringLiteral("DatabaseMLQV");
    query.setSQL(QString::fromUtf8(kPathoClose));
    query.prepare();
    // Declared :DebutPeriode and :FinPeriode.
    query.setParam(QStringLiteral("debutperiode"), QDate(2024, 1, 1));
    query.setParam(QStringLiteral("FINPERIODE"), QDateTime(QDate(2024, 1, 31), QTime(23, 59)));
    query.open();
    QCOMPARE(accessNumbers(query), QStringList{QStringLiteral("A0001")});

    const QString message =
        errorOf([&] { query.setParam(QStringLiteral("FinPeriod"), QDate(2024, 1, 1)); });
    QVERIFY2(message.contains(QLatin1String("FinPeriod")), qPrintable(message));

    // A parameter left without a value is an error, not a silent NULL.
    TSDQuery unset;
    unset.DatabaseName = QStringLiteral("DatabaseMLQV");
    unset.setSQL(QString::fromUtf8(kPathoClose));
    unset.prepare();
    unset.setParam(QStringLiteral("DebutPeriode"), QDate(2024, 1, 1));
    const QString missing = errorOf([&] { unset.open(); });
    QVERIFY2(missing.contains(QLatin1String("FinPeriode")), qPrintable(missing));
    QVERIFY(!unset.active());
}

void TestPathoClient::rowsAreCountedBeforeTheWalk()
{
    QFETCH(QString, engine);
    PathoServer server(engine);
    server.createRequests();
    server.addRequest(QStringLiteral("A0003"), 14, QStringLiteral("2024-01-10 08:00:00.000"));
    server.addRequest(QStringLiteral("A0001"), 14, QStringLiteral("2024-01-11 08:00:00.000"));
    server.addRequest(QStringLiteral("A0001"), 14, QStringLiteral("2024-01-12 08:00:00.000"));
    server.addRequest(QStringLiteral("A0002"), 14, QStringLiteral("2024-01-13 08:00:00.000"));
    server.addRequest(QStringLiteral("A0004"), 13, QStringLiteral("2024-01-13 08:00:00.000"));
    TSDDatabase database;
    server.configure(database);
    TSDQuery query;
    query.DatabaseName = QStringLiteral("DatabaseMLQV");
    query.setSQL(QString::fromUtf8(kPathoClose));
    query.prepare();
    query.setParam(QStringLiteral("DebutPeriode"), QDate(2024, 1, 1));
    query.setParam(QStringLiteral("FinPeriode"), QDateTime(QDate(2024, 1, 31), QTime(23, 59)));
    query.open();
    // Known at once, before any next().
    QCOMPARE(query.recordCount(), 3);
    QCOMPARE(query.recNo(), 0);
    QVERIFY(!query.eof());
    QCOMPARE(accessNumbers(query), (QStringList{QStringLiteral("A0001"), QStringLiteral("A0002"),
                                                QStringLiteral("A0003")}));
    QVERIFY(query.eof());
    QCOMPARE(query.recordCount(), 3);
    query.close();
    QCOMPARE(query.recordCount(), 0);
    QVERIFY(TField(query, QStringLiteral("AccessNumber")).asString().isEmpty());
}

void TestPathoClient::isolationLevelIsSetOnTheConnection_data()
{
    QTest::addColumn<int>("level");
    QTest::addColumn<QString>("expected");
    if (!testsupport::postgresAvailable())
        QSKIP("needs the PostgreSQL test server (run through ./test)");
    QTest::newRow("dirty read is read uncommitted")
        << int(TSDDatabase::tiDirtyRead) << QStringLiteral("read uncommitted");
    QTest::newRow("read committed")
        << int(TSDDatabase::tiReadCommitted) << QStringLiteral("read committed");
    QTest::newRow("repeatable read")
        << int(TSDDatabase::tiRepeatableRead) << QStringLiteral("repeatable read");
}

void TestPathoClient::isolationLevelIsSetOnTheConnection()
{
    QFETCH(int, level);
    QFETCH(QString, expected);
    PathoServer server(QStringLiteral("postgresql"));
    TSDDatabase database;
    server.configure(database);
    database.TransIsolation = TSDDatabase::IsolationLevel(level);
    // Asked through the connection the queries use.
    TSDQuery query;
    query.DatabaseName = QStringLiteral("DatabaseMLQV");
    query.setSQL(QStringLiteral("SHOW transaction_isolation"));
    query.open();
    QCOMPARE(query.recordCount(), 1);
    QCOMPARE(query.value(query.fieldNames().value(0)).toString(), expected);
    QCOMPARE(database.dbmsName(), QStringLiteral("PostgreSQL"));
}

void TestPathoClient::connectionLivesWhileAQueryIsOpen_data()
{
    QTest::addColumn<QString>("engine");
    QTest::addColumn<bool>("keep");
    for (const QString &engine : testsupport::engines()) {
        QTest::newRow(qPrintable(engine + ": without KeepConnection the last close disconnects"))
            << engine << false;
        QTest::newRow(qPrintable(engine + ": with KeepConnection the connection stays"))
            << engine << true;
    }
}

void TestPathoClient::connectionLivesWhileAQueryIsOpen()
{
    QFETCH(QString, engine);
    QFETCH(bool, keep);
    PathoServer server(engine);
    server.createRequests();
    TSDDatabase database;
    server.configure(database);
    database.KeepConnection = keep;
    const QString session = server.isPostgres() ? QStringLiteral("select pg_backend_pid() as s")
                                                : QStringLiteral("select 1 as s");
    TSDQuery first;
    first.DatabaseName = QStringLiteral("DatabaseMLQV");
    first.setSQL(session);
    TSDQuery second;
    second.DatabaseName = QStringLiteral("databasemlqv");
    second.setSQL(session);

    QVERIFY(!database.isConnected());
    first.open();
    QVERIFY(database.isConnected());
    second.open();
    // Both on one connection.
    QCOMPARE(second.value(QStringLiteral("s")), first.value(QStringLiteral("s")));
    const QVariant firstSession = first.value(QStringLiteral("s"));
    first.close();
    QVERIFY(database.isConnected());
    second.close();
    QCOMPARE(database.isConnected(), keep);

    first.open();
    QVERIFY(database.isConnected());
    if (server.isPostgres()) {
        // A new connection is a new server session.
        QCOMPARE(first.value(QStringLiteral("s")) == firstSession, keep);
    }
    first.close();
    QCOMPARE(database.isConnected(), keep);

    // A failed open releases what it connected.
    TSDQuery broken;
    broken.DatabaseName = QStringLiteral("DatabaseMLQV");
    broken.setSQL(QStringLiteral("select x from no_such_table"));
    database.disconnect();
    QVERIFY(!errorOf([&] { broken.open(); }).isEmpty());
    QVERIFY(!broken.active());
    QCOMPARE(database.isConnected(), keep);
}

void TestPathoClient::disconnectClosesOpenQueries()
{
    QFETCH(QString, engine);
    PathoServer server(engine);
    server.createRequests();
    server.addRequest(QStringLiteral("A0001"), 14, QStringLiteral("2024-01-15 10:00:00.000"));
    TSDDatabase database;
    server.configure(database);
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
    QObject::connect(&query, &TDataSet::afterClose, &query, [&] { ++closes; });
    database.disconnect();
    QVERIFY(!database.isConnected());
    QVERIFY(!query.active());
    QCOMPARE(closes, 1);
    QCOMPARE(query.recordCount(), 0);
    // Reopening reconnects; its parameters are still set.
    query.open();
    QVERIFY(database.isConnected());
    QCOMPARE(query.recordCount(), 1);
}

void TestPathoClient::databaseNamesIgnoreCase()
{
    PathoServer server(QStringLiteral("sqlite"));
    server.createRequests();
    auto database = std::make_unique<TSDDatabase>();
    server.configure(*database);
    QCOMPARE(TSDDatabase::findByName(QStringLiteral("databasemlqv")), database.get());
    QCOMPARE(TSDDatabase::findByName(QStringLiteral("DATABASEMLQV")), database.get());
    QCOMPARE(TSDDatabase::findByName(QStringLiteral("DatabaseMLQ")), nullptr);

    TSDQuery query;
    query.DatabaseName = QStringLiteral("databasemlqv");
    query.setSQL(QStringLiteral("select count(*) as n from subrequests_VN"));
    query.open();
    QCOMPARE(query.recordCount(), 1);
    query.close();

    query.DatabaseName = QStringLiteral("AutreBase");
    const QString message = errorOf([&] { query.open(); });
    QVERIFY2(message.contains(QLatin1String("AutreBase")), qPrintable(message));

    database.reset();
    QCOMPARE(TSDDatabase::findByName(QStringLiteral("databasemlqv")), nullptr);
}

void TestPathoClient::hostileSettingsAgainstDrivers_data()
{
    QTest::addColumn<QString>("engine");
    QTest::addColumn<QString>("slot");  // user, password or alias
    QTest::addColumn<QString>("value"); // "%OTHER%" names the other database
    QTest::addColumn<bool>("mustConnect");

    for (const QString &engine : testsupport::engines()) {
        auto row = [&](const char *name) -> QTestData & {
            return QTest::newRow(qPrintable(engine + QStringLiteral(": ") + QLatin1String(name)));
        };
        row("a user naming another database does not switch to it")
            << engine << "user"
            << "cfp_trap;Database=%OTHER%" << false;
        row("a user naming another database, then ';', does not switch to it")
            << engine << "user"
            << "cfp_trap;Database=%OTHER%;" << false;
        row("a designation naming another database does not switch to it")
            << engine << "alias"
            << "%REMOTE%;Database=%OTHER%;" << false;
        row("a password naming another database does not switch to it")
            << engine << "password"
            << "%PASSWORD%;Database=%OTHER%;" << false;
        row("a password holding } = and { logs in on the configured database")
            << engine << "password"
            << "%PASSWORD%}=x{y" << true;
        row("a password holding a semicolon does not reach the driver") << engine << "password"
                                                                        << "%PASSWORD%;y" << false;
        row("a user ending in a semicolon does not reach the driver") << engine << "user"
                                                                      << "cfp_trap;" << false;
        row("a password holding braces logs in on the configured database")
            << engine << "password"
            << "{%PASSWORD%}}" << true;
    }
}

void TestPathoClient::hostileSettingsAgainstDrivers()
{
    QFETCH(QString, engine);
    QFETCH(QString, slot);
    QFETCH(QString, value);
    QFETCH(bool, mustConnect);
    PathoServer server(engine);
    QString otherName;
    if (server.isPostgres()) {
        otherName = testsupport::createPgDatabase(QStringLiteral("patho_other"));
        testsupport::execPg(otherName, QStringLiteral("CREATE TABLE marker (x text); INSERT INTO "
                                                      "marker VALUES ('other'); GRANT SELECT ON "
                                                      "marker TO PUBLIC"));
    } else {
        otherName = server.filePath(QStringLiteral("other_%1.sqlite").arg(uniqueId()));
        const QString side = QStringLiteral("other_") + uniqueId();
        {
            QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), side);
            db.setDatabaseName(otherName);
            QVERIFY(db.open());
            QSqlQuery q(db);
            QVERIFY(q.exec(QStringLiteral("CREATE TABLE marker (x text)")));
            QVERIFY(q.exec(QStringLiteral("INSERT INTO marker VALUES ('other')")));
            q = QSqlQuery();
            db.close();
        }
        QSqlDatabase::removeDatabase(side);
        // The user and password come first, so that an attribute they smuggled
        // in would be the first "Database" the driver meets.
        server.writeTemplate(QStringLiteral("[pathology.sqlserver]\nconnection=\"Driver=SQLite3;"
                                            "UID=${user};PWD=${password};Database=${remote};"
                                            "Timeout=2000\"\n"));
    }
    server.exec(QStringLiteral("CREATE TABLE marker (x text)"));
    server.exec(QStringLiteral("INSERT INTO marker VALUES ('mine')"));

    value.replace(QLatin1String("%OTHER%"), otherName)
        .replace(QLatin1String("%REMOTE%"), server.remote())
        .replace(QLatin1String("%PASSWORD%"), server.password);
    TSDDatabase database;
    server.configure(database);
    if (slot == QLatin1String("user")) {
        database.Params[0] = QStringLiteral("USER NAME=") + value;
    } else if (slot == QLatin1String("password")) {
        database.Params[1] = QStringLiteral("Password=") + value;
    } else {
        database.RemoteDatabase = value;
    }
    if (server.isPostgres()) {
        testsupport::execPg(server.remote(),
                            QStringLiteral("GRANT SELECT ON marker TO \"%1\"").arg(server.user));
        // The login the injected settings aim at exists and may read the other
        // database: only quoting keeps them out.
        testsupport::ensurePgRole(QStringLiteral("cfp_trap"), server.password);
        if (slot == QLatin1String("password")) {
            // The right login for this row is the role with that very password.
            testsupport::ensurePgRole(server.user, value);
        }
    }

    TSDQuery query;
    query.DatabaseName = QStringLiteral("DatabaseMLQV");
    query.setSQL(QStringLiteral("select x from marker"));
    const QString message = errorOf([&] { query.open(); });
    if (message.isEmpty()) {
        QCOMPARE(query.value(QStringLiteral("x")).toString(), QStringLiteral("mine"));
    } else {
        QVERIFY2(!mustConnect, qPrintable(message));
        QVERIFY2(!message.contains(server.password), qPrintable(message));
    }
}

void TestPathoClient::errorsCarryTheDriverMessageButNoPassword_data()
{
    QTest::addColumn<QString>("engine");  // the pathology database to create, if any
    QTest::addColumn<QString>("section"); // %PORT% is a closed loopback port
    QTest::addColumn<QString>("user");    // %PASSWORD% is the password
    QTest::addColumn<QString>("password");
    QTest::addColumn<QString>("context");
    QTest::addColumn<QString>("driverText");

    const QString connect = QStringLiteral("Connexion à la base de pathologie");
    const QString execute = QStringLiteral("requête de pathologie");
    for (const QString &engine : testsupport::engines()) {
        QTest::newRow(qPrintable(engine + ": a missing pathology table"))
            << engine << QString() << QString() << QString() << execute
            << (engine == QLatin1String("sqlite") ? "no such table" : "does not exist");
    }
    const QString pg = QStringLiteral("[pathology.sqlserver]\nconnection=\"Driver={PostgreSQL "
                                      "Unicode};Server=127.0.0.1;Port=%PORT%;Database=${remote};"
                                      "UID=${user};PWD=${password}\"\n");
    QTest::newRow("psqlODBC: an unreachable server (closed loopback port)")
        << QString() << pg << "lecteur"
        << "Secret-Patho-1" << connect << "Connection refused";
    QTest::newRow("FreeTDS as the SQL Server kind: an unreachable server (closed loopback port)")
        << QString()
        << QStringLiteral("[pathology.sqlserver]\nconnection=\"Driver=FreeTDS;Server=127.0.0.1;"
                          "Port=%PORT%;Database=${database};UID=${user};PWD=${password};"
                          "TDS_Version=7.4\"\n")
        << "lecteur"
        << "Secret-Patho-1" << connect << "FreeTDS";
    QTest::newRow("no template for the server kind")
        << QString() << QStringLiteral("[pathology.oracle]\nconnection=\"Driver=X\"\n") << "lecteur"
        << "Secret-Patho-1" << connect << "sqlserver";
    if (testsupport::postgresAvailable()) {
        QTest::newRow("postgresql: a rejected login (wrong password)")
            << "postgresql" << QString() << "cfp_patho_client"
            << "Wrong-Secret-1" << connect << "password authentication failed";
        QTest::newRow("postgresql: a rejected login whose user the driver echoes is the password")
            << "postgresql" << QString() << "%PASSWORD%"
            << "Secret-Echoed-1" << connect << "password authentication failed";
    }
}

void TestPathoClient::errorsCarryTheDriverMessageButNoPassword()
{
    QFETCH(QString, engine);
    QFETCH(QString, section);
    QFETCH(QString, user);
    QFETCH(QString, password);
    QFETCH(QString, context);
    QFETCH(QString, driverText);

    // One configuration folder: the server's, or one of its own.
    std::unique_ptr<PathoServer> server;
    std::unique_ptr<testsupport::ConfigFolder> config;
    TSDDatabase database;
    database.DatabaseName = QStringLiteral("DatabaseMLQV");
    if (!engine.isEmpty()) {
        server = std::make_unique<PathoServer>(engine);
        server->configure(database);
    } else {
        config = std::make_unique<testsupport::ConfigFolder>();
    }
    if (!section.isEmpty()) {
        section.replace(QLatin1String("%PORT%"), QString::number(closedPort()));
        if (server)
            server->writeTemplate(section);
        else
            config->writeClientIni(section);
        database.RemoteDatabase = QStringLiteral("127.0.0.1:patho");
    }
    user.replace(QLatin1String("%PASSWORD%"), password);
    if (!password.isEmpty()) {
        database.Params = {QStringLiteral("USER NAME=") + user,
                           QStringLiteral("Password=") + password};
    }
    const QString secret = password.isEmpty() ? server->password : password;

    TSDQuery query;
    query.DatabaseName = QStringLiteral("DatabaseMLQV");
    query.setSQL(QString::fromUtf8(kPathoClose));
    query.prepare();
    query.setParam(QStringLiteral("DebutPeriode"), QDate(2024, 1, 1));
    query.setParam(QStringLiteral("FinPeriode"), QDateTime(QDate(2024, 1, 31), QTime(23, 59)));
    const QString message = errorOf([&] { query.open(); });
    QVERIFY2(!message.isEmpty(), "no error");
    QVERIFY2(message.contains(context), qPrintable(message));
    QVERIFY2(message.contains(driverText, Qt::CaseInsensitive), qPrintable(message));
    QVERIFY2(!message.contains(secret), qPrintable(message));
    // Nor the connection string.
    QVERIFY2(!message.contains(QLatin1String("PWD=")), qPrintable(message));
    QVERIFY(!query.active());
    QVERIFY(!database.isConnected());
}

int main(int argc, char **argv)
{
    testsupport::prepareProcess();
    QCoreApplication app(argc, argv);
    TestPathoClient test;
    return QTest::qExec(&test, argc, argv);
}

#include "test_patho_client.moc"
