/*
 * Runs the administration tool as its users do, with arguments and lines on standard input, then
 * checks the exit code, the messages and what was left on disk or in the department database. A
 * typical test sets up a site, has the tool write deployment.ini, runs one command, and reads the
 * result back through DataAccess or DeploymentSettings, so that writing and reading are checked
 * against each other. The deployment file comes first because it holds the table password that
 * DataAccess later opens the settings with. Tests of the database are repeated for each engine;
 * those about arguments, input and files are marked as independent of it. Runs that were given
 * passwords are also searched for them in their output.
 */
#include "data/common/error.h"
#include "data/config/client_config.h"
#include "data/config/deployment_settings.h"
#include "data/data_access.h"
#include "data/patho/sd_database.h"
#include "tests/support/admin_site.h"
#include "tests/support/engine_rows.h"
#include "tests/support/program_run.h"
#include "tests/support/site_fixture.h"
#include "tests/support/test_connection.h"
#include "tests/support/testsupport.h"

#include <optional>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcessEnvironment>
#include <QSettings>
#include <QSqlDatabase>
#include <QTemporaryDir>
#include <QTest>

namespace {

using admintest::admin;
using admintest::AdminSite;
using admintest::adminWithBytes;
using admintest::adminWriteDeployment;
using admintest::adminWriteSettings;
using admintest::checkNoSecret;
using admintest::departementTarget;
using admintest::Run;

// Whether the department database holds the settings table, in any case.
bool hasSettingsTable(const testsupport::SiteFixture &site)
{
    // The table list is asked for through Qt's registry of named connections, so the
    // TestConnection stays in a local variable until the names have been read. The false argument
    // tells Qt to return the connection as it stands instead of opening it.
    const testsupport::TestConnection departement = site.departement();
    const QStringList tables =
        QSqlDatabase::database(departement.connectionName(), false).tables(QSql::Tables);
    for (const QString &table : tables) {
        // PostgreSQL folds an unquoted name to lower case while SQLite keeps the spelling of the
        // create statement. The same table can thus be listed as configinteg or Configinteg, and
        // an exact comparison would miss one of them, making the "nothing was written" checks pass
        // for the wrong reason.
        if (table.compare(QStringLiteral("Configinteg"), Qt::CaseInsensitive) == 0)
            return true;
    }
    return false;
}

} // namespace

// Each test builds its own site or configuration folder as a local object, so tests share no
// fixture and can run alone or in another order. A slot whose name ends in _data fills the rows
// for the slot of the same name without that ending; QtTest pairs them by name, so both must be
// renamed together.
class AdminToolTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // These are global rows: QtTest runs the test slots once for each engine row, multiplied by
    // the rows of their own. QFETCH_GLOBAL reads the engine in the tests that depend on it.
    void initTestCase_data() { testsupport::addEngineRows(); }
    void init() { CFP_REQUIRE_ENGINE(); }
    // QtTest calls this after each row, also when a failed check has left the test early, so a
    // folder set during one row does not stay in force for the next.
    void cleanup() { clientconfig::setFolder({}); }

    void writtenRecordReadsBackAtStart_data();
    void writtenRecordReadsBackAtStart();
    void replacingKeepsTheOtherFields();
    void writeSettingsRefusesAWrongTablePassword();
    void secretOnTheCommandLineIsRefused_data();
    void secretOnTheCommandLineIsRefused();
    void badInputWritesNothing_data();
    void badInputWritesNothing();
    void writeDeploymentLeavesAnOwnerOnlyFile_data();
    void writeDeploymentLeavesAnOwnerOnlyFile();
    void invalidTextOnStandardInputIsRefused_data();
    void invalidTextOnStandardInputIsRefused();
    void writeDeploymentReplacesWhatWasThere_data();
    void writeDeploymentReplacesWhatWasThere();
    void shortPasswordsLeaveMessagesWhole();
    void settingsTableIsCreatedWholeOrNotAtAll();
    void settingsWriteTakesTheWriteLockFirst();
    void halfMadeSettingsTableIsRepairedOnlyWhenAsked_data();
    void halfMadeSettingsTableIsRepairedOnlyWhenAsked();
    void journalListShowsRunTimesAsStored();
};

void AdminToolTest::writtenRecordReadsBackAtStart_data()
{
    // Code 1 is the row that must lead to an Oracle server type; 2, 8 and 3 must lead to SQL
    // Server.
    QTest::addColumn<int>("pathologie");
    QTest::addColumn<QString>("configIntegPassword");
    QTest::addColumn<QString>("pathoPassword");
    QTest::addColumn<QString>("user");
    QTest::newRow("a SQL Server record in a new table")
        << 2 << QStringLiteral("Tab1e-Secrete") << QStringLiteral("Patho-Secret-1")
        << QStringLiteral("lecteur");
    QTest::newRow("an Oracle record")
        << 1 << QStringLiteral("Tab1e-Secrete") << QStringLiteral("Patho-Secret-2")
        << QStringLiteral("ora_user");
    // These passwords hold characters with a meaning in INI files, in connection strings and in
    // SQL, plus leading and trailing blanks and letters outside ASCII. One must survive
    // deployment.ini, the other the encrypted record, and both pass through standard input.
    QTest::newRow("code 8 with separators, quotes and "
                  "accents in the passwords")
        << 8 << QStringLiteral(" clé;de,table=\"x\"{y} ") << QStringLiteral("}{=,'é @Invalid()")
        << QStringLiteral("utilisateur é");
    // An empty pathology password is accepted and must read back as empty. The table password has
    // no such freedom: badInputWritesNothing has a row that expects an empty one to be refused.
    QTest::newRow("an empty pathology password")
        << 3 << QStringLiteral("Tab1e-Secrete") << QString() << QString();
}

