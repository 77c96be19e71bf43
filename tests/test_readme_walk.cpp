#include "app/main_window.h"
#include "app/message_dialogs.h"
#include "correction/journal.h"
#include "correction/process_identity.h"
#include "data/config/client_config.h"
#include "tests/support/journal_versions.h"
#include "tests/support/program_run.h"
#include "tests/support/run_texts.h"
#include "tests/support/terminal_session.h"
#include "tests/support/test_connection.h"
#include "tests/support/testsupport.h"
#include "tests/support/window_harness.h"
#include "tools/demo_builder.h"

#include <memory>
#include <QApplication>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

// README.md's demo walk, typed as a newcomer types it, in the README's
// order, on a fresh demo. The README marks what the walk runs:
//
//   <!-- parcours -->                 before a ```text block: a transcript,
//                                     "$ " lines are commands, the lines
//                                     after each its output; before a ```sh
//                                     block: a script that must succeed, and
//                                     whose output is the ```text block that
//                                     follows it, if one does
//   <!-- parcours : fenêtre ANNEE --> an operation in the window on ANNEE,
//                                     confirmed
//   <!-- parcours : OPTIONS -->       as <!-- parcours -->, with options
//                                     separated by ", ":
//     copie                           on a copy of the demo as it stands,
//                                     which the steps after it do not see
//     copie sans journal              the same, without the journal (a demo
//                                     made before it)
//     copie au schéma 1               the same, its journal taken back to
//                                     schema 1 (no chain)
//     réponse TEXTE                   on a terminal, TEXTE typed when the
//                                     program shows the first output line
//                                     ending in " : TEXTE", up to TEXTE
//
// In an expected output, a line "…" stands for any lines. Dates and times
// in UTC, digests (one the README cuts short with "…" too), the user and the
// machine are masked on both sides, and runs of blanks count as one.
namespace {

const QString kWalkMarker = QStringLiteral("<!-- parcours -->");
const QRegularExpression kOptionsMarker(QStringLiteral("^<!-- parcours : (.+) -->$"));
const QString kAnswerOption = QStringLiteral("réponse ");
const QRegularExpression kWindowMarker(QStringLiteral("^<!-- parcours : fenêtre (\\S+) -->$"));
const QString kAnyLines = QStringLiteral("…");
// What the README's examples show as the user and the machine.
const QString kReadmeUser = QStringLiteral("facturation");
const QString kReadmeMachine = QStringLiteral("vm");
// Between two commands' outputs; no command prints it.
const QString kSeparator = QStringLiteral("@@cfp-readme-walk@@");

struct Command {
    QString text;
    QStringList expected;
    bool compared = true;
};

// Where a block runs: on the demo, or on a copy of it as it stands.
enum class Copy { None, AsItIs, WithoutJournal, SchemaOne };

struct Step {
    enum class Kind { Commands, Window };
    Kind kind = Kind::Commands;
    Copy copy = Copy::None;
    int line = 0; // in README.md, for the failure message
    QString period;
    QList<Command> commands;
    bool script = false; // a ```sh block: its last command must succeed
    QString answer;      // typed at the terminal the block then runs on
};

// False for an option the walk does not know.
bool readOptions(const QString &text, Step *step)
{
    for (const QString &option : text.split(QStringLiteral(", "))) {
        if (option == QLatin1String("copie"))
            step->copy = Copy::AsItIs;
        else if (option == QLatin1String("copie sans journal"))
            step->copy = Copy::WithoutJournal;
        else if (option == QStringLiteral("copie au schéma 1"))
            step->copy = Copy::SchemaOne;
        else if (option.startsWith(kAnswerOption) && option.size() > kAnswerOption.size())
            step->answer = option.mid(kAnswerOption.size());
        else
            return false;
    }
    return true;
}

QStringList blockAt(const QStringList &lines, int &i, QString *language)
{
    // `i` is on the opening fence; it ends on the closing one.
    *language = lines[i].mid(3).trimmed();
    QStringList block;
    for (++i; i < lines.size() && !lines[i].startsWith(QLatin1String("```")); ++i)
        block << lines[i];
    return block;
}

int nextNonBlank(const QStringList &lines, int i)
{
    while (i < lines.size() && lines[i].trimmed().isEmpty())
        ++i;
    return i;
}

QList<Command> transcript(const QStringList &block)
{
    QList<Command> commands;
    for (int i = 0; i < block.size(); ++i) {
        if (block[i].startsWith(QLatin1String("$ "))) {
            Command command;
            command.text = block[i].mid(2);
            while (command.text.endsWith(QLatin1Char('\\')) && i + 1 < block.size())
                command.text += QLatin1Char('\n') + block[++i];
            commands << command;
        } else if (!commands.isEmpty()) {
            commands.last().expected << block[i];
        }
    }
    return commands;
}

// The README's walk, or the README line where a marker leads nowhere.
QList<Step> walkSteps(const QStringList &lines, QString *error)
{
    QList<Step> steps;
    for (int i = 0; i < lines.size(); ++i) {
        const QString line = lines[i].trimmed();
        const QRegularExpressionMatch window = kWindowMarker.match(line);
        if (window.hasMatch()) {
            Step step;
            step.kind = Step::Kind::Window;
            step.line = i + 1;
            step.period = window.captured(1);
            steps << step;
            continue;
        }
        const QRegularExpressionMatch options = kOptionsMarker.match(line);
        if (line != kWalkMarker && !options.hasMatch())
            continue;
        Step step;
        step.line = i + 1;
        if (options.hasMatch() && !readOptions(options.captured(1), &step)) {
            *error = QStringLiteral("README.md:%1: unknown walk option in « %2 »")
                         .arg(step.line)
                         .arg(options.captured(1));
            return {};
        }
        i = nextNonBlank(lines, i + 1);
        if (i >= lines.size() || !lines[i].startsWith(QLatin1String("```"))) {
            *error = QStringLiteral("README.md:%1: marker not followed by a block").arg(step.line);
            return {};
        }
        QString language;
        const QStringList block = blockAt(lines, i, &language);
        if (language == QLatin1String("text")) {
            step.commands = transcript(block);
        } else if (language == QLatin1String("sh")) {
            Command script;
            script.text = block.join(QLatin1Char('\n'));
            script.compared = false;
            const int next = nextNonBlank(lines, i + 1);
            if (next < lines.size() && lines[next] == QLatin1String("```text")) {
                i = next;
                QString outputLanguage;
                script.expected = blockAt(lines, i, &outputLanguage);
                script.compared = true;
            }
            step.commands << script;
            step.script = true;
        }
        if (step.commands.isEmpty()) {
            *error = QStringLiteral("README.md:%1: no command in the block").arg(step.line);
            return {};
        }
        steps << step;
    }
    return steps;
}

QString copyName(Copy copy)
{
    switch (copy) {
    case Copy::None:
        return QStringLiteral("on the demo");
    case Copy::AsItIs:
        return QStringLiteral("copy as it is");
    case Copy::WithoutJournal:
        return QStringLiteral("copy without journal");
    case Copy::SchemaOne:
        return QStringLiteral("copy at schema 1");
    }
    return {};
}

QStringList masked(const QString &text)
{
    static const QList<std::pair<QRegularExpression, QString>> kMasks{
        {QRegularExpression(QStringLiteral("\\d{4}-\\d{2}-\\d{2} \\d{2}:\\d{2}:\\d{2} UTC")),
         QStringLiteral("<date UTC>")},
        {QRegularExpression(QStringLiteral("\\b[0-9a-f]{16,64}\\b(…|\\.)?")),
         QStringLiteral("<empreinte>")},
        {QRegularExpression(QStringLiteral("[ \\t]+")), QStringLiteral(" ")},
    };
    QString all = text;
    all.remove(QChar(0xFEFF)).remove(QLatin1Char('\r'));
    for (const auto &[pattern, replacement] : kMasks)
        all.replace(pattern, replacement);
    QStringList lines = all.split(QLatin1Char('\n'));
    for (QString &line : lines)
        line = line.trimmed();
    while (!lines.isEmpty() && lines.last().isEmpty())
        lines.removeLast();
    return lines;
}

// The lines, "…" in `expected` taking any run of lines.
bool matches(const QStringList &expected, qsizetype e, const QStringList &actual, qsizetype a)
{
    if (e == expected.size())
        return a == actual.size();
    if (expected[e] == kAnyLines) {
        for (qsizetype skip = a; skip <= actual.size(); ++skip) {
            if (matches(expected, e + 1, actual, skip))
                return true;
        }
        return false;
    }
    return a < actual.size() && expected[e] == actual[a] && matches(expected, e + 1, actual, a + 1);
}

QString wordPattern(const QString &word)
{
    return QStringLiteral("(?<![\\w-])%1(?![\\w-])").arg(QRegularExpression::escape(word));
}

} // namespace

