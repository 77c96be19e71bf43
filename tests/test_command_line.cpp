// The programs' command-line conventions and what ships with them: the man
// pages and the README name every command and option of cfp-admin's own
// usage text, the pages render cleanly, the software centre's file validates.
#include "tests/support/program_run.h"
#include "tests/support/testsupport.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcessEnvironment>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

namespace {

using Run = testsupport::ProgramRun;

// The default environment is evaluated at each call, so a caller that passes none gets the test
// process's environment as it stands then, while the tests of bare programs pass one with the
// display variables taken out.
Run start(const QString &program, const QStringList &arguments,
          const QProcessEnvironment &environment = QProcessEnvironment::systemEnvironment())
{
    return testsupport::runProgram(program, arguments, {}, environment);
}

// Maps the short names of the data tables to the built executables. A name that is neither
// cfp-admin nor cfp-demo falls through to the window's program, so a misspelt name in a row would
// run the window instead of failing here.
QString programPath(const QString &name)
{
    if (name == QLatin1String("cfp-admin"))
        return testsupport::adminProgram();
    if (name == QLatin1String("cfp-demo"))
        return QStringLiteral(CFP_DEMO_EXE);
    return QStringLiteral(CFP_WINDOW_EXE);
}

// A file that cannot be opened ends the whole test program through qFatal: this helper returns a
// value, so it cannot use QVERIFY, which needs a void function.
QString readText(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        qFatal("cannot read %s", qPrintable(path));
    return QString::fromUtf8(file.readAll());
}

// The commands of a usage text: the lines indented by two spaces under
// "Commandes :", their leading lowercase words; "journal create|list" is
// two commands.
QStringList commandsOf(const QString &usage)
{
    QStringList commands;
    bool inCommands = false;
    // Matches a lowercase word, or several joined by "|". "journal" and "create|list" match;
    // "OPERATION", "[--yes]" and "--pdf" do not, which is how the loop below finds where a
    // command's name stops.
    static const QRegularExpression word(QStringLiteral("^[a-z][a-z0-9-]*(\\|[a-z][a-z0-9-]*)*$"));
    for (const QString &line : usage.split(QLatin1Char('\n'))) {
        if (line == QLatin1String("Commandes :")) {
            inCommands = true;
            continue;
        }
        if (!inCommands)
            continue;
        // A line that does not start with a blank ends the section, and that includes an empty
        // line: the list of commands has to be one unbroken block to be read whole.
        if (!line.startsWith(QLatin1Char(' ')))
            break;
        // A third blank marks help text or a continued synopsis, which carries no command name of
        // its own.
        if (!line.startsWith(QLatin1String("  ")) || line.at(2).isSpace())
            continue;
        QStringList words;
        // Collects the name up to the first token that is not a command word: "undo OPERATION
        // [--yes]" gives just "undo". A line whose first token already fails gives no words and is
        // skipped.
        for (const QString &token : line.trimmed().split(QLatin1Char(' '))) {
            if (!word.match(token).hasMatch())
                break;
            words << token;
        }
        if (words.isEmpty())
            continue;
        // Alternatives are split in the last word alone, and the words before it are put back in
        // front of each one: "journal create|list" leaves words = [journal] and yields "journal
        // create" and "journal list".
        const QString last = words.takeLast();
        for (const QString &alternative : last.split(QLatin1Char('|')))
            commands << (words + QStringList{alternative}).join(QLatin1Char(' '));
    }
    return commands;
}

// The synopses of a usage text, each on one line: a command's line and the
// lines that continue it (indented past its help's six spaces).
QStringList synopsesOf(const QString &usage)
{
    QStringList synopses;
    bool inCommands = false;
    static const QRegularExpression indent(QStringLiteral("^ *"));
    for (const QString &line : usage.split(QLatin1Char('\n'))) {
        if (line == QLatin1String("Commandes :")) {
            inCommands = true;
            continue;
        }
        if (!inCommands)
            continue;
        if (!line.startsWith(QLatin1Char(' ')))
            break;
        // The pattern also matches zero blanks, so it gives a length for any line. Two blanks open
        // a synopsis, more than six continue the one before it, and depths in between are help
        // text and are dropped.
        const qsizetype depth = indent.match(line).capturedLength();
        if (depth == 2)
            synopses << line.trimmed();
        else if (depth > 6 && !synopses.isEmpty())
            synopses.last() += QLatin1Char(' ') + line.trimmed();
    }
    return synopses;
}

// The synopses of the man page's COMMANDES section, its markup taken out.
QStringList manSynopses(const QString &page)
{
    // Both searches include the newline before the heading, so a "# " inside a line does not
    // count. The second starts one character further on, or it would find this same heading again.
    const qsizetype begin = page.indexOf(QLatin1String("\n# COMMANDES\n"));
    const qsizetype end = page.indexOf(QLatin1String("\n# "), begin + 1);
    QStringList synopses;
    for (QString line : page.mid(begin, end - begin).split(QLatin1Char('\n'))) {
        // Only a line that opens with bold markup is a synopsis. Once the markup is removed,
        // "*undo* _OPERATION_ [--yes]" reads "undo OPERATION [--yes]", the form that synopsesOf()
        // gives and that the test compares.
        if (!line.startsWith(QLatin1Char('*')))
            continue;
        line.remove(QLatin1Char('*'));
        line.remove(QLatin1Char('_'));
        synopses << line.trimmed();
    }
    return synopses;
}

// The first cells of the README's table of commands, their code spans.
QStringList readmeSynopses(const QString &section)
{
    // With the multiline option "^" matches at each line start, so one pass over the section finds
    // all rows. The table's heading and its dashes have no code span in the first cell and do not
    // match.
    static const QRegularExpression row(QStringLiteral("^\\| `([^`]+)` \\|"),
                                        QRegularExpression::MultilineOption);
    QStringList synopses;
    for (auto it = row.globalMatch(section); it.hasNext();)
        synopses << it.next().captured(1);
    return synopses;
}

// Takes its list by value, so the caller's order is left alone. Duplicates stay, which makes a
// synopsis listed twice differ from one listed once when two sorted lists are compared.
QStringList sorted(QStringList list)
{
    list.sort();
    return list;
}

QStringList optionsOf(const QString &usage)
{
    // The look-behind refuses a dash that follows a word character or another dash: "-admin" in
    // "cfp-admin" is no option, and "--help" is not read a second time as "-help". A letter must
    // follow the dashes, so "-1" is none either.
    static const QRegularExpression option(QStringLiteral("(?<![\\w-])--?[A-Za-z][\\w-]*"));
    QStringList options;
    for (auto it = option.globalMatch(usage); it.hasNext();) {
        // Options recur through the usage text; keeping the first occurrence alone makes a gap
        // show once in the test's report.
        const QString found = it.next().captured();
        if (!options.contains(found))
            options << found;
    }
    return options;
}

// The README's section on cfp-admin, up to the next section of its level.
QString readmeAdminSection()
{
    const QString readme = readText(QStringLiteral(CFP_SOURCE_DIR "/README.md"));
    const qsizetype begin = readme.indexOf(QLatin1String("\n## Commande d'administration\n"));
    // Without its section the README cannot be compared at all, so the program stops here instead
    // of searching an empty text.
    if (begin < 0)
        qFatal("README.md has no section \"Commande d'administration\"");
    // The blank after the two hashes matters: "### " headings do not match, so subsections remain
    // part of the section.
    const qsizetype end = readme.indexOf(QLatin1String("\n## "), begin + 1);
    // When no later section follows, end is -1 and the length -1 makes mid() return everything up
    // to the end of the file.
    return readme.mid(begin, end < 0 ? -1 : end - begin);
}

// Looks for the option as a whole word on both sides: "--config-dir" does not count as naming
// "--config", and the "-h" inside "--help" does not count as naming "-h". The option is escaped,
// so its characters are matched literally.
bool namesOption(const QString &text, const QString &option)
{
    return text.contains(QRegularExpression(QStringLiteral("(?<![\\w-])") +
                                            QRegularExpression::escape(option) +
                                            QStringLiteral("(?![\\w-])")));
}

// Works on a copy, so the test process keeps its own display. QT_QPA_PLATFORM goes too: an
// inherited "offscreen" would let the window's program start without a display and hide that it
// needed one.
QProcessEnvironment withoutDisplay()
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    for (const char *name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"})
        environment.remove(QLatin1String(name));
    return environment;
}

} // namespace

