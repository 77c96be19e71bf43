/*
 * Checks how a connection template from client.ini and a set of login values are merged into one
 * ODBC connection string. Rows of templates and values go through sqlServerValues or oracleValues
 * and then build, and the result is compared with the exact text expected or with a fragment of
 * the error. A second group of checks reads the built string back with two small parsers, one that
 * honours braces and one that ignores them, to show that a value cannot create or alter an
 * attribute. The last test takes the same path through TSDDatabase, from a written client.ini to
 * connectionString.
 */
#include "data/common/error.h"
#include "data/patho/odbc_connection_string.h"
#include "data/patho/sd_database.h"
#include "tests/support/error_of.h"
#include "tests/support/testsupport.h"

#include <functional>
#include <QCoreApplication>
#include <QList>
#include <QPair>
#include <QTest>

// The pathology connection string, built from a client.ini template and
// the settings record's values, without any driver.
namespace {

using testsupport::errorOf;

// The driver name carries its own braces and blanks, which have to come out unchanged, while the
// four placeholders are each the whole value of their attribute.
const QString kTemplateMs = QStringLiteral("Driver={ODBC Driver 18 for SQL "
                                           "Server};Server=${server};Database=${database};UID=${"
                                           "user};PWD=${password}");

// An ODBC connection string as a driver that honours braces reads it.
QList<QPair<QString, QString>> parseAttributes(const QString &text)
{
    // Attributes are kept in the order of the text, with duplicates and the original case of the
    // keys, so a caller can check position and count as well as content.
    QList<QPair<QString, QString>> attributes;
    qsizetype i = 0;
    while (i < text.size()) {
        // Text left over without an equals sign ends the reading and is dropped, which also covers
        // a template ending in a semicolon.
        const qsizetype equals = text.indexOf(QLatin1Char('='), i);
        if (equals < 0)
            break;
        const QString key = text.mid(i, equals - i);
        QString value;
        i = equals + 1;
        // A brace opens a quoted value only as its first character. In "UID=a{b" the brace is
        // ordinary text and the value ends at the next semicolon.
        if (i < text.size() && text.at(i) == QLatin1Char('{')) {
            ++i;
            while (i < text.size()) {
                // Inside braces a doubled closing brace stands for one character and a single one
                // ends the value. For "{a}}b}" the loop takes a, turns the pair into one brace,
                // takes b, then stops at the last brace, giving "a}b".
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
            // After the closing brace only the end of the text or a semicolon may follow. An empty
            // list is returned otherwise, so the comparison of keys in the caller fails instead of
            // passing on half a result.
            if (i < text.size() && text.at(i) != QLatin1Char(';'))
                return {}; // garbage after the closing brace
            ++i;
        } else {
            // An unquoted value runs to the next semicolon or to the end of the text. In
            // "UID=u;PWD=p" the first value is "u" and reading resumes at the P.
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
    // Splitting at each semicolon, quoted or not, is what makes this reader naive:
    // "PWD={a;Database=b}" yields both pwd and database.
    for (const QString &segment : text.split(QLatin1Char(';'))) {
        // A segment without an equals sign, or one starting with it, has no key and is skipped.
        // The others are lowered, so callers must compare without regard to case.
        const qsizetype equals = segment.indexOf(QLatin1Char('='));
        if (equals > 0)
            keys << segment.left(equals).trimmed().toLower();
    }
    return keys;
}

} // namespace

// Qt Test runs the private slots as tests and pairs each one with the slot of the same name plus
// _data. Renaming one without the other leaves the test without its rows.
class TestOdbcConnectionString : public QObject {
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
};

// The rows spell out the complete expected string, so a change in attribute order, quoting or the
// template's own text shows up as a difference.
void TestOdbcConnectionString::buildsConnectionStrings_data()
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
    // With no colon to split at, the database part is empty, yet its attribute stays in the string
    // as "Database=" instead of being dropped.
    QTest::newRow("without a colon the whole designation is the server")
        << false << kTemplateMs << "srv01"
        << "u"
        << "p" << ms + "Server=srv01;Database=;UID=u;PWD=p";
    // "srv01:PATHO:2" splits into "srv01" and "PATHO:2"; the second colon belongs to the database
    // name and needs no quoting.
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
    // An opening brace forces quoting but is not doubled, unlike a closing one: "{u" becomes
    // "{{u}".
    QTest::newRow("an opening brace is quoted")
        << false << kTemplateMs << "srv:db"
        << "{u"
        << "p" << ms + "Server=srv;Database=db;UID={{u};PWD=p";
    QTest::newRow("an equals sign is quoted")
        << false << kTemplateMs << "srv:d=b"
        << "u"
        << "a=b" << ms + "Server=srv;Database={d=b};UID=u;PWD={a=b}";
    // The designation is split before its parts are quoted and nothing is trimmed, so " srv:db "
    // gives " srv" and "db ", each with its blank kept inside braces.
    QTest::newRow("leading and trailing blanks are quoted")
        << false << kTemplateMs << " srv:db "
        << "u "
        << " p" << ms + "Server={ srv};Database={db };UID={u };PWD={ p}";
    // The two closing braces of the password are doubled and one pair of braces goes around the
    // whole, so the text ends in three: a doubled brace and the closing quote.
    QTest::newRow("braces, equals and a blank together")
        << false << kTemplateMs << "srv:db"
        << "u"
        << "}{=x y}" << ms + "Server=srv;Database=db;UID=u;PWD={}}{=x y}}}";
    QTest::newRow("a password holding .dsn travels as it is")
        << false << kTemplateMs << "srv:db"
        << "u"
        << "Secret.DSN" << ms + "Server=srv;Database=db;UID=u;PWD=Secret.DSN";
    // The template has no place for a user or password, and values without a placeholder are
    // simply left out. The colon of the drive letter survives because ${remote} takes the
    // designation before any split.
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
    // The attribute names keep the case they have in the template, and so does the final
    // semicolon; just the placeholders are replaced.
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

void TestOdbcConnectionString::buildsConnectionStrings()
{
    QFETCH(bool, oracle);
    QFETCH(QString, templateText);
    QFETCH(QString, remote);
    QFETCH(QString, user);
    QFETCH(QString, password);
    QFETCH(QString, expected);
    // Both makers take the same three strings. The oracle column decides which one turns the
    // designation into values, as the real code would for that kind of server.
    const odbcconnection::Values values =
        oracle ? odbcconnection::oracleValues(remote, user, password)
               : odbcconnection::sqlServerValues(remote, user, password);
    QCOMPARE(odbcconnection::build(templateText, values), expected);
}

// These rows call quoted alone, without the refusals that build adds. "a;b" is therefore quoted
// here, although build rejects a password holding a semicolon.
void TestOdbcConnectionString::quotesValues_data()
{
    QTest::addColumn<QString>("value");
    QTest::addColumn<QString>("expected");
    QTest::newRow("a plain value stays plain") << "lecteur"
                                               << "lecteur";
    QTest::newRow("an empty value stays empty") << ""
                                                << "";
    // Blanks inside a value do not trigger quoting; those at either end do, as the later rows
    // show.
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

void TestOdbcConnectionString::quotesValues()
{
    QFETCH(QString, value);
    QFETCH(QString, expected);
    QCOMPARE(odbcconnection::quoted(value), expected);
}

// The expected column holds a fragment that the error must contain: the attribute at fault, or a
// word of the French message.
void TestOdbcConnectionString::refusesWhatCannotTravelSafely_data()
{
    QTest::addColumn<QString>("templateText");
    QTest::addColumn<QString>("user");
    QTest::addColumn<QString>("password");
    QTest::addColumn<QString>("expected");

    // A placeholder must be the entire value of its attribute. Quoting a part of
    // "tcp:${server},1433" would put braces in the middle of a value, where they do not quote.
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
    // The template is well formed and its placeholders are known; the missing Driver attribute
    // alone makes it fail.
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
    // The NUL is added as a QChar between two literals, giving a QString of seven characters that
    // does not end at the NUL.
    QTest::newRow("a password holding a NUL character")
        << kTemplateMs << "u" << QStringLiteral("Sec") + QChar(0) + QStringLiteral("ret") << "nul";
}

void TestOdbcConnectionString::refusesWhatCannotTravelSafely()
{
    QFETCH(QString, templateText);
    QFETCH(QString, user);
    QFETCH(QString, password);
    QFETCH(QString, expected);
    // errorOf returns the text of the error raised inside the lambda, or an empty string when
    // there was none.
    const QString message = errorOf([&] {
        odbcconnection::build(templateText, odbcconnection::sqlServerValues(
                                                QStringLiteral("srv:db"), user, password));
    });
    QVERIFY2(!message.isEmpty(), "no error");
    QVERIFY2(message.contains(expected), qPrintable(message));
    // The message must not show the password whole, nor the word "Secret" that begins most of
    // them. The second check also catches a password cut at its semicolon.
    QVERIFY2(!message.contains(password), qPrintable(message));
    QVERIFY(!message.contains(QLatin1String("Secret")));
}

void TestOdbcConnectionString::valuesCannotAddOrChangeAttributes_data()
{
    QTest::addColumn<QString>("value");
    // Each value is later tried as user, password and designation. Whether build quotes it or
    // refuses it is left open here; both outcomes are accepted below.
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
        QStringLiteral("FILEDSN=/tmp/evil.dsn"),
    };
    for (const QString &value : hostile)
        QTest::newRow(qPrintable(QStringLiteral("the value \"%1\"").arg(value))) << value;
}

void TestOdbcConnectionString::valuesCannotAddOrChangeAttributes()
{
    QFETCH(QString, value);
    // Each placeholder stands once between two fixed attributes, so one added, lost or shifted by
    // a value changes the list of keys.
    const QString templateText = QStringLiteral(
        "Driver={X};Server=${server};Database=${database};Remote=${remote};UID=${user};"
        "PWD=${password};Timeout=5");
    const QStringList keys{QStringLiteral("Driver"),   QStringLiteral("Server"),
                           QStringLiteral("Database"), QStringLiteral("Remote"),
                           QStringLiteral("UID"),      QStringLiteral("PWD"),
                           QStringLiteral("Timeout")};
    enum Slot { User, Password, Alias };
    for (const Slot slot : {User, Password, Alias}) {
        // In the Alias slot the value is the whole designation, so server, database and remote are
        // all derived from it. The two other slots keep "srv:db".
        const QString remote = slot == Alias ? value : QStringLiteral("srv:db");
        const odbcconnection::Values values =
            odbcconnection::sqlServerValues(remote, slot == User ? value : QStringLiteral("u"),
                                            slot == Password ? value : QStringLiteral("p"));
        QString built;
        const QString message =
            errorOf([&] { built = odbcconnection::build(templateText, values); });
        // A value of one character, such as "=", may occur in a message by chance, so the check
        // for a leaked value starts at two characters.
        if (!message.isEmpty()) {
            // Refused is safe, as long as the value is not shown.
            QVERIFY2(value.size() < 2 || !message.contains(value), qPrintable(message));
            continue;
        }
        const QList<QPair<QString, QString>> attributes = parseAttributes(built);
        QStringList foundKeys;
        for (const auto &attribute : attributes)
            foundKeys << attribute.first;
        // Names, order and number must match the template exactly, which also makes the fixed
        // positions used below valid.
        QCOMPARE(foundKeys, keys);
        // The values read back must equal the unquoted ones that went in, so quoting is shown to
        // be reversible. Positions 0 and 6 are the template's own Driver and Timeout.
        QCOMPARE(attributes.value(1).second, values.server);
        QCOMPARE(attributes.value(2).second, values.database);
        QCOMPARE(attributes.value(3).second, values.remote);
        QCOMPARE(attributes.value(4).second, values.user);
        QCOMPARE(attributes.value(5).second, values.password);
        // A driver that ignores braces finds no attribute of the value's making.
        for (const QString &key : naiveKeys(built)) {
            QVERIFY2(keys.contains(key, Qt::CaseInsensitive), qPrintable(built));
        }
        // The name check above lets a second "database" pass, since that name is expected;
        // comparing the number of keys catches such a duplicate.
        QCOMPARE(naiveKeys(built).size(), keys.size());
    }
}

void TestOdbcConnectionString::connectionStringFromSettings()
{
    // The folder holds the client.ini that connectionString reads, so the file has to be written
    // before the first call.
    testsupport::ConfigFolder config;
    config.writeClientIni(QStringLiteral("[pathology.sqlserver]\nconnection=\"%1\"\n\n"
                                         "[pathology.oracle]\nconnection=\"Driver={Oracle};"
                                         "DBQ=${remote};UID=${user};PWD=${password}\"\n")
                              .arg(kTemplateMs));
    TSDDatabase database;
    database.DatabaseName = QStringLiteral("DatabaseMLQV");
    // At creation: the default password alone, no user, no designation.
    database.Params = {QStringLiteral("PASSWORD=Defaut}1")};
    // Settings that are absent give empty values, not an error. The password "Defaut}1" gains a
    // doubled brace and an outer pair.
    QCOMPARE(database.connectionString(),
             QStringLiteral("Driver={ODBC Driver 18 for SQL "
                            "Server};Server=;Database=;UID=;PWD={Defaut}}1}"));
    // Both spellings count as secrets, because a text that quotes the connection string would show
    // the password in its quoted form.
    QVERIFY(database.secrets().contains(QStringLiteral("Defaut}1")));
    QVERIFY(database.secrets().contains(QStringLiteral("{Defaut}}1}")));

    // The setting is split at its first equals sign, so "Password=a=b" yields the password "a=b",
    // which is then quoted. The names of the settings match in either case.
    database.Params = {QStringLiteral("USER NAME=lecteur"), QStringLiteral("Password=a=b")};
    database.RemoteDatabase = QStringLiteral("srv\\INST:PATHO");
    QCOMPARE(database.connectionString(),
             QStringLiteral("Driver={ODBC Driver 18 for SQL "
                            "Server};Server=srv\\INST;Database=PATHO;UID=lecteur;PWD={a=b}"));

    // The server type selects the client.ini section, so the same login now fills the Oracle
    // template and the designation goes whole into DBQ.
    database.ServerType = TSDDatabase::stOracle;
    database.RemoteDatabase = QStringLiteral("PATHO_TNS");
    QCOMPARE(database.connectionString(),
             QStringLiteral("Driver={Oracle};DBQ=PATHO_TNS;UID=lecteur;PWD={a=b}"));

    // The file is rewritten without the Oracle section while the database object stays the same.
    // The next call must notice this and name the missing kind.
    config.writeClientIni(
        QStringLiteral("[pathology.sqlserver]\nconnection=\"%1\"\n").arg(kTemplateMs));
    const QString message = errorOf([&] { database.connectionString(); });
    QVERIFY2(message.contains(QLatin1String("oracle")), qPrintable(message));
}

int main(int argc, char **argv)
{
    testsupport::prepareProcess();
    QCoreApplication app(argc, argv);
    TestOdbcConnectionString test;
    // qExec returns the number of failed tests, which becomes the exit code, so zero means
    // success.
    return QTest::qExec(&test, argc, argv);
}

#include "test_odbc_connection_string.moc"