void AdminToolTest::writtenRecordReadsBackAtStart()
{
    QFETCH_GLOBAL(sqldialect::Engine, engine);
    QFETCH(int, pathologie);
    QFETCH(QString, configIntegPassword);
    QFETCH(QString, pathoPassword);
    QFETCH(QString, user);
    AdminSite site(engine);
    // Nothing below hands DataAccess a password, so the one in deployment.ini must match the one
    // given to write-settings. The default pathology password differs from the record's own, which
    // shows further down that the record's value is the one used.
    adminWriteDeployment(configIntegPassword, QStringLiteral("Defaut-Secret"));
    const QString alias = QStringLiteral("srv-patho:BaseMLQV");
    // The passwords travel on standard input, one per line: first the table password, then the
    // pathology password. Swapping them would encrypt the table with the wrong one.
    const Run run = admin({QStringLiteral("write-settings"), QStringLiteral("--pathologie"),
                           QString::number(pathologie), QStringLiteral("--patho-user"), user,
                           QStringLiteral("--patho-alias"), alias},
                          {configIntegPassword, pathoPassword});
    QVERIFY2(run.exitCode == 0, qPrintable(run.all()));
    // The message tells creation from replacement: a first record is "créé", and
    // replacingKeepsTheOtherFields expects "remplacé" when one was already there.
    QVERIFY(run.out.contains(QStringLiteral("créé")));
    checkNoSecret(run, {configIntegPassword, pathoPassword});

    // What the window does at start.
    DataAccess data;
    QVERIFY_THROWS_NO_EXCEPTION(data.ConfigInteg.open());
    QCOMPARE(data.ConfigInteg.recordCount(), 1);
    QCOMPARE(data.ConfigIntegPathologie.asInteger(), pathologie);
    QCOMPARE(data.ConfigIntegPathoUser.asString(), user);
    QCOMPARE(data.ConfigIntegPathoPassword.asString(), pathoPassword);
    QCOMPARE(data.ConfigIntegPathoAlias.asString(), alias);
    // The command was told nothing about the laboratory, so a new record must hold 0 and an empty
    // user there.
    QCOMPARE(data.ConfigIntegLaboratoire.asInteger(), 0);
    QCOMPARE(data.ConfigIntegLaboUser.asString(), QString());
    data.SetupDatabasePatho();
    QCOMPARE(data.DatabasePatho.ServerType,
             pathologie == 1 ? TSDDatabase::stOracle : TSDDatabase::stSQLServer);
    // The whole list is compared, so both the order of the two entries and the absence of a third
    // are part of the check. The password is expected as it was typed, without quoting or
    // escaping, even when it holds = or a semicolon.
    QCOMPARE(data.DatabasePatho.Params, QStringList({QStringLiteral("USER NAME=") + user,
                                                     QStringLiteral("Password=") + pathoPassword}));
    QCOMPARE(data.DatabasePatho.RemoteDatabase, alias);
    data.ConfigInteg.close();

    // Only SQLite keeps the department database in a file that the test can read directly. There,
    // the passwords must not be found as UTF-8 text among the raw bytes.
    if (engine == sqldialect::Engine::Sqlite) {
        const QByteArray bytes = testsupport::readAll(departementTarget().path);
        QVERIFY(!bytes.isEmpty());
        for (const QString &secret : {configIntegPassword, pathoPassword}) {
            // An empty byte string is contained in any other, so the row with an empty password
            // would fail without this limit. A secret of a few characters could also turn up by
            // chance among encrypted bytes.
            if (secret.size() > 3)
                QVERIFY(!bytes.contains(secret.toUtf8()));
        }
    }
}

void AdminToolTest::replacingKeepsTheOtherFields()
{
    // The record is written by the fixture, with values in all three groups of fields, and the
    // command then changes the pathology group alone. A command that built a fresh record instead
    // of starting from the stored one would lose the laboratory and blood bank values checked at
    // the end.
    QFETCH_GLOBAL(sqldialect::Engine, engine);
    AdminSite site(engine);
    const QString password = QStringLiteral("Mot-De-Table");
    adminWriteDeployment(password, QStringLiteral("Defaut"));
    testsupport::SettingsRecord record;
    // The values labo-pw, bs-pw, LABO and BANQUE expected at the end are not set here; they come
    // from the fixture. Changing them there breaks the comparisons below.
    record.laboratoire = 7;
    record.laboUser = QStringLiteral("labo");
    record.pathologie = 1;
    record.pathoPassword = QStringLiteral("old-pw");
    record.pathoUser = QStringLiteral("old");
    record.banqueSang = 3;
    record.bsUser = QStringLiteral("bs");
    record.pathoAlias = QStringLiteral("ORA_OLD");
    site.writeSettingsRecord(password, record);
    const Run run =
        admin({QStringLiteral("write-settings"), QStringLiteral("--pathologie"),
               QStringLiteral("2"), QStringLiteral("--patho-user"), QStringLiteral("nouveau"),
               QStringLiteral("--patho-alias"), QStringLiteral("srv:base")},
              {password, QStringLiteral("nouveau-pw")});
    QVERIFY2(run.exitCode == 0, qPrintable(run.all()));
    QVERIFY(run.out.contains(QStringLiteral("remplacé")));
    // The laboratory password was never given to this run, but the command has to carry it from
    // the old record to the new one, so it must not show up in the output either.
    checkNoSecret(run, {password, QStringLiteral("nouveau-pw"), QStringLiteral("labo-pw")});

    DataAccess data;
    data.ConfigInteg.open();
    // Still one record: the old one was replaced, and no second one was added beside it.
    QCOMPARE(data.ConfigInteg.recordCount(), 1);
    QCOMPARE(data.ConfigIntegPathologie.asInteger(), 2);
    QCOMPARE(data.ConfigIntegPathoUser.asString(), QStringLiteral("nouveau"));
    QCOMPARE(data.ConfigIntegPathoPassword.asString(), QStringLiteral("nouveau-pw"));
    QCOMPARE(data.ConfigIntegPathoAlias.asString(), QStringLiteral("srv:base"));
    QCOMPARE(data.ConfigIntegLaboratoire.asInteger(), 7);
    QCOMPARE(data.ConfigIntegLaboPassword.asString(), QStringLiteral("labo-pw"));
    QCOMPARE(data.ConfigIntegLaboUser.asString(), QStringLiteral("labo"));
    QCOMPARE(data.ConfigIntegBanqueSang.asInteger(), 3);
    QCOMPARE(data.ConfigIntegBSPassword.asString(), QStringLiteral("bs-pw"));
    QCOMPARE(data.ConfigIntegBSUser.asString(), QStringLiteral("bs"));
    QCOMPARE(data.ConfigIntegLaboAlias.asString(), QStringLiteral("LABO"));
    QCOMPARE(data.ConfigIntegBSAlias.asString(), QStringLiteral("BANQUE"));
}

void AdminToolTest::writeSettingsRefusesAWrongTablePassword()
{
    // The deployment file and the first record share the right password; the second run brings
    // another one on standard input. The record must then still open with the first password and
    // hold its first values, so the refusal has to come before anything is changed.
    QFETCH_GLOBAL(sqldialect::Engine, engine);
    AdminSite site(engine);
    adminWriteDeployment(QStringLiteral("Bon-Mot"), QStringLiteral("Defaut"));
    adminWriteSettings(QStringLiteral("Bon-Mot"), 2, QStringLiteral("lecteur"),
                       QStringLiteral("ancien-pw"), QStringLiteral("srv:base"));

    const Run run =
        admin({QStringLiteral("write-settings"), QStringLiteral("--pathologie"),
               QStringLiteral("8"), QStringLiteral("--patho-user"), QStringLiteral("intrus"),
               QStringLiteral("--patho-alias"), QStringLiteral("autre:base")},
              {QStringLiteral("Mauvais-Mot"), QStringLiteral("nouveau-pw")});
    // Exit code 1 stands for a command line that was sound but whose work failed. Mistakes in the
    // command line itself give 2, as the rows of badInputWritesNothing show.
    QCOMPARE(run.exitCode, 1);
    QVERIFY2(run.err.contains(QStringLiteral("Mot de passe de chiffrement incorrect")),
             qPrintable(run.err));
    // Four secrets are looked for: the two that were typed and the two already in place, since an
    // error message could quote either side of the mismatch.
    checkNoSecret(run, {QStringLiteral("Mauvais-Mot"), QStringLiteral("nouveau-pw"),
                        QStringLiteral("Bon-Mot"), QStringLiteral("ancien-pw")});

    DataAccess data;
    data.ConfigInteg.open();
    QCOMPARE(data.ConfigInteg.recordCount(), 1);
    QCOMPARE(data.ConfigIntegPathoUser.asString(), QStringLiteral("lecteur"));
    QCOMPARE(data.ConfigIntegPathoPassword.asString(), QStringLiteral("ancien-pw"));
}

