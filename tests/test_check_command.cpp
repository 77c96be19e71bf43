// cfp-admin check: one case a fault of the site, each reported at its own
// step with its correction, the steps after it not checked.
#include "data/config/client_config.h"
#include "tests/support/admin_site.h"
#include "tests/support/engine_rows.h"
#include "tests/support/journal_versions.h"
#include "tests/support/silent_server.h"
#include "tests/support/test_connection.h"
#include "tests/support/testsupport.h"
#include "tools/driver_warnings.h"

#include <memory>
#include <QCoreApplication>
#include <QFile>
#include <QRegularExpression>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QTest>

namespace {

using admintest::admin;
using admintest::AdminSite;
using admintest::adminWriteDeployment;
using admintest::adminWriteSettings;
using admintest::checkNoSecret;
using admintest::departementTarget;
using admintest::Run;

// Builds a sound site in a scratch configuration, spoils it in one way, runs the check command on
// it and compares its exit code and output. A Fault names the spoiling: the data method stores it
// in a row beside the texts expected, and the test method turns it back into an action. Three
// faults act while the deployment and the settings are written; the others, except None, act in
// the switch that follows. The order matters, since several of them alter a file or a table that
// the earlier writing has just filled. A last test covers the capture of driver warnings by
// itself.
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

} // namespace

class CheckCommandTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // Qt Test crosses these global rows with each method's own rows, so every fault is tried for
    // each engine listed; QFETCH_GLOBAL reads the engine from here.
    void initTestCase_data() { testsupport::addEngineRows(); }
    void init() { CFP_REQUIRE_ENGINE(); }
    // Qt Test calls this after each row, a failed one too, so the folder chosen by one case is not
    // still set when the next begins.
    void cleanup() { clientconfig::setFolder({}); }

    void checkReportsEachFailureAsSuch_data();
    void checkReportsEachFailureAsSuch();
    void driverWarningsAreKept();
};

