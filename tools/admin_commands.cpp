#include "tools/admin_commands.h"

#include "data/common/error.h"
#include "data/config/client_config.h"
#include "data/config/deployment_settings.h"
#include "data/config/ini_file.h"
#include "data/config/secret_memory.h"
#include "data/data_access.h"
#include "data/local/ads_connection.h"
#include "data/local/ads_table.h"
#include "data/patho/odbc_connection_string.h"
#include "data/patho/sd_database.h"
#include "data/patho/sd_query.h"
#include "tools/command_line.h"
#include "tools/department_probe.h"
#include "tools/journal_commands.h"
#include "tools/preview_command.h"
#include "tools/settings_writer.h"
#include "tools/terminal_input.h"

#include <cstdio>
#include <functional>
#include <optional>
#include <QDir>
#include <QFileInfo>
#include <QMap>
#include <QString>

namespace admin {

namespace {

// Every error line on standard error starts with the program's name.
constexpr QLatin1String kErrorPrefix("cfp-admin : ");

QString usage()
{
    return QStringLiteral(
               "Usage : cfp-admin [--config-dir DOSSIER] COMMANDE [OPTIONS]\n"
               "\n"
               "Commandes :\n"
               "  write-settings --pathologie CODE --patho-user UTILISATEUR --patho-alias SERVEUR\n"
               "      Écrit (ou remplace) l'enregistrement chiffré des réglages d'intégration\n"
               "      (table Configinteg de l'alias « BM ») ; crée la table au besoin.\n"
               "      CODE : 1 (Oracle), 2, 3 ou 8 (SQL Server). SERVEUR : désignation du\n"
               "      serveur et de la base de pathologie (PathoAlias).\n"
               "      Demande ConfigIntegPassword puis PathoPassword. --repair recrée une\n"
               "      table Configinteg restée à moitié créée (vide, hors du catalogue).\n"
               "  write-deployment\n"
               "      Écrit les réglages de déploiement (deployment.ini, lisible par son seul\n"
               "      propriétaire). Demande ConfigIntegPassword puis PathoDefaultPassword.\n"
               "  preview [--periode ANNEE] [--csv FICHIER] [--xlsx FICHIER]\n"
               "      Montre ce que ferait l'opération de la fenêtre, sans rien écrire : bornes\n"
               "      de la recherche, requêtes closes trouvées, articles vendus à dater. Période\n"
               "      par défaut : celle que la fenêtre choisit au démarrage. Code de sortie 3\n"
               "      quand il n'y a rien à dater.\n"
               "  check\n"
               "      Vérifie les alias « Data » et « BM », la table Periodes, l'enregistrement\n"
               "      des réglages, le journal des opérations et la connexion au serveur de\n"
               "      pathologie.\n"
               "  journal create\n"
               "      Crée le journal des opérations dans la base de l'alias « BM » : chaque\n"
               "      opération de la fenêtre y inscrit les lignes de SVendus qu'elle modifie.\n"
               "  journal list\n"
               "      Liste les opérations du journal, la plus récente d'abord.\n"
               "  journal show OPERATION [--csv FICHIER] [--xlsx FICHIER] [--pdf FICHIER]\n"
               "      Montre les lignes modifiées par l'opération, ou les exporte en CSV\n"
               "      (UTF-8, séparateur « ; »), en classeur XLSX, ou dans un rapport PDF A4\n"
               "      à imprimer et signer.\n"
               "  undo OPERATION [--yes]\n"
               "      Remet à vide la date de facturation des lignes de l'opération qui portent\n"
               "      encore la date qu'elle a écrite ; demande « oui » au terminal, ou --yes.\n"
               "\n"
               "Options :\n"
               "  --config-dir DOSSIER  dossier de client.ini et deployment.ini (par défaut\n"
               "                        %1)\n"
               "  --csv FICHIER         (preview, journal show) fichier CSV à écrire, ou « - »\n"
               "                        pour la sortie standard\n"
               "  --xlsx FICHIER        (preview, journal show) classeur XLSX à écrire, cellules\n"
               "                        typées (texte, dates, nombres)\n"
               "  --pdf FICHIER         (journal show) rapport PDF de l'opération à écrire\n"
               "  --yes                 (undo) sans demander de confirmation\n"
               "  -h, --help            cette aide\n"
               "  --version             la version de cfp-admin\n"
               "\n"
               "Les mots de passe ne se donnent jamais sur la ligne de commande : ils sont\n"
               "demandés au terminal sans être affichés, ou lus sur l'entrée standard, une\n"
               "ligne par mot de passe, dans l'ordre indiqué ci-dessus.")
        .arg(clientconfig::folder());
}

// Asks twice on the terminal, or reads the next line of standard input.
// Throws Error.
QString secret(const QString &label)
{
    std::optional<QString> first;
    try {
        first = terminal::readSecretLine(label + QStringLiteral(" : "));
    } catch (const Error &error) {
        throw Error(
            QStringLiteral("%1 refusé : %2 ; rien n'a été écrit").arg(label, error.message()));
    }
    if (!first) {
        throw Error(
            QStringLiteral("L'entrée standard s'est terminée avant « %1 » : donnez une ligne "
                           "par mot de passe, dans l'ordre de l'aide (cfp-admin --help)")
                .arg(label));
    }
    if (terminal::stdinIsTerminal()) {
        std::optional<QString> again =
            terminal::readSecretLine(QStringLiteral("Confirmez le ") + label.at(0).toLower() +
                                     label.mid(1) + QStringLiteral(" : "));
        const bool same = again && *again == *first;
        if (again)
            secretmemory::wipe(*again);
        if (!same) {
            secretmemory::wipe(*first);
            throw Error(
                QStringLiteral("Les deux saisies de %1 diffèrent : rien n'a été écrit").arg(label));
        }
    }
    return *first;
}

int writeSettings(const CommandLine &line, Output &output)
{
    allowOnly(line, {QStringLiteral("pathologie"), QStringLiteral("patho-user"),
                     QStringLiteral("patho-alias"), QStringLiteral("repair")});
    settingswriter::PathologySettings settings;
    const QString code = required(line, QStringLiteral("pathologie"));
    bool isNumber = false;
    settings.Pathologie = code.toInt(&isNumber);
    if (!isNumber || !settingswriter::isSupportedKind(settings.Pathologie)) {
        throw UsageError(QStringLiteral("--pathologie %1 : code non pris en charge, 1 (Oracle), 2, "
                                        "3 ou 8 (SQL Server) attendu")
                             .arg(code));
    }
    settings.PathoUser = required(line, QStringLiteral("patho-user"));
    settings.PathoAlias = required(line, QStringLiteral("patho-alias"));
    if (settings.PathoAlias.trimmed().isEmpty())
        throw UsageError(QStringLiteral("--patho-alias ne peut pas être vide"));

    const QString configIntegPassword =
        secret(QStringLiteral("Mot de passe de la table Configinteg (ConfigIntegPassword)"));
    output.addSecret(configIntegPassword);
    settings.PathoPassword =
        secret(QStringLiteral("Mot de passe de l'utilisateur de pathologie (PathoPassword)"));
    output.addSecret(settings.PathoPassword);

    TAdsConnection departement;
    departement.AliasName = QStringLiteral("BM");
    // A half-made table is replaced only when asked for, never silently.
    const auto allowRepair = [&] {
        return line.hasFlag(QStringLiteral("repair")) ||
               (terminal::stdinIsTerminal() &&
                terminal::askYesNo(settingswriter::halfMadeDescription(departement.AliasName) +
                                   QStringLiteral(".\nLa recréer, vide, avec l'enregistrement ? "
                                                  "(oui/non) : ")));
    };
    const settingswriter::RecordWrite outcome = settingswriter::writeSettingsRecord(
        departement, configIntegPassword, settings, allowRepair);
    output.out(QStringLiteral("Enregistrement des réglages d'intégration %1 dans la table "
                              "Configinteg (alias « BM ») : Pathologie %2, utilisateur « %3 », "
                              "serveur « %4 », mot de passe %5.")
                   .arg(outcome == settingswriter::RecordWrite::Created ? QStringLiteral("créé")
                        : outcome == settingswriter::RecordWrite::Repaired
                            ? QStringLiteral("créé (la table à moitié créée a été recréée)")
                            : QStringLiteral("remplacé"))
                   .arg(settings.Pathologie)
                   .arg(settings.PathoUser, settings.PathoAlias,
                        settings.PathoPassword.isEmpty() ? QStringLiteral("vide")
                                                         : QStringLiteral("enregistré")));
    return kSuccess;
}

int writeDeployment(const CommandLine &line, Output &output)
{
    allowOnly(line, {});
    DeploymentSettings settings;
    settings.ConfigIntegPassword =
        secret(QStringLiteral("Mot de passe de la table Configinteg (ConfigIntegPassword)"));
    output.addSecret(settings.ConfigIntegPassword);
    if (settings.ConfigIntegPassword.isEmpty())
        throw Error(
            QStringLiteral("ConfigIntegPassword ne peut pas être vide : rien n'a été écrit"));
    settings.PathoDefaultPassword = secret(QStringLiteral(
        "Mot de passe initial de la connexion de pathologie (PathoDefaultPassword)"));
    output.addSecret(settings.PathoDefaultPassword);
    const QString file = clientconfig::deploymentFile();
    settingswriter::writeDeploymentFile(file, settings);
    output.out(QStringLiteral("Réglages de déploiement écrits dans %1 (lisible par son seul "
                              "propriétaire).")
                   .arg(file));
    return kSuccess;
}

// One line per step: what was checked, then "correct", "ÉCHEC" with the
// fix, or "non vérifié" when an earlier step failed.
class Checklist {
public:
    explicit Checklist(Output &output) : m_output(output) {}

