#pragma once

#include "data/common/error.h"

#include <cstdio>
#include <QList>
#include <QMap>
#include <QSet>
#include <QString>
#include <QStringList>

// The command line of cfp-admin, the shape of its command table, and what
// its commands print.
namespace admin {

// Every printed text goes through here, with the known secrets masked.
class Output {
public:
    void addSecret(const QString &secret);
    void out(const QString &text) const;
    void err(const QString &text) const;

private:
    void write(std::FILE *stream, const QString &text) const;
    QStringList m_secrets;
};

// A refused command line: the message, then a pointer to the help, exit
// code 2.
class UsageError : public Error {
public:
    using Error::Error;
};

struct CommandLine {
    QString command;                // its name, "journal show" for a sub-command
    QStringList arguments;          // the words after the command's name
    QMap<QString, QString> options; // valued options, by name without dashes
    QSet<QString> flags;            // options without a value, by name without dashes
    bool help = false;
    bool version = false;

    bool hasFlag(const QString &flag) const { return flags.contains(flag); }
};

// An option as the usage shows it.
struct Option {
    QString name;  // without its dashes
    QString value; // the placeholder of its value, empty for a flag
    QString help;  // its line in the usage's list of options
    bool required = false;

    bool isFlag() const { return value.isEmpty(); }
};

using Handler = int (*)(const CommandLine &line, Output &output);

// One entry of the command table: the usage, the option check and the
// answer to an unknown command all come from these.
struct Command {
    QString name;          // one word, or a word and its sub-command
    QString operand;       // the placeholder of the one word after the name, or empty
    QList<Option> options; // in the synopsis' order; any other option is refused
    QString help;          // one paragraph, wrapped by the usage
    Handler run = nullptr;
    bool manyOperands = false; // the operand may be given any number of times
};

// The words of `arguments` (program name first): options are those of
// `known` (--help, -h and --version always are), "-1" is a word. Throws
// UsageError.
CommandLine parse(const QStringList &arguments, const QList<Option> &known);

// The file of a binary export option (--pdf, --xlsx), empty when the
// option is not given. A name, never "-": `format` is binary, and standard
// output may be a terminal. Throws UsageError.
QString binaryFile(const CommandLine &line, const QString &option, const QString &format);

} // namespace admin
