#include "tools/admin_commands.h"

#include "data/common/error.h"
#include "data/config/client_config.h"
#include "data/config/deployment_settings.h"
#include "data/config/secret_memory.h"
#include "data/local/ads_connection.h"
#include "tools/check_command.h"
#include "tools/command_line.h"
#include "tools/explain_command.h"
#include "tools/journal_commands.h"
#include "tools/preview_command.h"
#include "tools/settings_writer.h"
#include "tools/terminal_input.h"

#include <optional>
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
               "  explain [--periode ANNEE] [--csv FICHIER] [--xlsx FICHIER] NUMERO... | -\n"
               "      Dit, pour chaque article vendu des numéros de demande donnés (ou lus sur\n"
               "      l'entrée standard avec « - »), ce qu'en ferait l'opération et pourquoi :\n"
               "      a-facturer, deja-facturee, hors-fenetre, non-close, inconnue,\n"
               "      non-rapprochee, aucun-article. Rien n'est écrit.\n"
               "  explain --tous [--periode ANNEE] --csv FICHIER | --xlsx FICHIER\n"
               "      Rapport des articles non facturés, chacun avec son code et sa raison,\n"
               "      triés par code puis periodeIntegre (sans-requisition, numero-invalide\n"
               "      en plus) ; le classeur XLSX a une feuille de synthèse.\n"
               "  check\n"
               "      Vérifie les alias « Data » et « BM », la table Periodes, l'enregistrement\n"
               "      des réglages, le journal des opérations et sa chaîne d'empreintes, et la\n"
               "      connexion au serveur de pathologie.\n"
               "  journal create\n"
               "      Crée le journal des opérations dans la base de l'alias « BM » : chaque\n"
               "      opération de la fenêtre y inscrit les lignes de SVendus qu'elle modifie.\n"
               "  journal create --upgrade\n"
               "      Met à niveau un journal de schéma 1, en une transaction : ajoute la chaîne\n"
               "      d'empreintes et y enchaîne les opérations et annulations qu'il tient.\n"
               "  journal list\n"
               "      Liste les opérations du journal, la plus récente d'abord, et la tête de\n"
               "      sa chaîne d'empreintes.\n"
               "  journal show OPERATION [--csv FICHIER] [--xlsx FICHIER] [--pdf FICHIER]\n"
               "      Montre les lignes modifiées par l'opération, ou les exporte en CSV\n"
               "      (UTF-8, séparateur « ; »), en classeur XLSX, ou dans un rapport PDF A4\n"
               "      à imprimer et signer.\n"
               "  journal verify\n"
               "      Recalcule la chaîne d'empreintes du journal et nomme la première\n"
               "      opération, annulation ou ligne modifiée, ajoutée ou supprimée. Code de\n"
               "      sortie 4 quand la chaîne est rompue.\n"
               "  undo OPERATION [--yes]\n"
               "      Remet à vide la date de facturation des lignes de l'opération qui portent\n"
               "      encore la date qu'elle a écrite ; demande « oui » au terminal, ou --yes.\n"
               "      Refusé quand la chaîne du journal ne se vérifie pas.\n"
               "\n"
               "Options :\n"
               "  --config-dir DOSSIER  dossier de client.ini et deployment.ini (par défaut\n"
               "                        %1)\n"
               "  --csv FICHIER         (preview, explain, journal show) fichier CSV à écrire,\n"
               "                        ou « - » pour la sortie standard\n"
               "  --xlsx FICHIER        (preview, explain, journal show) classeur XLSX à\n"
               "                        écrire, cellules typées (texte, dates, nombres)\n"
               "  --tous                (explain) tous les articles non facturés\n"
               "  --pdf FICHIER         (journal show) rapport PDF de l'opération à écrire\n"
               "  --upgrade             (journal create) met à niveau le journal existant\n"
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
            return check::command(line, output);
        if (line.command == QLatin1String("preview"))
            return preview::command(line, output);
        if (line.command == QLatin1String("explain"))
            return explain::command(line, output);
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