void AdminToolTest::secretOnTheCommandLineIsRefused_data()
{
    // The rows vary what a filter on option names could overlook: a value after = or as the next
    // argument, upper and lower case, a French name, a single dash, and a place before or after
    // the command. Each line is complete apart from that option, so no missing option can be the
    // cause of the refusal.
    QTest::addColumn<QStringList>("arguments");
    // One value serves all the rows, because the test searches the output for this exact text. A
    // row with another secret would go unchecked.
    const QString secret = QStringLiteral("Visible-Partout");
    const QStringList settings{QStringLiteral("write-settings"),
                               QStringLiteral("--pathologie"),
                               QStringLiteral("2"),
                               QStringLiteral("--patho-user"),
                               QStringLiteral("u"),
                               QStringLiteral("--patho-alias"),
                               QStringLiteral("s:b")};
    QTest::newRow("the pathology password as --patho-password=VALUE")
        << settings + QStringList{QStringLiteral("--patho-password=") + secret};
    QTest::newRow("the table password as --ConfigIntegPassword VALUE")
        << settings + QStringList{QStringLiteral("--ConfigIntegPassword"), secret};
    // Here the option comes before the command word, so it must be refused at a point where the
    // parser has not yet met a command.
    QTest::newRow("a plain --password before the command")
        << QStringList{QStringLiteral("--password"), secret, QStringLiteral("write-deployment")};
    QTest::newRow("the default password given to write-deployment") << QStringList{
        QStringLiteral("write-deployment"), QStringLiteral("--PathoDefaultPassword=") + secret};
    QTest::newRow("a French --mot-de-passe")
        << settings + QStringList{QStringLiteral("--mot-de-passe"), secret};
    QTest::newRow("a short -pwd") << settings + QStringList{QStringLiteral("-pwd"), secret};
}

void AdminToolTest::secretOnTheCommandLineIsRefused()
{
    CFP_ENGINE_INDEPENDENT();
    QFETCH(QStringList, arguments);
    // One engine is enough, since the command line is refused before the database matters. The
    // site is still needed, to show that no settings table appeared in it.
    AdminSite site(sqldialect::Engine::Sqlite);
    // Valid secrets wait on the input: only the refusal keeps them out.
    const Run run =
        admin(arguments, {QStringLiteral("Tab1e-Secret-7"), QStringLiteral("Patho-Secret-7")});
    QCOMPARE(run.exitCode, 2);
    QVERIFY2(run.err.contains(QStringLiteral("Option refusée")), qPrintable(run.err));
    QVERIFY(run.err.contains(QStringLiteral("jamais sur la ligne de commande")));
    checkNoSecret(run, {QStringLiteral("Visible-Partout")});
    // Both possible traces are checked in all rows, as some of them call write-deployment, which
    // would leave the file, and others write-settings, which would leave the table.
    QVERIFY(!QFileInfo::exists(site.config().filePath(QStringLiteral("deployment.ini"))));
    QVERIFY(!hasSettingsTable(site));
}

void AdminToolTest::badInputWritesNothing_data()
{
    // Each row gives the arguments, the lines of standard input, the exit code and a part of the
    // message. The code follows the stage that fails: 2 when the command line is at fault, 1 when
    // the command line is sound and the input is not.
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QStringList>("input");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("message");
    // Builds a write-settings line that is complete apart from the code under test. With "2" it is
    // fully valid, so the rows that pass "2" fail for the one thing they add or take from the
    // input.
    const auto settings = [](const QString &code) {
        return QStringList{QStringLiteral("write-settings"),
                           QStringLiteral("--pathologie"),
                           code,
                           QStringLiteral("--patho-user"),
                           QStringLiteral("u"),
                           QStringLiteral("--patho-alias"),
                           QStringLiteral("s:b")};
    };
    const QStringList twoLines{QStringLiteral("Tab1e-Secret-7"), QStringLiteral("Patho-Secret-7")};
    // The codes 1, 2, 3 and 8 are accepted in other tests. These rows take values just outside and
    // between them, such as 0, 4 and 9, and a word that is no number at all. The row name is built
    // in a temporary buffer, which is enough because newRow copies it.
    for (const char *code : {"0", "4", "9", "deux"}) {
        QTest::newRow(qPrintable(
            QStringLiteral("Pathologie %1 is not a supported kind").arg(QLatin1String(code))))
            << settings(QLatin1String(code)) << twoLines << 2
            << QStringLiteral("non pris en charge");
    }
    QTest::newRow("write-settings without --patho-alias")
        << QStringList{QStringLiteral("write-settings"), QStringLiteral("--pathologie"),
                       QStringLiteral("2"), QStringLiteral("--patho-user"), QStringLiteral("u")}
        << twoLines << 2 << QStringLiteral("Option manquante");
    // The input holds one line where two are expected. A missing line must not be taken for an
    // empty password, which would be a legal value for the second one.
    QTest::newRow("standard input ending before the second password")
        << settings(QStringLiteral("2")) << QStringList{QStringLiteral("Tab1e-Secret-7")} << 1
        << QStringLiteral("L'entrée standard s'est terminée avant");
    QTest::newRow("a pathology password that no ODBC driver could receive")
        << settings(QStringLiteral("2"))
        << QStringList{QStringLiteral("Tab1e-Secret-7"), QStringLiteral("Patho;Secret-7")} << 1
        << QStringLiteral("contient « ; »");
    // The first line is present but empty, which differs from input that ends too early: the
    // message is about an empty value, not about a missing one.
    QTest::newRow("an empty table password")
        << settings(QStringLiteral("2")) << QStringList{QString(), QStringLiteral("Patho-Secret-7")}
        << 1 << QStringLiteral("ne peut pas être vide");
    QTest::newRow("an unknown option")
        << settings(QStringLiteral("2")) + QStringList{QStringLiteral("--force")} << twoLines << 2
        << QStringLiteral("Option inconnue : --force");
    // The argument is the pathology password itself, so the message may give only its position,
    // "argument n° 1". The options and their values are not counted in that number.
    QTest::newRow("a password given as an argument is refused without being repeated")
        << settings(QStringLiteral("2")) + QStringList{QStringLiteral("Patho-Secret-7")} << twoLines
        << 2
        << QStringLiteral("Argument inattendu après la commande write-settings (argument n° 1");
    QTest::newRow("an unknown command") << QStringList{QStringLiteral("write-everything")}
                                        << twoLines << 2 << QStringLiteral("Commande inconnue");
    QTest::newRow("a word after a command that takes none")
        << QStringList{QStringLiteral("write-deployment"), QStringLiteral("now")} << twoLines << 2
        << QStringLiteral("Argument inattendu après la commande write-deployment (argument n° 1");
    QTest::newRow("a flag that the command does not take")
        << QStringList{QStringLiteral("write-deployment"), QStringLiteral("--yes")} << twoLines << 2
        << QStringLiteral("L'option --yes ne s'applique pas à la commande write-deployment");
    // The same flag without a value is refused in the row above because the command does not take
    // it. With =1 added the expected message is about the value, so the form of an option is
    // judged before whether it belongs to the command.
    QTest::newRow("a flag given a value")
        << QStringList{QStringLiteral("write-deployment"), QStringLiteral("--yes=1")} << twoLines
        << 2 << QStringLiteral("L'option --yes ne prend pas de valeur");
    QTest::newRow("write-deployment with an empty table password")
        << QStringList{QStringLiteral("write-deployment")}
        << QStringList{QString(), QStringLiteral("x")} << 1
        << QStringLiteral("ConfigIntegPassword ne peut pas être vide");
}

