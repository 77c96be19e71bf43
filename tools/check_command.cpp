/*
 * Checks the workstation's configuration in dependency order and prints one line for each check.
 * command() drives a Checklist, whose step() runs a body, turns a thrown Error or a driver warning
 * into a failure with its fix, and tells whether the step passed. That answer goes through
 * skipReason() into the steps that depend on it, so one broken prerequisite gives one failure and
 * a row of "non vérifié" lines. A single DataAccess is shared throughout: the alias steps open its
 * connections, and the later steps work on them. Passwords are handed to Output as soon as they
 * are read, before any later message could carry them.
 */
#include "tools/check_command.h"

#include "data/common/error.h"
#include "data/config/client_config.h"
#include "data/config/ini_file.h"
#include "data/data_access.h"
#include "data/local/ads_connection.h"
#include "data/local/ads_table.h"
#include "data/patho/odbc_connection_string.h"
#include "data/patho/sd_database.h"
#include "data/patho/sd_query.h"
#include "tools/admin_commands.h"
#include "tools/command_line.h"
#include "tools/department_probe.h"
#include "tools/driver_warnings.h"
#include "tools/journal_commands.h"
#include "tools/settings_writer.h"

#include <functional>
#include <optional>
#include <QDir>
#include <QFileInfo>
#include <QString>
#include <QStringList>
#include <variant>

namespace check {

namespace {

using admin::Output;

// A failed step: what went wrong, and what to do about it.
struct Failure {
    // Printed as it stands after "ÉCHEC"; `fix` follows on its own line after "Correction :", so
    // both are written for the administrator.
    QString message;
    QString fix;
};

// What a step returns: the detail shown after "correct" (none when empty),
// or its failure.
using Outcome = std::variant<QString, Failure>;

// Runs `body`; an Error it throws becomes a failure with `fix`.
std::optional<Failure> attempt(const QString &fix, const std::function<void()> &body)
{
    // Catches Error alone; any other exception goes on through Checklist::step, which catches the
    // same type. A body that needs two different fixes wraps one part in attempt() and leaves the
    // rest to the step's own `fix`.
    try {
        body();
        return std::nullopt;
    } catch (const Error &error) {
        return Failure{error.message(), fix};
    }
}

// Why a step is not run: `earlier` when what it needs was not run either,
// else `because` when that did not pass; empty when it passed.
QString skipReason(const QString &earlier, bool passed, const QString &because)
{
    // The earlier reason wins, so that a line names the root cause. Without client.ini the « Data
    // » alias is skipped and counts as not passed, yet the Periodes line says "pas de fichier de
    // configuration du client", not that the alias failed.
    if (!earlier.isEmpty())
        return earlier;
    return passed ? QString() : because;
}

// One line per step: what was checked, then "correct", "ÉCHEC" with the
// fix, or "non vérifié" when an earlier step failed.
class Checklist {
public:
    // Keeps a reference only: `output` must outlive the list.
    explicit Checklist(Output &output) : m_output(output) {}