// Runs the built programs as separate processes and judges them by exit code, standard output and
// standard error. Qt Test pairs a slot ending in "_data" with the slot of the same name and calls
// the latter once per row.
class CommandLineTest : public QObject {
    Q_OBJECT

private slots:
    void helpAndVersionAnswerOnStandardOutput_data();
    void helpAndVersionAnswerOnStandardOutput();
    void errorsNameTheProgramOnStandardError_data();
    void errorsNameTheProgramOnStandardError();
    void manPagesAndReadmeNameEveryCommandAndOption();
    void manPagesRenderWithoutWarnings_data();
    void manPagesRenderWithoutWarnings();
    void metainfoValidates();
};

void CommandLineTest::helpAndVersionAnswerOnStandardOutput_data()
{
    QTest::addColumn<QString>("program");
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("expected"); // the whole output, or its first line then "…"

    const QString version = QStringLiteral(CFP_PROJECT_VERSION);
    QTest::newRow("cfp-admin --version")
        << "cfp-admin" << QStringList{"--version"} << QStringLiteral("cfp-admin %1\n").arg(version);
    QTest::newRow("cfp-admin --help")
        << "cfp-admin" << QStringList{"--help"}
        << "Usage : cfp-admin [--config-dir DOSSIER] COMMANDE [OPTIONS]\n…";
    // The help request wins over the command before it: the same general usage text is expected,
    // with exit code 0, and not the outcome of a check.
    QTest::newRow("cfp-admin -h after a command")
        << "cfp-admin" << QStringList{"check", "-h"}
        << "Usage : cfp-admin [--config-dir DOSSIER] COMMANDE [OPTIONS]\n…";
    QTest::newRow("cfp-demo --version")
        << "cfp-demo" << QStringList{"--version"} << QStringLiteral("cfp-demo %1\n").arg(version);
    QTest::newRow("cfp-demo -h") << "cfp-demo" << QStringList{"-h"}
                                 << "Usage : cfp-demo --ensure DOSSIER | --reset DOSSIER\n…";
    QTest::newRow("cfp-demo --help") << "cfp-demo" << QStringList{"--help"}
                                     << "Usage : cfp-demo --ensure DOSSIER | --reset DOSSIER\n…";
    // Without a display: the window's program must answer before it needs one.
    QTest::newRow("the window's --version, without a display")
        << "window" << QStringList{"--version"}
        << QStringLiteral("correctif-facturation-patho %1\n").arg(version);
    QTest::newRow("the window's --help, without a display")
        << "window" << QStringList{"--help"} << "Usage : correctif-facturation-patho\n…";
    QTest::newRow("the window's -h, without a display")
        << "window" << QStringList{"-h"} << "Usage : correctif-facturation-patho\n…";
}

