#pragma once

#include "data/common/error.h"

#include <cstdio>
#include <QMap>
#include <QSet>
#include <QString>
#include <QStringList>

// The command line of cfp-admin and what its commands print.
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

// A refused command line: the message, then the usage, exit code 2.
class UsageError : public Error {
public:
    using Error::Error;
};

struct CommandLine {
    QString command;
    QStringList arguments;          // the words after the command, sub-command first
    QMap<QString, QString> options; // valued options, by name without dashes
    QSet<QString> flags;            // options without a value, by name without dashes
    bool help = false;
    bool version = false;

    bool hasFlag(const QString &flag) const { return flags.contains(flag); }
};

// Throws UsageError.
CommandLine parse(const QStringList &arguments);

// Refuses the options (valued or flags) that the command does not take,
// and more than `arguments` words after the command. Throws UsageError.
void allowOnly(const CommandLine &line, const QStringList &allowed, qsizetype arguments = 0);

// The value of a valued option the command needs. Throws UsageError.
QString required(const CommandLine &line, const QString &option);

// The file of a binary export option (--pdf, --xlsx), empty when the
// option is not given. A name, never "-": `format` is binary, and standard
// output may be a terminal. Throws UsageError.
QString binaryFile(const CommandLine &line, const QString &option, const QString &format);

// Whether the command line asks for something that draws text (--pdf): the
// program needs a graphical application, for the fonts, only then.
bool drawsText(const QStringList &arguments);

} // namespace admin