class TestReadmeWalk : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void walkMarkersAreRead_data();
    void walkMarkersAreRead();
    void readmeWalkGivesTheReadmeOutputs();

private:
    void prepareCopy(const Step &step, const QString &folder);
    void runCommands(const Step &step);
    testsupport::ProgramRun onTerminal(const Step &step, const QString &script,
                                       const QProcessEnvironment &environment);
    void runWindow(const Step &step);
    QString asInReadme(const QString &output) const;

    QTemporaryDir m_work;
    QProcessEnvironment m_environment;
};

void TestReadmeWalk::initTestCase()
{
    QVERIFY(m_work.isValid());
    // The paths the README types: build/, tests/ and demo/ of the repository.
    QVERIFY(QFile::link(QStringLiteral(CFP_BUILD_DIR), m_work.filePath(QStringLiteral("build"))));
    // And tests/, whose journal rewrite the README runs.
    QVERIFY(QFile::link(QStringLiteral(QT_TESTCASE_SOURCEDIR),
                        m_work.filePath(QStringLiteral("tests"))));
    const testsupport::ProgramRun made = testsupport::runProgram(
        QStringLiteral(CFP_DEMO_EXE), {QStringLiteral("--ensure"), m_work.filePath("demo")});
    QVERIFY2(made.exitCode == 0, qPrintable(made.describe()));
    // The user is the account itself, as for a user at a terminal.
    qunsetenv("USER");
    qunsetenv("LOGNAME");
    m_environment = QProcessEnvironment::systemEnvironment();
    // A fresh system has no locale set: the tool is French all the same.
    for (const QString &name : m_environment.keys()) {
        if (name == QLatin1String("LANG") || name == QLatin1String("LANGUAGE") ||
            name.startsWith(QLatin1String("LC_")))
            m_environment.remove(name);
    }
    m_environment.insert(QStringLiteral("LC_ALL"), QStringLiteral("C"));
    m_environment.insert(QStringLiteral("PATH"), QStringLiteral(CFP_BUILD_DIR "/tools:") +
                                                     m_environment.value(QStringLiteral("PATH")));
    // A bare "cfp-admin" reads the demo's configuration.
    m_environment.insert(QStringLiteral("XDG_CONFIG_HOME"),
                         demo::configHome(m_work.filePath(QStringLiteral("demo"))));
}

