#include "data/common/error.h"
#include "data/config/client_config.h"
#include "data/config/deployment_settings.h"
#include "data/data_access.h"
#include "data/patho/sd_database.h"
#include "tests/support/engine_rows.h"
#include "tests/support/journal_versions.h"
#include "tests/support/program_run.h"
#include "tests/support/silent_server.h"
#include "tests/support/site_fixture.h"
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

using Run = testsupport::ProgramRun;

// The built cfp-admin, `input` on its standard input.
Run adminWithBytes(const QStringList &arguments, const QByteArray &input)
{
    return testsupport::runProgram(QStringLiteral(CFP_ADMIN_EXE), arguments, input);
}

// Secrets given one per line.
Run admin(const QStringList &arguments, const QStringList &stdinLines = {})
{
    QByteArray input;
    for (const QString &line : stdinLines)
        input += (line + QLatin1Char('\n')).toUtf8();
    return adminWithBytes(arguments, input);
}

// Whether the department database holds the settings table, in any case.
bool hasSettingsTable(const testsupport::SiteFixture &site)
{
    const testsupport::TestConnection departement = site.departement();
    const QStringList tables =
        QSqlDatabase::database(departement.connectionName(), false).tables(QSql::Tables);
    for (const QString &table : tables) {
        if (table.compare(QStringLiteral("Configinteg"), Qt::CaseInsensitive) == 0)
            return true;
    }
    return false;
}

// The site these tests start from: both databases with their tables, the
// period 0713, and a pathology database with one closed request. The
// pathology database is a SQLite file whatever the site's engine, so that
// each row varies the department engine only and the driver's texts stay
// those the rows expect; a row may ask for the site's engine instead.
class AdminSite : public testsupport::SiteFixture {
public:
    explicit AdminSite(sqldialect::Engine engine,
                       sqldialect::Engine pathologyEngine = sqldialect::Engine::Sqlite)
        : SiteFixture(engine)
    {
        createGeneralTables();
        addPeriods({QStringLiteral("0713|2008-03-02|2008-03-31")});
        createDepartementTables();
        addPathology(pathologyEngine)
            .addRequests({QStringLiteral("S07-000001|1|14|2008-03-10 10:00:00.000")});
    }
};

// The department alias as client.ini resolves it: its SQLite file or its
// server database.
clientconfig::AliasTarget departementTarget()
{
    return clientconfig::resolveAlias(QStringLiteral("BM"));
}

// Written the way the administrator does it: by cfp-admin, not by the
// fixture's in-process writer.
void adminWriteDeployment(const QString &configIntegPassword, const QString &pathoDefault)
{
    const Run run =
        admin({QStringLiteral("write-deployment")}, {configIntegPassword, pathoDefault});
    QVERIFY2(run.exitCode == 0, qPrintable(run.all()));
}

void adminWriteSettings(const QString &configIntegPassword, int pathologie, const QString &user,
                        const QString &pathoPassword, const QString &alias)
{
    const Run run = admin({QStringLiteral("write-settings"), QStringLiteral("--pathologie"),
                           QString::number(pathologie), QStringLiteral("--patho-user"), user,
                           QStringLiteral("--patho-alias"), alias},
                          {configIntegPassword, pathoPassword});
    QVERIFY2(run.exitCode == 0, qPrintable(run.all()));
}

void checkNoSecret(const Run &run, const QStringList &secrets)
{
    for (const QString &secret : secrets) {
        if (!secret.isEmpty())
            QVERIFY2(!run.all().contains(secret),
                     qPrintable(QStringLiteral("secret shown: ") + run.all()));
    }
}

} // namespace

class AdminToolTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase_data() { testsupport::addEngineRows(); }
    void init() { CFP_REQUIRE_ENGINE(); }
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
    void checkReportsEachFailureAsSuch_data();
    void checkReportsEachFailureAsSuch();
    void invalidTextOnStandardInputIsRefused_data();
    void invalidTextOnStandardInputIsRefused();
    void writeDeploymentReplacesWhatWasThere_data();
    void writeDeploymentReplacesWhatWasThere();
    void shortPasswordsLeaveMessagesWhole();
    void settingsTableIsCreatedWholeOrNotAtAll();
    void halfMadeSettingsTableIsRepairedOnlyWhenAsked_data();
    void halfMadeSettingsTableIsRepairedOnlyWhenAsked();
    void journalListShowsRunTimesAsStored();
};

