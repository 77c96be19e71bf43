/*
 * Checks that the secrets a scenario knows stay out of what the tool shows, prints and writes to
 * disk, and that its programs turn core files off while they hold them. caseNamed() turns a row's
 * name into a Case, and runCase() prepares the scenario, starts the child tool, sends the commands
 * and waits for the events that answer them. The tests then search the child's texts, its output
 * and the recently changed files. A search that finds nothing proves something only if the case
 * took place and the searcher works, so the tests also ask for the expected text, and try the
 * scanner and the masking on known samples.
 */
#include "app/message_dialogs.h"
#include "data/common/error.h"
#include "data/config/client_config.h"
#include "tests/support/child_tool.h"
#include "tests/support/engine_rows.h"
#include "tests/support/run_texts.h"
#include "tests/support/secret_search.h"
#include "tests/support/server_sessions.h"
#include "tests/support/test_connection.h"
#include "tests/support/testsupport.h"
#include "tests/support/tool_scenario.h"

#include <functional>
#include <memory>
#include <optional>
#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QTemporaryDir>
#include <QTest>

#ifdef Q_OS_LINUX
#include "data/config/secret_memory.h"
#include "tests/support/terminal_session.h"

#include <QProcess>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

using testsupport::SettingsRecord;
using tooltest::ChildTool;
using tooltest::ToolScenario;

using runtext::kOpening2;
using runtext::kUpdate;

