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

// Every program these tests launch goes through here. The environment defaults to the test's own;
// the tests that may run the window's program pass withoutDisplay() instead.
Run start(const QString &program, const QStringList &arguments,
          const QProcessEnvironment &environment = QProcessEnvironment::systemEnvironment())
{
    return testsupport::runProgram(program, arguments, {}, environment);
}

// Any name other than the two tested for gives the window's program, so a mistyped name in a data
// row would run that one rather than fail here.
QString programPath(const QString &name)
{
    if (name == QLatin1String("cfp-admin"))
        return QStringLiteral(CFP_ADMIN_EXE);
    if (name == QLatin1String("cfp-demo"))
        return QStringLiteral(CFP_DEMO_EXE);
    return QStringLiteral(CFP_WINDOW_EXE);
}

QString readText(const QString &path)
{
    QFile file(path);
    // Aborts the whole run: QVERIFY leaves its function with a bare return, which a helper that
    // returns a value cannot use.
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
    // Accepts lowercase words, alone or joined by "|". A placeholder in capitals, an option or a
    // bracket does not match and so ends the command's name.
    static const QRegularExpression word(QStringLiteral("^[a-z][a-z0-9-]*(\\|[a-z][a-z0-9-]*)*$"));
    for (const QString &line : usage.split(QLatin1Char('\n'))) {
        if (line == QLatin1String("Commandes :")) {
            inCommands = true;
            continue;
        }
        if (!inCommands)
            continue;
        // The first line without indentation, an empty one included, closes the section, so later
        // parts of the usage text add no commands.
        if (!line.startsWith(QLatin1Char(' ')))
            break;
        // Lines indented deeper than two spaces continue the description above them and name no
        // command.
        if (!line.startsWith(QLatin1String("  ")) || line.at(2).isSpace())
            continue;
        QStringList words;
        // Splitting at single spaces makes an empty token wherever two spaces meet. That token
        // fails the pattern too, so a description set apart by several spaces is not read as part
        // of the name.
        for (const QString &token : line.trimmed().split(QLatin1Char(' '))) {
            if (!word.match(token).hasMatch())
                break;
            words << token;
        }
        if (words.isEmpty())
            continue;
        // Only the last word is split at "|". For "journal create|list", words keeps "journal" and
        // the loop adds "journal create" and "journal list".
        const QString last = words.takeLast();
        for (const QString &alternative : last.split(QLatin1Char('|')))
            commands << (words + QStringList{alternative}).join(QLatin1Char(' '));
    }
    return commands;
}

// Returns each option once, in the order in which the text first shows it.
QStringList optionsOf(const QString &usage)
{
    // The lookbehind refuses a hyphen that follows a letter, a digit or another hyphen:
    // "write-settings" does not yield "-settings", nor "--help" a second match "-help". A letter
    // must follow, so a bare "--" is no option.
    static const QRegularExpression option(QStringLiteral("(?<![\\w-])--?[A-Za-z][\\w-]*"));
    QStringList options;
    for (auto it = option.globalMatch(usage); it.hasNext();) {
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
    // The newlines on both sides make the heading match as a whole line, not as a mention within a
    // sentence.
    const qsizetype begin = readme.indexOf(QLatin1String("\n## Commande d'administration\n"));
    if (begin < 0)
        qFatal("README.md has no section \"Commande d'administration\"");
    // The search starts one character later because the heading just found begins with the same
    // "\n## ". Subsections stay inside, since "\n### " has no space after its second "#".
    const qsizetype end = readme.indexOf(QLatin1String("\n## "), begin + 1);
    return readme.mid(begin, end < 0 ? -1 : end - begin);
}

// Looks for the option as a whole word. "--config" is not found in "--config-dir", nor "-h" in
// "--help", so a longer option cannot stand in for a shorter one that the text leaves out.
bool namesOption(const QString &text, const QString &option)
{
    return text.contains(QRegularExpression(QStringLiteral("(?<![\\w-])") +
                                            QRegularExpression::escape(option) +
                                            QStringLiteral("(?![\\w-])")));
}

// QT_QPA_PLATFORM goes as well as the two display variables: a value such as "offscreen" inherited
// from the test run would let a window open without any display. The changes are made to a copy,
// so the test's own environment stays as it is.
QProcessEnvironment withoutDisplay()
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    for (const char *name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"})
        environment.remove(QLatin1String(name));
    return environment;
}

} // namespace

// Qt Test runs the private slots in the order of their declaration. A slot ending in _data fills
// the table for the test of the same name, which then runs once for each row.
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
    // The help asked for after a command is the general one, with the same first line as for
    // --help alone.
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
    // Compared before the exit code, so that a program that fails shows its message in the test's
    // report.
    QCOMPARE(run.err, QString());
    QCOMPARE(run.exitCode, 0);
    if (expected.endsWith(QStringLiteral("\n…"))) {
        // Removes the "…" alone and keeps the newline, so the first line is compared up to its
        // very end and a longer one fails.
        expected.chop(1);
        QCOMPARE(run.out.left(expected.size()), expected);
        // More than 100 characters must follow the first line: a usage text reduced to its
        // synopsis does not pass.
        QVERIFY2(run.out.size() > expected.size() + 100, qPrintable(run.out));
    } else {
        QCOMPARE(run.out, expected);
    }
}

