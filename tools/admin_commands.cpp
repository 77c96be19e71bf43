/*
 * Turns the arguments of cfp-admin into one call of a command function and an exit code. The table
 * in commands() drives the rest: knownOptions() draws from it the options the parser accepts,
 * usage() prints it, find() looks the command up in it, and checkAgainstEntry() holds the line to
 * what that entry allows. run() parses the line, answers help and version, sets the settings
 * folder, and only then finds, checks and calls the command. It also turns UsageError and Error
 * into messages and exit codes.
 */
#include "tools/admin_commands.h"

#include "data/common/command_line_text.h"
#include "data/common/error.h"
#include "data/config/client_config.h"
#include "tools/check_command.h"
#include "tools/command_line.h"
#include "tools/explain_command.h"
#include "tools/journal_commands.h"
#include "tools/preview_command.h"
#include "tools/settings_commands.h"

#include <algorithm>
#include <QString>

namespace admin {

namespace {

// The name is spelled out again in kErrorPrefix, in the first line of the usage and in the version
// line, so a change here must be carried over to them.
constexpr QLatin1String kProgram("cfp-admin");

// Every error line on standard error starts with the program's name.
constexpr QLatin1String kErrorPrefix("cfp-admin : ");

// The column where the help of an option starts.
constexpr qsizetype kOptionHelpColumn = 24;

// The indentation of a command's help under its synopsis.
constexpr qsizetype kCommandHelpIndent = 6;

// Shared by the commands that export, so that the option has one definition: knownOptions() and
// usage() keep the first option they meet under a name and ignore later ones.
Option csvOption()
{
    return {QStringLiteral("csv"), QStringLiteral("FICHIER"),
            QStringLiteral("fichier CSV à écrire, ou « - » pour la sortie standard")};
}

Option xlsxOption()
{
    return {QStringLiteral("xlsx"), QStringLiteral("FICHIER"),
            QStringLiteral("classeur XLSX à écrire, cellules typées (texte, dates, nombres)")};
}

// The table of commands, in the order of the usage.
const QList<Command> &commands()
{
    // Built on the first call and kept until the program ends, which is why find() can return a
    // reference into it. A name with a space, such as "journal show", is a command and its
    // sub-command; find() splits it at the first space. An entry named by the first word alone
    // would be matched first and hide its sub-commands.
    static const QList<Command> table{
        {QStringLiteral("write-settings"),
         {},
         {{QStringLiteral("pathologie"), QStringLiteral("CODE"),
           QStringLiteral("code du serveur de pathologie : 1 (Oracle), 2, 3 ou 8 (SQL Server)"),
           true},
          {QStringLiteral("patho-user"), QStringLiteral("UTILISATEUR"),
           QStringLiteral("utilisateur de la base de pathologie (PathoUser)"), true},
          {QStringLiteral("patho-alias"), QStringLiteral("SERVEUR"),
           QStringLiteral("désignation du serveur et de la base de pathologie (PathoAlias)"), true},
          {QStringLiteral("repair"),
           {},
           QStringLiteral("recrée une table Configinteg restée à moitié créée (vide, hors du "
                          "catalogue)")}},
         QStringLiteral("Écrit (ou remplace) l'enregistrement chiffré des réglages d'intégration "
                        "(table Configinteg de l'alias « BM ») ; crée la table au besoin. "
                        "Demande ConfigIntegPassword puis PathoPassword."),
         &writeSettings},
        {QStringLiteral("write-deployment"),
         {},
         {},
         QStringLiteral("Écrit les réglages de déploiement (deployment.ini, lisible par son seul "
                        "propriétaire). Demande ConfigIntegPassword puis PathoDefaultPassword."),
         &writeDeployment},
        {QStringLiteral("preview"),
         {},
         {{QStringLiteral("periode"), QStringLiteral("ANNEE"),
           QStringLiteral("période de l'opération (par défaut, celle que la fenêtre choisit au "
                          "démarrage)")},
          csvOption(),
          xlsxOption()},
         QStringLiteral("Montre ce que ferait l'opération de la fenêtre, sans rien écrire : "
                        "bornes de la recherche, requêtes closes trouvées, articles vendus à "
                        "dater. Code de sortie 3 quand il n'y a rien à dater."),
         &preview::command},
        {QStringLiteral("explain"),
         QStringLiteral("NUMERO..."),
         {{QStringLiteral("periode"), QStringLiteral("ANNEE"),
           QStringLiteral("période de l'opération (par défaut, celle que la fenêtre choisit au "
                          "démarrage)")},
          {QStringLiteral("tous"),
           {},
           QStringLiteral("tous les articles non facturés, sans numéro")},
          csvOption(),
          xlsxOption()},
         QStringLiteral(
             "Dit, pour chaque article vendu des numéros de demande donnés (ou lus sur "
             "l'entrée standard avec « - »), ce qu'en ferait l'opération et pourquoi : "
             "a-facturer, deja-facturee, hors-fenetre, non-close, inconnue, "
             "non-rapprochee, aucun-article. Avec --tous, le rapport de tous les "
             "articles non facturés (en plus sans-requisition et numero-invalide), "
             "dans --csv ou --xlsx, triés par code puis periodeIntegre. Rien n'est "
             "écrit dans les bases. Code de sortie 1 quand aucun numéro n'a pu être lu."),
         &explain::command,
         true},
        {QStringLiteral("check"),
         {},
         {},
         QStringLiteral("Vérifie les alias « Data » et « BM », la table Periodes, "
                        "l'enregistrement des réglages, le journal des opérations et sa chaîne "
                        "d'empreintes, et la connexion au serveur de pathologie."),
         &check::command},
        {QStringLiteral("journal create"),
         {},
         {{QStringLiteral("upgrade"), {}, QStringLiteral("met à niveau le journal existant")}},
         QStringLiteral("Crée le journal des opérations dans la base de l'alias « BM » : chaque "
                        "opération de la fenêtre y inscrit les lignes de SVendus qu'elle "
                        "modifie. Avec --upgrade, met au schéma 3 un journal de schéma 1 ou 2, "
                        "en une transaction : ajoute la chaîne d'empreintes et y enchaîne les "
                        "opérations et annulations qu'il tient, puis signe son point de "
                        "contrôle."),
         &journalCreate},
        {QStringLiteral("journal list"),
         {},
         {},
         QStringLiteral("Liste les opérations du journal, la plus récente d'abord, et la tête "
                        "de sa chaîne d'empreintes."),
         &journalList},
        {QStringLiteral("journal show"),
         QStringLiteral("OPERATION"),
         {csvOption(),
          xlsxOption(),
          {QStringLiteral("pdf"), QStringLiteral("FICHIER"),
           QStringLiteral("rapport PDF de l'opération à écrire")}},
         QStringLiteral("Montre les lignes modifiées par l'opération, ou les exporte en CSV "
                        "(UTF-8, séparateur « ; »), en classeur XLSX, ou dans un rapport PDF A4 "
                        "à imprimer et signer."),
         &journalShow},
        {QStringLiteral("journal verify"),
         {},
         {{QStringLiteral("depuis"), QStringLiteral("FICHIER"),
           QStringLiteral("point de contrôle (journal checkpoint) que le journal doit prolonger")},
          {QStringLiteral("horodatage"), QStringLiteral("REPONSE"),
           QStringLiteral("réponse RFC 3161 de l'autorité d'horodatage à vérifier")},
          {QStringLiteral("ac"), QStringLiteral("PEM"),
           QStringLiteral("autorité de confiance de l'horodatage, au format PEM")}},
         QStringLiteral("Recalcule la chaîne d'empreintes du journal et nomme la première "
                        "opération, annulation ou ligne modifiée, ajoutée ou supprimée ; vérifie "
                        "les points de contrôle signés et le témoin de ce poste. Avec --depuis, "
                        "prouve que le journal prolonge ce point de contrôle. Code de sortie 4 "
                        "quand la chaîne est rompue ou ne prolonge pas ce qui a été retenu."),
         &journalVerify},
        {QStringLiteral("journal checkpoint"),
         {},
         {{QStringLiteral("tsq"), QStringLiteral("FICHIER"),
           QStringLiteral("requête d'horodatage RFC 3161 du point de contrôle à écrire")}},
         QStringLiteral("Écrit le point de contrôle signé du journal (quelques lignes à garder, "
                        "imprimer ou envoyer) ; « journal verify --depuis » le vérifie plus "
                        "tard."),
         &journalCheckpoint},
        {QStringLiteral("journal trust"),
         {},
         {{QStringLiteral("yes"), {}, QStringLiteral("sans demander de confirmation")}},
         QStringLiteral("Le témoin de ce poste retient le journal tel qu'il est maintenant, après "
                        "vérification de sa chaîne ; demande « oui » au terminal, ou --yes."),
         &journalTrust},
        {QStringLiteral("undo"),
         QStringLiteral("OPERATION"),
         {{QStringLiteral("yes"), {}, QStringLiteral("sans demander de confirmation")}},
         QStringLiteral("Remet à vide la date de facturation des lignes de l'opération qui "
                        "portent encore la date qu'elle a écrite ; demande « oui » au terminal, "
                        "ou --yes. Refusé quand la chaîne du journal ne se vérifie pas."),
         &undoCommand},
    };
    return table;
}

// The options every command takes, before or after its name.
const QList<Option> &commonOptions()
{
    // The %1 in the help is filled in by optionLine(), at the time the usage is printed.
    static const QList<Option> options{
        {QStringLiteral("config-dir"), QStringLiteral("DOSSIER"),
         QStringLiteral("dossier de client.ini et deployment.ini (par défaut %1)")},
    };
    return options;
}

// Every option the parser knows: each name once.
QList<Option> knownOptions()
{
    // The parser works before the command is known, so it gets the options of all commands at
    // once; checkAgainstEntry() later refuses those that belong to another command. Starting from
    // the common options gives them precedence over a command's option of the same name.
    QList<Option> known = commonOptions();
    for (const Command &command : commands()) {
        for (const Option &option : command.options) {
            // Only names are compared: "yes" of "undo" is dropped because "journal trust" already
            // brought it. Two commands that share a name must therefore agree on whether the
            // option takes a value, since the parser sees only the first definition.
            if (std::none_of(known.cbegin(), known.cend(),
                             [&](const Option &o) { return o.name == option.name; }))
                known << option;
        }
    }
    return known;
}

QString synopsis(const Command &command)
{
    // The full name is a single word of the list, so "journal show" is never split between two
    // lines.
    QStringList words{command.name};
    if (!command.operand.isEmpty())
        words << command.operand;
    for (const Option &option : command.options) {
        QString word = QStringLiteral("--") + option.name;
        if (!option.isFlag())
            word += QLatin1Char(' ') + option.value;
        // Brackets mark what may be left out: "--pathologie CODE" stands bare, "[--csv FICHIER]"
        // does not.
        words << (option.required ? word : QLatin1Char('[') + word + QLatin1Char(']'));
    }
    // An option and its value stay on one line.
    QString line = QStringLiteral("  ") + words.takeFirst();
    // Continuation lines align under the first word after the name. For "journal show" the line
    // starts with 14 characters, so indent is 15: a new line gets 14 spaces, and the space added
    // before each word makes the fifteenth.
    const qsizetype indent = line.size() + 1;
    QStringList lines;
    for (const QString &word : std::as_const(words)) {
        // The 1 counts the space before the word. A word too wide for a whole line is not cut; it
        // goes past the width on a line of its own.
        if (line.size() + 1 + word.size() > commandline::kHelpWidth) {
            lines << line;
            line = QString(indent - 1, QLatin1Char(' '));
        }
        line += QLatin1Char(' ') + word;
    }
    lines << line;
    return lines.join(QLatin1Char('\n'));
}

QString optionLine(const QString &label, const QString &help)
{
    // At least two spaces must separate label and help. "--config-dir DOSSIER" makes 22 characters
    // with its margin and still fits before column 24; "--patho-user UTILISATEUR" makes 26, so its
    // help starts on the next line.
    const QString start = QStringLiteral("  ") + label;
    const QString indent(kOptionHelpColumn, QLatin1Char(' '));
    // A label that reaches the help's column gets a line of its own.
    if (start.size() >= kOptionHelpColumn - 1)
        return start + QLatin1Char('\n') + commandline::wrapped(help, indent, kOptionHelpColumn);
    return commandline::wrapped(help, start.leftJustified(kOptionHelpColumn), kOptionHelpColumn);
}

// Builds the label and the help from the option, then leaves the layout to the overload above.
// takenBy names the commands that accept the option; it is empty for the common options, which
// then get no parenthesis.
QString optionLine(const Option &option, const QStringList &takenBy)
{
    QString label = QStringLiteral("--") + option.name;
    if (!option.isFlag())
        label += QLatin1Char(' ') + option.value;
    QString help = option.help;
    // Only this help text holds a %1. The others must not go through arg(), which expects a place
    // marker to replace.
    if (option.name == QLatin1String("config-dir"))
        help = help.arg(clientconfig::folder());
    if (!takenBy.isEmpty())
        help = QLatin1Char('(') + takenBy.join(QStringLiteral(", ")) + QStringLiteral(") ") + help;
    return optionLine(label, help);
}

QString usage()
{
    QStringList lines{QStringLiteral("Usage : cfp-admin [--config-dir DOSSIER] COMMANDE [OPTIONS]"),
                      QString(), QStringLiteral("Commandes :")};
    for (const Command &command : commands()) {
        lines << synopsis(command);
        lines << commandline::wrapped(command.help, QString(kCommandHelpIndent, QLatin1Char(' ')),
                                      kCommandHelpIndent);
    }
    lines << QString() << QStringLiteral("Options :");
    for (const Option &option : commonOptions())
        lines << optionLine(option, {});
    // An option shared by several commands is listed once, where it first appears in the table,
    // with all its commands in front: "--yes" reads "(journal trust, undo)". The help shown is
    // that of the first command, so it has to suit the others too.
    QStringList shown;
    for (const Command &command : commands()) {
        for (const Option &option : command.options) {
            if (shown.contains(option.name))
                continue;
            shown << option.name;
            QStringList takenBy;
            // The whole table is searched again, not just the entries that follow, so the list
            // includes the current command and keeps the order of the table.
            for (const Command &other : commands()) {
                if (std::any_of(other.options.cbegin(), other.options.cend(),
                                [&](const Option &o) { return o.name == option.name; }))
                    takenBy << other.name;
            }
            lines << optionLine(option, takenBy);
        }
    }
    lines << optionLine(QStringLiteral("-h, --help"), QStringLiteral("cette aide"))
          << optionLine(QStringLiteral("--version"), QStringLiteral("la version de cfp-admin"));
    lines << QString()
          << commandline::wrapped(
                 QStringLiteral("Les mots de passe ne se donnent jamais sur la ligne de commande : "
                                "ils sont demandés au terminal sans être affichés, ou lus sur "
                                "l'entrée standard, une ligne par mot de passe, dans l'ordre "
                                "indiqué ci-dessus."),
                 QString(), 0);
    return lines.join(QLatin1Char('\n'));
}

// The entry the line names; the line's command becomes its full name and
// its arguments the words after it. Throws UsageError.
const Command &find(CommandLine &line)
{
    if (line.command.isEmpty())
        throw UsageError(QStringLiteral("Aucune commande indiquée"));
    // Filled only with the entries whose first word is the one given. For "journal" it ends up as
    // create, list, show, verify, checkpoint and trust, which serves both to check the next word
    // and to word the error.
    QStringList subCommands;
    for (const Command &command : commands()) {
        if (command.name == line.command)
            return command;
        if (command.name.section(QLatin1Char(' '), 0, 0) == line.command)
            subCommands << command.name.section(QLatin1Char(' '), 1);
    }
    if (subCommands.isEmpty())
        throw UsageError(QStringLiteral("Commande inconnue : %1").arg(line.command));
    // Joins the choices as a French sentence would, with commas and "ou" before the last; a single
    // choice stands alone, without "ou".
    const QString expected =
        subCommands.size() == 1
            ? subCommands.constFirst()
            : subCommands.mid(0, subCommands.size() - 1).join(QStringLiteral(", ")) +
                  QStringLiteral(" ou ") + subCommands.constLast();
    // value(0) gives an empty string when there is no argument, so a missing sub-command and an
    // empty one get the same message.
    const QString sub = line.arguments.value(0);
    if (sub.isEmpty())
        throw UsageError(QStringLiteral("%1 attend %2").arg(line.command, expected));
    if (!subCommands.contains(sub))
        throw UsageError(QStringLiteral("Sous-commande inconnue pour %1 : %2 attendu")
                             .arg(line.command, expected));
    // Moves the sub-command from the arguments to the name: "journal" with "show" and "12" becomes
    // "journal show" with "12" alone. checkAgainstEntry() counts on this, as it would otherwise
    // take the sub-command for an operand.
    line.command += QLatin1Char(' ') + line.arguments.takeFirst();
    // The search always succeeds, because the sub-command was just found in a list made from the
    // names of this same table.
    return *std::find_if(commands().cbegin(), commands().cend(),
                         [&](const Command &command) { return command.name == line.command; });
}

// Refuses what the entry does not take, asks for what it needs.
void checkAgainstEntry(const Command &command, const CommandLine &line)
{
    // Options with a value and flags are kept apart on the line but follow the same rule here.
    // Sorting makes the first refused name the same on each run, whatever order the containers
    // give.
    QStringList given = line.options.keys();
    given += QStringList(line.flags.cbegin(), line.flags.cend());
    given.sort();
    for (const QString &name : std::as_const(given)) {
        const bool common = std::any_of(commonOptions().cbegin(), commonOptions().cend(),
                                        [&](const Option &o) { return o.name == name; });
        const bool taken = std::any_of(command.options.cbegin(), command.options.cend(),
                                       [&](const Option &o) { return o.name == name; });
        if (!common && !taken) {
            throw UsageError(QStringLiteral("L'option --%1 ne s'applique pas à la commande %2")
                                 .arg(name, command.name));
        }
    }
    // Its value is not repeated: it may be a password typed on the line.
    const qsizetype operands = command.operand.isEmpty() ? 0 : 1;
    // Only a surplus is refused; a line with too few operands goes on to the command. "journal
    // show 12 13" has two arguments for one operand, so the message points to argument 2; for
    // "check", which takes none, it points to argument 1.
    if (!command.manyOperands && line.arguments.size() > operands) {
        throw UsageError(QStringLiteral("Argument inattendu après la commande %1 (argument n° %2 "
                                        "après elle ; sa valeur n'est pas reprise ici)")
                             .arg(command.name)
                             .arg(operands + 1));
    }
    for (const Option &option : command.options) {
        // Looks only among the options with a value, so an entry must not mark a flag as required.
        // It is the presence of the option that counts here, not what its value holds.
        if (option.required && !line.options.contains(option.name))
            throw UsageError(
                QStringLiteral("Option manquante pour %1 : --%2").arg(command.name, option.name));
    }
}

} // namespace

int run(const QStringList &arguments)
{
    Output output;
    try {
        // Parsing is inside the try block so that a malformed line is reported like any other
        // usage error. It comes before the test for help, so an option the parser refuses is
        // reported even when --help is present.
        CommandLine line = parse(arguments, knownOptions());
        // Help and version need no command, hence their place before find(). The folder is not set
        // yet either, so the usage does not show one given by --config-dir on the same line.
        if (line.help) {
            output.out(usage());
            return kSuccess;
        }
        if (line.version) {
            // The two literals are joined at compile time, so CFP_VERSION must be defined as a
            // quoted string.
            output.out(QStringLiteral("cfp-admin " CFP_VERSION));
            return kSuccess;
        }
        // Must come before the command runs, so that settings it reads through clientconfig are
        // looked up in the chosen folder. A blank value is refused, but any other is passed on as
        // typed, spaces included.
        if (line.options.contains(QStringLiteral("config-dir"))) {
            const QString folder = line.options.value(QStringLiteral("config-dir"));
            if (folder.trimmed().isEmpty())
                throw UsageError(QStringLiteral("--config-dir attend un dossier"));
            clientconfig::setFolder(folder);
        }
        const Command &command = find(line);
        checkAgainstEntry(command, line);
        // The command's own code becomes the program's, which lets "preview" announce 3 when there
        // is nothing to date.
        return command.run(line, output);
    } catch (const UsageError &error) {
        // Also reached when a command itself throws UsageError while running. Unlike other errors,
        // it adds the line that points to the help and has its own exit code.
        output.err(kErrorPrefix + error.message());
        output.err(commandline::tryHelpLine(kProgram));
        return commandline::kUsageExitCode;
    } catch (const Error &error) {
        // The line was understood but the work failed, so no help line follows. Exceptions of
        // other types are not caught here and reach the caller.
        output.err(kErrorPrefix + error.message());
        return kFailure;
    }
}

// Tells from the arguments alone, without running anything, whether a PDF is asked for: true for
// "journal show 12 --pdf rapport.pdf". The command is not looked up, so --pdf counts even beside a
// command that will refuse it.
bool drawsText(const QStringList &arguments)
{
    try {
        return parse(arguments, knownOptions()).options.contains(QStringLiteral("pdf"));
    } catch (const UsageError &) {
        // Refused again, and reported, by the command itself.
        return false;
    }
}

} // namespace admin