void CommandLineTest::helpAndVersionAnswerOnStandardOutput()
{
    QFETCH(QString, program);
    QFETCH(QStringList, arguments);
    QFETCH(QString, expected);

    const Run run = start(programPath(program), arguments, withoutDisplay());
    // Standard error is compared first because a failed QCOMPARE leaves the function: when a
    // program fails, the report then shows its own message rather than a bare exit code.
    QCOMPARE(run.err, QString());
    QCOMPARE(run.exitCode, 0);
    // Holds for version and help texts alike, so they fit a terminal of 80 columns. The failure
    // message gives the width and the offending line.
    for (const QString &line : run.out.split(QLatin1Char('\n')))
        QVERIFY2(line.size() <= 80,
                 qPrintable(QStringLiteral("%1 columns: %2").arg(line.size()).arg(line)));
    // Dropping the one-character mark keeps the newline before it, so the first line must match to
    // its very end. More than 100 further characters are then required, which a help text made of
    // its usage line alone would not reach.
    if (expected.endsWith(QStringLiteral("\n…"))) {
        expected.chop(1);
        QCOMPARE(run.out.left(expected.size()), expected);
        QVERIFY2(run.out.size() > expected.size() + 100, qPrintable(run.out));
    } else {
        QCOMPARE(run.out, expected);
    }
}