// The expected texts of a row are fragments, each sought by itself in the output: their order is
// not compared. A « non vérifié » fragment proves that a step was skipped because of the failure,
// a « correct » one that a step which does not depend on it was still run.
void CheckCommandTest::checkReportsEachFailureAsSuch_data()
{
    // Stored as an int and cast back with Fault(fault). QFETCH insists on the column's exact type,
    // so the two must change together.
    QTest::addColumn<int>("fault");
    // The faults only one engine has: a SQLite file's, the client.ini of a
    // SQLite site, or the server's refusal.
    QTest::addColumn<testsupport::CaseEngine>("caseEngine");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QStringList>("expected");
    // An empty list means that the texts of expected hold for both engines. Only the read-only
    // department row fills it.
    QTest::addColumn<QStringList>("serverExpected"); // on PostgreSQL when it differs
    // Shared by the rows in which the settings record cannot be read. The pathology user, password
    // and alias are in that record, so without it there is nothing to connect with.
    const QStringList pathologyNotChecked{
        QStringLiteral("Connexion au serveur de pathologie : non vérifié"),
        QStringLiteral("Lecture de subrequests_VN : non vérifié")};
    // The « 2 » and « lecteur » come from the adminWriteSettings call of the test method. The
    // fragments about Periodes and the settings stop before their closing parenthesis, so what
    // follows there may change without failing the row.
    QTest::newRow("a complete configuration passes every step")
        << int(Fault::None) << testsupport::kEveryEngine << 0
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
    // The journal itself is present and of the right schema, so that step stays correct and only
    // the chain fails. The last fragment shows that a broken chain does not hold back the
    // pathology reads.
    QTest::newRow("a run added to the journal by hand fails the chain's step")
        << int(Fault::RunAddedToTheJournal) << testsupport::kEveryEngine << 1
        << QStringList{QStringLiteral("Journal des opérations : correct (présent, schéma 3"),
                       QStringLiteral("Chaîne du journal des opérations : ÉCHEC"),
                       QStringLiteral("Chaîne rompue : L'opération n° 1 a été ajoutée : elle "
                                      "n'a pas de place dans la chaîne"),
                       QStringLiteral("Correction : « cfp-admin journal verify » nomme"),
                       QStringLiteral("Lecture de Stains : correct")}
        << QStringList();
    QTest::newRow("a journal of schema 1 is sent to its upgrade")
        << int(Fault::UnchainedJournal) << testsupport::kEveryEngine << 1
        << QStringList{QStringLiteral("Journal des opérations : correct (présent, schéma 1"),
                       QStringLiteral("Chaîne du journal des opérations : ÉCHEC"),
                       QStringLiteral("« cfp-admin journal create --upgrade » le met à "
                                      "niveau et l'enchaîne")}
        << QStringList();
    // The record is encrypted under one table password and the deployment file is then given
    // another, so the fault shows where the record is deciphered and not where the deployment is
    // read.
    QTest::newRow("a wrong ConfigIntegPassword is reported as the table password")
        << int(Fault::WrongTablePassword) << testsupport::kEveryEngine << 1
        << QStringList{QStringLiteral("Enregistrement des réglages d'intégration : ÉCHEC"),
                       QStringLiteral("Mot de passe de chiffrement incorrect"),
                       QStringLiteral("Correction : ConfigIntegPassword"),
                       QStringLiteral("cfp-admin write-deployment")} +
               pathologyNotChecked
        << QStringList();
    // Only BM is taken away. Data must still be reported correct, whereas the settings record,
    // kept in the department database, is out of reach, and the pathology steps with it.
    QTest::newRow("an alias missing from client.ini is reported as unresolved")
        << int(Fault::MissingAlias) << testsupport::kEveryEngine << 1
        << QStringList{QStringLiteral("Alias « BM » (base du département) : ÉCHEC"),
                       QStringLiteral("L'alias \"BM\" n'est pas défini"),
                       QStringLiteral("[alias.BM]"),
                       QStringLiteral("Alias « Data » (base générale) : correct"),
                       QStringLiteral("Enregistrement des réglages d'intégration : non vérifié")} +
               pathologyNotChecked
        << QStringList();
    QTest::newRow("an unreachable pathology server is reported at the connection")
        << int(Fault::UnreachablePathology) << testsupport::kEveryEngine << 1
        << QStringList{QStringLiteral("Enregistrement des réglages d'intégration : correct"),
                       QStringLiteral("Connexion au serveur de pathologie : ÉCHEC"),
                       QStringLiteral("PathoAlias"),
                       QStringLiteral("Lecture de subrequests_VN : non vérifié")}
        << QStringList();
    // Without bounds, check derived a key for hours.
    QTest::newRow("a tampered key cost is refused at once")
        << int(Fault::TamperedKeyCost) << testsupport::kEveryEngine << 1
        << QStringList{QStringLiteral("Enregistrement des réglages d'intégration : ÉCHEC"),
                       QStringLiteral("hors des bornes"), QStringLiteral("OpsLimit 4294967295")} +
               pathologyNotChecked
        << QStringList();
    // Reading is still allowed, so the settings record and the pathology steps pass and the write
    // step alone fails.
    QTest::newRow("a read-only department database is reported before any run")
        << int(Fault::ReadOnlyDepartment) << testsupport::kEveryEngine
        << 1
        // SQLite refuses the update; PostgreSQL the temporary table already,
        // told as the read-only server it is rather than in its own words.
        << QStringList{QStringLiteral("Enregistrement des réglages d'intégration : correct"),
                       QStringLiteral("Écriture dans la base du département : ÉCHEC"),
                       QStringLiteral("La mise à jour de SVendus est refusée"),
                       QStringLiteral("readonly database"),
                       QStringLiteral("Lecture de Stains : correct")}
        << QStringList{QStringLiteral("Enregistrement des réglages d'intégration : correct"),
                       QStringLiteral("Écriture dans la base du département : ÉCHEC"),
                       QStringLiteral("La création d'une table temporaire est refusée"),
                       QStringLiteral("serveur en lecture seule (réplique)"),
                       QStringLiteral("Lecture de Stains : correct")};
    QTest::newRow("a department database without SVendus is reported at the write")
        << int(Fault::MissingSVendus) << testsupport::kEveryEngine << 1
        << QStringList{QStringLiteral("Écriture dans la base du département : ÉCHEC"),
                       QStringLiteral("SVendus")}
        << QStringList();
    // The connection step must not be tried with a truncated template, hence its « non vérifié ».
    QTest::newRow("a template cut at its first semicolon (no quotes) is refused")
        << int(Fault::UnquotedTemplate) << testsupport::kEveryEngine << 1
        << QStringList{QStringLiteral("Modèle de connexion au serveur de pathologie : ÉCHEC"),
                       QStringLiteral("${server}, ${database} ou ${remote}"),
                       QStringLiteral("sans guillemets"),
                       QStringLiteral("Connexion au serveur de pathologie : non vérifié")}
        << QStringList();
    // Both reads are expected to fail, each under its own name: the failure of the first does not
    // stop the second from being tried.
    QTest::newRow("a pathology database without its tables is reported at the reads")
        << int(Fault::PathologyWithoutTables) << testsupport::kEveryEngine << 1
        << QStringList{QStringLiteral("Connexion au serveur de pathologie : correct"),
                       QStringLiteral("Lecture de subrequests_VN : ÉCHEC"),
                       QStringLiteral("Lecture de Stains : ÉCHEC")}
        << QStringList();
    // Before, check waited for ever on either.
    QTest::newRow("a pathology server that takes the connection and never answers")
        << int(Fault::SilentPathologyServer) << testsupport::kSqliteCase << 1
        << QStringList{QStringLiteral("Connexion au serveur de pathologie : ÉCHEC"),
                       QStringLiteral("n'a pas répondu dans le délai de connexion de 2 s (clé "
                                      "login_timeout_s de la section [pathology.sqlserver]"),
                       QStringLiteral("Lecture de subrequests_VN : non vérifié")}
        << QStringList();
    // The rest of the site stays on SQLite; only the BM section is replaced by one that points at
    // the silent server. The settings record is behind BM and so is not checked.
    QTest::newRow("a department server that takes the connection and never answers")
        << int(Fault::SilentDepartmentServer) << testsupport::kSqliteCase << 1
        << QStringList{QStringLiteral("Alias « BM » (base du département) : ÉCHEC"),
                       QStringLiteral("n'a pas répondu dans le délai de connexion de 2 s (clé "
                                      "connect_timeout_s de la section [alias.BM]"),
                       QStringLiteral("Enregistrement des réglages d'intégration : non vérifié")}
        << QStringList();
    // The failure is confined to the general database: its Periodes table is not checked, while
    // the pathology server, reached through the settings in BM, still is.
    QTest::newRow("an alias whose database file is missing")
        << int(Fault::MissingDataFile) << testsupport::kSqliteCase << 1
        << QStringList{QStringLiteral("Alias « Data » (base générale) : ÉCHEC"),
                       QStringLiteral("introuvable"), QStringLiteral("clé path"),
                       QStringLiteral("Table Periodes de la base générale : non vérifié"),
                       QStringLiteral("Connexion au serveur de pathologie : correct")}
        << QStringList();
    QTest::newRow("a busy timeout that cannot be read is refused, not taken as 0")
        << int(Fault::UnreadableBusyTimeout) << testsupport::kSqliteCase << 1
        << QStringList{QStringLiteral("Alias « BM » (base du département) : ÉCHEC"),
                       QStringLiteral("clé busy_timeout_ms : « 10 000 »"),
                       QStringLiteral("Écriture dans la base du département : non vérifié")}
        << QStringList();
    // The fragments stop before the line numbers, which depend on where the section falls in the
    // site's client.ini. The alias is not tried at all, since either section could be the one
    // meant.
    QTest::newRow("a second alias section in capitals is refused as ambiguous")
        << int(Fault::DuplicateAliasSection) << testsupport::kSqliteCase << 1
        << QStringList{QStringLiteral("Fichier de configuration du client : ÉCHEC"),
                       QStringLiteral("est ambigu : la section [ALIAS.BM] de la ligne "),
                       QStringLiteral("reprend la section [alias.BM] de la ligne "),
                       QStringLiteral("Alias « BM » (base du département) : non vérifié (fichier "
                                      "de configuration du client ambigu)")}
        << QStringList();
    // An ambiguity anywhere in client.ini puts the whole file in doubt, so even the pathology
    // connection, whose section is not the repeated one, is left unchecked.
    QTest::newRow("a key given twice is refused as ambiguous")
        << int(Fault::DuplicateAliasKey) << testsupport::kSqliteCase << 1
        << QStringList{QStringLiteral("Fichier de configuration du client : ÉCHEC"),
                       QStringLiteral("est ambigu : la clé path de la section [alias.BM] est "
                                      "donnée deux fois, ligne "),
                       QStringLiteral("Connexion au serveur de pathologie : non vérifié")}
        << QStringList();
#ifdef Q_OS_UNIX
    // Built on Unix alone: the case rests on the read bit for others, and the correction it
    // expects is a chmod.
    QTest::newRow("a deployment file that others can read is refused")
        << int(Fault::DeploymentReadableByOthers) << testsupport::kSqliteCase << 1
        << QStringList{QStringLiteral("Réglages de déploiement : ÉCHEC"),
                       QStringLiteral("chmod 600"),
                       QStringLiteral("Enregistrement des réglages d'intégration : non vérifié")}
        << QStringList();
#endif
    QTest::newRow("a pathology server refusing the password")
        << int(Fault::PathologyRefusesPassword) << testsupport::kServerCase << 1
        << QStringList{QStringLiteral("Connexion au serveur de pathologie : ÉCHEC"),
                       QStringLiteral("Lecture de subrequests_VN : non vérifié")}
        << QStringList();
}