void TestReadmeWalk::walkMarkersAreRead_data()
{
    QTest::addColumn<QString>("readme");
    QTest::addColumn<QStringList>("commands");
    QTest::addColumn<QString>("error");
    QTest::newRow("a transcript gives each command its output")
        << QStringLiteral("<!-- parcours -->\n```text\n$ a\nun\n$ b \\\n  c\ndeux\n```\n")
        << QStringList{QStringLiteral("a|un"), QStringLiteral("b \\\n  c|deux")} << QString();
    QTest::newRow("a script takes the text block after it as its output")
        << QStringLiteral("<!-- parcours -->\n```sh\na\nb\n```\n\n```text\nun\n```\n")
        << QStringList{QStringLiteral("a\nb|un")} << QString();
    QTest::newRow("a script without a text block after it is run, not compared")
        << QStringLiteral("<!-- parcours -->\n```sh\na\n```\nTexte.\n\n```text\nun\n```\n")
        << QStringList{QStringLiteral("a|(not compared)")} << QString();
    QTest::newRow("a block without the marker is not run")
        << QStringLiteral("```text\n$ a\nun\n```\n") << QStringList{} << QString();
    QTest::newRow("a window operation is a step of its own")
        << QStringLiteral("<!-- parcours : fenêtre 0713 -->\n")
        << QStringList{QStringLiteral("window 0713")} << QString();
    QTest::newRow("options choose a copy of the demo and an answer")
        << QStringLiteral("<!-- parcours : copie, réponse oui -->\n```text\n$ a\nun\n```\n"
                          "<!-- parcours : copie sans journal -->\n```text\n$ b\n```\n"
                          "<!-- parcours : copie au schéma 1 -->\n```text\n$ c\n```\n")
        << QStringList{QStringLiteral("copy as it is, answer oui"),     QStringLiteral("a|un"),
                       QStringLiteral("copy without journal, answer "), QStringLiteral("b|"),
                       QStringLiteral("copy at schema 1, answer "),     QStringLiteral("c|")}
        << QString();
    QTest::newRow("an unknown option is refused")
        << QStringLiteral("<!-- parcours : copie partielle -->\n```text\n$ a\n```\n")
        << QStringList{}
        << QStringLiteral("README.md:1: unknown walk option in « copie partielle »");
    QTest::newRow("an answer names what is typed")
        << QStringLiteral("<!-- parcours : réponse -->\n```text\n$ a\n```\n") << QStringList{}
        << QStringLiteral("README.md:1: unknown walk option in « réponse »");
    QTest::newRow("a marker before prose is refused")
        << QStringLiteral("Texte.\n<!-- parcours -->\nTexte.\n") << QStringList{}
        << QStringLiteral("README.md:2: marker not followed by a block");
}