void AdminToolTest::writtenRecordReadsBackAtStart_data()
{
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
    QTest::newRow("code 8 with separators, quotes and "
                  "accents in the passwords")
        << 8 << QStringLiteral(" clé;de,table=\"x\"{y} ") << QStringLiteral("}{=,'é @Invalid()")
        << QStringLiteral("utilisateur é");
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
    adminWriteDeployment(configIntegPassword, QStringLiteral("Defaut-Secret"));
    const QString alias = QStringLiteral("srv-patho:BaseMLQV");
    const Run run = admin({QStringLiteral("write-settings"), QStringLiteral("--pathologie"),
                           QString::number(pathologie), QStringLiteral("--patho-user"), user,
                           QStringLiteral("--patho-alias"), alias},
                          {configIntegPassword, pathoPassword});
    QVERIFY2(run.exitCode == 0, qPrintable(run.all()));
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
    QCOMPARE(data.ConfigIntegLaboratoire.asInteger(), 0);
    QCOMPARE(data.ConfigIntegLaboUser.asString(), QString());
    data.SetupDatabasePatho();
    QCOMPARE(data.DatabasePatho.ServerType,
             pathologie == 1 ? TSDDatabase::stOracle : TSDDatabase::stSQLServer);
    QCOMPARE(data.DatabasePatho.Params, QStringList({QStringLiteral("USER NAME=") + user,
                                                     QStringLiteral("Password=") + pathoPassword}));
    QCOMPARE(data.DatabasePatho.RemoteDatabase, alias);
    data.ConfigInteg.close();

    if (engine == sqldialect::Engine::Sqlite) {
        const QByteArray bytes = testsupport::readAll(departementTarget().path);
        QVERIFY(!bytes.isEmpty());
        for (const QString &secret : {configIntegPassword, pathoPassword}) {
            if (secret.size() > 3)
                QVERIFY(!bytes.contains(secret.toUtf8()));
        }
    }
}

void AdminToolTest::replacingKeepsTheOtherFields()
{
    QFETCH_GLOBAL(sqldialect::Engine, engine);
    AdminSite site(engine);
    const QString password = QStringLiteral("Mot-De-Table");
    adminWriteDeployment(password, QStringLiteral("Defaut"));
    testsupport::SettingsRecord record;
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
    checkNoSecret(run, {password, QStringLiteral("nouveau-pw"), QStringLiteral("labo-pw")});

    DataAccess data;
    data.ConfigInteg.open();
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
    QCOMPARE(run.exitCode, 1);
    QVERIFY2(run.err.contains(QStringLiteral("Mot de passe de chiffrement incorrect")),
             qPrintable(run.err));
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
    QTest::addColumn<QStringList>("arguments");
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
    AdminSite site(sqldialect::Engine::Sqlite);
    // Valid secrets wait on the input: only the refusal keeps them out.
    const Run run =
        admin(arguments, {QStringLiteral("Tab1e-Secret-7"), QStringLiteral("Patho-Secret-7")});
    QCOMPARE(run.exitCode, 2);
    QVERIFY2(run.err.contains(QStringLiteral("Option refusée")), qPrintable(run.err));
    QVERIFY(run.err.contains(QStringLiteral("jamais sur la ligne de commande")));
    checkNoSecret(run, {QStringLiteral("Visible-Partout")});
    QVERIFY(!QFileInfo::exists(site.config().filePath(QStringLiteral("deployment.ini"))));
    QVERIFY(!hasSettingsTable(site));
}

void AdminToolTest::badInputWritesNothing_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QStringList>("input");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("message");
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
    QTest::newRow("standard input ending before the second password")
        << settings(QStringLiteral("2")) << QStringList{QStringLiteral("Tab1e-Secret-7")} << 1
        << QStringLiteral("L'entrée standard s'est terminée avant");
    QTest::newRow("a pathology password that no ODBC driver could receive")
        << settings(QStringLiteral("2"))
        << QStringList{QStringLiteral("Tab1e-Secret-7"), QStringLiteral("Patho;Secret-7")} << 1
        << QStringLiteral("contient « ; »");
    QTest::newRow("an empty table password")
        << settings(QStringLiteral("2")) << QStringList{QString(), QStringLiteral("Patho-Secret-7")}
        << 1 << QStringLiteral("ne peut pas être vide");
    QTest::newRow("an unknown option")
        << settings(QStringLiteral("2")) + QStringList{QStringLiteral("--force")} << twoLines << 2
        << QStringLiteral("Option inconnue : --force");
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
    checkNoSecret(run, {QStringLiteral("Tab1e-Secret-7"), QStringLiteral("Patho-Secret-7"),
                        QStringLiteral("Patho;Secret-7")});
    QVERIFY(!QFileInfo::exists(site.config().filePath(QStringLiteral("deployment.ini"))));
    QVERIFY(!hasSettingsTable(site));
}