namespace {

// One case of the tool's life: what to break before the start, the
// commands the tool receives, and what must show that the case happened.
struct Case {
    // Runs before the child starts, so that the tool meets the broken state from its first step.
    // Empty when nothing is to be broken.
    std::function<void(ToolScenario &)> prepare;
    // Sent in this order. runCase() waits for an answer after a "select" and after "run"; the
    // other commands get no wait.
    QStringList commands;
    // What happens when the tool reports "paused".
    std::function<void(ToolScenario &)> whilePaused;
    // Must not be empty, since every text contains the empty string. Compared without regard to
    // case.
    QString expected; // a part of an error box, or of fcLabel4 for a success
    // Another program the case needs meanwhile (the lock holder).
    std::shared_ptr<ChildTool> other;
};

// The default, for the cases that need neither an answer prepared in advance nor a pause.
const QStringList kRun{QStringLiteral("select 2402"), QStringLiteral("run")};

// `temp`: the folder for the processes the case starts.
Case caseNamed(const QString &name, sqldialect::Engine engine, const QString &temp)
{
    const bool postgres = engine == sqldialect::Engine::Postgresql;
    Case c;
    c.commands = kRun;
    if (name == QLatin1String("an ordinary run")) {
        c.expected = QStringLiteral("Nombre de ligne ajustée : 3");
    } else if (name == QLatin1String("a cancelled run")) {
        // The answer goes out before "run" because runCase() waits for "done" right after "run"
        // and sends no answer in between.
        c.commands = {QStringLiteral("select 2402"), QStringLiteral("answer cancel"),
                      QStringLiteral("run")};
        // No number after the colon, unlike the ordinary run: this case accepts whatever count the
        // label ends with.
        c.expected = QStringLiteral("Nombre de ligne ajustée : ");
    } else if (name == QLatin1String("the settings record is sealed with another password")) {
        // The record's content stays the default one and only its password changes, so the refusal
        // can come from nothing but the seal.
        c.prepare = [](ToolScenario &s) {
            s.writeRecord(s.defaultRecord(), tooltest::uniqueSecret(QStringLiteral("Autre")));
        };
        c.expected = QStringLiteral("Mot de passe de chiffrement incorrect");
    } else if (name == QLatin1String("the settings table is missing")) {
        c.prepare = [](ToolScenario &s) { s.dropSettingsTable(); };
        c.expected = QStringLiteral("Configinteg.adt");
    } else if (name == QLatin1String("the settings table holds no record")) {
        // The pathology connection keeps its default password entry.
        c.prepare = [](ToolScenario &s) {
            // The rows go but the table stays, so the open succeeds where the case above makes it
            // fail.
            s.site().departement().exec(QStringLiteral("DELETE FROM Configinteg"));
        };
        c.expected = QStringLiteral("pathologie");
    } else if (name == QLatin1String("the deployment file is readable by others")) {
        // The owner keeps read and write access: the tool could read the file, and only the extra
        // bit for others makes it refuse.
        c.prepare = [](ToolScenario &) {
            QFile::setPermissions(clientconfig::deploymentFile(),
                                  QFile::ReadOwner | QFile::WriteOwner | QFile::ReadOther);
        };
        c.expected = QStringLiteral("accessible à d'autres utilisateurs");
    } else if (name == QLatin1String("the deployment file is missing")) {
        c.prepare = [](ToolScenario &) { QFile::remove(clientconfig::deploymentFile()); };
        c.expected = QStringLiteral("introuvable");
    } else if (name == QLatin1String("the pathology login is refused")) {
        // The engine is captured by value, as the function runs after caseNamed() has returned.
        c.prepare = [postgres](ToolScenario &s) {
            SettingsRecord record = s.defaultRecord();
            if (postgres) {
                record.pathoPassword = tooltest::uniqueSecret(QStringLiteral("Faux"));
            } else {
                // A SQLite file has no login to refuse, so there the connection is made to fail by
                // a path that leads to no database.
                record.pathoAlias =
                    s.site().config().filePath(QStringLiteral("absent/pathologie.sqlite"));
            }
            // A password made up here is unknown to the scenario until it is added. Without this
            // line the searches would not look for it.
            s.addSecret(record.pathoPassword);
            s.writeRecord(record, s.configIntegPassword());
        };
        c.expected = QStringLiteral("Connexion à la base de pathologie");
    } else if (name == QLatin1String("a settings value names another database")) {
        // The SQLite kind's template has no password: its file path then.
        c.prepare = [postgres](ToolScenario &s) {
            // In a connection string a semicolon ends one attribute and starts the next: a
            // password x would become x;Database=autre and could redirect the connection. The tool
            // must refuse the value and name the character.
            SettingsRecord record = s.defaultRecord();
            if (postgres)
                record.pathoPassword += QStringLiteral(";Database=autre");
            else
                record.pathoAlias += QStringLiteral(";Database=autre");
            s.addSecret(record.pathoPassword);
            s.writeRecord(record, s.configIntegPassword());
        };
        c.expected = QStringLiteral("contient « ; »");
    } else if (name == QLatin1String("the pathology database has no subrequests_VN")) {
        c.prepare = [](ToolScenario &s) {
            s.site().pathology().connection().exec(QStringLiteral("DROP TABLE subrequests_VN"));
        };
        c.expected = QStringLiteral("subrequests_");
    } else if (name == QLatin1String("the department database has no SVendus")) {
        c.prepare = [](ToolScenario &s) {
            s.site().departement().exec(QStringLiteral("DROP TABLE SVendus"));
        };
        // A part of the name is enough, and the comparison ignores case: PostgreSQL folds an
        // unquoted SVendus to svendus, and its message may show it that way.
        c.expected = QStringLiteral("vendus");
    } else if (name == QLatin1String("the general database has no Periodes")) {
        c.prepare = [](ToolScenario &s) {
            s.site().general().exec(QStringLiteral("DROP TABLE Periodes"));
        };
        c.expected = QStringLiteral("eriodes");
    } else if (name == QLatin1String("a period code is not a number")) {
        c.prepare = [](ToolScenario &s) {
            // The dates of the row are valid; ab01 is what cannot be read as an integer.
            s.site().general().exec(QStringLiteral("INSERT INTO Periodes VALUES ('ab01', 1, "
                                                   "'2023-12-01', '2023-12-31')"));
        };
        c.expected = QStringLiteral("n'est pas une valeur entière valide");
    } else if (name == QLatin1String("another program locks the department database")) {
        // Shared by the Case and its prepare function: the function starts the holder, and the
        // test reaches the same object through Case::other to release it after the tool has ended.
        auto holder = std::make_shared<ChildTool>(temp);
        c.other = holder;
        // The short wait is written to the configuration before the tool starts, as the tool is to
        // give up on the lock within the test's own waits.
        c.prepare = [holder](ToolScenario &s) {
            // Held throughout: the tool's wait runs out.
            testsupport::setBusyTimeout(s.site().config(), testsupport::kShortLockWaitMs);
            holder->startLockHolder(s.departementTarget().path, QStringLiteral("immediate"));
        };
        c.expected = QStringLiteral("la base de données est occupée");
    } else if (name == QLatin1String("the department session ends before the update")) {
        // The pause is set before the run begins. The tool reports "paused" when it reaches that
        // statement, runCase() ends the sessions at that moment, and "go" lets the tool meet the
        // dead connection.
        c.commands = {QStringLiteral("select 2402"), QStringLiteral("pause ") + kUpdate,
                      QStringLiteral("run")};
        c.whilePaused = [](ToolScenario &s) {
            tooltest::terminateSessions(s.departementTarget().database, tooltest::toolSessions());
        };
        // Told as the lost connection it is, never in libpq's words.
        c.expected = QStringLiteral("a été interrompue (serveur arrêté ou basculé");
    } else if (name == QLatin1String("the pathology session ends between the searches")) {
        c.commands = {QStringLiteral("select 2402"), QStringLiteral("pause ") + kOpening2,
                      QStringLiteral("run")};
        // The second argument is an SQL condition: usename is the role column of PostgreSQL's
        // session view, and sqlLiteral() quotes the user's name for it. It narrows the choice to
        // the pathology user's sessions on that database.
        c.whilePaused = [](ToolScenario &s) {
            tooltest::terminateSessions(
                s.pathologyDatabaseName(),
                QStringLiteral("usename = %1")
                    .arg(testsupport::sqlLiteral(s.site().pathology().user())));
        };
        c.expected = QStringLiteral("requête de pathologie");
    }
    // A name that matches no branch comes back with an empty `expected`, which the calling test
    // refuses.
    return c;
}

// Each name must equal a literal in caseNamed(). A misspelt one fails its row; a case added there
// but not here is not run by nothingShownOrPrintedHoldsASecret().
QStringList caseNames()
{
    return {QStringLiteral("an ordinary run"),
            QStringLiteral("a cancelled run"),
            QStringLiteral("the settings record is sealed with another password"),
            QStringLiteral("the settings table is missing"),
            QStringLiteral("the settings table holds no record"),
            QStringLiteral("the deployment file is readable by others"),
            QStringLiteral("the deployment file is missing"),
            QStringLiteral("the pathology login is refused"),
            QStringLiteral("a settings value names another database"),
            QStringLiteral("the pathology database has no subrequests_VN"),
            QStringLiteral("the department database has no SVendus"),
            QStringLiteral("the general database has no Periodes"),
            QStringLiteral("a period code is not a number"),
            QStringLiteral("the department session ends before the update"),
            QStringLiteral("the pathology session ends between the searches"),
            QStringLiteral("another program locks the department database")};
}

// The cases only one engine has: server sessions, a lock on the file.
std::optional<sqldialect::Engine> caseEngine(const QString &name)
{
    // Matches by a part of the name, which covers both the department and the pathology session. A
    // new case whose name holds these words is tied to PostgreSQL as well.
    if (name.contains(QLatin1String("session ends")))
        return sqldialect::Engine::Postgresql;
    if (name == QLatin1String("another program locks the department database"))
        return sqldialect::Engine::Sqlite;
    // No engine named: the case runs on each of them.
    return std::nullopt;
}

// Everything the child showed: its boxes and, last, fcLabel4.
QStringList outcomeTexts(const ChildTool &child)
{
    QStringList texts;
    // Events keep the order in which the child sent them. Kinds other than these two, such as
    // "paused" or "closed", add nothing to the list.
    for (const QJsonObject &event : child.events()) {
        const QString kind = event.value(QStringLiteral("event")).toString();
        if (kind == QLatin1String("box"))
            texts << event.value(QStringLiteral("text")).toString();
        else if (kind == QLatin1String("state"))
            texts << event.value(QStringLiteral("fcLabel4")).toString();
    }
    return texts;
}

#ifdef Q_OS_LINUX
// The "Max core file size" line of a running process's limits, blanks
// collapsed: "Max core file size 0 0 bytes" when it may write no core file.
QString coreLimitOf(qint64 pid)
{
    const QByteArray limits = testsupport::readAll(QStringLiteral("/proc/%1/limits").arg(pid));
    for (const QByteArray &line : limits.split('\n')) {
        if (line.startsWith("Max core file size"))
            return QString::fromLatin1(line).simplified();
    }
    // No such line was found. The empty text differs from kNoCoreFile, so it is not taken for a
    // limit of 0.
    return {};
}

// The two zeros are the soft and the hard limit. The hard one counts too: with only the soft one
// at 0, the process could raise it again.
const QString kNoCoreFile = QStringLiteral("Max core file size 0 0 bytes");

// This process, and so the programs it starts, may write core files (up to
// the hard limit) while the object lives: a limit of 0 in a program is then
// the program's own doing.
class CoreFilesAllowed {
public:
    // Raises the soft limit to the hard one, which needs no privilege: soft 0 with hard unlimited
    // becomes unlimited for both. Child processes inherit the result.
    CoreFilesAllowed()
    {
        getrlimit(RLIMIT_CORE, &m_saved);
        struct rlimit raised = m_saved;
        raised.rlim_cur = raised.rlim_max;
        // A hard limit of 0 can be raised by root only.
        if (raised.rlim_cur == 0)
            raised = {RLIM_INFINITY, RLIM_INFINITY};
        // Fails when the hard limit is 0 and the user may not raise it. The test asks allowed()
        // and skips itself then.
        m_allowed = setrlimit(RLIMIT_CORE, &raised) == 0;
    }
    // Puts both limits back for this process; programs started in the meantime keep what they
    // inherited.
    ~CoreFilesAllowed() { setrlimit(RLIMIT_CORE, &m_saved); }
    // A copy would restore the limits at its own end, while the first object still counts on them.
    CoreFilesAllowed(const CoreFilesAllowed &) = delete;
    CoreFilesAllowed &operator=(const CoreFilesAllowed &) = delete;
    bool allowed() const { return m_allowed; }

private:
    struct rlimit m_saved {};
    bool m_allowed = false;
};
#endif

} // namespace