    // Runs `step`, which returns the detail to show; an Error is a failure,
    // shown with `fix` as it reads once the step has thrown.
    bool step(const QString &label, const std::function<QString()> &step, const QString &fix)
    {
        try {
            const QString detail = step();
            m_output.out(
                label + QStringLiteral(" : correct") +
                (detail.isEmpty() ? QString() : QStringLiteral(" (") + detail + QLatin1Char(')')));
            return true;
        } catch (const Error &error) {
            fail(label, error.message(), fix);
            return false;
        }
    }
    void fail(const QString &label, const QString &message, const QString &fix)
    {
        ++m_failures;
        m_output.out(label + QStringLiteral(" : ÉCHEC\n    ") + message +
                     QStringLiteral("\n    Correction : ") + fix);
    }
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

QString describeTarget(const clientconfig::AliasTarget &target)
{
    if (target.engine == clientconfig::AliasTarget::Engine::Sqlite)
        return QStringLiteral("SQLite, fichier %1").arg(QDir::cleanPath(target.path));
    if (!target.service.isEmpty())
        return QStringLiteral("PostgreSQL, service %1").arg(target.service);
    QStringList parts;
    parts << QStringLiteral("PostgreSQL");
    if (!target.host.isEmpty())
        parts << QStringLiteral("hôte %1").arg(target.host);
    if (target.port > 0)
        parts << QStringLiteral("port %1").arg(target.port);
    parts << QStringLiteral("base %1").arg(target.database);
    if (!target.user.isEmpty())
        parts << QStringLiteral("utilisateur %1").arg(target.user);
    return parts.join(QStringLiteral(", "));
}

bool checkAlias(Checklist &list, TAdsConnection &connection, const QString &what)
{
    const QString alias = connection.AliasName;
    const QString label = QStringLiteral("Alias « %1 » (%2)").arg(alias, what);
    std::optional<clientconfig::AliasTarget> target;
    try {
        target = clientconfig::resolveAlias(alias);
    } catch (const Error &error) {
        list.fail(label, error.message(),
                  QStringLiteral("ajoutez ou corrigez la section [alias.%1] de %2 : engine=sqlite "
                                 "avec path=FICHIER, ou engine=postgresql avec service=NOM ou "
                                 "host=, port=, dbname=, user=")
                      .arg(alias, clientconfig::clientFile()));
        return false;
    }
    const QString fix =
        target->engine == clientconfig::AliasTarget::Engine::Sqlite
            ? QStringLiteral("vérifiez le chemin du fichier (clé path de [alias.%1]) et vos droits "
                             "de lecture et d'écriture sur ce fichier")
                  .arg(alias)
            : QStringLiteral("vérifiez que le serveur PostgreSQL de [alias.%1] est joignable et "
                             "que l'utilisateur peut se connecter à cette base (son mot de passe "
                             "se met dans le fichier .pgpass de libpq, jamais dans client.ini)")
                  .arg(alias);
    return list.step(
        label,
        [&] {
            connection.connect();
            return describeTarget(*target);
        },
        fix);
}

QString kindName(int pathologie)
{
    return pathologie == 1 ? QStringLiteral("Oracle") : QStringLiteral("SQL Server");
}

int check(const CommandLine &line, Output &output)
{
    allowOnly(line, {});
    Checklist list(output);
    output.out(QStringLiteral("Dossier de configuration : %1").arg(clientconfig::folder()));

    QString clientFile = clientconfig::clientFile();
    const bool clientExists = QFileInfo(clientFile).isFile();
    const bool haveClient = list.step(
        QStringLiteral("Fichier de configuration du client"),
        [&] {
            if (!clientExists)
                throw Error(QStringLiteral("Fichier introuvable : %1").arg(clientFile));
            inifile::refuseDuplicates(clientFile);
            return clientFile;
        },
        clientExists
            ? QStringLiteral("ne donnez qu'une fois chaque section et, dans une section, chaque "
                             "clé")
            : QStringLiteral("créez client.ini dans ce dossier (sections [alias.Data], [alias.BM] "
                             "et [pathology.sqlserver] ou [pathology.oracle]), ou indiquez son "
                             "dossier avec --config-dir"));

    DataAccess data;
    const QString noClient = clientExists
                                 ? QStringLiteral("fichier de configuration du client ambigu")
                                 : QStringLiteral("pas de fichier de configuration du client");

    // General database.
    const QString periodsLabel = QStringLiteral("Table Periodes de la base générale");
    if (!haveClient) {
        list.skip(QStringLiteral("Alias « Data » (base générale)"), noClient);
        list.skip(periodsLabel, noClient);
    } else if (!checkAlias(list, data.AdvantageGeneral, QStringLiteral("base générale"))) {
        list.skip(periodsLabel, QStringLiteral("l'alias « Data » est en échec"));
    } else {
        list.step(
            periodsLabel,
            [&] {
                TAdsTable periodes(data.AdvantageGeneral);
                periodes.TableName = QStringLiteral("Periodes.adt");
                periodes.ReadOnly = true;
                periodes.open();
                QStringList missing;
                for (const char *field : {"Annee", "Periode", "Datedebut", "Datefin"}) {
                    if (periodes.fieldIndex(QLatin1String(field)) < 0)
                        missing << QLatin1String(field);
                }
                if (!missing.isEmpty()) {
                    throw Error(QStringLiteral("Colonnes absentes : %1")
                                    .arg(missing.join(QStringLiteral(", "))));
                }
                if (periodes.recordCount() == 0)
                    throw Error(QStringLiteral("La table ne contient aucune période"));
                const bool has0713 =
                    periodes.locate(QStringLiteral("Annee"), QStringLiteral("0713"));
                return QStringLiteral("%1 périodes%2")
                    .arg(periodes.recordCount())
                    .arg(has0713 ? QStringLiteral(", dont 0713 proposée au démarrage")
                                 : QStringLiteral(", sans 0713 : la liste démarrera sur la "
                                                  "première"));
            },
            QStringLiteral("l'alias « Data » doit désigner la base générale, dont la table "
                           "Periodes a les colonnes Annee, Periode, Datedebut et Datefin"));
    }

    // Deployment settings.
    const bool haveDeployment = list.step(
        QStringLiteral("Réglages de déploiement"),
        [&] {
            const DeploymentSettings &settings = data.deploymentSettings();
            output.addSecret(settings.ConfigIntegPassword);
            output.addSecret(settings.PathoDefaultPassword);
            return clientconfig::deploymentFile();
        },
        QStringLiteral("écrivez-les avec « cfp-admin write-deployment », qui réserve le fichier à "
                       "son propriétaire"));

    // Department database and settings record.
    const QString recordLabel = QStringLiteral("Enregistrement des réglages d'intégration");
    const QStringList pathologySteps{QStringLiteral("Modèle de connexion au serveur de pathologie"),
                                     QStringLiteral("Connexion au serveur de pathologie"),
                                     QStringLiteral("Lecture de subrequests_VN"),
                                     QStringLiteral("Lecture de Specimens"),
                                     QStringLiteral("Lecture de Blocks"),
                                     QStringLiteral("Lecture de Stains")};
    const auto skipPathology = [&](const QString &because) {
        for (const QString &label : pathologySteps)
            list.skip(label, because);
    };
    bool haveRecord = false;
    const bool haveDepartement = haveClient && checkAlias(list, data.AdvantageDepartement,
                                                          QStringLiteral("base du département"));
    if (!haveClient) {
        list.skip(QStringLiteral("Alias « BM » (base du département)"), noClient);
        list.skip(recordLabel, noClient);
    } else if (!haveDepartement) {
        list.skip(recordLabel, QStringLiteral("l'alias « BM » est en échec"));
    } else if (!haveDeployment) {
        list.skip(recordLabel, QStringLiteral("pas de réglages de déploiement"));
    } else {
        const QString password = data.deploymentSettings().ConfigIntegPassword;
        QString fix;
        haveRecord = list.step(
            recordLabel,
            [&] {
                if (!settingswriter::settingsTableExists(data.AdvantageDepartement)) {
                    fix = QStringLiteral("écrivez l'enregistrement avec « cfp-admin "
                                         "write-settings », qui crée la table chiffrée");
                    throw Error(QStringLiteral("La table Configinteg n'existe pas dans la base de "
                                               "l'alias « BM »"));
                }
                // The same table alone first, to tell a wrong password from
                // anything else.
                TAdsTable probe(data.AdvantageDepartement);
                probe.TableName = data.ConfigInteg.TableName;
                fix = QStringLiteral("vérifiez que l'alias « BM » désigne la base du département");
                probe.open();
                if (!probe.isEncrypted() &&
                    settingswriter::settingsTableHalfMade(data.AdvantageDepartement)) {
                    fix = QStringLiteral("recréez-la avec « cfp-admin write-settings … --repair » "
                                         "(au terminal, la commande le propose) : la table vide "
                                         "est remplacée, avec l'enregistrement, en une seule "
                                         "transaction");
                    throw Error(
                        settingswriter::halfMadeDescription(data.AdvantageDepartement.AliasName));
                }
                if (!probe.isEncrypted()) {
                    fix =
                        QStringLiteral("la table Configinteg de cette base n'est pas chiffrée : "
                                       "elle n'a pas été écrite par « cfp-admin write-settings »");
                    throw Error(QStringLiteral("La table Configinteg n'est pas chiffrée"));
                }
                fix = QStringLiteral("ConfigIntegPassword, dans %1, n'est pas le mot de passe de "
                                     "la table : corrigez-le avec « cfp-admin write-deployment », "
                                     "ou réécrivez l'enregistrement avec « cfp-admin "
                                     "write-settings » et le bon mot de passe")
                          .arg(clientconfig::deploymentFile());
                probe.AdsEnableEncryption(password);
                probe.close();

                // Then as the window opens it at start.
                data.ConfigInteg.open();
                if (data.ConfigInteg.recordCount() == 0) {
                    fix = QStringLiteral("écrivez l'enregistrement avec « cfp-admin "
                                         "write-settings »");
                    throw Error(QStringLiteral("La table Configinteg ne contient aucun "
                                               "enregistrement"));
                }
                output.addSecret(data.ConfigIntegPathoPassword.asString());
                const int pathologie = data.ConfigIntegPathologie.asInteger();
                if (!settingswriter::isSupportedKind(pathologie)) {
                    fix = QStringLiteral("réécrivez l'enregistrement avec « cfp-admin "
                                         "write-settings --pathologie 2 » (ou 1, 3, 8)");
                    throw Error(QStringLiteral("Code Pathologie %1 non pris en charge (1 : "
                                               "Oracle ; 2, 3, 8 : SQL Server) : la connexion de "
                                               "pathologie ne serait pas configurée")
                                    .arg(pathologie));
                }
                return QStringLiteral("Pathologie %1 (%2), utilisateur « %3 », serveur « %4 », "
                                      "mot de passe %5%6")
                    .arg(pathologie)
                    .arg(kindName(pathologie), data.ConfigIntegPathoUser.asString(),
                         data.ConfigIntegPathoAlias.asString(),
                         data.ConfigIntegPathoPassword.asString().isEmpty()
                             ? QStringLiteral("vide")
                             : QStringLiteral("renseigné"),
                         data.ConfigInteg.recordCount() > 1
                             ? QStringLiteral("; %1 enregistrements, le premier est utilisé")
                                   .arg(data.ConfigInteg.recordCount())
                             : QString());
            },
            fix);
    }

    // What the run writes, which a read-only database or login would refuse
    // only after the confirmation.
    const QString writesLabel = QStringLiteral("Écriture dans la base du département");
    if (!data.AdvantageDepartement.isConnected()) {
        list.skip(writesLabel,
                  haveClient ? QStringLiteral("l'alias « BM » est en échec") : noClient);
    } else {
        list.step(
            writesLabel,
            [&] {
                departmentprobe::tryRunWrites(data.AdvantageDepartement);
                return QStringLiteral("table temporaire et mise à jour de SVendus essayées, "
                                      "puis annulées");
            },
            QStringLiteral("l'opération crée une table temporaire et met à jour SVendus : "
                           "l'utilisateur de l'alias « BM » doit pouvoir écrire dans cette base "
                           "(fichier SQLite accessible en écriture ; sur PostgreSQL, base qui "
                           "n'est pas en lecture seule, droits UPDATE sur SVendus et TEMP sur la "
                           "base)"));
    }

    const QString journalLabel = QStringLiteral("Journal des opérations");
    if (haveDepartement) {
        list.step(
            journalLabel, [&] { return journalState(data.AdvantageDepartement); },
            QStringLiteral("le journal doit être celui que crée « cfp-admin journal create », "
                           "tables inchangées ; une version plus récente de l'outil le lit"));
    } else {
        list.skip(journalLabel,
                  haveClient ? QStringLiteral("l'alias « BM » est en échec") : noClient);
    }

    if (!haveRecord) {
        skipPathology(QStringLiteral("pas d'enregistrement des réglages lisible"));
    } else {
        data.SetupDatabasePatho();
        const QString kind = data.DatabasePatho.ServerType == TSDDatabase::stOracle
                                 ? QStringLiteral("oracle")
                                 : QStringLiteral("sqlserver");
        const bool haveTemplate = list.step(
            pathologySteps[0],
            [&] {
                odbcconnection::checkTemplate(clientconfig::pathologyTemplate(kind));
                data.DatabasePatho.connectionString();
                return QStringLiteral("[pathology.%1] de client.ini").arg(kind);
            },
            QStringLiteral("la section [pathology.%2] de %1 doit avoir la clé connection, modèle "
                           "de chaîne ODBC tel que \"Driver=…;Server=${server};"
                           "Database=${database};UID=${user};PWD=${password}\" ; si le message "
                           "désigne une valeur, corrigez l'enregistrement avec « cfp-admin "
                           "write-settings »")
                .arg(clientconfig::clientFile(), kind));
        bool connected = false;
        if (!haveTemplate) {
            for (int i = 1; i < pathologySteps.size(); ++i)
                list.skip(pathologySteps[i], QStringLiteral("pas de modèle de connexion"));
        } else {
            connected = list.step(
                pathologySteps[1],
                [&] {
                    data.DatabasePatho.connect();
                    const QString dbms = data.DatabasePatho.dbmsName();
                    return dbms.isEmpty() ? QStringLiteral("ODBC")
                                          : QStringLiteral("ODBC, %1").arg(dbms);
                },
                QStringLiteral("vérifiez le serveur désigné par PathoAlias, l'utilisateur et le "
                               "mot de passe de l'enregistrement (« cfp-admin write-settings »), "
                               "et que le pilote ODBC nommé dans [pathology.%1] est installé "
                               "(odbcinst -q -d)")
                    .arg(kind));
            if (!connected) {
                for (int i = 2; i < pathologySteps.size(); ++i)
                    list.skip(pathologySteps[i], QStringLiteral("pas de connexion"));
            }
        }
        if (connected) {
            const QStringList queries{
                QStringLiteral("select AccessNumber, SubReqNumber, SubReqStatus, "
                               "SubReqStatusDate from subrequests_VN where 1 = 0"),
                QStringLiteral("select SubReqNumber, Specnum from Specimens where 1 = 0"),
                QStringLiteral("select SpecNum, BlockNum from Blocks where 1 = 0"),
                QStringLiteral("select BlockNum, StainDate from Stains where 1 = 0")};
            for (int i = 0; i < queries.size(); ++i) {
                list.step(
                    pathologySteps[2 + i],
                    [&] {
                        TSDQuery query;
                        query.DatabaseName = data.DatabasePatho.DatabaseName;
                        query.setSQL(queries[i]);
                        query.prepare();
                        query.open();
                        query.close();
                        return QString();
                    },
                    QStringLiteral("l'utilisateur de pathologie doit pouvoir lire cette table ou "
                                   "vue, avec les colonnes de la requête, dans la base désignée "
                                   "par PathoAlias"));
            }
        }
        data.DatabasePatho.disconnect();
    }

    if (list.failures() == 0) {
        output.out(QStringLiteral("Résultat : tout est correct."));
        return kSuccess;
    }
    output.out(QStringLiteral("Résultat : %1 vérification(s) en échec, %2 non vérifiée(s).")
                   .arg(list.failures())
                   .arg(list.skipped()));
    return kFailure;
}

} // namespace

int run(const QStringList &arguments)
{
    Output output;
    try {
        const CommandLine line = parse(arguments);
        if (line.help) {
            output.out(usage());
            return kSuccess;
        }
        if (line.version) {
            output.out(QStringLiteral("cfp-admin " CFP_VERSION));
            return kSuccess;
        }
        if (line.options.contains(QStringLiteral("config-dir"))) {
            const QString folder = line.options.value(QStringLiteral("config-dir"));
            if (folder.trimmed().isEmpty())
                throw UsageError(QStringLiteral("--config-dir attend un dossier"));
            clientconfig::setFolder(folder);
        }
        if (line.command.isEmpty())
            throw UsageError(QStringLiteral("Aucune commande indiquée"));
        if (line.command == QLatin1String("write-settings"))
            return writeSettings(line, output);
        if (line.command == QLatin1String("write-deployment"))
            return writeDeployment(line, output);
        if (line.command == QLatin1String("check"))
            return check(line, output);
        if (line.command == QLatin1String("preview"))
            return preview::command(line, output);
        if (line.command == QLatin1String("journal"))
            return journalCommand(line, output);
        if (line.command == QLatin1String("undo"))
            return undoCommand(line, output);
        throw UsageError(QStringLiteral("Commande inconnue : %1").arg(line.command));
    } catch (const UsageError &error) {
        output.err(kErrorPrefix + error.message());
        output.err(QString());
        output.err(usage());
        return kUsage;
    } catch (const Error &error) {
        output.err(kErrorPrefix + error.message());
        return kFailure;
    }
}

} // namespace admin
