#include "data/common/error.h"
#include "data/patho/odbc_connection_string.h"
#include "data/patho/sd_database.h"
#include "data/patho/sd_query.h"
#include "tests/support/engine_rows.h"
#include "tests/support/testsupport.h"

#include <arpa/inet.h>
#include <functional>
#include <memory>
#include <netinet/in.h>
#include <QCoreApplication>
#include <QList>
#include <QPair>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QTest>
#include <QUuid>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// The closed-request search as the correction run sends it.
constexpr auto kPathoClose = R"(select Distinct AccessNumber
from subrequests_VN
where SubReqStatusDate >= :DebutPeriode and SubReqStatusDate <= :FinPeriode
and SubReqStatus = 14
)";

const QString kTemplateMs = QStringLiteral("Driver={ODBC Driver 18 for SQL "
                                           "Server};Server=${server};Database=${database};UID=${"
                                           "user};PWD=${password}");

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

// An ODBC connection string as a driver that honours braces reads it.
QList<QPair<QString, QString>> parseAttributes(const QString &text)
{
    QList<QPair<QString, QString>> attributes;
    qsizetype i = 0;
    while (i < text.size()) {
        const qsizetype equals = text.indexOf(QLatin1Char('='), i);
        if (equals < 0)
            break;
        const QString key = text.mid(i, equals - i);
        QString value;
        i = equals + 1;
        if (i < text.size() && text.at(i) == QLatin1Char('{')) {
            ++i;
            while (i < text.size()) {
                if (text.at(i) == QLatin1Char('}')) {
                    if (i + 1 < text.size() && text.at(i + 1) == QLatin1Char('}')) {
                        value += QLatin1Char('}');
                        i += 2;
                        continue;
                    }
                    ++i;
                    break;
                }
                value += text.at(i++);
            }
            if (i < text.size() && text.at(i) != QLatin1Char(';'))
                return {}; // garbage after the closing brace
            ++i;
        } else {
            const qsizetype semicolon = text.indexOf(QLatin1Char(';'), i);
            const qsizetype end = semicolon < 0 ? text.size() : semicolon;
            value = text.mid(i, end - i);
            i = end + 1;
        }
        attributes.append({key, value});
    }
    return attributes;
}

// The keys a driver that ignores braces finds: every "key=" after a ';'.
QStringList naiveKeys(const QString &text)
{
    QStringList keys;
    for (const QString &segment : text.split(QLatin1Char(';'))) {
        const qsizetype equals = segment.indexOf(QLatin1Char('='));
        if (equals > 0)
            keys << segment.left(equals).trimmed().toLower();
    }
    return keys;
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

QString errorOf(const std::function<void()> &action)
{
    try {
        action();
    } catch (const Error &error) {
        return error.message();
    }
    return {};
}

} // namespace

class TestPathoClient : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void buildsConnectionStrings_data();
    void buildsConnectionStrings();
    void quotesValues_data();
    void quotesValues();
    void refusesWhatCannotTravelSafely_data();
    void refusesWhatCannotTravelSafely();
    void valuesCannotAddOrChangeAttributes_data();
    void valuesCannotAddOrChangeAttributes();
    void connectionStringFromSettings();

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