// Qt Test calls the private slots in the order of their declaration, once for each engine row and
// each row of their own _data slot. They share nothing but m_temp.
class TestSecrets : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase_data() { testsupport::addEngineRows(); }
    void initTestCase();
    void init();
    void scannerFindsEveryForm_data();
    void scannerFindsEveryForm();
    void maskingHidesOnlyWholeValues_data();
    void maskingHidesOnlyWholeValues();
    void nothingShownOrPrintedHoldsASecret_data();
    void nothingShownOrPrintedHoldsASecret();
    void noFileWrittenHoldsASecret_data();
    void noFileWrittenHoldsASecret();
#ifdef Q_OS_LINUX
    void noCoreFileWhileSecretsAreHeld_data();
    void noCoreFileWhileSecretsAreHeld();
#endif

private:
    // Runs one case in a child process; false when the child did not go
    // through it.
    bool runCase(ToolScenario &scenario, const Case &c, ChildTool &child);

    // Holds the probe file, the children's folders and the ODBC settings, and is itself one of the
    // folders searched for secrets. Its content goes when the test object is destroyed.
    QTemporaryDir m_temp;
};

// Qt Test calls this before each row and does not run the row when it fails or skips.
void TestSecrets::init()
{
    CFP_REQUIRE_ENGINE();
}