void AdminToolTest::badInputWritesNothing()
{
    CFP_ENGINE_INDEPENDENT();
    QFETCH(QStringList, arguments);
    QFETCH(QStringList, input);
    QFETCH(int, exitCode);
    QFETCH(QString, message);
    AdminSite site(sqldialect::Engine::Sqlite);
    const Run run = admin(arguments, input);
    QCOMPARE(run.exitCode, exitCode);
    QVERIFY2(run.err.contains(message), qPrintable(run.err));
    // The list joins the secrets of all the rows, so each row is also checked for secrets it does
    // not use. The one with the semicolon belongs to the ODBC row, whose message must name the
    // character without quoting the password. A new row with another secret needs it added here.
    checkNoSecret(run, {QStringLiteral("Tab1e-Secret-7"), QStringLiteral("Patho-Secret-7"),
                        QStringLiteral("Patho;Secret-7")});
    QVERIFY(!QFileInfo::exists(site.config().filePath(QStringLiteral("deployment.ini"))));
    QVERIFY(!hasSettingsTable(site));
}

void AdminToolTest::writeDeploymentLeavesAnOwnerOnlyFile_data()
{
    // The first flag puts an older, readable file in place beforehand; the second has the folder
    // passed as an option instead of using the configured one.
    QTest::addColumn<bool>("existing");
    QTest::addColumn<bool>("throughOption");
    QTest::addColumn<QString>("configIntegPassword");
    QTest::addColumn<QString>("pathoDefaultPassword");
    QTest::newRow("a new file in the platform's folder")
        << false << false << QStringLiteral("Simple1") << QStringLiteral("Simple2");
    QTest::newRow("a file that others could read is replaced and made private")
        << true << false << QStringLiteral("Simple1") << QStringLiteral("Simple2");
    QTest::newRow("a folder given with --config-dir")
        << false << true << QStringLiteral("Simple1") << QStringLiteral("Simple2");
    // A leading @ matters because QSettings uses it to mark values that are not plain strings:
    // @Invalid() written without escaping would be read back as no value at all. The blanks at
    // both ends would be lost by a reader that trims.
    QTest::newRow("INI separators, quotes, a leading @ and blanks travel intact")
        << false << false << QStringLiteral(" a,b;c=d\"e\\f ") << QStringLiteral("@Invalid()");
    QTest::newRow("an empty default pathology password")
        << false << false << QStringLiteral("Simple1") << QString();
}

void AdminToolTest::writeDeploymentLeavesAnOwnerOnlyFile()
{
    CFP_ENGINE_INDEPENDENT();
    QFETCH(bool, existing);
    QFETCH(bool, throughOption);
    QFETCH(QString, configIntegPassword);
    QFETCH(QString, pathoDefaultPassword);
    testsupport::ConfigFolder config;
    QTemporaryDir other;
    // The folder under the second temporary directory is only named here, not created, so in that
    // row the command has to make it. Its accented name also checks that a path outside ASCII
    // survives the command line.
    const QString folder =
        throughOption ? other.filePath(QStringLiteral("réglages")) : config.path();
    const QString file = QDir(folder).filePath(QStringLiteral("deployment.ini"));
    if (existing) {
        QFile old(file);
        QVERIFY(old.open(QIODevice::WriteOnly));
        old.write("[deployment]\nConfigIntegPassword=ancien\nPathoDefaultPassword=ancien\n");
        old.close();
        // The mode is set explicitly because the one given to a new file depends on the umask.
        // This is 0644, so the row starts from a file that group and others can read, and a
        // command that kept the old mode would fail below.
        QVERIFY(QFile::setPermissions(file, QFile::ReadOwner | QFile::WriteOwner |
                                                QFile::ReadGroup | QFile::ReadOther));
    }
    QStringList arguments;
    // The option is placed before the command word, so it is read as a setting of the whole tool
    // and not of write-deployment.
    if (throughOption)
        arguments << QStringLiteral("--config-dir") << folder;
    arguments << QStringLiteral("write-deployment");
    const Run run = admin(arguments, {configIntegPassword, pathoDefaultPassword});
    QVERIFY2(run.exitCode == 0, qPrintable(run.all()));
    QVERIFY(run.out.contains(file));
    // The blanks are trimmed off before the search, so the password is also found in a message
    // that printed it without them.
    checkNoSecret(run, {configIntegPassword.trimmed(), pathoDefaultPassword});
#ifdef Q_OS_UNIX
    // On Unix, none of the six bits for group and others may be set. The comparison is with an
    // empty set, so a single leftover bit, such as read for the group, is enough to fail.
    const QFile::Permissions others = QFile::ReadGroup | QFile::WriteGroup | QFile::ExeGroup |
                                      QFile::ReadOther | QFile::WriteOther | QFile::ExeOther;
    QCOMPARE(QFileInfo(file).permissions() & others, QFile::Permissions());
#endif
    const DeploymentSettings back = DeploymentSettings::read(file);
    // The values are compared untrimmed: blanks at the ends, quotes and backslashes must come back
    // exactly as typed.
    QCOMPARE(back.ConfigIntegPassword, configIntegPassword);
    QCOMPARE(back.PathoDefaultPassword, pathoDefaultPassword);
    // With --config-dir the file belongs in that folder alone; a second copy in the configured
    // folder would leave passwords where nobody asked for them.
    if (throughOption)
        QVERIFY(!QFileInfo::exists(config.filePath(QStringLiteral("deployment.ini"))));
}