void TestPathoClient::buildsConnectionStrings_data()
{
    QTest::addColumn<bool>("oracle");
    QTest::addColumn<QString>("templateText");
    QTest::addColumn<QString>("remote");
    QTest::addColumn<QString>("user");
    QTest::addColumn<QString>("password");
    QTest::addColumn<QString>("expected");

    const QString ms = QStringLiteral("Driver={ODBC Driver 18 for SQL Server};");
    QTest::newRow("plain values stay plain")
        << false << kTemplateMs << "srv01:PATHO"
        << "lecteur"
        << "s3cret" << ms + "Server=srv01;Database=PATHO;UID=lecteur;PWD=s3cret";
    QTest::newRow("a named instance keeps its backslash")
        << false << kTemplateMs << "srv01\\SQLEXPRESS:PATHO"
        << "u"
        << "p" << ms + "Server=srv01\\SQLEXPRESS;Database=PATHO;UID=u;PWD=p";
    QTest::newRow("a port after a comma stays with the server")
        << false << kTemplateMs << "host,1433:db"
        << "u"
        << "p" << ms + "Server=host,1433;Database=db;UID=u;PWD=p";
    QTest::newRow("without a colon the whole designation is the server")
        << false << kTemplateMs << "srv01"
        << "u"
        << "p" << ms + "Server=srv01;Database=;UID=u;PWD=p";
    QTest::newRow("only the first colon separates server and database")
        << false << kTemplateMs << "srv01:PATHO:2"
        << "u"
        << "p" << ms + "Server=srv01;Database=PATHO:2;UID=u;PWD=p";
    QTest::newRow("an empty designation, user and password give empty values")
        << false << kTemplateMs << ""
        << ""
        << "" << ms + "Server=;Database=;UID=;PWD=";
    QTest::newRow("blanks inside a value stay plain")
        << false << kTemplateMs << "srv:Patho Base"
        << "jean dupont"
        << "a b" << ms + "Server=srv;Database=Patho Base;UID=jean dupont;PWD=a b";
    QTest::newRow("a closing brace is doubled inside braces")
        << false << kTemplateMs << "srv:db"
        << "u"
        << "a}b" << ms + "Server=srv;Database=db;UID=u;PWD={a}}b}";
    QTest::newRow("an opening brace is quoted")
        << false << kTemplateMs << "srv:db"
        << "{u"
        << "p" << ms + "Server=srv;Database=db;UID={{u};PWD=p";
    QTest::newRow("an equals sign is quoted")
        << false << kTemplateMs << "srv:d=b"
        << "u"
        << "a=b" << ms + "Server=srv;Database={d=b};UID=u;PWD={a=b}";
    QTest::newRow("leading and trailing blanks are quoted")
        << false << kTemplateMs << " srv:db "
        << "u "
        << " p" << ms + "Server={ srv};Database={db };UID={u };PWD={ p}";
    QTest::newRow("braces, equals and a blank together")
        << false << kTemplateMs << "srv:db"
        << "u"
        << "}{=x y}" << ms + "Server=srv;Database=db;UID=u;PWD={}}{=x y}}}";
    QTest::newRow("the whole designation fills ${remote}, colon included")
        << false << QStringLiteral("Driver=SQLite3;Database=${remote};Timeout=2000")
        << "C:/Patho/patho.db"
        << "u"
        << "p" << QStringLiteral("Driver=SQLite3;Database=C:/Patho/patho.db;Timeout=2000");
    QTest::newRow("an Oracle net service name fills ${remote} whole")
        << true
        << QStringLiteral(
               "Driver={Oracle 19 ODBC driver};DBQ=${remote};UID=${user};PWD=${password}")
        << "dbhost:1521/PATHO"
        << "lecteur"
        << "p"
        << QStringLiteral("Driver={Oracle 19 ODBC driver};DBQ=dbhost:1521/PATHO;UID=lecteur;PWD=p");
    QTest::newRow("placeholder names ignore case and the template's own text is kept")
        << false
        << QStringLiteral("DRIVER=FreeTDS;SERVER=${SERVER};PORT=1433;DATABASE=${Database};"
                          "UID=${User};PWD=${PASSWORD};TDS_Version=7.4;")
        << "srv:db"
        << "u"
        << "p"
        << QStringLiteral("DRIVER=FreeTDS;SERVER=srv;PORT=1433;DATABASE=db;UID=u;PWD=p;"
                          "TDS_Version=7.4;");
}

void TestPathoClient::buildsConnectionStrings()
{
    QFETCH(bool, oracle);
    QFETCH(QString, templateText);
    QFETCH(QString, remote);
    QFETCH(QString, user);
    QFETCH(QString, password);
    QFETCH(QString, expected);
    const odbcconnection::Values values =
        oracle ? odbcconnection::oracleValues(remote, user, password)
               : odbcconnection::sqlServerValues(remote, user, password);
    QCOMPARE(odbcconnection::build(templateText, values), expected);
}

