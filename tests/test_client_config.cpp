// client.ini as data/config reads it: its numbers read strictly, and a
// section or a key given twice refused rather than merged.
#include "data/config/client_config.h"
#include "tests/support/engine_rows.h"
#include "tests/support/error_of.h"
#include "tests/support/testsupport.h"

#include <QCoreApplication>
#include <QMap>
#include <QTest>

// Writes a small client.ini in a scratch folder, has clientconfig read it, and compares either the
// value obtained or the text of the error raised. One pair of methods covers the numbers of the
// alias and pathology sections, the other the sections and keys given twice. In both, the data
// method holds the file's content and the outcome, and the test method only builds the file and
// reads it, so a new case is normally one more row. A row that expects a refusal also checks that
// the message leads the user to the faulty place.
class ClientConfigTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase_data() { testsupport::addEngineRows(); }
    void init() { CFP_REQUIRE_ENGINE(); }
    void aliasNumbersAreReadStrictly_data();
    void aliasNumbersAreReadStrictly();
    void clientIniAmbiguitiesAreRefused_data();
    void clientIniAmbiguitiesAreRefused();
};

void ClientConfigTest::aliasNumbersAreReadStrictly_data()
{
    QTest::addColumn<QString>("header");  // the section
    QTest::addColumn<QString>("section"); // its other lines
    QTest::addColumn<QString>("key");
    QTest::addColumn<QString>("value"); // as written in the file
    // Refusal can be marked by -1 because no accepted value is negative; 0 has to stay an ordinary
    // result, as the busy timeout allows it.
    QTest::addColumn<int>("expected");  // -1: refused
    const QString bm = QStringLiteral("alias.BM");
    // The least each engine needs for the alias to resolve, so that the number under test is the
    // only possible cause of a refusal.
    const QString sqlite = QStringLiteral("engine=sqlite\npath=bm.sqlite\n");
    const QString postgres = QStringLiteral("engine=postgresql\ndbname=departement\n");
    QTest::newRow("a busy timeout in digits is taken") << bm << sqlite << "busy_timeout_ms"
                                                       << "10000" << 10000;
    // For SQLite a busy timeout of 0 means not to wait at all, which is a sensible choice. The
    // other waits refuse 0, because there it would mean waiting without limit.
    QTest::newRow("a busy timeout of zero is taken") << bm << sqlite << "busy_timeout_ms"
                                                     << "0" << 0;
    // QString::toInt gives 0 for such a text, and 0 is a valid timeout here: only the conversion's
    // success flag tells the two apart.
    QTest::newRow("a busy timeout with a thousands blank is refused, not read as 0")
        << bm << sqlite << "busy_timeout_ms"
        << "10 000" << -1;
    QTest::newRow("a busy timeout with a unit is refused") << bm << sqlite << "busy_timeout_ms"
                                                           << "5s" << -1;
    QTest::newRow("a negative busy timeout is refused") << bm << sqlite << "busy_timeout_ms"
                                                        << "-1" << -1;
    // QSettings splits an unquoted value at its commas and returns a list of two. The error must
    // still show 1,5 as it stands in the file.
    QTest::newRow("a busy timeout with a decimal comma (read as a list) is refused")
        << bm << sqlite << "busy_timeout_ms"
        << "1,5" << -1;
    // A key present with nothing after it is not the same as a key left out: it is refused and not
    // replaced by a default.
    QTest::newRow("an empty busy timeout is refused") << bm << sqlite << "busy_timeout_ms"
                                                      << "" << -1;
    // An int stops at 2147483647, so this value must be refused and neither wrapped nor cut.
    QTest::newRow("a busy timeout beyond an int is refused") << bm << sqlite << "busy_timeout_ms"
                                                             << "99999999999" << -1;
    QTest::newRow("a port in digits is taken") << bm << postgres << "port"
                                               << "5433" << 5433;
    QTest::newRow("a port in letters is refused, not read as the default")
        << bm << postgres << "port"
        << "abc" << -1;
    QTest::newRow("port 0 is refused") << bm << postgres << "port"
                                       << "0" << -1;
    // TCP ports are 16-bit numbers, so 65535 is the highest.
    QTest::newRow("a port above 65535 is refused") << bm << postgres << "port"
                                                   << "70000" << -1;
    // 0x1538 is 5432, a valid port if the base were guessed from the prefix. Only decimal digits
    // are taken.
    QTest::newRow("a hexadecimal port is refused") << bm << postgres << "port"
                                                   << "0x1538" << -1;
    // A wait of 0 means no limit to libpq and to the server: refused.
    QTest::newRow("a connection timeout in seconds is taken")
        << bm << postgres << "connect_timeout_s"
        << "30" << 30;
    QTest::newRow("a connection timeout of 0 (no limit) is refused")
        << bm << postgres << "connect_timeout_s"
        << "0" << -1;
    QTest::newRow("a connection timeout of 1 (libpq waits 2) is refused")
        << bm << postgres << "connect_timeout_s"
        << "1" << -1;
    QTest::newRow("a connection timeout with a unit is refused")
        << bm << postgres << "connect_timeout_s"
        << "15s" << -1;
    QTest::newRow("a lock timeout in milliseconds is taken") << bm << postgres << "lock_timeout_ms"
                                                             << "5000" << 5000;
    QTest::newRow("a lock timeout of 0 (no limit) is refused")
        << bm << postgres << "lock_timeout_ms"
        << "0" << -1;
    QTest::newRow("a statement timeout in seconds is taken")
        << bm << postgres << "statement_timeout_s"
        << "600" << 600;
    // A day is 24 × 3600 = 86400 seconds, so 86401 is the first value refused.
    QTest::newRow("a statement timeout beyond a day is refused")
        << bm << postgres << "statement_timeout_s"
        << "86401" << -1;
    const QString sqlServer = QStringLiteral("pathology.sqlserver");
    const QString oracle = QStringLiteral("pathology.oracle");
    // The quotes matter: without them the semicolon would begin a comment and cut the template
    // short.
    const QString connection = QStringLiteral("connection=\"Driver=X;Server=${server}\"\n");
    QTest::newRow("a pathology login timeout is taken")
        << sqlServer << connection << "login_timeout_s"
        << "20" << 20;
    QTest::newRow("a pathology login timeout of 0 (no limit) is refused")
        << sqlServer << connection << "login_timeout_s"
        << "0" << -1;
    QTest::newRow("a pathology query timeout is taken") << oracle << connection << "query_timeout_s"
                                                        << "600" << 600;
    QTest::newRow("a pathology query timeout with blanks inside is refused")
        << oracle << connection << "query_timeout_s"
        << "6 00" << -1;
}