void AdminToolTest::writeDeploymentLeavesAnOwnerOnlyFile_data()
{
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
    const QString folder =
        throughOption ? other.filePath(QStringLiteral("réglages")) : config.path();
    const QString file = QDir(folder).filePath(QStringLiteral("deployment.ini"));
    if (existing) {
        QFile old(file);
        QVERIFY(old.open(QIODevice::WriteOnly));
        old.write("[deployment]\nConfigIntegPassword=ancien\nPathoDefaultPassword=ancien\n");
        old.close();
        QVERIFY(QFile::setPermissions(file, QFile::ReadOwner | QFile::WriteOwner |
                                                QFile::ReadGroup | QFile::ReadOther));
    }
    QStringList arguments;
    if (throughOption)
        arguments << QStringLiteral("--config-dir") << folder;
    arguments << QStringLiteral("write-deployment");
    const Run run = admin(arguments, {configIntegPassword, pathoDefaultPassword});
    QVERIFY2(run.exitCode == 0, qPrintable(run.all()));
    QVERIFY(run.out.contains(file));
    checkNoSecret(run, {configIntegPassword.trimmed(), pathoDefaultPassword});
#ifdef Q_OS_UNIX
    const QFile::Permissions others = QFile::ReadGroup | QFile::WriteGroup | QFile::ExeGroup |
                                      QFile::ReadOther | QFile::WriteOther | QFile::ExeOther;
    QCOMPARE(QFileInfo(file).permissions() & others, QFile::Permissions());
#endif
    const DeploymentSettings back = DeploymentSettings::read(file);
    QCOMPARE(back.ConfigIntegPassword, configIntegPassword);
    QCOMPARE(back.PathoDefaultPassword, pathoDefaultPassword);
    if (throughOption)
        QVERIFY(!QFileInfo::exists(config.filePath(QStringLiteral("deployment.ini"))));
}

enum class Fault {
    None,
    WrongTablePassword,
    MissingAlias,
    MissingDataFile,
    UnreachablePathology,
    PathologyWithoutTables,
    DeploymentReadableByOthers,
    PathologyRefusesPassword,
    TamperedKeyCost,
    UnreadableBusyTimeout,
    ReadOnlyDepartment,
    MissingSVendus,
    UnquotedTemplate,
    DuplicateAliasSection,
    DuplicateAliasKey,
    SilentPathologyServer,
    SilentDepartmentServer,
    RunAddedToTheJournal,
    UnchainedJournal,
};

// The faults only one engine has: a SQLite file's, the client.ini of a
// SQLite site, or the server's refusal.
std::optional<sqldialect::Engine> engineOf(Fault fault)
{
    switch (fault) {
    case Fault::MissingDataFile:
    case Fault::DeploymentReadableByOthers:
    case Fault::UnreadableBusyTimeout:
    case Fault::DuplicateAliasSection:
    case Fault::DuplicateAliasKey:
    case Fault::SilentPathologyServer:
    case Fault::SilentDepartmentServer:
        return sqldialect::Engine::Sqlite;
    case Fault::PathologyRefusesPassword:
        return sqldialect::Engine::Postgresql;
    default:
        return std::nullopt;
    }
}

