/*
 * Turns the arguments of cfp-admin into a CommandLine and prints its texts with the secrets
 * masked. parse() goes over the arguments twice: first to refuse any option that names a password,
 * then to sort them into the command, its words, its options and its flags. What it refuses is
 * thrown as UsageError. Masking works only for secrets that addSecret() received before the text
 * is printed.
 */
#include "tools/command_line.h"

#include <algorithm>
#include <cstdio>

namespace admin {

namespace {

// Options that name a password or a secret: refused whatever their value.
bool namesSecret(const QString &option)
{
    // Dashes and underscores go so that split words still match: "--Mot-De-Passe" becomes
    // "motdepasse". The match is on any part of the name, so a new option must not contain one of
    // these words, even by chance, as "bypass" does.
    QString name = option.toLower();
    name.remove(QLatin1Char('-'));
    name.remove(QLatin1Char('_'));
    static const char *const kWords[] = {"pass", "pwd", "secret", "motde"};
    for (const char *word : kWords) {
        if (name.contains(QLatin1String(word)))
            return true;
    }
    return false;
}

// A negative number is a word (a bad run number), not an option.
bool isNumber(const QString &argument)
{
    // Expects an argument that starts with a dash, which both callers check, and looks only at the
    // character after it: "-1" is a number, "-" and "-x1" are not.
    return argument.size() > 1 && argument.at(1).isDigit();
}

} // namespace

void Output::addSecret(const QString &secret)
{
    // An empty password has nothing to mask.
    if (!secret.isEmpty())
        m_secrets << secret;
}

void Output::out(const QString &text) const
{
    write(stdout, text);
}

void Output::err(const QString &text) const
{
    write(stderr, text);
}

void Output::write(std::FILE *stream, const QString &text) const
{
    // Masked while still a QString, as the secrets are, and only then converted to the terminal's
    // encoding.
    const QByteArray bytes = (withoutSecrets(text, m_secrets) + QLatin1Char('\n')).toLocal8Bit();
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stream);
    // Each line shows at once, and standard output and error keep their order on a terminal.
    std::fflush(stream);
}

CommandLine parse(const QStringList &arguments, const QList<Option> &known)
{
    // Before anything else, so that a secret on the line gets this answer
    // and no other.
    for (int i = 1; i < arguments.size(); ++i) {
        const QString &argument = arguments[i];
        if (argument == QLatin1String("--"))
            break;
        // This pass does not know which words are values, so a value that looks like a password
        // option is refused too.
        if (!argument.startsWith(QLatin1Char('-')) || isNumber(argument))
            continue;
        // Cut at "=" so that the message repeats the option's name and not the secret after it.
        const QString name = argument.section(QLatin1Char('='), 0, 0);
        if (namesSecret(name)) {
            throw UsageError(
                QStringLiteral("Option refusée : %1. Un mot de passe ne se donne jamais sur la "
                               "ligne de commande, où il resterait visible (historique du shell, "
                               "liste des processus). cfp-admin le demande au terminal sans "
                               "l'afficher, ou le lit sur l'entrée standard (une ligne par mot "
                               "de passe).")
                    .arg(name));
        }
    }

    CommandLine line;
    bool positionalOnly = false;
    for (int i = 1; i < arguments.size(); ++i) {
        const QString &argument = arguments[i];
        // Only the first "--" is dropped; a later one is an ordinary word.
        if (!positionalOnly && argument == QLatin1String("--")) {
            positionalOnly = true;
            continue;
        }
        // A lone "-" is a word.
        if (!positionalOnly && argument.startsWith(QLatin1Char('-')) && argument.size() > 1 &&
            !isNumber(argument)) {
            const QString name = argument.section(QLatin1Char('='), 0, 0);
            // One dash or two make no difference: "-pdf" and "--pdf" are the same option.
            const QString bare = name.mid(name.startsWith(QLatin1String("--")) ? 2 : 1);
            if (bare == QLatin1String("h") || bare == QLatin1String("help")) {
                line.help = true;
                continue;
            }
            if (argument == QLatin1String("--version")) {
                line.version = true;
                continue;
            }
            const auto option = std::find_if(known.cbegin(), known.cend(),
                                             [&](const Option &o) { return o.name == bare; });
            if (option == known.cend())
                throw UsageError(QStringLiteral("Option inconnue : %1").arg(name));
            if (option->isFlag()) {
                // Even an empty value, as in "--name=", is refused for a flag.
                if (argument.contains(QLatin1Char('=')))
                    throw UsageError(
                        QStringLiteral("L'option %1 ne prend pas de valeur").arg(name));
                if (line.flags.contains(bare))
                    throw UsageError(QStringLiteral("L'option %1 est donnée deux fois").arg(name));
                line.flags.insert(bare);
                continue;
            }
            QString value;
            if (argument.contains(QLatin1Char('='))) {
                // Keeps all that follows the first "=": "--name=a=b" gives "a=b".
                value = argument.section(QLatin1Char('='), 1);
            } else if (i + 1 < arguments.size()) {
                // Takes the next argument whatever it looks like, and steps over it. "--pdf -"
                // thus gives "-", which binaryFile() refuses.
                value = arguments[++i];
            } else {
                throw UsageError(QStringLiteral("L'option %1 attend une valeur").arg(name));
            }
            if (line.options.contains(bare))
                throw UsageError(QStringLiteral("L'option %1 est donnée deux fois").arg(name));
            line.options.insert(bare, value);
            continue;
        }
        // The first word is the command, the rest its arguments: "journal show 12" gives
        // "journal", then "show" and "12".
        if (line.command.isEmpty())
            line.command = argument;
        else
            line.arguments << argument;
    }
    return line;
}

QString binaryFile(const CommandLine &line, const QString &option, const QString &format)
{
    // Empty means only "not given", because a blank name is refused below.
    if (!line.options.contains(option))
        return {};
    QString file = line.options.value(option);
    if (file.trimmed().isEmpty())
        throw UsageError(QStringLiteral("--%1 attend un nom de fichier").arg(option));
    if (file == QLatin1String("-")) {
        throw UsageError(QStringLiteral("--%1 - refusé : un fichier %2 est binaire, il ne "
                                        "s'écrit pas sur la sortie standard ; donnez un nom de "
                                        "fichier (« ./- » pour un fichier nommé « - »)")
                             .arg(option, format));
    }
    return file;
}

} // namespace admin