void TestSecrets::initTestCase()
{
    // A failure here keeps all the tests from running. path() is empty for a folder that could not
    // be made, and the files would then land in the current folder.
    QVERIFY(m_temp.isValid());
}

void TestSecrets::scannerFindsEveryForm_data()
{
    QTest::addColumn<QString>("secret");
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<bool>("found");
    // Chosen so that each encoding below changes it: a letter outside ASCII, a closing brace, a
    // hyphen and an apostrophe.
    const QString secret = QStringLiteral("Mot-dé}passe'7");
    const auto utf16 = [](const QString &text) {
        // size() counts UTF-16 units of two bytes each, in the byte order of the machine.
        return QByteArray(reinterpret_cast<const char *>(text.utf16()), text.size() * 2);
    };
    QTest::newRow("as UTF-8 text in a log line")
        << secret << QByteArray("x=") + secret.toUtf8() + "\n"
        << true;
    // The length 2 is given because the literal begins with a NUL, at which a plain C string would
    // end.
    QTest::newRow("as UTF-16, as the ODBC wide calls hold it")
        << secret << QByteArray("\0\0", 2) + utf16(secret) << true;
    // The hyphen becomes %2d, é its two UTF-8 bytes %c3%a9, the brace %7d and the apostrophe %27.
    // The hex digits are in lower case.
    QTest::newRow("percent-encoded, as psqlODBC's log writes a connection string")
        << secret << QByteArray("PWD=Mot%2dd%c3%a9%7dpasse%277;") << true;
    // Inside ODBC braces a closing brace is written twice, so the single one of the secret appears
    // as two and the last one ends the value.
    QTest::newRow("brace-quoted with its closing brace doubled")
        << secret << QByteArray("PWD={Mot-dé}}passe'7};") << true;
    // Without the C++ escapes the secret is a"b\c-secret, and JSON puts a backslash before the
    // quote and before the backslash.
    QTest::newRow("as a JSON string")
        << QStringLiteral("a\"b\\c-secret") << QByteArray("{\"t\":\"a\\\"b\\\\c-secret\"}") << true;
    // The rest of the text is close to the secret but lacks its é and its brace: fragments must
    // not count as a hit.
    QTest::newRow("masked, it is not found")
        << secret << QByteArray("PWD=***; Mot-d passe'7") << false;
}