// Each case goes through the same order: site, deployment file, settings record, damage, check,
// comparison. The record must be written while the table password is still the right one, and the
// damage must be complete before the command runs, because the command reads the site afresh.
void CheckCommandTest::checkReportsEachFailureAsSuch()
{
    QFETCH_GLOBAL(sqldialect::Engine, engine);
    QFETCH(int, fault);
    QFETCH(int, exitCode);
    QFETCH(QStringList, expected);
    QFETCH(QStringList, serverExpected);
    CFP_FETCH_CASE_ENGINE();
    if (engine == sqldialect::Engine::Postgresql && !serverExpected.isEmpty())
        expected = serverExpected;
    // A server refusing a password is the site's own server.
    const bool refusing = Fault(fault) == Fault::PathologyRefusesPassword;
    // In the other cases the pathology database is a SQLite file, even when the department is on
    // PostgreSQL.
    AdminSite site(engine, refusing ? engine : sqldialect::Engine::Sqlite);
    // The three secrets differ from one another, so that one found in the output tells which
    // setting leaked. They are gathered in shown, for checkNoSecret at the end.
    const QString tablePassword = QStringLiteral("Table-Secrete-42");
    const QString pathoPassword = QStringLiteral("Patho-Secret-42");
    const QString defaultPassword = QStringLiteral("Defaut-Secret-42");
    QString pathoAlias = site.pathology().remote();

    if (refusing) {
        adminWriteDeployment(tablePassword, defaultPassword);
        // The user is a real one of the server and only the password is wrong, so the refusal is
        // about the password and not about an unknown user.
        adminWriteSettings(tablePassword, 2, site.pathology().user(), QStringLiteral("pas-le-bon"),
                           pathoAlias);
    } else {
        adminWriteDeployment(tablePassword, defaultPassword);
        // SQLite creates a missing file but not a missing folder. A path through absent/dossier
        // therefore cannot be opened, where a mere missing file name might be.
        if (Fault(fault) == Fault::UnreachablePathology)
            pathoAlias = site.config().filePath(QStringLiteral("absent/dossier/patho.sqlite"));
        // Creating the table autre makes vide.sqlite a real database that opens, while
        // subrequests_VN and Stains are lacking. The connection step can then pass and the reads
        // fail.
        if (Fault(fault) == Fault::PathologyWithoutTables) {
            pathoAlias = site.config().filePath(QStringLiteral("vide.sqlite"));
            testsupport::TestConnection::sqlite(pathoAlias)
                .exec(QStringLiteral("create table autre (x integer)"));
        }
        adminWriteSettings(tablePassword, 2, QStringLiteral("lecteur"), pathoPassword, pathoAlias);
    }

    // A case that brings in another secret must add it here, as the wrong table password does
    // below, or the output is not searched for it.
    QStringList shown{tablePassword, pathoPassword, defaultPassword};
    // Declared outside the switch so that it lives until the end of the method. Inside a case it
    // would be destroyed before the check command connects, and the connection would be refused at
    // once instead of left waiting.
    const testsupport::SilentServer silent;
    switch (Fault(fault)) {
    case Fault::SilentPathologyServer:
        // The 2 passed here is the « délai de connexion de 2 s » of the expected text; change both
        // together. The same holds for the department server below.
        site.writeClientIni({{QStringLiteral("pathology.sqlserver"),
                              silent.pathologySection(QStringLiteral("PostgreSQL Unicode"), 2)}});
        break;
    case Fault::SilentDepartmentServer:
        site.writeClientIni(
            {{QStringLiteral("alias.BM"), silent.aliasSection(QStringLiteral("BM"), 2)}});
        break;
    case Fault::RunAddedToTheJournal:
    case Fault::UnchainedJournal: {
        // The journal has to exist before it can be spoiled. A failure here stops the case at
        // once, before the SQL that follows meets a table that is not there.
        const Run created = admin({QStringLiteral("journal"), QStringLiteral("create")});
        QVERIFY2(created.exitCode == 0, qPrintable(created.describe()));
        const testsupport::TestConnection bm = site.departement();
        if (Fault(fault) == Fault::UnchainedJournal) {
            // Takes the new journal back to schema 1, which has no chain to verify: the expected
            // correction is an upgrade, not a search for a broken link.
            testsupport::journalAtSchema(bm, 1);
        } else {
            // Plain SQL writes the run without going through the journal's own code, so nothing
            // links it into the chain. The journal was created just above and is empty, hence the
            // « opération n° 1 » of the expected message.
            bm.exec(QStringLiteral(
                "INSERT INTO CfpJournalRun (RunAtUtc, OsUser, Machine, ToolVersion, Annee, "
                "Datefin, SearchStart, SearchEnd, SearchStartYear, Found, Transferred, Adjusted) "
                "VALUES ('2008-04-01 08:00:00.000', 'facturation', 'poste-1', '1.0', '0713', "
                "'2008-03-31', '2008-03-02', '2008-03-31 23:59:59.997', '2007-03-03', 1, 1, 0)"));
        }
        break;
    }
    case Fault::WrongTablePassword:
        // Rewrites the deployment file only. The settings record keeps the encryption made with
        // Table-Secrete-42, which Autre-Secret-42 cannot open. The new password joins the secrets
        // that must not be shown.
        adminWriteDeployment(QStringLiteral("Autre-Secret-42"), defaultPassword);
        shown << QStringLiteral("Autre-Secret-42");
        break;
    case Fault::MissingAlias:
        // An empty text in place of the section leaves client.ini with no [alias.BM].
        site.writeClientIni({{QStringLiteral("alias.BM"), QString()}});
        break;
    case Fault::MissingDataFile:
        // Nothing creates absente.sqlite. The expected « introuvable » also proves that the
        // command does not let SQLite make an empty file and then call the alias correct.
        site.writeClientIni({{QStringLiteral("alias.Data"),
                              QStringLiteral("[alias.Data]\nengine=sqlite\npath=%1\n\n")
                                  .arg(site.config().filePath(QStringLiteral("absente.sqlite")))}});
        break;
    case Fault::TamperedKeyCost:
        // 4294967295 is 2^32 - 1, the largest unsigned 32-bit number. The cost is read from the
        // table before the password is tried, so it has to be held against bounds before any key
        // is derived. The update has no where clause and touches every row.
        site.departement().exec(
            QStringLiteral("update AdsEncryption set OpsLimit = 4294967295, MemLimit = 8192"));
        break;
    case Fault::UnreadableBusyTimeout:
        // The path is the real department file, so the blank inside 10 000 is the only thing that
        // can make the alias fail.
        site.writeClientIni(
            {{QStringLiteral("alias.BM"), QStringLiteral("[alias.BM]\nengine=sqlite\npath=%1\n"
                                                         "busy_timeout_ms=10 000\n\n")
                                              .arg(departementTarget().path)}});
        break;
    case Fault::DuplicateAliasSection:
    case Fault::DuplicateAliasKey: {
        // The second path leads to a database that does exist. The refusal can then come only from
        // the repetition, not from a missing file.
        const QString other = site.config().filePath(QStringLiteral("autre.sqlite"));
        testsupport::TestConnection::sqlite(other);
        // With the section fault, %2 opens [ALIAS.BM] between the two paths; with the key fault it
        // is empty and the two path lines follow each other in [alias.BM]. The three texts go
        // through a single arg call, so a percent sign in a path is not taken for a placeholder.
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
            // Offset 18 of the SQLite header is the write version. The read version, in the next
            // byte, is left alone so that the file can still be read.
            QVERIFY(file.seek(18));
            QVERIFY(file.putChar(3));
            // Closing flushes the byte to the disk, which must be done before the command opens
            // the file.
            file.close();
        } else {
            const QString database = departementTarget().database;
            // PostgreSQL applies this default to sessions opened afterwards, so the command's own
            // connection starts read-only. The double quotes keep the database name as it is
            // written.
            testsupport::execPg(database, QStringLiteral("alter database \"%1\" set "
                                                         "default_transaction_read_only = on")
                                              .arg(database));
        }
        break;
    case Fault::MissingSVendus:
        site.departement().exec(QStringLiteral("drop table SVendus"));
        break;
    case Fault::UnquotedTemplate:
        // Without quotes, QSettings takes the semicolon for the start of a comment and keeps only
        // Driver=SQLite3. The ${remote} that followed is lost, so the template names no server,
        // database or remote.
        site.writeClientIni({{QStringLiteral("pathology.sqlserver"),
                              QStringLiteral("[pathology.sqlserver]\nconnection=Driver=SQLite3;"
                                             "Database=${remote};Timeout=2000\n\n")}});
        break;
    case Fault::DeploymentReadableByOthers:
        QVERIFY(QFile::setPermissions(site.config().filePath(QStringLiteral("deployment.ini")),
                                      QFile::ReadOwner | QFile::WriteOwner | QFile::ReadOther));
        break;
    // Reached by None and by the three faults already applied while the settings were written. A
    // new Fault without its own case also lands here, with no compiler warning, and is then run on
    // a sound site.
    default:
        break;
    }

    const Run run = admin({QStringLiteral("check")});
    QVERIFY2(run.exitCode == exitCode, qPrintable(run.all()));
    // The texts are sought in the standard output alone, while a failure prints everything the
    // command wrote.
    for (const QString &text : expected)
        QVERIFY2(run.out.contains(text),
                 qPrintable(QStringLiteral("« %1 » missing from:\n%2").arg(text, run.all())));
    // Run for every row, the successful one included: neither a report of success nor an error may
    // repeat a password.
    checkNoSecret(run, shown << QStringLiteral("pas-le-bon"));
    // The same through --config-dir, from a process whose own folder is elsewhere.
    if (Fault(fault) == Fault::None) {
        // Built before the second run, so that the process's folder is no longer the site's. Only
        // the explicit --config-dir can then lead the command to the sound configuration.
        testsupport::ConfigFolder elsewhere;
        const Run again =
            admin({QStringLiteral("--config-dir"), site.config().path(), QStringLiteral("check")});
        QVERIFY2(again.exitCode == 0, qPrintable(again.all()));
    }
}