void AdminToolTest::invalidTextOnStandardInputIsRefused_data()
{
    // The input is a byte array, not a list of strings, because a QString is encoded to valid
    // UTF-8 on the way out and could not carry these faults.
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QByteArray>("input");
    const QStringList settings{QStringLiteral("write-settings"),
                               QStringLiteral("--pathologie"),
                               QStringLiteral("2"),
                               QStringLiteral("--patho-user"),
                               QStringLiteral("u"),
                               QStringLiteral("--patho-alias"),
                               QStringLiteral("s:b")};
    const QStringList deployment{QStringLiteral("write-deployment")};
    // In UTF-8 the byte E9 announces a sequence of three bytes, but a plain hyphen follows. A C++
    // hex escape takes in as many hex digits as follow it, so the character after one must not be
    // 0 to 9 or a to f, which holds for all four rows.
    QTest::newRow("a Latin-1 letter in the table password of write-deployment")
        << deployment << QByteArray("caf\xe9-Secret\nPatho-Secret-7\n");
    // C3 opens a sequence of two bytes and the line feed comes instead of the second. The check
    // must therefore work when the fault is the last byte of a line, without swallowing the line
    // end.
    QTest::newRow("a sequence cut at the end of the default password")
        << deployment << QByteArray("Tab1e-Secret-7\nPatho-Secret\xc3\n");
    // ED A0 80 follows the bit pattern of a three-byte sequence but yields U+D800, a surrogate,
    // which UTF-8 does not allow.
    QTest::newRow("an encoded surrogate in the pathology password of write-settings")
        << settings << QByteArray("Tab1e-Secret-7\nPatho\xed\xa0\x80Secret\n");
    // C0 AF spells the slash, U+002F, in two bytes where one is required. Each character has a
    // single valid form, so a decoder must reject the longer one.
    QTest::newRow("an overlong slash in the table password of write-settings")
        << settings << QByteArray("Tab1e\xc0\xafSecret\nPatho-Secret-7\n");
}

void AdminToolTest::invalidTextOnStandardInputIsRefused()
{
    CFP_ENGINE_INDEPENDENT();
    QFETCH(QStringList, arguments);
    QFETCH(QByteArray, input);
    AdminSite site(sqldialect::Engine::Sqlite);
    const Run run = adminWithBytes(arguments, input);
    QCOMPARE(run.exitCode, 1);
    // A lenient decoder would put replacement characters in the password and store something the
    // user never typed. So the run must both name the fault and say that nothing was written.
    QVERIFY2(run.err.contains(QStringLiteral("n'est pas du texte valide")) &&
                 run.err.contains(QStringLiteral("rien n'a été écrit")),
             qPrintable(run.err));
    // Each input holds the word Secret in both lines, on the readable side of the broken bytes, so
    // this one word catches either password even when it is quoted in part.
    QVERIFY(!run.all().contains(QStringLiteral("Secret")));
    QVERIFY(!QFileInfo::exists(site.config().filePath(QStringLiteral("deployment.ini"))));
    QVERIFY(!hasSettingsTable(site));
}

// Names what stands at the path of deployment.ini before the command runs. The values go through
// the test table as int and are cast back in the test, which spares the enum a metatype
// declaration.
enum class OldFile { Damaged, ExtraKeys, SymlinkToOtherFile, DanglingSymlink, Folder };

void AdminToolTest::writeDeploymentReplacesWhatWasThere_data()
{
    QTest::addColumn<int>("oldFile");
    QTest::addColumn<int>("exitCode");
    QTest::newRow("2000 random bytes are replaced by exactly the two keys")
        << int(OldFile::Damaged) << 0;
    QTest::newRow("other groups and keys do not survive") << int(OldFile::ExtraKeys) << 0;
#ifdef Q_OS_UNIX
    // The two rows with links are limited to Unix, because on Windows QFile::link creates a
    // shortcut file and not a symbolic link.
    QTest::newRow("a symbolic link is replaced; its target keeps its text and mode")
        << int(OldFile::SymlinkToOtherFile) << 0;
    QTest::newRow("a dangling symbolic link is replaced, nothing is created at its target")
        << int(OldFile::DanglingSymlink) << 0;
#endif
    QTest::newRow("a folder in its place is refused and left as it was")
        << int(OldFile::Folder) << 1;
}