void TestReadmeWalk::walkMarkersAreRead()
{
    QFETCH(QString, readme);
    QFETCH(QStringList, commands);
    QFETCH(QString, error);
    QString found;
    const QList<Step> steps = walkSteps(readme.split(QLatin1Char('\n')), &found);
    QCOMPARE(found, error);
    QStringList read;
    for (const Step &step : steps) {
        if (step.kind == Step::Kind::Window)
            read << QStringLiteral("window ") + step.period;
        if (step.copy != Copy::None || !step.answer.isEmpty())
            read << QStringLiteral("%1, answer %2").arg(copyName(step.copy), step.answer);
        for (const Command &command : step.commands) {
            read << command.text + QLatin1Char('|') +
                        (command.compared ? command.expected.join(QLatin1Char('\n'))
                                          : QStringLiteral("(not compared)"));
        }
    }
    QCOMPARE(read, commands);
}

QString TestReadmeWalk::asInReadme(const QString &output) const
{
    QString text = output;
    text.replace(QRegularExpression(wordPattern(processidentity::osUser())), kReadmeUser);
    text.replace(QRegularExpression(wordPattern(processidentity::machineName())), kReadmeMachine);
    return text;
}

void TestReadmeWalk::prepareCopy(const Step &step, const QString &folder)
{
    // The paths the README types, as in the walk's own folder.
    QVERIFY(QFile::link(QStringLiteral(CFP_BUILD_DIR), folder + QStringLiteral("/build")));
    QVERIFY(QFile::link(QStringLiteral(QT_TESTCASE_SOURCEDIR), folder + QStringLiteral("/tests")));
    const testsupport::ProgramRun copied = testsupport::runProgram(
        QStringLiteral("/bin/cp"),
        {QStringLiteral("-a"), m_work.filePath(QStringLiteral("demo")), folder});
    QVERIFY2(copied.exitCode == 0, qPrintable(copied.describe()));
    const testsupport::TestConnection departement = testsupport::TestConnection::sqlite(
        demo::departementDatabase(folder + QStringLiteral("/demo")));
    if (step.copy == Copy::WithoutJournal) {
        // Every table of the journal, as before it was created.
        const QVector<QVariantList> tables =
            departement.rows(QStringLiteral("SELECT name FROM sqlite_master WHERE type = 'table' "
                                            "AND name LIKE 'CfpJournal%'"));
        QVERIFY(!tables.isEmpty());
        for (const QVariantList &table : tables)
            departement.exec(QStringLiteral("DROP TABLE %1").arg(table.value(0).toString()));
    } else if (step.copy == Copy::SchemaOne) {
        testsupport::journalAtSchema(departement, 1);
    }
}

void TestReadmeWalk::runCommands(const Step &step)
{
    // One shell for the whole block: "echo $?" sees the command before it.
    QString script = QStringLiteral("exec 2>&1\n");
    for (const Command &command : step.commands) {
        script += command.text + QStringLiteral("\ncfp_status=$?; printf '%s\\n' '") + kSeparator +
                  QStringLiteral("'; (exit $cfp_status)\n");
    }
    QTemporaryDir side;
    QString folder = m_work.path();
    if (step.copy != Copy::None) {
        QVERIFY(side.isValid());
        folder = side.path();
        prepareCopy(step, folder);
        if (QTest::currentTestFailed())
            return;
    }
    QProcessEnvironment environment = m_environment;
    environment.insert(QStringLiteral("XDG_CONFIG_HOME"),
                       demo::configHome(folder + QStringLiteral("/demo")));
    const QString here = QDir::currentPath();
    QDir::setCurrent(folder);
    const testsupport::ProgramRun run =
        step.answer.isEmpty()
            ? testsupport::runProgram(QStringLiteral("/bin/bash"), {QStringLiteral("-c"), script},
                                      {}, environment)
            : onTerminal(step, script, environment);
    QDir::setCurrent(here);
    if (QTest::currentTestFailed())
        return;
    const QStringList outputs = asInReadme(run.out).split(kSeparator + QLatin1Char('\n'));
    QVERIFY2(outputs.size() == step.commands.size() + 1,
             qPrintable(QStringLiteral("README.md:%1: %2").arg(step.line).arg(run.describe())));
    for (qsizetype c = 0; c < step.commands.size(); ++c) {
        const Command &command = step.commands[c];
        if (!command.compared)
            continue;
        const QStringList expected = masked(asInReadme(command.expected.join(QLatin1Char('\n'))));
        const QStringList actual = masked(outputs[c]);
        if (!expected.contains(kAnyLines)) {
            // The comparison cuts long lines: the whole output, to copy.
            if (actual != expected) {
                qInfo("README.md:%d: « %s » printed:\n%s", step.line, qPrintable(command.text),
                      qPrintable(actual.join(QLatin1Char('\n'))));
            }
            QCOMPARE(actual.join(QLatin1Char('\n')), expected.join(QLatin1Char('\n')));
            continue;
        }
        QVERIFY2(matches(expected, 0, actual, 0),
                 qPrintable(QStringLiteral("README.md:%1: « %2 » printed:\n%3\nwhere the README "
                                           "shows:\n%4")
                                .arg(step.line)
                                .arg(command.text, actual.join(QLatin1Char('\n')),
                                     expected.join(QLatin1Char('\n')))));
    }
    // A script's last command succeeds; a transcript shows its codes.
    if (step.script) {
        QVERIFY2(run.exitCode == 0,
                 qPrintable(QStringLiteral("README.md:%1: %2").arg(step.line).arg(run.describe())));
    }
}