void TestPathoClient::quotesValues_data()
{
    QTest::addColumn<QString>("value");
    QTest::addColumn<QString>("expected");
    QTest::newRow("a plain value stays plain") << "lecteur"
                                               << "lecteur";
    QTest::newRow("an empty value stays empty") << ""
                                                << "";
    QTest::newRow("a path with blanks inside stays plain, as the SQLite driver needs")
        << "/srv/patho data/patho.db"
        << "/srv/patho data/patho.db";
    QTest::newRow("a semicolon is quoted") << "a;b"
                                           << "{a;b}";
    QTest::newRow("a closing brace is doubled") << "a}b"
                                                << "{a}}b}";
    QTest::newRow("an opening brace is quoted") << "{"
                                                << "{{}";
    QTest::newRow("an equals sign is quoted") << "="
                                              << "{=}";
    QTest::newRow("a leading blank is quoted") << " a"
                                               << "{ a}";
    QTest::newRow("a trailing blank is quoted") << "a "
                                                << "{a }";
    QTest::newRow("a leading tab is quoted") << QStringLiteral("\ta") << QStringLiteral("{\ta}");
}

void TestPathoClient::quotesValues()
{
    QFETCH(QString, value);
    QFETCH(QString, expected);
    QCOMPARE(odbcconnection::quoted(value), expected);
}

void TestPathoClient::refusesWhatCannotTravelSafely_data()
{
    QTest::addColumn<QString>("templateText");
    QTest::addColumn<QString>("user");
    QTest::addColumn<QString>("password");
    QTest::addColumn<QString>("expected");

    QTest::newRow("a placeholder inside a longer value")
        << QStringLiteral("Driver=X;Server=tcp:${server},1433;PWD=${password}") << "u"
        << "Secret-1"
        << "Server";
    QTest::newRow("an unknown placeholder")
        << QStringLiteral("Driver=X;Server=${host};PWD=${password}") << "u"
        << "Secret-1"
        << "Server";
    QTest::newRow("a placeholder as an attribute name")
        << QStringLiteral("Driver=X;${user}=1;PWD=${password}") << "u"
        << "Secret-1"
        << "nom d'attribut";
    QTest::newRow("a template that names no driver")
        << QStringLiteral("DSN=PATHO;UID=${user};PWD=${password}") << "u"
        << "Secret-1"
        << "Driver=";
    QTest::newRow("a brace left open in the template")
        << QStringLiteral("Driver={ODBC Driver 18;Server=srv") << "u"
        << "Secret-1"
        << "accolade";
    QTest::newRow("a password with a semicolon, which a driver ignoring braces splits at")
        << kTemplateMs << "u"
        << "Secret;1"
        << "PWD";
    QTest::newRow("a password with a semicolon before an equals sign") << kTemplateMs << "u"
                                                                       << "Secret;Database=other"
                                                                       << "PWD";
    QTest::newRow("a user with a semicolon before an equals sign")
        << kTemplateMs << "x;Database=other;"
        << "Secret-1"
        << "UID";
    QTest::newRow("a password holding .dsn, on which Qt rewrites the string") << kTemplateMs << "u"
                                                                              << "Secret.DSN"
                                                                              << ".dsn";
    QTest::newRow("a password holding a NUL character")
        << kTemplateMs << "u" << QStringLiteral("Sec") + QChar(0) + QStringLiteral("ret") << "nul";
}

void TestPathoClient::refusesWhatCannotTravelSafely()
{
    QFETCH(QString, templateText);
    QFETCH(QString, user);
    QFETCH(QString, password);
    QFETCH(QString, expected);
    const QString message = errorOf([&] {
        odbcconnection::build(templateText, odbcconnection::sqlServerValues(
                                                QStringLiteral("srv:db"), user, password));
    });
    QVERIFY2(!message.isEmpty(), "no error");
    QVERIFY2(message.contains(expected), qPrintable(message));
    QVERIFY2(!message.contains(password), qPrintable(message));
    QVERIFY(!message.contains(QLatin1String("Secret")));
}

void TestPathoClient::valuesCannotAddOrChangeAttributes_data()
{
    QTest::addColumn<QString>("value");
    const QStringList hostile{
        QStringLiteral("x;Database=other"),
        QStringLiteral("x;Database=other;"),
        QStringLiteral("}"),
        QStringLiteral("{"),
        QStringLiteral("}{"),
        QStringLiteral("{x}"),
        QStringLiteral("a}};Driver=Evil;{"),
        QStringLiteral("="),
        QStringLiteral("a=b"),
        QStringLiteral(";;"),
        QStringLiteral(" lead"),
        QStringLiteral("trail "),
        QStringLiteral("Driver={Evil}"),
        QStringLiteral("PWD=stolen"),
        QStringLiteral("x}};PWD=y"),
        QStringLiteral("a;b"),
        QStringLiteral("}=;"),
        QStringLiteral("\ttab"),
        QStringLiteral("x};UID=admin"),
        QStringLiteral("{{}}"),
    };
    for (const QString &value : hostile)
        QTest::newRow(qPrintable(QStringLiteral("the value \"%1\"").arg(value))) << value;
}