void TestSecrets::scannerFindsEveryForm()
{
    CFP_ENGINE_INDEPENDENT();
    QFETCH(QString, secret);
    QFETCH(QByteArray, bytes);
    QFETCH(bool, found);
    // The first secret occurs in no row, so the expected position is 1: this shows that the result
    // holds positions in the list and that an absent secret is not reported.
    const QStringList secrets{QStringLiteral("Autre-secret-1"), secret};
    QCOMPARE(tooltest::secretsIn(bytes, secrets), found ? QVector<int>{1} : QVector<int>{});
    // A file holding it is reported, one that does not is not.
    const QString file = QDir(m_temp.path()).filePath(QStringLiteral("scan/probe.bin"));
    QVERIFY(QDir().mkpath(QFileInfo(file).path()));
    QFile out(file);
    // Every row writes the same file. Truncating it keeps the bytes of the row before out of the
    // search.
    QVERIFY(out.open(QIODevice::WriteOnly | QIODevice::Truncate));
    out.write(bytes);
    out.close();
    // The scan looks only at files changed since the given time; a minute back surely includes the
    // one just written.
    const QStringList hits = tooltest::filesHoldingSecrets(
        {QFileInfo(file).path()}, QDateTime::currentDateTime().addSecs(-60), secrets);
    QCOMPARE(hits.size(), found ? 1 : 0);
}

void TestSecrets::maskingHidesOnlyWholeValues_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QStringList>("secrets");
    QTest::addColumn<QString>("expected");
    const QStringList shortOnes{QStringLiteral("a"), QStringLiteral("b"), QStringLiteral("table")};
    // Ordinary text holding the secrets as letters or words stays whole:
    // holes would spell the secret out.
    QTest::newRow("a driver message holding a common-word password as a word")
        << QStringLiteral("Exécution de la requête de pathologie impossible : [SQLite]no such "
                          "table: Stains (1)")
        << shortOnes
        << QStringLiteral("Exécution de la requête de pathologie impossible : [SQLite]no such "
                          "table: Stains (1)");
    QTest::newRow("a path holding one-letter passwords as letters")
        << QStringLiteral("Impossible de réserver /home/a/.config/correctif-facturation-patho/"
                          "deployment.ini à son propriétaire")
        << shortOnes
        << QStringLiteral("Impossible de réserver /home/a/.config/correctif-facturation-patho/"
                          "deployment.ini à son propriétaire");
    // The token between the quotes is table_user, which only begins with the secret "table". A
    // token is hidden when it equals a secret as a whole.
    QTest::newRow("a secret inside a longer quoted token stays")
        << QStringLiteral("Utilisateur « table_user » refusé") << shortOnes
        << QStringLiteral("Utilisateur « table_user » refusé");
    // What a driver may echo is hidden, whatever the secret's length.
    QTest::newRow("an echoed connection string loses its password values")
        << QStringLiteral("[unixODBC]Driver=X;Server=s;UID=u;PWD=a;Database=d and "
                          "Password={x;y}}z};End")
        << shortOnes
        << QStringLiteral("[unixODBC]Driver=X;Server=s;UID=u;PWD=***;Database=d and "
                          "Password=***;End");
    // The attribute's name decides here, in lower case and with blanks round the equals sign.
    QTest::newRow("a password attribute is hidden even when no secret is known")
        << QStringLiteral("pwd = Tout-Inconnu") << QStringList() << QStringLiteral("pwd = ***");
    // The same word stays in "no such table" above; here the quotes hold it and nothing else.
    QTest::newRow("a quoted token that is exactly a secret is hidden")
        << QStringLiteral("password authentication failed for user \"table\"") << shortOnes
        << QStringLiteral("password authentication failed for user \"***\"");
    // The apostrophes in l'utilisateur and n'a are plain letters of the sentence and stay. {S}}1}
    // is the secret S}1 with its brace doubled, and the outer braces are kept.
    QTest::newRow("French quotes, braces and apostrophes are quotes too")
        << QStringLiteral("l'utilisateur « b » n'a pas {S}}1} ni 'a'")
        << QStringList{QStringLiteral("b"), QStringLiteral("S}1"), QStringLiteral("a")}
        << QStringLiteral("l'utilisateur « *** » n'a pas {***} ni '***'");
    // The blanks inside French quotes may belong to the quotes or to the secret. The match works
    // either way, and the output keeps one blank on each side.
    QTest::newRow("a secret with blanks at its ends is found inside its quotes")
        << QStringLiteral("valeur « mot de passe » refusée")
        << QStringList{QStringLiteral(" mot de passe ")}
        << QStringLiteral("valeur « *** » refusée");
}