void AdminToolTest::checkReportsEachFailureAsSuch_data()
{
    QTest::addColumn<int>("fault");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QStringList>("expected");
    QTest::addColumn<QStringList>("serverExpected"); // on PostgreSQL when it differs
    const QStringList pathologyNotChecked{
        QStringLiteral("Connexion au serveur de pathologie : non vérifié"),
        QStringLiteral("Lecture de subrequests_VN : non vérifié")};
    QTest::newRow("a complete configuration passes every step")
        << int(Fault::None) << 0
        << QStringList{QStringLiteral("Alias « Data » (base générale) : correct"),
                       QStringLiteral(
                           "Table Periodes de la base générale : correct (1 périodes, dont 0713"),
                       QStringLiteral("Réglages de déploiement : correct"),
                       QStringLiteral("Alias « BM » (base du département) : correct"),
                       QStringLiteral(
                           "Enregistrement des réglages d'intégration : correct (Pathologie "
                           "2 (SQL Server), utilisateur « lecteur »"),
                       QStringLiteral("Connexion au serveur de pathologie : correct"),
                       QStringLiteral("Lecture de subrequests_VN : correct"),
                       QStringLiteral("Lecture de Stains : correct"),
                       QStringLiteral("Résultat : tout est correct.")}
        << QStringList();
    QTest::newRow("a run added to the journal by hand fails the chain's step")
        << int(Fault::RunAddedToTheJournal) << 1
        << QStringList{QStringLiteral("Journal des opérations : correct (présent, schéma 3"),
                       QStringLiteral("Chaîne du journal des opérations : ÉCHEC"),
                       QStringLiteral("Chaîne rompue : L'opération n° 1 a été ajoutée : elle "
                                      "n'a pas de place dans la chaîne"),
                       QStringLiteral("Correction : « cfp-admin journal verify » nomme"),
                       QStringLiteral("Lecture de Stains : correct")}
        << QStringList();
    QTest::newRow("a journal of schema 1 is sent to its upgrade")
        << int(Fault::UnchainedJournal) << 1
        << QStringList{QStringLiteral("Journal des opérations : correct (présent, schéma 1"),
                       QStringLiteral("Chaîne du journal des opérations : ÉCHEC"),
                       QStringLiteral("« cfp-admin journal create --upgrade » le met à "
                                      "niveau et l'enchaîne")}
        << QStringList();
    QTest::newRow("a wrong ConfigIntegPassword is reported as the table password")
        << int(Fault::WrongTablePassword) << 1
        << QStringList{QStringLiteral("Enregistrement des réglages d'intégration : ÉCHEC"),
                       QStringLiteral("Mot de passe de chiffrement incorrect"),
                       QStringLiteral("Correction : ConfigIntegPassword"),
                       QStringLiteral("cfp-admin write-deployment")} +
               pathologyNotChecked
        << QStringList();
    QTest::newRow("an alias missing from client.ini is reported as unresolved")
        << int(Fault::MissingAlias) << 1
        << QStringList{QStringLiteral("Alias « BM » (base du département) : ÉCHEC"),
                       QStringLiteral("L'alias \"BM\" n'est pas défini"),
                       QStringLiteral("[alias.BM]"),
                       QStringLiteral("Alias « Data » (base générale) : correct"),
                       QStringLiteral("Enregistrement des réglages d'intégration : non vérifié")} +
               pathologyNotChecked
        << QStringList();
    QTest::newRow("an unreachable pathology server is reported at the connection")
        << int(Fault::UnreachablePathology) << 1
        << QStringList{QStringLiteral("Enregistrement des réglages d'intégration : correct"),
                       QStringLiteral("Connexion au serveur de pathologie : ÉCHEC"),
                       QStringLiteral("PathoAlias"),
                       QStringLiteral("Lecture de subrequests_VN : non vérifié")}
        << QStringList();
    // Without bounds, check derived a key for hours.
    QTest::newRow("a tampered key cost is refused at once")
        << int(Fault::TamperedKeyCost) << 1
        << QStringList{QStringLiteral("Enregistrement des réglages d'intégration : ÉCHEC"),
                       QStringLiteral("hors des bornes"), QStringLiteral("OpsLimit 4294967295")} +
               pathologyNotChecked
        << QStringList();
    QTest::newRow("a read-only department database is reported before any run")
        << int(Fault::ReadOnlyDepartment)
        << 1
        // SQLite refuses the update; PostgreSQL the temporary table already.
        << QStringList{QStringLiteral("Enregistrement des réglages d'intégration : correct"),
                       QStringLiteral("Écriture dans la base du département : ÉCHEC"),
                       QStringLiteral("La mise à jour de SVendus est refusée"),
                       QStringLiteral("readonly database"),
                       QStringLiteral("Lecture de Stains : correct")}
        << QStringList{QStringLiteral("Enregistrement des réglages d'intégration : correct"),
                       QStringLiteral("Écriture dans la base du département : ÉCHEC"),
                       QStringLiteral("La création d'une table temporaire est refusée"),
                       QStringLiteral("read-only transaction"),
                       QStringLiteral("Lecture de Stains : correct")};
    QTest::newRow("a department database without SVendus is reported at the write")
        << int(Fault::MissingSVendus) << 1
        << QStringList{QStringLiteral("Écriture dans la base du département : ÉCHEC"),
                       QStringLiteral("SVendus")}
        << QStringList();
    QTest::newRow("a template cut at its first semicolon (no quotes) is refused")
        << int(Fault::UnquotedTemplate) << 1
        << QStringList{QStringLiteral("Modèle de connexion au serveur de pathologie : ÉCHEC"),
                       QStringLiteral("${server}, ${database} ou ${remote}"),
                       QStringLiteral("sans guillemets"),
                       QStringLiteral("Connexion au serveur de pathologie : non vérifié")}
        << QStringList();
    QTest::newRow("a pathology database without its tables is reported at the reads")
        << int(Fault::PathologyWithoutTables) << 1
        << QStringList{QStringLiteral("Connexion au serveur de pathologie : correct"),
                       QStringLiteral("Lecture de subrequests_VN : ÉCHEC"),
                       QStringLiteral("Lecture de Stains : ÉCHEC")}
        << QStringList();
    // Before, check waited for ever on either.
    QTest::newRow("a pathology server that takes the connection and never answers")
        << int(Fault::SilentPathologyServer) << 1
        << QStringList{QStringLiteral("Connexion au serveur de pathologie : ÉCHEC"),
                       QStringLiteral("n'a pas répondu dans le délai de connexion de 2 s (clé "
                                      "login_timeout_s de la section [pathology.sqlserver]"),
                       QStringLiteral("Lecture de subrequests_VN : non vérifié")}
        << QStringList();
    QTest::newRow("a department server that takes the connection and never answers")
        << int(Fault::SilentDepartmentServer) << 1
        << QStringList{QStringLiteral("Alias « BM » (base du département) : ÉCHEC"),
                       QStringLiteral("n'a pas répondu dans le délai de connexion de 2 s (clé "
                                      "connect_timeout_s de la section [alias.BM]"),
                       QStringLiteral("Enregistrement des réglages d'intégration : non vérifié")}
        << QStringList();
    QTest::newRow("an alias whose database file is missing")
        << int(Fault::MissingDataFile) << 1
        << QStringList{QStringLiteral("Alias « Data » (base générale) : ÉCHEC"),
                       QStringLiteral("introuvable"), QStringLiteral("clé path"),
                       QStringLiteral("Table Periodes de la base générale : non vérifié"),
                       QStringLiteral("Connexion au serveur de pathologie : correct")}
        << QStringList();
    QTest::newRow("a busy timeout that cannot be read is refused, not taken as 0")
        << int(Fault::UnreadableBusyTimeout) << 1
        << QStringList{QStringLiteral("Alias « BM » (base du département) : ÉCHEC"),
                       QStringLiteral("clé busy_timeout_ms : « 10 000 »"),
                       QStringLiteral("Écriture dans la base du département : non vérifié")}
        << QStringList();
    QTest::newRow("a second alias section in capitals is refused as ambiguous")
        << int(Fault::DuplicateAliasSection) << 1
        << QStringList{QStringLiteral("Fichier de configuration du client : ÉCHEC"),
                       QStringLiteral("est ambigu : la section [ALIAS.BM] de la ligne "),
                       QStringLiteral("reprend la section [alias.BM] de la ligne "),
                       QStringLiteral("Alias « BM » (base du département) : non vérifié (fichier "
                                      "de configuration du client ambigu)")}
        << QStringList();
    QTest::newRow("a key given twice is refused as ambiguous")
        << int(Fault::DuplicateAliasKey) << 1
        << QStringList{QStringLiteral("Fichier de configuration du client : ÉCHEC"),
                       QStringLiteral("est ambigu : la clé path de la section [alias.BM] est "
                                      "donnée deux fois, ligne "),
                       QStringLiteral("Connexion au serveur de pathologie : non vérifié")}
        << QStringList();
#ifdef Q_OS_UNIX
    QTest::newRow("a deployment file that others can read is refused")
        << int(Fault::DeploymentReadableByOthers) << 1
        << QStringList{QStringLiteral("Réglages de déploiement : ÉCHEC"),
                       QStringLiteral("chmod 600"),
                       QStringLiteral("Enregistrement des réglages d'intégration : non vérifié")}
        << QStringList();
#endif
    QTest::newRow("a pathology server refusing the password")
        << int(Fault::PathologyRefusesPassword) << 1
        << QStringList{QStringLiteral("Connexion au serveur de pathologie : ÉCHEC"),
                       QStringLiteral("Lecture de subrequests_VN : non vérifié")}
        << QStringList();
}