void TestPathoClient::valuesCannotAddOrChangeAttributes()
{
    QFETCH(QString, value);
    const QString templateText = QStringLiteral(
        "Driver={X};Server=${server};Database=${database};Remote=${remote};UID=${user};"
        "PWD=${password};Timeout=5");
    const QStringList keys{QStringLiteral("Driver"),   QStringLiteral("Server"),
                           QStringLiteral("Database"), QStringLiteral("Remote"),
                           QStringLiteral("UID"),      QStringLiteral("PWD"),
                           QStringLiteral("Timeout")};
    enum Slot { User, Password, Alias };
    for (const Slot slot : {User, Password, Alias}) {
        const QString remote = slot == Alias ? value : QStringLiteral("srv:db");
        const odbcconnection::Values values =
            odbcconnection::sqlServerValues(remote, slot == User ? value : QStringLiteral("u"),
                                            slot == Password ? value : QStringLiteral("p"));
        QString built;
        const QString message =
            errorOf([&] { built = odbcconnection::build(templateText, values); });
        if (!message.isEmpty()) {
            // Refused is safe, as long as the value is not shown.
            QVERIFY2(value.size() < 2 || !message.contains(value), qPrintable(message));
            continue;
        }
        const QList<QPair<QString, QString>> attributes = parseAttributes(built);
        QStringList foundKeys;
        for (const auto &attribute : attributes)
            foundKeys << attribute.first;
        QCOMPARE(foundKeys, keys);
        QCOMPARE(attributes.value(1).second, values.server);
        QCOMPARE(attributes.value(2).second, values.database);
        QCOMPARE(attributes.value(3).second, values.remote);
        QCOMPARE(attributes.value(4).second, values.user);
        QCOMPARE(attributes.value(5).second, values.password);
        // A driver that ignores braces finds no attribute of the value's making.
        for (const QString &key : naiveKeys(built)) {
            QVERIFY2(keys.contains(key, Qt::CaseInsensitive), qPrintable(built));
        }
        QCOMPARE(naiveKeys(built).size(), keys.size());
    }
}

void TestPathoClient::connectionStringFromSettings()
{
    testsupport::ConfigFolder config;
    config.writeClientIni(QStringLiteral("[pathology.sqlserver]\nconnection=\"%1\"\n\n"
                                         "[pathology.oracle]\nconnection=\"Driver={Oracle};"
                                         "DBQ=${remote};UID=${user};PWD=${password}\"\n")
                              .arg(kTemplateMs));
    TSDDatabase database;
    database.DatabaseName = QStringLiteral("DatabaseMLQV");
    // At creation: the default password alone, no user, no designation.
    database.Params = {QStringLiteral("PASSWORD=Defaut}1")};
    QCOMPARE(database.connectionString(),
             QStringLiteral("Driver={ODBC Driver 18 for SQL "
                            "Server};Server=;Database=;UID=;PWD={Defaut}}1}"));
    QVERIFY(database.secrets().contains(QStringLiteral("Defaut}1")));
    QVERIFY(database.secrets().contains(QStringLiteral("{Defaut}}1}")));

    database.Params = {QStringLiteral("USER NAME=lecteur"), QStringLiteral("Password=a=b")};
    database.RemoteDatabase = QStringLiteral("srv\\INST:PATHO");
    QCOMPARE(database.connectionString(),
             QStringLiteral("Driver={ODBC Driver 18 for SQL "
                            "Server};Server=srv\\INST;Database=PATHO;UID=lecteur;PWD={a=b}"));

    database.ServerType = TSDDatabase::stOracle;
    database.RemoteDatabase = QStringLiteral("PATHO_TNS");
    QCOMPARE(database.connectionString(),
             QStringLiteral("Driver={Oracle};DBQ=PATHO_TNS;UID=lecteur;PWD={a=b}"));

    config.writeClientIni(
        QStringLiteral("[pathology.sqlserver]\nconnection=\"%1\"\n").arg(kTemplateMs));
    const QString message = errorOf([&] { database.connectionString(); });
    QVERIFY2(message.contains(QLatin1String("oracle")), qPrintable(message));
}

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