// In these rows exit code 2 goes with a command line that is refused as written, and 1 with a
// well-formed command that fails as it runs: a missing password, or a folder already in use.
void CommandLineTest::errorsNameTheProgramOnStandardError_data()
{
    QTest::addColumn<QString>("program");
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("firstLine");

    QTest::newRow("cfp-admin: an unknown command") << "cfp-admin" << QStringList{"frobnicate"} << 2
                                                   << "cfp-admin : Commande inconnue : frobnicate";
    QTest::newRow("cfp-admin: an unknown option")
        << "cfp-admin" << QStringList{"check", "--verbose"} << 2
        << "cfp-admin : Option inconnue : --verbose";
    // The message stops at the option's name; what follows the equals sign is left out, as in the
    // rows further down where that part stands for a password.
    QTest::newRow("cfp-admin: a value given to --version is no version request")
        << "cfp-admin" << QStringList{"--version=2"} << 2
        << "cfp-admin : Option inconnue : --version";
    // CONFIG is a placeholder that the test replaces with a fresh folder. The command fails for
    // want of a first password, and the folder must still be empty afterwards.
    QTest::newRow("cfp-admin: no password on standard input")
        << "cfp-admin" << QStringList{"--config-dir", "CONFIG", "write-deployment"} << 1
        << "cfp-admin : L'entrée standard s'est terminée avant « Mot de passe de la table "
           "Configinteg (ConfigIntegPassword) » : donnez une ligne par mot de passe, dans l'ordre "
           "de l'aide (cfp-admin --help)";
    // "-1" begins with a dash, yet it must be taken as the run number and refused as such, not
    // reported as an unknown option.
    QTest::newRow("cfp-admin: a negative run number is a bad run number")
        << "cfp-admin" << QStringList{"journal", "show", "-1"} << 2
        << "cfp-admin : Numéro d'opération invalide pour journal show : un entier positif est "
           "attendu, tel que le donne cfp-admin journal list";
    QTest::newRow("cfp-admin: run number zero")
        << "cfp-admin" << QStringList{"undo", "0", "--yes"} << 2
        << "cfp-admin : Numéro d'opération invalide pour undo : un entier positif est attendu, "
           "tel que le donne cfp-admin journal list";
    QTest::newRow("cfp-admin: journal without its sub-command")
        << "cfp-admin" << QStringList{"journal"} << 2
        << "cfp-admin : journal attend create, list, show, verify, checkpoint ou trust";
    QTest::newRow("cfp-admin: an unknown sub-command")
        << "cfp-admin" << QStringList{"journal", "drop"} << 2
        << "cfp-admin : Sous-commande inconnue pour journal : create, list, show, verify, "
           "checkpoint "
           "ou trust attendu";
    // --pdf is an option the program knows, so the message differs from that for an unknown one
    // and names the full command, sub-command included.
    QTest::newRow("cfp-admin: an option of another sub-command")
        << "cfp-admin" << QStringList{"journal", "list", "--pdf", "x.pdf"} << 2
        << "cfp-admin : L'option --pdf ne s'applique pas à la commande journal list";
    // Arguments are counted after the full command "journal show": "1" is the first and "2" the
    // second, hence n° 2. The message gives the position and not the value.
    QTest::newRow("cfp-admin: a second run number")
        << "cfp-admin" << QStringList{"journal", "show", "1", "2"} << 2
        << "cfp-admin : Argument inattendu après la commande journal show (argument n° 2 après "
           "elle ; sa valeur n'est pas reprise ici)";
    QTest::newRow("cfp-admin: no command")
        << "cfp-admin" << QStringList{} << 2 << "cfp-admin : Aucune commande indiquée";
    QTest::newRow("cfp-demo: no argument")
        << "cfp-demo" << QStringList{} << 2
        << "cfp-demo : aucune option indiquée (--ensure DOSSIER ou --reset DOSSIER)";
    QTest::newRow("cfp-demo: an argument after --version")
        << "cfp-demo" << QStringList{"--version", "x"} << 2 << "cfp-demo : Argument inattendu : x";
    QTest::newRow("cfp-demo: an unknown option's value is not repeated")
        << "cfp-demo" << QStringList{"--password=Secret-4471"} << 2
        << "cfp-demo : Option inconnue : --password";
    QTest::newRow("cfp-demo: --ensure without its folder")
        << "cfp-demo" << QStringList{"--ensure"} << 2
        << "cfp-demo : L'option --ensure attend un dossier";
    // Both options name the same folder, and the pair is refused all the same. OCCUPIED is
    // replaced by a folder whose content the test checks afterwards.
    QTest::newRow("cfp-demo: --ensure and --reset together")
        << "cfp-demo" << QStringList{"--ensure", "OCCUPIED", "--reset", "OCCUPIED"} << 2
        << "cfp-demo : --ensure et --reset s'excluent, une seule fois";
    // An expected line that ends with " : " is a prefix: the test then asks for some reason after
    // it without fixing the words.
    QTest::newRow("cfp-demo: a folder that holds something else")
        << "cfp-demo" << QStringList{"--ensure", "OCCUPIED"} << 1 << "cfp-demo : ";
    // Refused before the window opens, display or not.
    QTest::newRow("the window: an unknown option")
        << "window" << QStringList{"--bogus"} << 2
        << "correctif-facturation-patho : Option inconnue : --bogus";
    QTest::newRow("the window: an option's value is not repeated")
        << "window" << QStringList{"--password=Secret-4471"} << 2
        << "correctif-facturation-patho : Option inconnue : --password";
    QTest::newRow("the window: an argument")
        << "window" << QStringList{"foo"} << 2
        << "correctif-facturation-patho : Argument inattendu : foo";
    QTest::newRow("the window: an argument after --version")
        << "window" << QStringList{"--version", "foo"} << 2
        << "correctif-facturation-patho : Argument inattendu : foo";
    // After "--" nothing is an option any more, so "--help" becomes a plain argument and is
    // refused instead of showing the help.
    QTest::newRow("the window: an option after --")
        << "window" << QStringList{"--", "--help"} << 2
        << "correctif-facturation-patho : Argument inattendu : --help";
}