void CommandLineTest::errorsNameTheProgramOnStandardError_data()
{
    QTest::addColumn<QString>("program");
    QTest::addColumn<QStringList>("arguments");
    // In the rows below, 2 goes with a command line that is refused, and 1 with one that is
    // understood but whose work cannot be done.
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("firstLine");

    QTest::newRow("cfp-admin: an unknown command") << "cfp-admin" << QStringList{"frobnicate"} << 2
                                                   << "cfp-admin : Commande inconnue : frobnicate";
    QTest::newRow("cfp-admin: an unknown option")
        << "cfp-admin" << QStringList{"check", "--verbose"} << 2
        << "cfp-admin : Option inconnue : --verbose";
    // The message names the option without "=2": what follows the equals sign is left out.
    QTest::newRow("cfp-admin: a value given to --version is no version request")
        << "cfp-admin" << QStringList{"--version=2"} << 2
        << "cfp-admin : Option inconnue : --version";
    QTest::newRow("cfp-admin: no password on standard input")
        << "cfp-admin" << QStringList{"--config-dir", "CONFIG", "write-deployment"} << 1
        << "cfp-admin : L'entrée standard s'est terminée avant « Mot de passe de la table "
           "Configinteg (ConfigIntegPassword) » : donnez une ligne par mot de passe, dans l'ordre "
           "de l'aide (cfp-admin --help)";
    QTest::newRow("cfp-demo: no argument")
        << "cfp-demo" << QStringList{} << 2 << "cfp-demo : aucune option indiquée";
    // --version counts only when it stands alone; with a further argument the whole line is
    // refused and quoted back.
    QTest::newRow("cfp-demo: an unknown option")
        << "cfp-demo" << QStringList{"--version", "x"} << 2
        << "cfp-demo : ligne de commande refusée : --version x";
    // An expected text that ends in " : " fixes only the beginning of the message; some text must
    // still follow it.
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
    // After "--" everything is a plain argument, so --help is reported as an unexpected argument
    // instead of being answered.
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

    // Each row gets folders of its own, removed when the test returns, so no row sees what another
    // left behind.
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
    // The folders exist only now, after the rows were built, so the rows carry the words CONFIG
    // and OCCUPIED in their place. The anchors restrict the replacement to an argument that is
    // exactly that word.
    arguments.replaceInStrings(QRegularExpression(QStringLiteral("^CONFIG$")), config);
    arguments.replaceInStrings(QRegularExpression(QStringLiteral("^OCCUPIED$")), occupied);

    // Without a display, a window that did not refuse would abort, not hang.
    const Run run = start(programPath(program), arguments, withoutDisplay());
    QCOMPARE(run.exitCode, exitCode);
    // Errors leave standard output empty, so a script that reads it never takes a message for a
    // result.
    QCOMPARE(run.out, QString());
    const QString first = run.err.section(QLatin1Char('\n'), 0, 0);
    if (firstLine.endsWith(QLatin1String(" : ")))
        QVERIFY2(first.startsWith(firstLine) && first.size() > firstLine.size(), qPrintable(first));
    else
        QCOMPARE(first, firstLine);
    // Checked over the whole error output and not just its first line, because the usage text or a
    // later line could repeat the value too.
    QVERIFY2(!run.err.contains(QLatin1String("Secret-4471")), qPrintable(run.err));
    // The window's refusal shows its usage after the message, as the others do.
    if (program == QLatin1String("window"))
        QVERIFY2(run.err.contains(QLatin1String("\n\nUsage : correctif-facturation-patho\n")),
                 qPrintable(run.err));
    // Nothing written where the command was refused.
    QCOMPARE(QDir(config).entryList(QDir::NoDotAndDotDot | QDir::AllEntries), QStringList());
    // The folder still lists just the file put there above: --ensure neither filled nor emptied a
    // folder it did not recognise.
    QCOMPARE(QDir(occupied).entryList(QDir::NoDotAndDotDot | QDir::AllEntries),
             QStringList{QStringLiteral("notes.txt")});
}