// Accepted and refused values share the same reading code, the lambda read; only what is expected
// of it differs.
void ClientConfigTest::aliasNumbersAreReadStrictly()
{
    CFP_ENGINE_INDEPENDENT();
    QFETCH(QString, header);
    QFETCH(QString, section);
    QFETCH(QString, key);
    QFETCH(QString, value);
    QFETCH(int, expected);
    testsupport::ConfigFolder config;
    // For the first row this gives [alias.BM], engine=sqlite, path=bm.sqlite, then
    // busy_timeout_ms=10000. The tested key comes last and its value is written raw, without
    // quotes or escapes.
    config.writeClientIni(QStringLiteral("[%1]\n").arg(header) + section + key + QLatin1Char('=') +
                          value + QLatin1Char('\n'));
    const auto read = [&]() -> int {
        if (header.startsWith(QLatin1String("pathology."))) {
            // The function takes the server's name alone: pathology.sqlserver is passed as
            // sqlserver. Any key other than login_timeout_s is read as the query timeout, so a
            // third pathology key would need its own branch.
            const clientconfig::PathologyWaits waits =
                clientconfig::pathologyWaits(header.mid(int(qstrlen("pathology."))));
            return key == QLatin1String("login_timeout_s") ? waits.loginTimeoutS
                                                           : waits.queryTimeoutS;
        }
        const clientconfig::AliasTarget target = clientconfig::resolveAlias(QStringLiteral("BM"));
        // The whole alias is resolved first and the number picked afterwards, so a bad value is
        // refused by resolveAlias itself, whichever field the row is about.
        const QMap<QString, int> numbers{
            {QStringLiteral("port"), target.port},
            {QStringLiteral("busy_timeout_ms"), target.busyTimeoutMs},
            {QStringLiteral("connect_timeout_s"), target.connectTimeoutS},
            {QStringLiteral("lock_timeout_ms"), target.lockTimeoutMs},
            {QStringLiteral("statement_timeout_s"), target.statementTimeoutS}};
        // A key absent from the map gives -2, which no row expects. A misspelt key in a row
        // therefore fails the test instead of passing for a refusal.
        return numbers.value(key, -2);
    };
    if (expected >= 0) {
        int number = -1;
        QVERIFY_THROWS_NO_EXCEPTION(number = read());
        QCOMPARE(number, expected);
    } else {
        // The error text is empty when nothing was thrown, which the next check reports as a
        // number wrongly taken.
        const QString message = testsupport::errorOf([&] { read(); });
        QVERIFY2(!message.isEmpty(), "an unreadable number was taken");
        // The file, the key and the value as written.
        QVERIFY2(message.contains(config.filePath(QStringLiteral("client.ini"))) &&
                     message.contains(key) &&
                     message.contains(QStringLiteral("« %1 »").arg(value)) &&
                     message.contains(QStringLiteral("[%1]").arg(header)),
                 qPrintable(message));
    }
}