void CommandLineTest::errorsNameTheProgramOnStandardError()
{
    QFETCH(QString, program);
    QFETCH(QStringList, arguments);
    QFETCH(int, exitCode);
    QFETCH(QString, firstLine);

    // Each row gets its own folder, removed when this object goes out of scope, so what one row
    // leaves behind cannot affect the next.
    QTemporaryDir folder;
    QVERIFY(folder.isValid());
    const QString config = folder.filePath(QStringLiteral("config"));
    QVERIFY(QDir().mkpath(config));
    const QString occupied = folder.filePath(QStringLiteral("occupied"));
    QVERIFY(QDir().mkpath(occupied));
    QFile other(occupied + QStringLiteral("/notes.txt"));
    QVERIFY(other.open(QIODevice::WriteOnly));
    other.write("not a demo\n");
    other.close();
    // The anchors replace an argument only when it is the placeholder as a whole. The paths exist
    // only at run time, which is why the data rows cannot hold them.
    arguments.replaceInStrings(QRegularExpression(QStringLiteral("^CONFIG$")), config);
    arguments.replaceInStrings(QRegularExpression(QStringLiteral("^OCCUPIED$")), occupied);

    // Without a display, a window that did not refuse would abort, not hang.
    const Run run = start(programPath(program), arguments, withoutDisplay());
    QCOMPARE(run.exitCode, exitCode);
    QCOMPARE(run.out, QString());
    const QString first = run.err.section(QLatin1Char('\n'), 0, 0);
    if (firstLine.endsWith(QLatin1String(" : ")))
        QVERIFY2(first.startsWith(firstLine) && first.size() > firstLine.size(), qPrintable(first));
    else
        QCOMPARE(first, firstLine);
    // Checked over the whole of standard error, not just the first line, and for all rows,
    // including those that pass no such value.
    QVERIFY2(!run.err.contains(QLatin1String("Secret-4471")), qPrintable(run.err));
    // A refusal is its reason and a pointer to the help, nothing more.
    if (exitCode == 2) {
        // "window" is the tables' short name for the program; its messages carry the real name, so
        // that is what the hint must show.
        const QString name = program == QLatin1String("window")
                                 ? QStringLiteral("correctif-facturation-patho")
                                 : program;
        // The member call binds tighter than "+", so arg() fills the hint alone and a "%" in the
        // expected first line is left as it is. Comparing the full text refuses any extra line.
        QCOMPARE(run.err, firstLine + QStringLiteral("\nEssayez « %1 --help » pour plus "
                                                     "d'informations.\n")
                                          .arg(name));
    }
    // Nothing written where the command was refused.
    QCOMPARE(QDir(config).entryList(QDir::NoDotAndDotDot | QDir::AllEntries), QStringList());
    // The file put there beforehand must still be the folder's one entry, so a refused --ensure or
    // --reset has neither cleared the folder nor added to it.
    QCOMPARE(QDir(occupied).entryList(QDir::NoDotAndDotDot | QDir::AllEntries),
             QStringList{QStringLiteral("notes.txt")});
}