void CommandLineTest::manPagesAndReadmeNameEveryCommandAndOption()
{
    // The lists come from the program's real output and not from a copy kept here, so a command or
    // option added to the usage text fails this test until both documents name it.
    const Run help = start(programPath(QStringLiteral("cfp-admin")), {QStringLiteral("--help")});
    QCOMPARE(help.exitCode, 0);
    const QStringList commands = commandsOf(help.out);
    const QStringList options = optionsOf(help.out);
    // The usage text's layout is what this test reads: a change there must
    // show here rather than let every command through unchecked.
    for (const char *known : {"write-settings", "write-deployment", "check"})
        QVERIFY2(commands.contains(QLatin1String(known)), qPrintable(commands.join(", ")));
    for (const char *known : {"--config-dir", "--pathologie", "-h", "--help", "--version"})
        QVERIFY2(options.contains(QLatin1String(known)), qPrintable(options.join(", ")));

    const QString readme = readmeAdminSection();
    const QString page = readText(QStringLiteral(CFP_SOURCE_DIR "/docs/man/cfp-admin.1.scd"));
    // Gaps are collected rather than reported one at a time, so a single failure lists everything
    // left to document.
    QStringList missing;
    // In the README, "`check`", "`cfp-admin check`" and "`check --help`" all count for check, as
    // the name must be followed by a space or the closing backtick; "`checks`" does not.
    for (const QString &command : commands) {
        // A command in its own code span in the README, in bold in the page.
        if (!readme.contains(QRegularExpression(QStringLiteral("`(cfp-admin )?") +
                                                QRegularExpression::escape(command) +
                                                QStringLiteral("[ `]"))))
            missing << QStringLiteral("README.md: %1").arg(command);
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
    // The path is empty when the tool is not on the PATH; the test is then skipped, since that
    // says nothing about the pages.
    const QString man = QStandardPaths::findExecutable(QStringLiteral("man"));
    CFP_SKIP_UNLESS(!man.isEmpty(), QStringLiteral("man is not installed (package man-db)"));

    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // Fixes the width, so that the header checks below do not depend on the terminal the tests run
    // in.
    environment.insert(QStringLiteral("MANWIDTH"), QStringLiteral("80"));
    // --warnings sends groff's complaints to standard error, which is why that output must be
    // empty below. -l takes a file instead of looking a page up by name, so the compressed page in
    // CFP_MAN_DIR is rendered and not an installed one.
    const Run run = start(man,
                          {QStringLiteral("--warnings"), QStringLiteral("-E"),
                           QStringLiteral("UTF-8"), QStringLiteral("-l"),
                           QStringLiteral(CFP_MAN_DIR "/") + page + QStringLiteral(".1.gz")},
                          environment);
    QCOMPARE(run.err, QString());
    QCOMPARE(run.exitCode, 0);
    // Headings start at the margin, so each is searched as a whole line; the same words inside a
    // paragraph, which is indented, do not count.
    for (const char *section : {"NOM", "SYNOPSIS", "DESCRIPTION", "FICHIERS", "VOIR AUSSI"})
        QVERIFY2(run.out.contains(QStringLiteral("\n%1\n").arg(QLatin1String(section))), section);
    QVERIFY2(run.out.contains(synopsis), qPrintable(run.out));
    // The header line holds the page's name at both ends and the section's
    // title between them, uncut, in 80 columns.
    const QString header = run.out.section(QLatin1Char('\n'), 0, 0);
    // Escaped because the parentheses of "cfp-admin(1)" would otherwise form a group and match
    // "cfp-admin1".
    const QString name = QRegularExpression::escape(page + QStringLiteral("(1)"));
    QVERIFY2(header.size() <= 80, qPrintable(header));
    // arg() fills both places marked %1. Between the two names there must be a title of at least
    // one character, with a space or more on each side.
    QVERIFY2(QRegularExpression(QStringLiteral("^%1 +\\S(.*\\S)? +%1$").arg(name))
                 .match(header)
                 .hasMatch(),
             qPrintable(header));
    // No word cut by hyphenation (English rules on French text): groff ends
    // such a line with U+2010, where a hyphen of the text stays "-".
    static const QRegularExpression hyphenated(QStringLiteral("^.*\u2010$"),
                                               QRegularExpression::MultilineOption);
    // MultilineOption lets "$" match at the end of every line; without it only the end of the
    // whole page would be looked at.
    QVERIFY2(!hyphenated.match(run.out).hasMatch(),
             qPrintable(hyphenated.match(run.out).captured()));
}

void CommandLineTest::metainfoValidates()
{
    const QString appstreamcli = QStandardPaths::findExecutable(QStringLiteral("appstreamcli"));
    CFP_SKIP_UNLESS(!appstreamcli.isEmpty(),
                    QStringLiteral("appstreamcli is not installed (package appstream)"));
    // --no-net keeps the validator from fetching the addresses in the file, so the result does not
    // depend on a connection.
    const Run run = start(appstreamcli, {QStringLiteral("validate"), QStringLiteral("--no-net"),
                                         QStringLiteral(CFP_METAINFO_FILE)});
    // The exit code alone decides; both outputs are joined for the report, wherever the tool
    // writes its findings.
    QVERIFY2(run.exitCode == 0, qPrintable(run.out + run.err));
}

// Builds a QCoreApplication only, so the test itself needs no display: the graphical program runs
// as a separate process.
QTEST_GUILESS_MAIN(CommandLineTest)
#include "test_command_line.moc"