void TestSecrets::maskingHidesOnlyWholeValues()
{
    CFP_ENGINE_INDEPENDENT();
    QFETCH(QString, text);
    QFETCH(QStringList, secrets);
    QFETCH(QString, expected);
    QCOMPARE(withoutSecrets(text, secrets), expected);
}

bool TestSecrets::runCase(ToolScenario &scenario, const Case &c, ChildTool &child)
{
    // Calling an empty std::function throws, hence the test here and for whilePaused.
    if (c.prepare)
        c.prepare(scenario);
    if (!child.start())
        return false;
    for (const QString &command : c.commands) {
        child.send(command);
        if (command == QLatin1String("run")) {
            if (c.whilePaused) {
                // This wait must come before the one for "done": the child stays paused until it
                // receives "go". An empty event means that the awaited one did not come.
                if (child.waitFor(QStringLiteral("paused")).isEmpty())
                    return false;
                c.whilePaused(scenario);
                child.send(QStringLiteral("go"));
            }
            if (child.waitFor(QStringLiteral("done")).isEmpty())
                return false;
        } else if (command.startsWith(QLatin1String("select"))) {
            // A missing answer does not end the case here; the wait for "done" after the "run"
            // that follows decides.
            child.waitFor(QStringLiteral("selected"));
        }
    }
    // Lets the child close by itself, so that "closed" can be its last event.
    child.send(QStringLiteral("quit"));
    return child.waitForExit();
}

void TestSecrets::nothingShownOrPrintedHoldsASecret_data()
{
    QTest::addColumn<QString>("name");
    for (const QString &name : caseNames())
        QTest::newRow(qPrintable(name)) << name;
}

void TestSecrets::nothingShownOrPrintedHoldsASecret()
{
    QFETCH_GLOBAL(sqldialect::Engine, engine);
    QFETCH(QString, name);
    if (const std::optional<sqldialect::Engine> only = caseEngine(name))
        CFP_ONLY_ON(*only);
    ToolScenario scenario(engine);
    const Case c = caseNamed(name, engine, m_temp.path());
    // An unknown case name ends here, before an empty text could be found in every box and make
    // the case look proven.
    QVERIFY(!c.expected.isEmpty());
    ChildTool child(m_temp.path());
    // On a failure the last 2000 bytes of the child's output tell how far it came.
    QVERIFY2(runCase(scenario, c, child), child.output().right(2000).constData());
    // Released only now, after the tool has ended, so that the lock covered its whole run.
    if (c.other) {
        c.other->send(QStringLiteral("release"));
        QVERIFY(c.other->waitForExit());
    }

    // The case did happen, and the tool ended normally.
    const QStringList outcome = outcomeTexts(child);
    bool seen = false;
    for (const QString &text : outcome)
        seen = seen || text.contains(c.expected, Qt::CaseInsensitive);
    QVERIFY2(seen, qPrintable(outcome.join(QLatin1Char('\n'))));
    // A child that broke off would leave another event last, and an empty search of its output
    // would then say little.
    QVERIFY(!child.events().isEmpty() &&
            child.events().last().value(QStringLiteral("event")).toString() ==
                QLatin1String("closed"));

    // Read after the run, because the prepare function may have added secrets of its own.
    const QStringList secrets = scenario.secrets();
    const QVector<int> printed = tooltest::secretsIn(child.output(), secrets);
    // The message gives the secret's position in the list: its text would put the secret into the
    // test's own log.
    QVERIFY2(
        printed.isEmpty(),
        qPrintable(QStringLiteral("secret #%1 on standard output or error").arg(printed.value(0))));
    // 0 is a valid position, so a negative number stands for "none found".
    const int shown = tooltest::firstSecretIn(child.shownTexts(), secrets);
    QVERIFY2(shown < 0, qPrintable(QStringLiteral("secret #%1 shown").arg(shown)));
}

void TestSecrets::noFileWrittenHoldsASecret_data()
{
    QTest::addColumn<bool>("commLog");
    QTest::newRow("with the drivers' logs off") << false;
    QTest::newRow("with psqlODBC's communication log on, as Debian ships it") << true;
}