void AdminToolTest::writeDeploymentReplacesWhatWasThere()
{
    CFP_ENGINE_INDEPENDENT();
    QFETCH(int, oldFile);
    QFETCH(int, exitCode);
    testsupport::ConfigFolder config;
    QTemporaryDir elsewhere;
    // The folder must exist before the old file, link or folder is put in it.
    QVERIFY(QDir().mkpath(config.path()));
    const QString file = config.filePath(QStringLiteral("deployment.ini"));
    const QString target = elsewhere.filePath(QStringLiteral("notes.txt"));
    const QByteArray notes("Notes de l'administrateur\n");
    const QFile::Permissions readable =
        QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup | QFile::ReadOther;
    // The QFile is closed by its destructor on return, so the bytes have been written out before
    // permissions are changed or the command starts.
    const auto writeBytes = [](const QString &path, const QByteArray &bytes) {
        QFile out(path);
        QVERIFY(out.open(QIODevice::WriteOnly));
        out.write(bytes);
    };
    switch (OldFile(oldFile)) {
    case OldFile::Damaged: {
        QByteArray junk(2000, Qt::Uninitialized);
        // A fixed seed gives the same bytes on each run, so a failure can be repeated.
        quint32 seed = 11;
        for (char &c : junk) {
            // The value wraps modulo 2^32 when stored in 32 bits, and bits 16 to 23 become the
            // byte. From 11 the first step gives 12138680040, which wraps to 3548745448; shifted
            // right by 16 that is 54149, whose low byte is 133, or 0x85. The loop sets all 2000
            // bytes, so none of the uninitialized ones remain.
            seed = seed * 1103515245U + 12345U;
            c = char(seed >> 16);
        }
        writeBytes(file, junk);
        QVERIFY(QFile::setPermissions(file, QFile::ReadOwner | QFile::WriteOwner));
        break;
    }
    case OldFile::ExtraKeys:
        // One old key shares its name with a new one, one is foreign to the group, and one sits in
        // a foreign group. Saving through an editor that merges with the old file would keep the
        // last two.
        writeBytes(file, "[deployment]\nConfigIntegPassword=ancien\nAutre=1\n[autre]\nx=2\n");
        break;
    case OldFile::SymlinkToOtherFile:
        // The target has its own text and a mode of 0644. Writing through the link would change
        // the text, and tightening the mode through it would change the permissions, so both are
        // compared at the end.
        writeBytes(target, notes);
        QVERIFY(QFile::setPermissions(target, readable));
        QVERIFY(QFile::link(target, file));
        break;
    case OldFile::DanglingSymlink:
        // The target is never created, so the link points to nothing. QFileInfo::exists follows
        // links and reports false for it, so a writer relying on that alone would think the place
        // is free.
        QVERIFY(QFile::link(target, file));
        break;
    case OldFile::Folder:
        // mkpath makes deployment.ini itself a folder, with another folder inside. The inner one
        // makes it non-empty and is what the test looks for afterwards to see that nothing was
        // cleared away.
        QVERIFY(QDir().mkpath(QDir(file).filePath(QStringLiteral("dedans"))));
        break;
    }

    // A comma, a semicolon and a leading = all have a meaning in INI text, so the values also test
    // the quoting of the new file.
    const QString first = QStringLiteral("Nouveau, avec virgule");
    const QString second = QStringLiteral("=Nouveau;2");
    const Run run = admin({QStringLiteral("write-deployment")}, {first, second});
    QVERIFY2(run.exitCode == exitCode, qPrintable(run.all()));
    checkNoSecret(run, {first, second});
    // No staging file is left behind; once written, the workstation's
    // signing key for the journal is beside it, for its owner alone.
    const bool written = exitCode == 0;
    QStringList expected{QStringLiteral("deployment.ini")};
    if (written)
        expected << QStringLiteral("journal-signing.key");
    // Hidden entries are included so that a leftover whose name starts with a dot is seen too. The
    // directory lists by name, which puts deployment.ini before journal-signing.key as in the
    // expected list.
    QCOMPARE(QDir(config.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
             expected);
    // Qt reports the rights of the current user in bits separate from those of the owner. They are
    // masked out here so that the comparison is with the owner's read and write bits alone.
    if (written)
        QCOMPARE(QFileInfo(config.filePath(QStringLiteral("journal-signing.key"))).permissions() &
                     ~(QFile::ReadUser | QFile::WriteUser),
                 QFile::ReadOwner | QFile::WriteOwner);
    // The refused case ends here, as everything below reads a file that this row must not have.
    if (OldFile(oldFile) == OldFile::Folder) {
        QVERIFY2(run.err.contains(QStringLiteral("est un dossier")), qPrintable(run.err));
        QVERIFY(QFileInfo::exists(QDir(file).filePath(QStringLiteral("dedans"))));
        return;
    }
    QVERIFY2(run.out.contains(QStringLiteral("Réglages de déploiement écrits")),
             qPrintable(run.out));
    const QFileInfo info(file);
    // isFile follows a symbolic link to its target, so it would also be true for a link that had
    // been kept. The second condition is what shows that the link itself was replaced.
    QVERIFY(info.isFile() && !info.isSymLink());
#ifdef Q_OS_UNIX
    QCOMPARE(info.permissions() & ~(QFile::ReadUser | QFile::WriteUser),
             QFile::ReadOwner | QFile::WriteOwner);
#endif
    // The file is read with plain QSettings first, because DeploymentSettings only gives back the
    // two values and would not show a surviving Autre or autre/x.
    const QSettings ini(file, QSettings::IniFormat);
    QCOMPARE(ini.allKeys(), QStringList({QStringLiteral("deployment/ConfigIntegPassword"),
                                         QStringLiteral("deployment/PathoDefaultPassword")}));
    const DeploymentSettings back = DeploymentSettings::read(file);
    QCOMPARE(back.ConfigIntegPassword, first);
    QCOMPARE(back.PathoDefaultPassword, second);
    if (OldFile(oldFile) == OldFile::SymlinkToOtherFile) {
        QCOMPARE(testsupport::readAll(target), notes);
        QCOMPARE(QFileInfo(target).permissions() & ~(QFile::ReadUser | QFile::WriteUser), readable);
    }
    // Nothing may have been created at the far end of the dangling link, which would happen if the
    // file were opened for writing through it.
    if (OldFile(oldFile) == OldFile::DanglingSymlink)
        QVERIFY(!QFileInfo::exists(target));
}

void AdminToolTest::shortPasswordsLeaveMessagesWhole()
{
    // Secrets such as "a" and "table" are also ordinary text in the messages. If each occurrence
    // were masked, "no such table: Stains" would turn into "no such ***: St***ins" and the report
    // could not be read. The test asks for the full sentences and for no asterisks at all.
    QFETCH_GLOBAL(sqldialect::Engine, engine);
    AdminSite site(engine);
    adminWriteDeployment(QStringLiteral("a"), QStringLiteral("b"));
    // A pathology database without Stains: the driver's message holds "table".
    const testsupport::PathologyDatabase withoutStains(sqldialect::Engine::Sqlite,
                                                       site.config().path());
    withoutStains.connection().exec(QStringLiteral("DROP TABLE Stains"));
    // The pathology database is SQLite on both engine rows, because the message expected below is
    // worded by the SQLite driver. Its address goes into the record as the alias.
    const QString &pathology = withoutStains.remote();
    adminWriteSettings(QStringLiteral("a"), 2, QStringLiteral("lecteur"), QStringLiteral("table"),
                       pathology);
    const Run run = admin({QStringLiteral("check")});
    // The settings and the deployment file are correct; the failure comes from the missing Stains
    // table alone, and that is enough for check to end with 1.
    QCOMPARE(run.exitCode, 1);
    QVERIFY2(!run.all().contains(QStringLiteral("***")), qPrintable(run.all()));
    // Each fragment holds at least one of the short secrets, so a single masked letter breaks the
    // match. The path in the first two lines is also checked in full.
    for (const QString &text :
         {QStringLiteral("Dossier de configuration : ") + site.config().path(),
          QStringLiteral("Réglages de déploiement : correct (") +
              site.config().filePath(QStringLiteral("deployment.ini")),
          QStringLiteral("serveur « ") + pathology + QStringLiteral(" », mot de passe renseigné"),
          QStringLiteral("Lecture de Stains : ÉCHEC"), QStringLiteral("no such table: Stains")}) {
        QVERIFY2(run.out.contains(text),
                 qPrintable(QStringLiteral("« %1 » missing from:\n%2").arg(text, run.all())));
    }
}

namespace {

// Gives the statement that creates the encryption catalog ahead of the tool, so that a test can
// place a trigger on it or leave it without a row. Only the type for raw bytes differs between
// engines, and arg puts it in both places marked %1.
QString catalogDefinition(sqldialect::Engine engine)
{
    const QString blob =
        engine == sqldialect::Engine::Sqlite ? QStringLiteral("BLOB") : QStringLiteral("BYTEA");
    return QStringLiteral("create table AdsEncryption (TableName varchar(128) primary key, Salt %1 "
                          "not null, OpsLimit bigint not null, MemLimit bigint not null, Verifier "
                          "%1 not null)")
        .arg(blob);
}

// The list is built on the first call and then shared as a constant. Tests that need a further
// option use +, which makes a new list and leaves this one as it is.
const QStringList &settingsArguments()
{
    static const QStringList arguments{QStringLiteral("write-settings"),
                                       QStringLiteral("--pathologie"),
                                       QStringLiteral("2"),
                                       QStringLiteral("--patho-user"),
                                       QStringLiteral("lecteur"),
                                       QStringLiteral("--patho-alias"),
                                       QStringLiteral("srv:base")};
    return arguments;
}

} // namespace

void AdminToolTest::settingsTableIsCreatedWholeOrNotAtAll()
{
    QFETCH_GLOBAL(sqldialect::Engine, engine);
    AdminSite site(engine);
    adminWriteDeployment(QStringLiteral("Tab1e-Secret-7"), QStringLiteral("Defaut"));
    // The catalog refuses its row the way a full disk refuses a page.
    site.departement().exec(catalogDefinition(engine));
    // The trigger lets the command get as far as inserting its catalog row and then fails that one
    // statement. In SQLite, raise(abort) undoes the statement but leaves the transaction open with
    // its earlier changes, so a table created before it disappears only if the command rolls back.
    if (engine == sqldialect::Engine::Sqlite) {
        site.departement().exec(
            QStringLiteral("create trigger full_disk before insert on AdsEncryption "
                           "begin select raise(abort, 'database or disk is full'); "
                           "end"));
    } else {
        // PostgreSQL triggers cannot hold their statements directly; they call a function, which
        // has to exist before the trigger.
        site.departement().exec(
            QStringLiteral("create function full_disk() returns trigger language "
                           "plpgsql as $$ begin raise exception 'could not extend "
                           "file: No space left on device'; end $$"));
        // A PostgreSQL trigger belongs to its table, so dropping it later needs "on
        // AdsEncryption"; the SQLite statement does without.
        site.departement().exec(
            QStringLiteral("create trigger full_disk before insert on AdsEncryption "
                           "for each row execute function full_disk()"));
    }
    const QStringList input{QStringLiteral("Tab1e-Secret-7"), QStringLiteral("Patho-Secret-7")};
    const Run refused = admin(settingsArguments(), input);
    QCOMPARE(refused.exitCode, 1);
    QVERIFY2(refused.err.contains(QStringLiteral("Enregistrement de la table chiffrée")),
             qPrintable(refused.err));
    // The absence of Configinteg is the point of the test: creating the table and registering it
    // in the catalog must succeed or fail together. A table left behind without its catalog row
    // would be the half-made state that needs --repair.
    QVERIFY(!hasSettingsTable(site));

    // Once the disk has room again, the command simply succeeds.
    site.departement().exec(
        QStringLiteral("drop trigger full_disk") +
        (engine == sqldialect::Engine::Sqlite ? QString() : QStringLiteral(" on AdsEncryption")));
    // The same arguments and input are used again, without --repair, so success also shows that
    // the failed run left nothing in the way.
    const Run written = admin(settingsArguments(), input);
    QVERIFY2(written.exitCode == 0, qPrintable(written.all()));
    DataAccess data;
    data.ConfigInteg.open();
    QCOMPARE(data.ConfigInteg.recordCount(), 1);
    QCOMPARE(data.ConfigIntegPathoPassword.asString(), QStringLiteral("Patho-Secret-7"));
}

void AdminToolTest::settingsWriteTakesTheWriteLockFirst()
{
    // Another program's write lock is met at the start, before the record
    // is read: what is read is what gets replaced.
    CFP_ONLY_ON(sqldialect::Engine::Sqlite);
    AdminSite site(sqldialect::Engine::Sqlite);
    const QString password = QStringLiteral("Mot-De-Table");
    adminWriteDeployment(password, QStringLiteral("Defaut"));
    testsupport::SettingsRecord record;
    // The old user name marks the record, so the end of the test can tell whether the refused run
    // changed it.
    record.pathoUser = QStringLiteral("ancien");
    site.writeSettingsRecord(password, record);
    // Shortens the time the command waits for a lock, so the refusal comes quickly instead of
    // after the usual wait.
    testsupport::setBusyTimeout(site.config(), testsupport::kShortLockWaitMs);

    const testsupport::TestConnection holder =
        testsupport::TestConnection::sqlite(departementTarget().path);
    // BEGIN IMMEDIATE takes SQLite's write lock at once, yet other connections can still read. A
    // command that read first and asked for the lock only when writing would get past its start
    // and fail later with another message.
    QVERIFY(holder.tryExec(QStringLiteral("BEGIN IMMEDIATE")));
    const Run refused =
        admin({QStringLiteral("write-settings"), QStringLiteral("--pathologie"),
               QStringLiteral("2"), QStringLiteral("--patho-user"), QStringLiteral("nouveau"),
               QStringLiteral("--patho-alias"), QStringLiteral("srv:base")},
              {password, QStringLiteral("nouveau-pw")});
    // The lock is released before the checks, because a failed check leaves the test at once, and
    // before DataAccess opens the table.
    QVERIFY(holder.tryExec(QStringLiteral("ROLLBACK")));
    QCOMPARE(refused.exitCode, 1);
    // The wording refers to the start of the transaction. That is what separates a refusal before
    // reading from one at the moment of writing, which would also exit with 1.
    QVERIFY2(refused.err.contains(QStringLiteral("Début de la transaction d'écriture des "
                                                 "réglages dans Configinteg impossible")),
             qPrintable(refused.err));
    checkNoSecret(refused, {password, QStringLiteral("nouveau-pw")});

    DataAccess data;
    data.ConfigInteg.open();
    QCOMPARE(data.ConfigInteg.recordCount(), 1);
    QCOMPARE(data.ConfigIntegPathoUser.asString(), QStringLiteral("ancien"));
}

void AdminToolTest::halfMadeSettingsTableIsRepairedOnlyWhenAsked_data()
{
    // True leaves the table empty, false puts one row in it. In both cases the catalog has no
    // entry for the table, so the row alone decides whether repair may recreate it.
    QTest::addColumn<bool>("halfMade");
    QTest::newRow("the empty table an interrupted "
                  "creation left")
        << true;
    QTest::newRow("a plain table holding a row is not "
                  "taken for one")
        << false;
}

void AdminToolTest::halfMadeSettingsTableIsRepairedOnlyWhenAsked()
{
    QFETCH_GLOBAL(sqldialect::Engine, engine);
    QFETCH(bool, halfMade);
    AdminSite site(engine);
    const QString password = QStringLiteral("Tab1e-Secret-7");
    adminWriteDeployment(password, QStringLiteral("Defaut"));
    // What an older version left after its first two commits.
    const QString blob =
        engine == sqldialect::Engine::Sqlite ? QStringLiteral("BLOB") : QStringLiteral("BYTEA");
    // The catalog comes first and stays empty, then the settings table is created without being
    // registered in it.
    site.departement().exec(catalogDefinition(engine));
    site.departement().exec(
        QStringLiteral("create table Configinteg (RecNo bigint primary key, Sealed %1 not null)")
            .arg(blob));
    if (!halfMade)
        site.departement().exec(QStringLiteral("insert into Configinteg values (1, 'x')"));
    // Each call asks the database again, so the counts show the state after the run just made and
    // not an earlier one.
    const auto tableRows = [&] {
        return site.departement()
            .scalar(QStringLiteral("select count(*) from Configinteg"))
            .toInt();
    };

    const Run checked = admin({QStringLiteral("check")});
    QCOMPARE(checked.exitCode, 1);
    QVERIFY2(
        checked.out.contains(QStringLiteral("Enregistrement des réglages d'intégration : ÉCHEC")),
        qPrintable(checked.out));
    // Both states fail the check, but the advice differs: the message about a half-made table and
    // the hint at --repair must appear for the empty table and must be absent for the one with a
    // row. Comparing with halfMade tests both directions.
    QCOMPARE(checked.out.contains(QStringLiteral("est restée à moitié créée")), halfMade);
    QCOMPARE(checked.out.contains(QStringLiteral("--repair")), halfMade);

    const QStringList input{password, QStringLiteral("Patho-Secret-7")};
    // Not asked for (and no terminal to ask on): nothing is written.
    const Run unasked = admin(settingsArguments(), input);
    QCOMPARE(unasked.exitCode, 1);
    QVERIFY2(unasked.err.contains(halfMade ? QStringLiteral("relancez « cfp-admin write-settings » "
                                                            "avec --repair")
                                           : QStringLiteral("n'est pas chiffrée")),
             qPrintable(unasked.err));
    // The count must equal the starting one, 0 or 1, so the refused run neither added a record nor
    // removed the existing row.
    QCOMPARE(tableRows(), halfMade ? 0 : 1);

    // The option is added to the same command and input, so any difference from the run before is
    // due to it alone.
    const Run repaired =
        admin(settingsArguments() + QStringList{QStringLiteral("--repair")}, input);
    if (!halfMade) {
        // A table with data is never dropped.
        QCOMPARE(repaired.exitCode, 1);
        QVERIFY2(repaired.err.contains(QStringLiteral("n'est pas chiffrée")),
                 qPrintable(repaired.err));
        QCOMPARE(tableRows(), 1);
        return;
    }
    QVERIFY2(repaired.exitCode == 0, qPrintable(repaired.all()));
    QVERIFY2(repaired.out.contains(QStringLiteral("recréée")), qPrintable(repaired.out));
    checkNoSecret(repaired, input);
    // Opening through DataAccess shows that the recreated table is a complete encrypted one: the
    // password from the deployment file opens it and the one record holds the new values.
    DataAccess data;
    data.ConfigInteg.open();
    QCOMPARE(data.ConfigInteg.recordCount(), 1);
    QCOMPARE(data.ConfigIntegPathoUser.asString(), QStringLiteral("lecteur"));
    QCOMPARE(data.ConfigIntegPathoPassword.asString(), QStringLiteral("Patho-Secret-7"));
    data.ConfigInteg.close();
    // The same check that failed at the start must now call the record correct, so the repair also
    // satisfies the tool's own test.
    const Run again = admin({QStringLiteral("check")});
    QVERIFY2(
        again.out.contains(QStringLiteral("Enregistrement des réglages d'intégration : correct")),
        qPrintable(again.out));
}

// A run stamped in the hour that Europe/Paris skips (02:00 to 03:00 on
// 30 March 2025), listed from a workstation in that zone: the stamp is UTC
// and no local rule may void it.
void AdminToolTest::journalListShowsRunTimesAsStored()
{
    QFETCH_GLOBAL(sqldialect::Engine, engine);
    AdminSite site(engine);
    // The journal tables are made by the tool itself, so the insert below depends on the real
    // column names and fails if they change.
    const Run created = admin({QStringLiteral("journal"), QStringLiteral("create")});
    QVERIFY2(created.exitCode == 0, qPrintable(created.all()));
    // The row is inserted directly because a run recorded by the tool would carry the current
    // time, and this test needs one fixed stamp. It is the first in a new journal, which is why it
    // is shown below as number 1.
    site.departement().exec(QStringLiteral(
        "INSERT INTO CfpJournalRun (RunAtUtc, OsUser, Machine, ToolVersion, Annee, Datefin, "
        "SearchStart, SearchEnd, SearchStartYear, Found, Transferred, Adjusted) VALUES "
        "('2025-03-30 02:30:00.000', 'facturation', 'poste-1', '1.0', '0713', '2008-03-31', "
        "'2008-03-02', '2008-03-31 23:59:59.997', '2007-03-03', 1, 1, 1)"));
    // Starts from a copy of the current environment, as the program may need other variables from
    // it, and changes the time zone only for the child process. The test's own zone stays as it
    // is.
    QProcessEnvironment paris = QProcessEnvironment::systemEnvironment();
    paris.insert(QStringLiteral("TZ"), QStringLiteral("Europe/Paris"));
    const Run listed =
        testsupport::runAdmin({QStringLiteral("journal"), QStringLiteral("list")}, {}, {}, paris);
    QVERIFY2(listed.exitCode == 0, qPrintable(listed.all()));
    // The stored 02:30:00.000 must come out as 02:30:00 UTC. If it were taken for Paris time it
    // would name a moment that does not exist, and converted to Paris time it would read 04:30.
    QVERIFY2(listed.out.contains(QStringLiteral("2025-03-30 02:30:00 UTC")),
             qPrintable(listed.all()));
    // The single-run view is tested as well as the list, since each prints the stamp in a text of
    // its own.
    const Run shown = testsupport::runAdmin(
        {QStringLiteral("journal"), QStringLiteral("show"), QStringLiteral("1")}, {}, {}, paris);
    QVERIFY2(shown.exitCode == 0, qPrintable(shown.all()));
    QVERIFY2(shown.out.contains(QStringLiteral("Opération n° 1 du 2025-03-30 02:30:00 UTC par "
                                               "facturation sur poste-1")),
             qPrintable(shown.all()));
}

int main(int argc, char **argv)
{
    // Comes before the application object is created, so that what it prepares is already in place
    // when Qt starts.
    testsupport::prepareProcess();
    QCoreApplication app(argc, argv);
    AdminToolTest test;
    // The result is the number of failed tests, so the process ends with 0 only when nothing
    // failed.
    return QTest::qExec(&test, argc, argv);
}

#include "test_admin_tool.moc"