testsupport::ProgramRun TestReadmeWalk::onTerminal(const Step &step, const QString &script,
                                                   const QProcessEnvironment &environment)
{
    // The prompt is what the README shows before the answer typed after it.
    QString prompt;
    const QString typed = QStringLiteral(" : ") + step.answer;
    for (const Command &command : step.commands) {
        for (const QString &line : command.expected) {
            if (prompt.isEmpty() && line.endsWith(typed))
                prompt = line.chopped(step.answer.size());
        }
    }
    testsupport::ProgramRun run;
    if (prompt.isEmpty()) {
        QTest::qFail(qPrintable(QStringLiteral("README.md:%1: no output line ends in « %2 »")
                                    .arg(step.line)
                                    .arg(typed)),
                     __FILE__, __LINE__);
        return run;
    }
    // The terminal's program gets exactly the walk's environment.
    QStringList arguments{QStringLiteral("-i")};
    arguments << environment.toStringList() << QStringLiteral("/bin/bash") << QStringLiteral("-c")
              << script;
    testsupport::TerminalSession session(QStringLiteral("/usr/bin/env"), arguments);
    if (session.waitFor(prompt)) {
        session.type(step.answer);
    } else {
        qInfo("README.md:%d: the block never asked « %s »", step.line,
              qPrintable(prompt.trimmed()));
    }
    run.exitCode = session.finish();
    // The terminal ends its lines with "\r\n".
    run.out = session.transcript().remove(QLatin1Char('\r'));
    return run;
}

void TestReadmeWalk::runWindow(const Step &step)
{
    clientconfig::setFolder(demo::configFolder(m_work.filePath(QStringLiteral("demo"))));
    MessageDialogs::setScripted(true);
    MessageDialogs::clearShown();
    auto window = std::make_unique<TFCorrectifFacturePatho>();
    window->show();
    QVERIFY2(MessageDialogs::shown().isEmpty(), qPrintable(MessageDialogs::shown().value(0).text));
    QVERIFY2(
        tooltest::selectInGrid(*window, step.period),
        qPrintable(QStringLiteral("README.md:%1: no period %2").arg(step.line).arg(step.period)));
    MessageDialogs::setNextAnswer(0);
    window->fcShapeBtn1Click();
    QCOMPARE(window->findChild<QLabel *>(QStringLiteral("fcLabel3"))->text(), runtext::kDone);
    window.reset();
    clientconfig::setFolder({});
    MessageDialogs::setScripted(false);
}

void TestReadmeWalk::readmeWalkGivesTheReadmeOutputs()
{
    QFile readme(QStringLiteral(CFP_SOURCE_DIR "/README.md"));
    QVERIFY(readme.open(QIODevice::ReadOnly));
    QString error;
    const QList<Step> steps =
        walkSteps(QString::fromUtf8(readme.readAll()).split(QLatin1Char('\n')), &error);
    QVERIFY2(error.isEmpty(), qPrintable(error));
    QVERIFY2(!steps.isEmpty(), "README.md marks no walk");
    for (const Step &step : steps) {
        if (step.kind == Step::Kind::Window)
            runWindow(step);
        else
            runCommands(step);
        if (QTest::currentTestFailed())
            return;
    }
}

int main(int argc, char **argv)
{
    testsupport::prepareProcess();
    QApplication app(argc, argv);
    TestReadmeWalk test;
    return QTest::qExec(&test, argc, argv);
}

#include "test_readme_walk.moc"