void TestSecrets::noFileWrittenHoldsASecret()
{
    QFETCH_GLOBAL(sqldialect::Engine, engine);
    QFETCH(bool, commLog);
    // The SQLite kind does not go through psqlODBC, so there is no such log to look for.
    if (commLog)
        CFP_SERVER_ONLY();
    // Modification times may be rounded down to the second.
    const QDateTime since = QDateTime::currentDateTime().addSecs(-2);
    // The engine and the log setting are part of the folder's name, so that no row reads the ODBC
    // settings of another.
    const QString odbc =
        testsupport::writeOdbcSysIni(QDir(m_temp.path())
                                         .filePath(QStringLiteral("odbc-%1-%2")
                                                       .arg(testsupport::engineName(engine))
                                                       .arg(int(commLog))),
                                     commLog, /*debugLog=*/false);
    const QString childTemp = QDir(m_temp.path())
                                  .filePath(QStringLiteral("child-%1-%2")
                                                .arg(testsupport::engineName(engine))
                                                .arg(int(commLog)));
    QVERIFY(QDir().mkpath(childTemp));

    // Gathered over all the cases: the shared folders are searched once at the end, for the
    // secrets of every case, and the pids tell this test's driver logs from those of other
    // programs.
    QStringList secrets;
    QVector<qint64> pids;
    QStringList hits;
    // Cases that both engines have, as this loop does not ask caseEngine().
    const QStringList names{QStringLiteral("an ordinary run"),
                            QStringLiteral("the settings table holds no record"),
                            QStringLiteral("the pathology login is refused"),
                            QStringLiteral("a settings value names another database")};
    for (const QString &name : names) {
        // Lives for one pass, so the folder with its databases is searched inside the loop, before
        // the scenario is destroyed.
        ToolScenario scenario(engine);
        ChildTool child(childTemp, odbc);
        QVERIFY2(runCase(scenario, caseNamed(name, engine, childTemp), child), qPrintable(name));
        pids << child.pid();
        secrets << scenario.secrets();
        // The one file that holds passwords in clear is the administrator's
        // deployment file, owner-only: the scan must find them there.
        const QString deployment = clientconfig::deploymentFile();
        // Also a check of the search itself: were the list of secrets wrong, the empty results
        // below would prove nothing.
        QVERIFY2(
            !tooltest::secretsIn(testsupport::readAll(deployment), scenario.secrets()).isEmpty(),
            qPrintable(deployment));
        // The databases, journals and configuration of this case.
        hits << tooltest::filesHoldingSecrets({QFileInfo(scenario.site().config().path()).path()},
                                              since, scenario.secrets(), {deployment});
    }
    secrets.removeDuplicates();

    QStringList logs;
    // The path is fixed, since the driver's log goes to /tmp even when the temporary folder is
    // another one.
    for (const QString &entry : tooltest::recentEntries(QStringLiteral("/tmp"), since)) {
        const QString base = QFileInfo(entry).fileName();
        // A log's name begins with psqlodbc_ and ends with the process id: for pid 4711, with
        // 4711.log.
        for (const qint64 pid : std::as_const(pids)) {
            if (base.startsWith(QLatin1String("psqlodbc_")) &&
                base.endsWith(QString::number(pid) + QStringLiteral(".log")))
                logs << entry;
        }
    }
    // With the log on, a missing file would make the search pass without having seen any log. With
    // it off, no log may appear.
    if (commLog)
        QVERIFY2(!logs.isEmpty(), "psqlODBC wrote no communication log in /tmp");
    else
        QCOMPARE(logs, QStringList{});

    // Of /tmp only the entries changed since the start are searched, not the whole folder.
    QStringList roots{m_temp.path(), QFileInfo(testsupport::odbcSysIni()).path()};
    roots << tooltest::recentEntries(QStringLiteral("/tmp"), since);
    if (QDir::tempPath() != QLatin1String("/tmp"))
        roots << tooltest::recentEntries(QDir::tempPath(), since);
    // A folder listed twice would be searched twice and its hits reported twice.
    roots.removeDuplicates();
    QStringList excluded;
    // The test server's own files (its folder holds the socket folder).
    if (testsupport::postgresAvailable())
        excluded << QFileInfo(testsupport::pgHost()).path();
    hits << tooltest::filesHoldingSecrets(roots, since, secrets, excluded);
    // Removed before the comparison, because a failing QCOMPARE leaves the function and the logs
    // would stay in /tmp.
    for (const QString &log : std::as_const(logs))
        QFile::remove(log);
    QCOMPARE(hits, QStringList{});
}