void AdminToolTest::checkReportsEachFailureAsSuch()
{
    QFETCH_GLOBAL(sqldialect::Engine, engine);
    QFETCH(int, fault);
    QFETCH(int, exitCode);
    QFETCH(QStringList, expected);
    QFETCH(QStringList, serverExpected);
    if (const std::optional<sqldialect::Engine> only = engineOf(Fault(fault)))
        CFP_ONLY_ON(*only);
    if (engine == sqldialect::Engine::Postgresql && !serverExpected.isEmpty())
        expected = serverExpected;
    // A server refusing a password is the site's own server.
    const bool refusing = Fault(fault) == Fault::PathologyRefusesPassword;
    AdminSite site(engine, refusing ? engine : sqldialect::Engine::Sqlite);
    const QString tablePassword = QStringLiteral("Table-Secrete-42");
    const QString pathoPassword = QStringLiteral("Patho-Secret-42");
    const QString defaultPassword = QStringLiteral("Defaut-Secret-42");
    QString pathoAlias = site.pathology().remote();

    if (refusing) {
        adminWriteDeployment(tablePassword, defaultPassword);
        adminWriteSettings(tablePassword, 2, site.pathology().user(), QStringLiteral("pas-le-bon"),
                           pathoAlias);
    } else {
        adminWriteDeployment(tablePassword, defaultPassword);
        if (Fault(fault) == Fault::UnreachablePathology)
            pathoAlias = site.config().filePath(QStringLiteral("absent/dossier/patho.sqlite"));
        if (Fault(fault) == Fault::PathologyWithoutTables) {
            pathoAlias = site.config().filePath(QStringLiteral("vide.sqlite"));
            testsupport::TestConnection::sqlite(pathoAlias)
                .exec(QStringLiteral("create table autre (x integer)"));
        }
        adminWriteSettings(tablePassword, 2, QStringLiteral("lecteur"), pathoPassword, pathoAlias);
    }

    QStringList shown{tablePassword, pathoPassword, defaultPassword};
    const testsupport::SilentServer silent;
    switch (Fault(fault)) {
    case Fault::SilentPathologyServer:
        site.writeClientIni({{QStringLiteral("pathology.sqlserver"),
                              silent.pathologySection(QStringLiteral("PostgreSQL Unicode"), 2)}});
        break;
    case Fault::SilentDepartmentServer:
        site.writeClientIni(
            {{QStringLiteral("alias.BM"), silent.aliasSection(QStringLiteral("BM"), 2)}});
        break;
    case Fault::RunAddedToTheJournal:
    case Fault::UnchainedJournal: {
        const Run created = admin({QStringLiteral("journal"), QStringLiteral("create")});
        QVERIFY2(created.exitCode == 0, qPrintable(created.describe()));
        const testsupport::TestConnection bm = site.departement();
        if (Fault(fault) == Fault::UnchainedJournal) {
            testsupport::journalAtSchema(bm, 1);
        } else {
            bm.exec(QStringLiteral(
                "INSERT INTO CfpJournalRun (RunAtUtc, OsUser, Machine, ToolVersion, Annee, "
                "Datefin, SearchStart, SearchEnd, SearchStartYear, Found, Transferred, Adjusted) "
                "VALUES ('2008-04-01 08:00:00.000', 'facturation', 'poste-1', '1.0', '0713', "
                "'2008-03-31', '2008-03-02', '2008-03-31 23:59:59.997', '2007-03-03', 1, 1, 0)"));
        }
        break;
    }
    case Fault::WrongTablePassword:
        adminWriteDeployment(QStringLiteral("Autre-Secret-42"), defaultPassword);
        shown << QStringLiteral("Autre-Secret-42");
        break;
    case Fault::MissingAlias:
        site.writeClientIni({{QStringLiteral("alias.BM"), QString()}});
        break;
    case Fault::MissingDataFile:
        site.writeClientIni({{QStringLiteral("alias.Data"),
                              QStringLiteral("[alias.Data]\nengine=sqlite\npath=%1\n\n")
                                  .arg(site.config().filePath(QStringLiteral("absente.sqlite")))}});
        break;
    case Fault::TamperedKeyCost:
        site.departement().exec(
            QStringLiteral("update AdsEncryption set OpsLimit = 4294967295, MemLimit = 8192"));
        break;
    case Fault::UnreadableBusyTimeout:
        site.writeClientIni(
            {{QStringLiteral("alias.BM"), QStringLiteral("[alias.BM]\nengine=sqlite\npath=%1\n"
                                                         "busy_timeout_ms=10 000\n\n")
                                              .arg(departementTarget().path)}});
        break;
    case Fault::DuplicateAliasSection:
    case Fault::DuplicateAliasKey: {
        const QString other = site.config().filePath(QStringLiteral("autre.sqlite"));
        testsupport::TestConnection::sqlite(other);
        site.writeClientIni({{QStringLiteral("alias.BM"),
                              QStringLiteral("[alias.BM]\nengine=sqlite\npath=%1\n%2path=%3\n\n")
                                  .arg(departementTarget().path,
                                       Fault(fault) == Fault::DuplicateAliasSection
                                           ? QStringLiteral("\n[ALIAS.BM]\nengine=sqlite\n")
                                           : QString(),
                                       other)}});
        break;
    }
    case Fault::ReadOnlyDepartment:
        if (engine == sqldialect::Engine::Sqlite) {
            // A write version above 2 in the header: SQLite opens the file
            // read-only, whoever runs the test (file modes do not stop root).
            QFile file(departementTarget().path);
            QVERIFY(file.open(QIODevice::ReadWrite));
            QVERIFY(file.seek(18));
            QVERIFY(file.putChar(3));
            file.close();
        } else {
            const QString database = departementTarget().database;
            testsupport::execPg(database, QStringLiteral("alter database \"%1\" set "
                                                         "default_transaction_read_only = on")
                                              .arg(database));
        }
        break;
    case Fault::MissingSVendus:
        site.departement().exec(QStringLiteral("drop table SVendus"));
        break;
    case Fault::UnquotedTemplate:
        site.writeClientIni({{QStringLiteral("pathology.sqlserver"),
                              QStringLiteral("[pathology.sqlserver]\nconnection=Driver=SQLite3;"
                                             "Database=${remote};Timeout=2000\n\n")}});
        break;
    case Fault::DeploymentReadableByOthers:
        QVERIFY(QFile::setPermissions(site.config().filePath(QStringLiteral("deployment.ini")),
                                      QFile::ReadOwner | QFile::WriteOwner | QFile::ReadOther));
        break;
    default:
        break;
    }

    const Run run = admin({QStringLiteral("check")});
    QVERIFY2(run.exitCode == exitCode, qPrintable(run.all()));
    for (const QString &text : expected)
        QVERIFY2(run.out.contains(text),
                 qPrintable(QStringLiteral("« %1 » missing from:\n%2").arg(text, run.all())));
    checkNoSecret(run, shown << QStringLiteral("pas-le-bon"));
    // The same through --config-dir, from a process whose own folder is elsewhere.
    if (Fault(fault) == Fault::None) {
        testsupport::ConfigFolder elsewhere;
        const Run again =
            admin({QStringLiteral("--config-dir"), site.config().path(), QStringLiteral("check")});
        QVERIFY2(again.exitCode == 0, qPrintable(again.all()));
    }
}