// Qt's PostgreSQL driver tells a prepared statement it cannot free by a
// warning only: the capture each step runs under keeps it, and passes it on.
void CheckCommandTest::driverWarningsAreKept()
{
    CFP_SERVER_ONLY();
    const QString name = QStringLiteral("driver_warnings");
    QStringList kept;
    QStringList keptOutside;
    {
        // The connection and its queries live in this inner block because removeDatabase, called
        // after it, needs them all destroyed: Qt warns when a connection is removed while still in
        // use.
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QPSQL"), name);
        db.setHostName(testsupport::pgHost());
        db.setPort(testsupport::pgPort());
        db.setDatabaseName(QStringLiteral("postgres"));
        db.setUserName(testsupport::pgUser());
        QVERIFY2(db.open(), qPrintable(db.lastError().text()));
        // Held by pointer so that the test chooses the moment of its destruction, which is when
        // the driver tries to free the prepared statement.
        auto named = std::make_unique<QSqlQuery>(db);
        QVERIFY(named->prepare(QStringLiteral("SELECT 1 WHERE 1 = ?")));
        QSqlQuery other(db);
        // Drops the statement on the server without the driver knowing. When the driver later
        // frees it, the server answers that it does not exist, and this gives the warning wanted.
        QVERIFY(other.exec(QStringLiteral("DEALLOCATE ALL")));
        // Qt Test fails the case if this message never comes, so the line also checks that the
        // capture passes the warning on.
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("Unable to free")));
        {
            // Two captures are nested, as a step's may be inside another. The warning is raised
            // while the inner one is active, so outer must stay empty.
            const check::DriverWarnings outer;
            {
                const check::DriverWarnings warnings;
                // The statement is freed here, inside the inner capture, and the texts are copied
                // before that capture ends.
                named.reset();
                kept = warnings.texts();
            }
            keptOutside = outer.texts();
        }
        db.close();
    }
    QSqlDatabase::removeDatabase(name);
    QCOMPARE(kept.size(), 1);
    QVERIFY2(kept.first().contains(QStringLiteral("does not exist")), qPrintable(kept.first()));
    // The capture a step runs under keeps its own warnings alone.
    QCOMPARE(keptOutside, QStringList());
}

// The process is prepared before the application object exists. The value of qExec, 0 when every
// row passed, becomes the exit status that the test runner reads.
int main(int argc, char **argv)
{
    testsupport::prepareProcess();
    QCoreApplication app(argc, argv);
    CheckCommandTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "test_check_command.moc"
