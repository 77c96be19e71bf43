/*
 * Runs the two settings commands: each reads its secrets, hands them to settingswriter, prints
 * what was done and returns kSuccess, while failures leave as exceptions. Both read
 * ConfigIntegPassword first and the pathology password second, and piped input must follow that
 * order. Each secret is given to the output through addSecret before the next step that can print
 * or throw. Both commands read all their secrets before they write, which is what lets the errors
 * of secret() say that nothing was written.
 */
#include "tools/settings_commands.h"

#include "correction/journal/checkpoint.h"
#include "data/common/error.h"
#include "data/config/client_config.h"
#include "data/config/deployment_settings.h"
#include "data/config/secret_memory.h"
#include "data/local/ads_connection.h"
#include "tools/admin_commands.h"
#include "tools/command_line.h"
#include "tools/settings_writer.h"
#include "tools/terminal_input.h"

#include <optional>
#include <QString>

namespace admin {

namespace {

// Asks twice on the terminal, or reads the next line of standard input.
// Throws Error.
QString secret(const QString &label)
{
    std::optional<QString> first;
    try {
        // The error thrown for undecodable text does not say which secret was being read, so it is
        // rethrown with the label.
        first = terminal::readSecretLine(label + QStringLiteral(" : "));
    } catch (const Error &error) {
        throw Error(
            QStringLiteral("%1 refusé : %2 ; rien n'a été écrit").arg(label, error.message()));
    }
    // No value means that the input ended; an empty line is a value and passes, so a caller that
    // needs a non-empty secret tests for it.
    if (!first) {
        throw Error(
            QStringLiteral("L'entrée standard s'est terminée avant « %1 » : donnez une ligne "
                           "par mot de passe, dans l'ordre de l'aide (cfp-admin --help)")
                .arg(label));
    }
    // Only a person is asked twice: with piped input a second read would take the line meant for
    // the next secret.
    if (terminal::stdinIsTerminal()) {
        // The label's first letter is lowered to fit the sentence: "Mot de passe…" becomes
        // "Confirmez le mot de passe…". The label must not be empty, since at(0) is read.
        std::optional<QString> again =
            terminal::readSecretLine(QStringLiteral("Confirmez le ") + label.at(0).toLower() +
                                     label.mid(1) + QStringLiteral(" : "));
        // Input that ends at the confirmation counts as a difference. The comparison comes before
        // the wipe, which destroys the second entry whatever the result.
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

} // namespace

int writeSettings(const CommandLine &line, Output &output)
{
    settingswriter::PathologySettings settings;
    // The options are checked before any password is asked for. A missing or non-numeric code
    // leaves isNumber false, and a number such as 5 fails isSupportedKind; both end in the same
    // usage error.
    const QString code = line.options.value(QStringLiteral("pathologie"));
    bool isNumber = false;
    settings.Pathologie = code.toInt(&isNumber);
    if (!isNumber || !settingswriter::isSupportedKind(settings.Pathologie)) {
        throw UsageError(QStringLiteral("--pathologie %1 : code non pris en charge, 1 (Oracle), 2, "
                                        "3 ou 8 (SQL Server) attendu")
                             .arg(code));
    }
    settings.PathoUser = line.options.value(QStringLiteral("patho-user"));
    settings.PathoAlias = line.options.value(QStringLiteral("patho-alias"));
    // Trimmed for the test only: the alias is stored as given, spaces included.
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
        // The flag answers without a question. Without it, a person at the terminal is asked, and
        // piped input means no, so a script never waits for an answer here.
        return line.hasFlag(QStringLiteral("repair")) ||
               (terminal::stdinIsTerminal() &&
                terminal::askYesNo(settingswriter::halfMadeDescription(departement.AliasName) +
                                   QStringLiteral(".\nLa recréer, vide, avec l'enregistrement ? "
                                                  "(oui/non) : ")));
    };
    const settingswriter::RecordWrite outcome = settingswriter::writeSettingsRecord(
        departement, configIntegPassword, settings, allowRepair);
    // The message says only whether the pathology password is empty or stored, not its value. An
    // empty one is accepted here, unlike ConfigIntegPassword, which the writer refuses.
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

int writeDeployment(const CommandLine & /*line*/, Output &output)
{
    DeploymentSettings settings;
    settings.ConfigIntegPassword =
        secret(QStringLiteral("Mot de passe de la table Configinteg (ConfigIntegPassword)"));
    output.addSecret(settings.ConfigIntegPassword);
    // Refused before the second password is asked for. PathoDefaultPassword has no such test and
    // may be empty.
    if (settings.ConfigIntegPassword.isEmpty())
        throw Error(
            QStringLiteral("ConfigIntegPassword ne peut pas être vide : rien n'a été écrit"));
    settings.PathoDefaultPassword = secret(QStringLiteral(
        "Mot de passe initial de la connexion de pathologie (PathoDefaultPassword)"));
    output.addSecret(settings.PathoDefaultPassword);
    const QString file = clientconfig::deploymentFile();
    // The settings come first: if creating the signing key then throws, the new deployment file
    // stays in place.
    settingswriter::writeDeploymentFile(file, settings);
    output.out(QStringLiteral("Réglages de déploiement écrits dans %1 (lisible par son seul "
                              "propriétaire).")
                   .arg(file));
    // The workstation's key for the journal's checkpoints, beside them.
    if (journal::checkpoint::SigningKey::createIfAbsent())
        output.out(QStringLiteral("Clé de signature des points de contrôle du journal créée dans "
                                  "%1 (lisible par son seul propriétaire).")
                       .arg(journal::checkpoint::SigningKey::file()));
    return kSuccess;
}

} // namespace admin