void ClientConfigTest::clientIniAmbiguitiesAreRefused_data()
{
    QTest::addColumn<QString>("content");
    // With FILE for the file; empty: taken, the alias reaching bm.sqlite.
    QTest::addColumn<QString>("expected");
    const QString bm = QStringLiteral("[alias.BM]\nengine=sqlite\npath=bm.sqlite\n");
    // The message gives the repeated section as it is written the second time, then its line. The
    // first section is fixed in the text, as it opens the file in each row that uses it.
    const QString twice = QStringLiteral(
        "Le fichier FILE est ambigu : la section [%1] de la ligne %2 reprend la section [alias.BM] "
        "de la ligne 1 (les majuscules n'y changent rien) ; réunissez-les en une seule section");
    const QString keyTwice = QStringLiteral(
        "Le fichier FILE est ambigu : la clé %1 de la section [alias.BM] est donnée deux fois, "
        "ligne %2 et ligne %3 (les majuscules n'y changent rien) ; n'en gardez qu'une");
    QTest::newRow("a second section in capitals is refused")
        << bm + QStringLiteral("\n[ALIAS.BM]\nengine=postgresql\ndbname=autre\n")
        << twice.arg(QStringLiteral("ALIAS.BM")).arg(5);
    QTest::newRow("the same section twice is refused")
        << bm + QStringLiteral("[alias.Data]\nengine=sqlite\npath=general.sqlite\n[alias.BM]\n")
        << twice.arg(QStringLiteral("alias.BM")).arg(7);
    QTest::newRow("a key given twice is refused")
        << bm + QStringLiteral("path=autre.sqlite\n")
        << keyTwice.arg(QStringLiteral("path")).arg(3).arg(4);
    // Compared without regard to case, but shown as the second line spells it: Path, not path.
    QTest::newRow("a key given again in capitals is refused")
        << bm + QStringLiteral("Path=autre.sqlite\n")
        << keyTwice.arg(QStringLiteral("Path")).arg(3).arg(4);
    QTest::newRow("lines are counted across a value quoted over two lines")
        << QStringLiteral("[alias.BM]\nengine=sqlite\nnote=\"a\nb\"\npath=bm.sqlite\n"
                          "path=autre.sqlite\n")
        << keyTwice.arg(QStringLiteral("path")).arg(5).arg(6);
    QTest::newRow("the same key in two sections is taken")
        << bm + QStringLiteral("[alias.Data]\nengine=sqlite\npath=general.sqlite\n") << QString();
    // Three places where path= is not a key: after a leading semicolon, after a # with blanks
    // before it, and behind a semicolon that ends a value.
    QTest::newRow("a key repeated in comments is taken")
        << bm + QStringLiteral(";path=ancien.sqlite\n  # path=autre.sqlite\nengine2=x ; path=y\n")
        << QString();
    // Here path=autre.sqlite begins a line but is still inside the quotes opened on the line
    // before, so it is part of the note and the alias has one path only.
    QTest::newRow("a key inside a value quoted over two lines is taken")
        << QStringLiteral("[alias.BM]\nengine=sqlite\nnote=\"a\npath=autre.sqlite\"\n"
                          "path=bm.sqlite\n")
        << QString();
}

// QSettings merges what is given twice and keeps one value, so that
// `cfp-admin check` said "correct" of a file whose meaning is a guess.
void ClientConfigTest::clientIniAmbiguitiesAreRefused()
{
    CFP_ENGINE_INDEPENDENT();
    QFETCH(QString, content);
    QFETCH(QString, expected);
    testsupport::ConfigFolder config;
    config.writeClientIni(content);
    const QString file = config.filePath(QStringLiteral("client.ini"));
    // An accepted file must also be read rightly: the relative path is resolved against the
    // configuration folder, and it is bm.sqlite that is kept, not one of the decoys.
    if (expected.isEmpty()) {
        clientconfig::AliasTarget target;
        QVERIFY_THROWS_NO_EXCEPTION(target = clientconfig::resolveAlias(QStringLiteral("BM")));
        QCOMPARE(target.path, config.filePath(QStringLiteral("bm.sqlite")));
    } else {
        // The whole message is compared, not a fragment. FILE is replaced last, once the numbers
        // are in place, so a percent sign in the folder's path cannot be taken for a placeholder;
        // the copy is there because replace changes its string in place.
        QCOMPARE(testsupport::errorOf([] { clientconfig::resolveAlias(QStringLiteral("BM")); }),
                 QString(expected).replace(QStringLiteral("FILE"), file));
    }
}

// The exit status is the value of qExec, which is 0 only when no row failed.
int main(int argc, char **argv)
{
    testsupport::prepareProcess();
    QCoreApplication app(argc, argv);
    ClientConfigTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "test_client_config.moc"