void AdminToolTest::invalidTextOnStandardInputIsRefused_data()
{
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
    QTest::newRow("a Latin-1 letter in the table password of write-deployment")
        << deployment << QByteArray("caf\xe9-Secret\nPatho-Secret-7\n");
    QTest::newRow("a sequence cut at the end of the default password")
        << deployment << QByteArray("Tab1e-Secret-7\nPatho-Secret\xc3\n");
    QTest::newRow("an encoded surrogate in the pathology password of write-settings")
        << settings << QByteArray("Tab1e-Secret-7\nPatho\xed\xa0\x80Secret\n");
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
    QVERIFY2(run.err.contains(QStringLiteral("n'est pas du texte valide")) &&
                 run.err.contains(QStringLiteral("rien n'a été écrit")),
             qPrintable(run.err));
    QVERIFY(!run.all().contains(QStringLiteral("Secret")));
    QVERIFY(!QFileInfo::exists(site.config().filePath(QStringLiteral("deployment.ini"))));
    QVERIFY(!hasSettingsTable(site));
}

enum class OldFile { Damaged, ExtraKeys, SymlinkToOtherFile, DanglingSymlink, Folder };

void AdminToolTest::writeDeploymentReplacesWhatWasThere_data()
{
    QTest::addColumn<int>("oldFile");
    QTest::addColumn<int>("exitCode");
    QTest::newRow("2000 random bytes are replaced by exactly the two keys")
        << int(OldFile::Damaged) << 0;
    QTest::newRow("other groups and keys do not survive") << int(OldFile::ExtraKeys) << 0;
#ifdef Q_OS_UNIX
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
    QVERIFY(QDir().mkpath(config.path()));
    const QString file = config.filePath(QStringLiteral("deployment.ini"));
    const QString target = elsewhere.filePath(QStringLiteral("notes.txt"));
    const QByteArray notes("Notes de l'administrateur\n");
    const QFile::Permissions readable =
        QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup | QFile::ReadOther;
    const auto writeBytes = [](const QString &path, const QByteArray &bytes) {
        QFile out(path);
        QVERIFY(out.open(QIODevice::WriteOnly));
        out.write(bytes);
    };
    switch (OldFile(oldFile)) {
    case OldFile::Damaged: {
        QByteArray junk(2000, Qt::Uninitialized);
        quint32 seed = 11;
        for (char &c : junk) {
            seed = seed * 1103515245U + 12345U;
            c = char(seed >> 16);
        }
        writeBytes(file, junk);
        QVERIFY(QFile::setPermissions(file, QFile::ReadOwner | QFile::WriteOwner));
        break;
    }
    case OldFile::ExtraKeys:
        writeBytes(file, "[deployment]\nConfigIntegPassword=ancien\nAutre=1\n[autre]\nx=2\n");
        break;
    case OldFile::SymlinkToOtherFile:
        writeBytes(target, notes);
        QVERIFY(QFile::setPermissions(target, readable));
        QVERIFY(QFile::link(target, file));
        break;
    case OldFile::DanglingSymlink:
        QVERIFY(QFile::link(target, file));
        break;
    case OldFile::Folder:
        QVERIFY(QDir().mkpath(QDir(file).filePath(QStringLiteral("dedans"))));
        break;
    }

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
    QCOMPARE(QDir(config.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
             expected);
    if (written)
        QCOMPARE(QFileInfo(config.filePath(QStringLiteral("journal-signing.key"))).permissions() &
                     ~(QFile::ReadUser | QFile::WriteUser),
                 QFile::ReadOwner | QFile::WriteOwner);
    if (OldFile(oldFile) == OldFile::Folder) {
        QVERIFY2(run.err.contains(QStringLiteral("est un dossier")), qPrintable(run.err));
        QVERIFY(QFileInfo::exists(QDir(file).filePath(QStringLiteral("dedans"))));
        return;
    }
    QVERIFY2(run.out.contains(QStringLiteral("Réglages de déploiement écrits")),
             qPrintable(run.out));
    const QFileInfo info(file);
    QVERIFY(info.isFile() && !info.isSymLink());
#ifdef Q_OS_UNIX
    QCOMPARE(info.permissions() & ~(QFile::ReadUser | QFile::WriteUser),
             QFile::ReadOwner | QFile::WriteOwner);
#endif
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
    if (OldFile(oldFile) == OldFile::DanglingSymlink)
        QVERIFY(!QFileInfo::exists(target));
}

void AdminToolTest::shortPasswordsLeaveMessagesWhole()
{
    QFETCH_GLOBAL(sqldialect::Engine, engine);
    AdminSite site(engine);
    adminWriteDeployment(QStringLiteral("a"), QStringLiteral("b"));
    // A pathology database without Stains: the driver's message holds "table".
    const testsupport::PathologyDatabase withoutStains(sqldialect::Engine::Sqlite,
                                                       site.config().path());
    withoutStains.connection().exec(QStringLiteral("DROP TABLE Stains"));
    const QString &pathology = withoutStains.remote();
    adminWriteSettings(QStringLiteral("a"), 2, QStringLiteral("lecteur"), QStringLiteral("table"),
                       pathology);
    const Run run = admin({QStringLiteral("check")});
    QCOMPARE(run.exitCode, 1);
    QVERIFY2(!run.all().contains(QStringLiteral("***")), qPrintable(run.all()));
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

QString catalogDefinition(sqldialect::Engine engine)
{
    const QString blob =
        engine == sqldialect::Engine::Sqlite ? QStringLiteral("BLOB") : QStringLiteral("BYTEA");
    return QStringLiteral("create table AdsEncryption (TableName varchar(128) primary key, Salt %1 "
                          "not null, OpsLimit bigint not null, MemLimit bigint not null, Verifier "
                          "%1 not null)")
        .arg(blob);
}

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
    if (engine == sqldialect::Engine::Sqlite) {
        site.departement().exec(
            QStringLiteral("create trigger full_disk before insert on AdsEncryption "
                           "begin select raise(abort, 'database or disk is full'); "
                           "end"));
    } else {
        site.departement().exec(
            QStringLiteral("create function full_disk() returns trigger language "
                           "plpgsql as $$ begin raise exception 'could not extend "
                           "file: No space left on device'; end $$"));
        site.departement().exec(
            QStringLiteral("create trigger full_disk before insert on AdsEncryption "
                           "for each row execute function full_disk()"));
    }
    const QStringList input{QStringLiteral("Tab1e-Secret-7"), QStringLiteral("Patho-Secret-7")};
    const Run refused = admin(settingsArguments(), input);
    QCOMPARE(refused.exitCode, 1);
    QVERIFY2(refused.err.contains(QStringLiteral("Enregistrement de la table chiffrée")),
             qPrintable(refused.err));
    QVERIFY(!hasSettingsTable(site));

    // Once the disk has room again, the command simply succeeds.
    site.departement().exec(
        QStringLiteral("drop trigger full_disk") +
        (engine == sqldialect::Engine::Sqlite ? QString() : QStringLiteral(" on AdsEncryption")));
    const Run written = admin(settingsArguments(), input);
    QVERIFY2(written.exitCode == 0, qPrintable(written.all()));
    DataAccess data;
    data.ConfigInteg.open();
    QCOMPARE(data.ConfigInteg.recordCount(), 1);
    QCOMPARE(data.ConfigIntegPathoPassword.asString(), QStringLiteral("Patho-Secret-7"));
}

void AdminToolTest::halfMadeSettingsTableIsRepairedOnlyWhenAsked_data()
{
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
    site.departement().exec(catalogDefinition(engine));
    site.departement().exec(
        QStringLiteral("create table Configinteg (RecNo bigint primary key, Sealed %1 not null)")
            .arg(blob));
    if (!halfMade)
        site.departement().exec(QStringLiteral("insert into Configinteg values (1, 'x')"));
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
    QCOMPARE(tableRows(), halfMade ? 0 : 1);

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
    DataAccess data;
    data.ConfigInteg.open();
    QCOMPARE(data.ConfigInteg.recordCount(), 1);
    QCOMPARE(data.ConfigIntegPathoUser.asString(), QStringLiteral("lecteur"));
    QCOMPARE(data.ConfigIntegPathoPassword.asString(), QStringLiteral("Patho-Secret-7"));
    data.ConfigInteg.close();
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
    const Run created = admin({QStringLiteral("journal"), QStringLiteral("create")});
    QVERIFY2(created.exitCode == 0, qPrintable(created.all()));
    site.departement().exec(QStringLiteral(
        "INSERT INTO CfpJournalRun (RunAtUtc, OsUser, Machine, ToolVersion, Annee, Datefin, "
        "SearchStart, SearchEnd, SearchStartYear, Found, Transferred, Adjusted) VALUES "
        "('2025-03-30 02:30:00.000', 'facturation', 'poste-1', '1.0', '0713', '2008-03-31', "
        "'2008-03-02', '2008-03-31 23:59:59.997', '2007-03-03', 1, 1, 1)"));
    QProcessEnvironment paris = QProcessEnvironment::systemEnvironment();
    paris.insert(QStringLiteral("TZ"), QStringLiteral("Europe/Paris"));
    const Run listed =
        testsupport::runProgram(QStringLiteral(CFP_ADMIN_EXE),
                                {QStringLiteral("journal"), QStringLiteral("list")}, {}, paris);
    QVERIFY2(listed.exitCode == 0, qPrintable(listed.all()));
    QVERIFY2(listed.out.contains(QStringLiteral("2025-03-30 02:30:00 UTC")),
             qPrintable(listed.all()));
    const Run shown = testsupport::runProgram(
        QStringLiteral(CFP_ADMIN_EXE),
        {QStringLiteral("journal"), QStringLiteral("show"), QStringLiteral("1")}, {}, paris);
    QVERIFY2(shown.exitCode == 0, qPrintable(shown.all()));
    QVERIFY2(shown.out.contains(QStringLiteral("Opération n° 1 du 2025-03-30 02:30:00 UTC par "
                                               "facturation sur poste-1")),
             qPrintable(shown.all()));
}

int main(int argc, char **argv)
{
    testsupport::prepareProcess();
    QCoreApplication app(argc, argv);
    AdminToolTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "test_admin_tool.moc"