// Takes the output of --help as the reference and holds the README and the man page against it
// twice: first every command and option must be named somewhere, then the listed synopses must be
// the same.
void CommandLineTest::manPagesAndReadmeNameEveryCommandAndOption()
{
    const Run help = start(programPath(QStringLiteral("cfp-admin")), {QStringLiteral("--help")});
    QCOMPARE(help.exitCode, 0);
    const QStringList commands = commandsOf(help.out);
    const QStringList options = optionsOf(help.out);
    // The usage text's layout is what this test reads: a change there must
    // show here rather than let every command through unchecked.
    for (const char *known : {"write-settings", "write-deployment", "check"})
        QVERIFY2(commands.contains(QLatin1String(known)), qPrintable(commands.join(", ")));
    // The same guard for the option pattern: it must still find long options, the short "-h" and a
    // name with a dash inside before its result is used.
    for (const char *known : {"--config-dir", "--pathologie", "-h", "--help", "--version"})
        QVERIFY2(options.contains(QLatin1String(known)), qPrintable(options.join(", ")));

    const QString readme = readmeAdminSection();
    const QString page = readText(QStringLiteral(CFP_SOURCE_DIR "/docs/man/cfp-admin.1.scd"));
    // Gaps are gathered and reported together at the end, so one run shows all that is left to
    // document.
    QStringList missing;
    // In the README pattern the name must be followed by a blank or the closing backquote, so a
    // code span for "checkpoint" does not pass for "check". The "cfp-admin " before it is
    // optional.
    for (const QString &command : commands) {
        // A command in its own code span in the README, in bold in the page.
        if (!readme.contains(QRegularExpression(QStringLiteral("`(cfp-admin )?") +
                                                QRegularExpression::escape(command) +
                                                QStringLiteral("[ `]"))))
            missing << QStringLiteral("README.md: %1").arg(command);
        // The stars must enclose the full name, so "journal create" needs both words inside one
        // bold span.
        if (!page.contains(QStringLiteral("*%1*").arg(command)))
            missing << QStringLiteral("cfp-admin.1.scd: %1").arg(command);
    }
    for (const QString &option : options) {
        if (!namesOption(readme, option))
            missing << QStringLiteral("README.md: %1").arg(option);
        if (!namesOption(page, option))
            missing << QStringLiteral("cfp-admin.1.scd: %1").arg(option);
    }
    QVERIFY2(missing.isEmpty(), qPrintable(missing.join(QStringLiteral("; "))));

    // Where the page and the README list the commands, they list exactly
    // the help's synopses.
    const QStringList synopses = sorted(synopsesOf(help.out));
    // A known synopsis with an argument and an optional part shows that whole lines are read.
    // Otherwise three empty lists would compare equal below.
    QVERIFY2(synopses.contains(QLatin1String("undo OPERATION [--yes]")),
             qPrintable(synopses.join(QLatin1Char('\n'))));
    // The order of the lists is free, but a synopsis that is missing, added, repeated or worded
    // differently on either side fails.
    QCOMPARE(sorted(manSynopses(page)), synopses);
    QCOMPARE(sorted(readmeSynopses(readme)), synopses);
}