    // The line of `label`: "non vérifié" when `skipBecause` is not empty,
    // else the outcome of `body`, where an Error it throws is a failure with
    // `fix`. True when the step passed.
    bool step(const QString &label, const QString &skipBecause, const QString &fix,
              const std::function<Outcome()> &body)
    {
        // A skipped step answers false like a failed one, so whatever depends on it is skipped in
        // turn.
        if (!skipBecause.isEmpty()) {
            skip(label, skipBecause);
            return false;
        }
        Outcome outcome;
        // Must exist before the body runs and until its texts are read below: it gathers what the
        // database driver reports without an Error being thrown.
        const DriverWarnings warnings;
        try {
            outcome = body();
        } catch (const Error &error) {
            outcome = Failure{error.message(), fix};
        }
        // A warning turns a success into a failure, since the body may have returned normally
        // although a statement failed. A failure already found keeps its own message, which is
        // closer to the cause.
        if (!warnings.texts().isEmpty() && std::holds_alternative<QString>(outcome)) {
            outcome = Failure{QStringLiteral("Le pilote de la base a signalé une instruction en "
                                             "échec : ") +
                                  warnings.texts().join(QStringLiteral(" ; ")),
                              fix};
        }
        // The one place where failures are counted, whether the body returned a Failure, threw an
        // Error or left a driver warning; each step adds at most one.
        if (const Failure *failure = std::get_if<Failure>(&outcome)) {
            ++m_failures;
            m_output.out(label + QStringLiteral(" : ÉCHEC\n    ") + failure->message +
                         QStringLiteral("\n    Correction : ") + failure->fix);
            return false;
        }
        const QString &detail = std::get<QString>(outcome);
        // An empty detail leaves out the parentheses: "Lecture de Blocks : correct".
        m_output.out(
            label + QStringLiteral(" : correct") +
            (detail.isEmpty() ? QString() : QStringLiteral(" (") + detail + QLatin1Char(')')));
        return true;
    }
    // Also called directly, by checkPathology, for lines whose steps are not even set up. Skips
    // are counted apart from failures and appear only in the final summary.
    void skip(const QString &label, const QString &because)
    {
        ++m_skipped;
        m_output.out(label + QStringLiteral(" : non vérifié (") + because + QLatin1Char(')'));
    }
    int failures() const { return m_failures; }
    int skipped() const { return m_skipped; }

private:
    Output &m_output;
    int m_failures = 0;
    int m_skipped = 0;
};

// Says what an alias leads to, from the resolved target and without a password. For example host
// "srv", port 5432, database "bm" and no user give "PostgreSQL, hôte srv, port 5432, base bm".
QString describeTarget(const clientconfig::AliasTarget &target)
{
    if (target.engine == sqldialect::Engine::Sqlite)
        return QStringLiteral("SQLite, fichier %1").arg(QDir::cleanPath(target.path));
    // With a service name, libpq takes the connection's parameters from its service file, so the
    // service alone is shown.
    if (!target.service.isEmpty())
        return QStringLiteral("PostgreSQL, service %1").arg(target.service);
    QStringList parts;
    parts << QStringLiteral("PostgreSQL");
    if (!target.host.isEmpty())
        parts << QStringLiteral("hôte %1").arg(target.host);
    // Zero or less stands for a port that was not given, and is left out.
    if (target.port > 0)
        parts << QStringLiteral("port %1").arg(target.port);
    parts << QStringLiteral("base %1").arg(target.database);
    if (!target.user.isEmpty())
        parts << QStringLiteral("utilisateur %1").arg(target.user);
    return parts.join(QStringLiteral(", "));
}

// The fix for a target that resolved but does not open. The advice depends on the engine: a file's
// path and rights for SQLite, the server and the login for PostgreSQL. `alias` completes the
// section's name, as in [alias.BM].
QString connectFix(const clientconfig::AliasTarget &target, const QString &alias)
{
    return target.engine == sqldialect::Engine::Sqlite
               ? QStringLiteral("vérifiez le chemin du fichier (clé path de [alias.%1]) et vos "
                                "droits de lecture et d'écriture sur ce fichier")
                     .arg(alias)
               : QStringLiteral("vérifiez que le serveur PostgreSQL de [alias.%1] est joignable "
                                "et que l'utilisateur peut se connecter à cette base (son mot de "
                                "passe se met dans le fichier .pgpass de libpq, jamais dans "
                                "client.ini)")
                     .arg(alias);
}

// The alias's section, then a connection to what it designates.
bool checkAlias(Checklist &list, TAdsConnection &connection, const QString &what,
                const QString &skipBecause)
{
    // The name comes from the connection itself, so the section that is checked is the one the
    // connection uses.
    const QString alias = connection.AliasName;
    return list.step(
        QStringLiteral("Alias « %1 » (%2)").arg(alias, what), skipBecause,
        QString(), // each failure below comes with its own fix
        [&]() -> Outcome {
            // Declared outside the inner try because it is used after it. Resolving has a try of
            // its own since its fix is to edit the section, while a failed connection calls for
            // connectFix(), which needs the resolved target.
            std::optional<clientconfig::AliasTarget> target;
            try {
                target = clientconfig::resolveAlias(alias);
            } catch (const Error &error) {
                return Failure{error.message(),
                               QStringLiteral("ajoutez ou corrigez la section [alias.%1] de %2 : "
                                              "engine=sqlite avec path=FICHIER, ou "
                                              "engine=postgresql avec service=NOM ou host=, "
                                              "port=, dbname=, user=")
                                   .arg(alias, clientconfig::clientFile())};
            }
            // On success the connection stays open, and the later steps on the same database use
            // it.
            if (auto failure = attempt(connectFix(*target, alias), [&] { connection.connect(); }))
                return *failure;
            return describeTarget(*target);
        });
}

// Checks the table of periods and returns the detail of its line. Each problem is thrown as an
// Error, which the calling step turns into a failure with its own fix. The table is opened
// read-only, as nothing here writes to it.
QString periodsTable(TAdsConnection &general)
{
    TAdsTable periodes(general);
    periodes.TableName = QStringLiteral("Periodes.adt");
    periodes.ReadOnly = true;
    periodes.open();
    // Gathers the absent columns before throwing, so that one run names them all. This comes
    // before locate(), which needs the column Annee.
    QStringList missing;
    for (const char *field : {"Annee", "Periode", "Datedebut", "Datefin"}) {
        if (periodes.fieldIndex(QLatin1String(field)) < 0)
            missing << QLatin1String(field);
    }
    if (!missing.isEmpty())
        throw Error(
            QStringLiteral("Colonnes absentes : %1").arg(missing.join(QStringLiteral(", "))));
    if (periodes.recordCount() == 0)
        throw Error(QStringLiteral("La table ne contient aucune période"));
    // A missing start period is no failure, only another wording of the detail. With 12 records
    // and a start of "2024" found in Annee, the line reads "12 périodes, dont 2024 proposée au
    // démarrage"; if it is not found, the line says the list will start on the first one.
    const QString start = DataAccess::startPeriod();
    const bool hasStart = periodes.locate(QStringLiteral("Annee"), start);
    return QStringLiteral("%1 périodes%2")
        .arg(periodes.recordCount())
        .arg(hasStart
                 ? QStringLiteral(", dont %1 proposée au démarrage").arg(start)
                 : QStringLiteral(", sans %1 : la liste démarrera sur la première").arg(start));
}

// Meant for a code that isSupportedKind() has accepted: every value but 1 is named SQL Server,
// even one that is not supported, so the caller checks first.
QString kindName(int pathologie)
{
    return pathologie == 1 ? QStringLiteral("Oracle") : QStringLiteral("SQL Server");
}

// The fix for an Error once the table is known to be the encrypted one: the
// password does not open it.
QString passwordFix()
{
    return QStringLiteral("ConfigIntegPassword, dans %1, n'est pas le mot de passe de la table : "
                          "corrigez-le avec « cfp-admin write-deployment », ou réécrivez "
                          "l'enregistrement avec « cfp-admin write-settings » et le bon mot de "
                          "passe")
        .arg(clientconfig::deploymentFile());
}

// The settings record, as the window reads it at start.
Outcome settingsRecord(DataAccess &data, Output &output)
{
    // The order of the tests below matters: the table's existence, its opening, a half-made table,
    // the absence of encryption, the password, then the record. Each test has a fix of its own,
    // and each relies on the ones before it having passed.
    TAdsConnection &departement = data.AdvantageDepartement;
    if (!settingswriter::settingsTableExists(departement)) {
        return Failure{QStringLiteral("La table Configinteg n'existe pas dans la base de l'alias "
                                      "« BM »"),
                       QStringLiteral("écrivez l'enregistrement avec « cfp-admin write-settings "
                                      "», qui crée la table chiffrée")};
    }
    // The same table alone first, to tell a wrong password from anything
    // else.
    TAdsTable probe(departement);
    // Takes its name from ConfigInteg, so that the probe looks at the very table that is opened
    // for real further down.
    probe.TableName = data.ConfigInteg.TableName;
    bool halfMade = false;
    if (auto failure = attempt(
            QStringLiteral("vérifiez que l'alias « BM » désigne la base du département"), [&] {
                // No password has been given yet, so an Error here is about the table or the
                // database, and attempt() gives it that fix instead of passwordFix(). The
                // half-made test is asked only about a table that is not encrypted.
                probe.open();
                halfMade =
                    !probe.isEncrypted() && settingswriter::settingsTableHalfMade(departement);
            }))
        return *failure;
    // Tested before the plain "not encrypted" case, because a half-made table is not encrypted
    // either and would otherwise get that message, without the advice to use --repair.
    if (halfMade) {
        return Failure{settingswriter::halfMadeDescription(departement.AliasName),
                       QStringLiteral("recréez-la avec « cfp-admin write-settings … --repair » "
                                      "(au terminal, la commande le propose) : la table vide est "
                                      "remplacée, avec l'enregistrement, en une seule "
                                      "transaction")};
    }
    // Past this point the table is known to be encrypted. Errors are no longer caught here but
    // reach the step, whose fix is passwordFix(); a test moved above or below this line changes
    // the advice its errors get.
    if (!probe.isEncrypted()) {
        return Failure{QStringLiteral("La table Configinteg n'est pas chiffrée"),
                       QStringLiteral("la table Configinteg de cette base n'est pas chiffrée : "
                                      "elle n'a pas été écrite par « cfp-admin write-settings »")};
    }
    // The deployment step has passed before this one runs, so the password has been read and is
    // already among the masked secrets.
    probe.AdsEnableEncryption(data.deploymentSettings().ConfigIntegPassword);
    probe.close();

    // Then as the window opens it at start.
    data.ConfigInteg.open();
    // Comes before the fields are read, as they would have no record to come from.
    if (data.ConfigInteg.recordCount() == 0) {
        return Failure{
            QStringLiteral("La table Configinteg ne contient aucun enregistrement"),
            QStringLiteral("écrivez l'enregistrement avec « cfp-admin write-settings »")};
    }
    // Registered before the pathology steps, whose driver messages could repeat the connection
    // string: Output then masks the password in them.
    output.addSecret(data.ConfigIntegPathoPassword.asString());
    const int pathologie = data.ConfigIntegPathologie.asInteger();
    // A refused code fails the step, and so keeps checkPathology from setting up a connection for
    // a kind of server that is unknown.
    if (!settingswriter::isSupportedKind(pathologie)) {
        return Failure{QStringLiteral("Code Pathologie %1 non pris en charge (1 : Oracle ; 2, 3, "
                                      "8 : SQL Server) : la connexion de pathologie ne serait "
                                      "pas configurée")
                           .arg(pathologie),
                       QStringLiteral("réécrivez l'enregistrement avec « cfp-admin "
                                      "write-settings --pathologie 2 » (ou 1, 3, 8)")};
    }
    // The code goes in first, then the five texts in one call: arg() with several strings replaces
    // them in a single pass, so a "%4" inside a user name is left alone. The password is shown
    // only as "vide" or "renseigné". Code 2, user "lab" and server "srv" give "Pathologie 2 (SQL
    // Server), utilisateur « lab », serveur « srv », mot de passe renseigné"; several records add
    // their count.
    return QStringLiteral("Pathologie %1 (%2), utilisateur « %3 », serveur « %4 », mot de "
                          "passe %5%6")
        .arg(pathologie)
        .arg(kindName(pathologie), data.ConfigIntegPathoUser.asString(),
             data.ConfigIntegPathoAlias.asString(),
             data.ConfigIntegPathoPassword.asString().isEmpty() ? QStringLiteral("vide")
                                                                : QStringLiteral("renseigné"),
             data.ConfigInteg.recordCount() > 1
                 ? QStringLiteral("; %1 enregistrements, le premier est utilisé")
                       .arg(data.ConfigInteg.recordCount())
                 : QString());
}

// The tables and views the run's search reads, each on no row.
struct PathologyRead {
    // UTF-8 text, used both for the step and for its skipped line.
    const char *label;
    // "where 1 = 0" returns no row, yet the server still has to find the table and each named
    // column and to allow reading them, so a wrong name or a missing right shows up at no cost.
    const char *sql;
};
// A table added here is picked up by both loops of checkPathology, the one that skips and the one
// that reads.
constexpr PathologyRead kPathologyReads[] = {
    {"Lecture de subrequests_VN", "select AccessNumber, SubReqNumber, SubReqStatus, "
                                  "SubReqStatusDate from subrequests_VN where 1 = 0"},
    {"Lecture de Specimens", "select SubReqNumber, Specnum from Specimens where 1 = 0"},
    {"Lecture de Blocks", "select SpecNum, BlockNum from Blocks where 1 = 0"},
    {"Lecture de Stains", "select BlockNum, StainDate from Stains where 1 = 0"},
};

// The pathology server, through the record's settings: the connection
// template, the connection, then each table the search reads.
void checkPathology(Checklist &list, DataAccess &data, const QString &skipBecause)
{
    // The two labels are named once because each is printed from two places, skipped or run, and
    // must read the same.
    const QString templateLabel = QStringLiteral("Modèle de connexion au serveur de pathologie");
    const QString connectionLabel = QStringLiteral("Connexion au serveur de pathologie");
    // Prints every line the section would have had, two and then one for each read, six in all, so
    // that the report has the same lines whatever failed.
    if (!skipBecause.isEmpty()) {
        list.skip(templateLabel, skipBecause);
        list.skip(connectionLabel, skipBecause);
        for (const PathologyRead &read : kPathologyReads)
            list.skip(QString::fromUtf8(read.label), skipBecause);
        return;
    }
    // The record step has passed by now, so ConfigInteg is open on a record with a supported code.
    // This comes before ServerType is read, from which follows the section of client.ini,
    // [pathology.oracle] or [pathology.sqlserver].
    data.SetupDatabasePatho();
    const QString kind = data.DatabasePatho.ServerType == TSDDatabase::stOracle
                             ? QStringLiteral("oracle")
                             : QStringLiteral("sqlserver");
    // arg() goes by number, not by place: %1 is the file and %2 the kind, although %2 comes first
    // in the text. The ${…} names are part of the template shown to the administrator and are not
    // replaced here.
    const bool haveTemplate = list.step(
        templateLabel, QString(),
        QStringLiteral("la section [pathology.%2] de %1 doit avoir la clé connection, modèle de "
                       "chaîne ODBC tel que \"Driver=…;Server=${server};Database=${database};"
                       "UID=${user};PWD=${password}\" ; si le message désigne une valeur, "
                       "corrigez l'enregistrement avec « cfp-admin write-settings »")
            .arg(clientconfig::clientFile(), kind),
        [&] {
            // The template is checked first, then filled with the record's values, so that an
            // error in either is found before any connection is tried. The finished string is
            // dropped and not printed, since it can hold the password.
            odbcconnection::checkTemplate(clientconfig::pathologyTemplate(kind));
            data.DatabasePatho.connectionString();
            return QStringLiteral("[pathology.%1] de client.ini").arg(kind);
        });
    const QString noTemplate =
        skipReason(QString(), haveTemplate, QStringLiteral("pas de modèle de connexion"));
    const bool connected = list.step(
        connectionLabel, noTemplate,
        QStringLiteral("vérifiez le serveur désigné par PathoAlias, l'utilisateur et le mot de "
                       "passe de l'enregistrement (« cfp-admin write-settings »), et que le "
                       "pilote ODBC nommé dans [pathology.%1] est installé (odbcinst -q -d)")
            .arg(kind),
        [&] {
            // Leaves the connection open for the reads below; it is closed at the end of the
            // function.
            data.DatabasePatho.connect();
            const QString dbms = data.DatabasePatho.dbmsName();
            // A driver may give no name for its server; the line then says "ODBC" alone.
            return dbms.isEmpty() ? QStringLiteral("ODBC") : QStringLiteral("ODBC, %1").arg(dbms);
        });
    // Passes on the template's reason if there is one: when the template failed, the reads say
    // "pas de modèle de connexion" and not that the connection failed.
    const QString noConnection =
        skipReason(noTemplate, connected, QStringLiteral("pas de connexion"));
    for (const PathologyRead &read : kPathologyReads) {
        // One step for each table, so that a table that cannot be read does not hide the state of
        // the others.
        list.step(QString::fromUtf8(read.label), noConnection,
                  QStringLiteral("l'utilisateur de pathologie doit pouvoir lire cette table ou "
                                 "vue, avec les colonnes de la requête, dans la base désignée "
                                 "par PathoAlias"),
                  [&] {
                      TSDQuery query;
                      // The query finds its connection by this name, so it must match that of
                      // DatabasePatho, opened above.
                      query.DatabaseName = data.DatabasePatho.DatabaseName;
                      query.setSQL(QString::fromUtf8(read.sql));
                      query.prepare();
                      query.open();
                      query.close();
                      return QString();
                  });
    }
    // Reached whether or not the connection was made, once the reads are done or skipped.
    data.DatabasePatho.disconnect();
}

} // namespace

// The steps run in a fixed order, and a failure does not stop the run: only what depends on it is
// skipped. The command line is not looked at.
int command(const admin::CommandLine & /*line*/, Output &output)
{
    Checklist list(output);
    output.out(QStringLiteral("Dossier de configuration : %1").arg(clientconfig::folder()));

    QString clientFile = clientconfig::clientFile();
    // Worked out before the step because its fix, an argument, is chosen before the body runs; the
    // reason given to later steps depends on it too. A folder of that name does not count as the
    // file.
    const bool clientExists = QFileInfo(clientFile).isFile();
    const bool haveClient = list.step(
        QStringLiteral("Fichier de configuration du client"), QString(),
        clientExists
            ? QStringLiteral("ne donnez qu'une fois chaque section et, dans une section, chaque "
                             "clé")
            : QStringLiteral("créez client.ini dans ce dossier (sections [alias.Data], [alias.BM] "
                             "et [pathology.sqlserver] ou [pathology.oracle]), ou indiquez son "
                             "dossier avec --config-dir"),
        [&] {
            if (!clientExists)
                throw Error(QStringLiteral("Fichier introuvable : %1").arg(clientFile));
            // A repeated section or key would leave it unclear which value holds, so the file is
            // refused, and the steps that need it are skipped with the reason "ambigu".
            inifile::refuseDuplicates(clientFile);
            return clientFile;
        });
    // Why the steps that need client.ini are not run.
    const QString noClient =
        skipReason(QString(), haveClient,
                   clientExists ? QStringLiteral("fichier de configuration du client ambigu")
                                : QStringLiteral("pas de fichier de configuration du client"));

    // Made even when client.ini failed, because the deployment settings are read through it and do
    // not depend on that file. It has to last until the end, as it holds the connections and the
    // settings record that later steps use.
    DataAccess data;

    // General database.
    const bool haveGeneral =
        checkAlias(list, data.AdvantageGeneral, QStringLiteral("base générale"), noClient);
    list.step(QStringLiteral("Table Periodes de la base générale"),
              skipReason(noClient, haveGeneral, QStringLiteral("l'alias « Data » est en échec")),
              QStringLiteral("l'alias « Data » doit désigner la base générale, dont la table "
                             "Periodes a les colonnes Annee, Periode, Datedebut et Datefin"),
              [&] { return periodsTable(data.AdvantageGeneral); });

    // Deployment settings.
    const bool haveDeployment = list.step(
        QStringLiteral("Réglages de déploiement"), QString(),
        QStringLiteral("écrivez-les avec « cfp-admin write-deployment », qui réserve le fichier à "
                       "son propriétaire"),
        [&] {
            // Both passwords are registered as secrets at once, so that no later line, error
            // messages included, prints them in clear.
            const DeploymentSettings &settings = data.deploymentSettings();
            output.addSecret(settings.ConfigIntegPassword);
            output.addSecret(settings.PathoDefaultPassword);
            return clientconfig::deploymentFile();
        });

    // Department database and settings record.
    const bool haveDepartement = checkAlias(list, data.AdvantageDepartement,
                                            QStringLiteral("base du département"), noClient);
    // Why the steps that need the department database are not run.
    const QString noDepartement =
        skipReason(noClient, haveDepartement, QStringLiteral("l'alias « BM » est en échec"));
    // Needs both the department database and the deployment settings; if both are missing, the
    // line gives the database's reason. The fix passed here serves only for what the body throws,
    // as the failures it returns bring their own.
    const bool haveRecord = list.step(
        QStringLiteral("Enregistrement des réglages d'intégration"),
        skipReason(noDepartement, haveDeployment, QStringLiteral("pas de réglages de déploiement")),
        passwordFix(), [&] { return settingsRecord(data, output); });

    // What the run writes, which a read-only database or login would refuse
    // only after the confirmation.
    list.step(QStringLiteral("Écriture dans la base du département"), noDepartement,
              QStringLiteral("l'opération crée une table temporaire et met à jour SVendus : "
                             "l'utilisateur de l'alias « BM » doit pouvoir écrire dans cette base "
                             "(fichier SQLite accessible en écriture ; sur PostgreSQL, base qui "
                             "n'est pas en lecture seule, droits UPDATE sur SVendus et TEMP sur "
                             "la base)"),
              [&] {
                  // Depends on the database alone, not on the settings record, so write access is
                  // checked even when the record cannot be read.
                  departmentprobe::tryRunWrites(data.AdvantageDepartement);
                  return QStringLiteral("table temporaire et mise à jour de SVendus essayées, "
                                        "puis annulées");
              });

    // A transaction pooler is supported: the line says what serves the runs.
    list.step(QStringLiteral("Sessions du serveur de la base du département"), noDepartement,
              QStringLiteral("vérifiez que l'alias « BM » joint le serveur ou son regroupeur de "
                             "connexions (PgBouncer en mode session ou transaction ; le mode "
                             "statement ne convient pas)"),
              [&] { return departmentprobe::serverSessions(data.AdvantageDepartement); });

    // The chain is looked at only if this step passes, since it is read from the same journal
    // tables.
    const bool haveJournal = list.step(
        QStringLiteral("Journal des opérations"), noDepartement,
        QStringLiteral("le journal doit être celui que crée « cfp-admin journal create », "
                       "tables inchangées ; une version plus récente de l'outil le lit"),
        [&] { return admin::journalState(data.AdvantageDepartement); });
    list.step(QStringLiteral("Chaîne du journal des opérations"),
              skipReason(noDepartement, haveJournal, QStringLiteral("le journal est en échec")),
              QStringLiteral("« cfp-admin journal verify » nomme la première opération, "
                             "annulation ou ligne qui diffère : comparez avec le dernier rapport "
                             "imprimé et voyez qui a écrit dans les tables du journal ; un journal "
                             "de schéma 1 se met à niveau avec « cfp-admin journal create "
                             "--upgrade »"),
              [&] { return admin::chainState(data.AdvantageDepartement); });

    // Here the record is the only reason given: without client.ini too, these lines say "pas
    // d'enregistrement des réglages lisible".
    checkPathology(list, data,
                   skipReason(QString(), haveRecord,
                              QStringLiteral("pas d'enregistrement des réglages lisible")));

    // Looking at failures is enough: every skip goes back to a step that failed, so no failure
    // also means nothing skipped.
    if (list.failures() == 0) {
        output.out(QStringLiteral("Résultat : tout est correct."));
        return admin::kSuccess;
    }
    // For example, with client.ini missing and correct deployment settings, one step fails and 14
    // are skipped: both aliases, Periodes, the record, the writes, the sessions, the journal, its
    // chain and the six pathology lines.
    output.out(QStringLiteral("Résultat : %1 vérification(s) en échec, %2 non vérifiée(s).")
                   .arg(list.failures())
                   .arg(list.skipped()));
    return admin::kFailure;
}

} // namespace check