#ifdef Q_OS_LINUX
void TestSecrets::noCoreFileWhileSecretsAreHeld_data()
{
    QTest::addColumn<QString>("program");
    QTest::newRow("the helper both programs call, in a process of its own") << "helper";
    QTest::newRow("cfp-admin at the first password prompt of write-deployment") << "cfp-admin";
    QTest::newRow("the window as it starts") << "window";
}

// A core file of `cfp-admin check` held the three passwords in clear.
void TestSecrets::noCoreFileWhileSecretsAreHeld()
{
    CFP_ENGINE_INDEPENDENT();
    QFETCH(QString, program);
    // Must live until the end of the test: the programs started below inherit its raised limit.
    const CoreFilesAllowed allowed;
    CFP_SKIP_UNLESS(allowed.allowed(),
                    QStringLiteral("this user may write no core file at all (hard limit 0)"));
    // If this process already had a limit of 0, its children would have it too and the checks
    // below would pass without any work by the programs.
    QVERIFY(coreLimitOf(QCoreApplication::applicationPid()) != kNoCoreFile);
    const testsupport::ConfigFolder config;
    if (program == QLatin1String("helper")) {
        // The helper changes the whole process, and an ordinary user cannot raise a hard limit
        // again. A child keeps this change away from the tests that follow.
        const pid_t child = ::fork();
        QVERIFY(child >= 0);
        // The child reports through its exit status, as a failed QVERIFY would only return into a
        // copy of the test run. _exit() skips the exit handlers and the buffered output copied
        // from the parent.
        if (child == 0) {
            // Dumpable with core files allowed before, neither after.
            struct rlimit limit {};
            getrlimit(RLIMIT_CORE, &limit);
            // Each check has its own bit in the status: 1 for a wrong starting state, 2 for still
            // dumpable, 4 for a limit that is not 0. A status of 6 means that the last two failed.
            int failed = prctl(PR_GET_DUMPABLE, 0, 0, 0, 0) == 1 && limit.rlim_cur > 0 ? 0 : 1;
            secretmemory::keepOutOfCoreDumps();
            getrlimit(RLIMIT_CORE, &limit);
            if (prctl(PR_GET_DUMPABLE, 0, 0, 0, 0) != 0)
                failed |= 2;
            if (limit.rlim_cur != 0 || limit.rlim_max != 0)
                failed |= 4;
            ::_exit(failed);
        }
        int status = 0;
        QCOMPARE(::waitpid(child, &status, 0), child);
        // A child killed by a signal has no exit status to read.
        QVERIFY(WIFEXITED(status));
        QCOMPARE(WEXITSTATUS(status), 0);
    } else if (program == QLatin1String("cfp-admin")) {
        testsupport::TerminalSession session(
            testsupport::adminProgram(),
            {QStringLiteral("--config-dir"), config.path(), QStringLiteral("write-deployment")});
        // The prompt shows that the program is about to receive its first password, so the limit
        // must be 0 by now.
        QVERIFY2(session.waitFor(QStringLiteral("(ConfigIntegPassword) : ")),
                 qPrintable(session.transcript()));
        QCOMPARE(coreLimitOf(session.pid()), kNoCoreFile);
        // With no password to read the command ends with status 1, which shows that it was still
        // waiting at the prompt.
        session.endInput();
        QCOMPARE(session.finish(), 1);
    } else {
        // Without client.ini the window stops at its first error box.
        QProcess window;
        window.start(QStringLiteral(CFP_WINDOW_EXE), {});
        QVERIFY2(window.waitForStarted(), qPrintable(window.errorString()));
        // Nothing tells when main() has begun: polled, far longer than needed.
        QTRY_COMPARE_WITH_TIMEOUT(coreLimitOf(window.processId()), kNoCoreFile, 60000);
        // Nobody answers the error box, so the window would stay open. The wait then collects the
        // process before the QProcess object is destroyed.
        window.kill();
        window.waitForFinished();
    }
}
#endif

int main(int argc, char **argv)
{
    // Stays first: QApplication reads the environment while it is constructed, and later changes
    // would not reach it.
    testsupport::prepareProcess();
    QApplication app(argc, argv);
    TestSecrets test;
    return QTest::qExec(&test, argc, argv);
}

#include "test_secrets.moc"