void CommandLineTest::manPagesRenderWithoutWarnings_data()
{
    QTest::addColumn<QString>("page");
    QTest::addColumn<QString>("synopsis");
    QTest::newRow("cfp-admin(1)") << "cfp-admin"
                                  << "cfp-admin [--config-dir DOSSIER] COMMANDE [OPTIONS]";
    QTest::newRow("correctif-facturation-patho(1)")
        << "correctif-facturation-patho"
        << "correctif-facturation-patho -h | --help | --version";
}

void CommandLineTest::manPagesRenderWithoutWarnings()
{
    QFETCH(QString, page);
    QFETCH(QString, synopsis);
    const QString man = QStandardPaths::findExecutable(QStringLiteral("man"));
    // The page can only be rendered where man is installed, so its absence skips the test rather
    // than failing it.
    CFP_SKIP_UNLESS(!man.isEmpty(), QStringLiteral("man is not installed (package man-db)"));

    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // A fixed width makes the layout independent of the terminal the tests run in; the header
    // check below relies on these 80 columns.
    environment.insert(QStringLiteral("MANWIDTH"), QStringLiteral("80"));
    const Run run = start(man,
                          {QStringLiteral("--warnings"), QStringLiteral("-E"),
                           QStringLiteral("UTF-8"), QStringLiteral("-l"),
                           QStringLiteral(CFP_MAN_DIR "/") + page + QStringLiteral(".1.gz")},
                          environment);
    // --warnings has man pass on groff's warnings, which arrive on standard error, so a single one
    // fails the row even when the exit code is 0.
    QCOMPARE(run.err, QString());
    QCOMPARE(run.exitCode, 0);
    // The newlines on both sides require the heading alone on its line, at the left margin, so the
    // same word within a sentence does not count.
    for (const char *section : {"NOM", "SYNOPSIS", "DESCRIPTION", "FICHIERS", "VOIR AUSSI"})
        QVERIFY2(run.out.contains(QStringLiteral("\n%1\n").arg(QLatin1String(section))), section);
    QVERIFY2(run.out.contains(synopsis), qPrintable(run.out));
    // The header line holds the page's name at both ends and the section's
    // title between them, uncut, in 80 columns.
    const QString header = run.out.section(QLatin1Char('\n'), 0, 0);
    // Escaped because the parentheses of "(1)" would otherwise form a group and match a bare "1".
    const QString name = QRegularExpression::escape(page + QStringLiteral("(1)"));
    QVERIFY2(header.size() <= 80, qPrintable(header));
    // arg() puts the name in both places of the pattern. Between them come blanks, a title that
    // starts and ends with a non-blank, and blanks again, so a header without a title or with a
    // shortened name fails.
    QVERIFY2(QRegularExpression(QStringLiteral("^%1 +\\S(.*\\S)? +%1$").arg(name))
                 .match(header)
                 .hasMatch(),
             qPrintable(header));
    // No word cut by hyphenation (English rules on French text): groff ends
    // such a line with U+2010, where a hyphen of the text stays "-".
    static const QRegularExpression hyphenated(QStringLiteral("^.*\u2010$"),
                                               QRegularExpression::MultilineOption);
    QVERIFY2(!hyphenated.match(run.out).hasMatch(),
             qPrintable(hyphenated.match(run.out).captured()));
}

void CommandLineTest::metainfoValidates()
{
    const QString appstreamcli = QStandardPaths::findExecutable(QStringLiteral("appstreamcli"));
    CFP_SKIP_UNLESS(!appstreamcli.isEmpty(),
                    QStringLiteral("appstreamcli is not installed (package appstream)"));
    // --no-net keeps the validation off the network, so the result does not depend on whether the
    // links in the file can be reached.
    const Run run = start(appstreamcli, {QStringLiteral("validate"), QStringLiteral("--no-net"),
                                         QStringLiteral(CFP_METAINFO_FILE)});
    // The exit code alone decides; both output streams go into the failure message, so the tool's
    // findings can be read there.
    QVERIFY2(run.exitCode == 0, qPrintable(run.out + run.err));
}

// The test itself needs no GUI application, and so no display: the window's program runs in a
// process of its own.
QTEST_GUILESS_MAIN(CommandLineTest)
#include "test_command_line.moc"
