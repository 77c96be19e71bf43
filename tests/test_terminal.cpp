// cfp-admin at an administrator's terminal: the secrets it asks for are
// never echoed and must be typed twice alike; an undo goes ahead on "oui"
// only. Each case runs the built program on a pseudo-terminal of its own.
#include "correction/correction_run.h"
#include "data/common/error.h"
#include "data/config/deployment_settings.h"
#include "tests/support/correction_fixture.h"
#include "tests/support/engine_rows.h"
#include "tests/support/february_data.h"
#include "tests/support/program_run.h"
#include "tests/support/terminal_session.h"
#include "tests/support/testsupport.h"

#include <QCoreApplication>
#include <QFile>
#include <QTest>

using testsupport::TerminalSession;

namespace {

// The texts waitFor looks for. A prompt is a label from writeDeployment followed by " : ", and its
// confirmation is "Confirmez le " plus the same label with its first letter in lower case, as
// secret() builds it. A label reworded in the program has to be reworded here too.
const QString kTablePrompt =
    QStringLiteral("Mot de passe de la table Configinteg (ConfigIntegPassword) : ");
const QString kTableConfirm =
    QStringLiteral("Confirmez le mot de passe de la table Configinteg (ConfigIntegPassword) : ");
const QString kPathoPrompt =
    QStringLiteral("Mot de passe initial de la connexion de pathologie (PathoDefaultPassword) : ");
const QString kPathoConfirm = QStringLiteral(
    "Confirmez le mot de passe initial de la connexion de pathologie (PathoDefaultPassword) : ");

} // namespace

class TestTerminal : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // Qt Test crosses these global rows with each test's own, so a case runs once per engine row;
    // undoGoesAheadOnOuiOnly reads the row's engine with QFETCH_GLOBAL.
    void initTestCase_data() { testsupport::addEngineRows(); }
    void init() { CFP_REQUIRE_ENGINE(); }
    void secretsAreAskedTwiceWithoutEcho_data();
    void secretsAreAskedTwiceWithoutEcho();
    void undoGoesAheadOnOuiOnly_data();
    void undoGoesAheadOnOuiOnly();
};

void TestTerminal::secretsAreAskedTwiceWithoutEcho_data()
{
    QTest::addColumn<QStringList>("typed"); // one line after each prompt, in order
    QTest::addColumn<bool>("endInput");     // Ctrl+D at the next prompt
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("message");
    const QString table = QStringLiteral("Table-Secrète-1");
    const QString patho = QStringLiteral("Défaut-Secret-2");
    // typed holds each secret next to its confirmation: entries 0 and 1 for the table, 2 and 3 for
    // pathology. The final comparisons rely on that layout.
    QTest::newRow("both typed twice alike are written")
        << QStringList{table, table, patho, patho} << false << 0
        << QStringLiteral("Réglages de déploiement écrits dans ");
    // Two lines are enough: secret() throws on the mismatch, so the prompt for the second password
    // does not come up.
    QTest::newRow("a confirmation that differs writes nothing")
        << QStringList{table, table + QLatin1Char('x')} << false << 1
        << QStringLiteral("Les deux saisies de Mot de passe de la table Configinteg "
                          "(ConfigIntegPassword) diffèrent : rien n'a été écrit");
    // The first password is confirmed, then Ctrl+D meets prompts[2]. The first one, though
    // accepted, must not reach the file by itself.
    QTest::newRow("input ended before the second password writes nothing")
        << QStringList{table, table} << true << 1
        << QStringLiteral("L'entrée standard s'est terminée avant « Mot de passe initial de la "
                          "connexion de pathologie (PathoDefaultPassword) »");
}

void TestTerminal::secretsAreAskedTwiceWithoutEcho()
{
    CFP_ENGINE_INDEPENDENT();
    QFETCH(QStringList, typed);
    QFETCH(bool, endInput);
    QFETCH(int, exitCode);
    QFETCH(QString, message);
    const testsupport::ConfigFolder config;
    const QString file = config.filePath(QStringLiteral("deployment.ini"));
    const QStringList prompts{kTablePrompt, kTableConfirm, kPathoPrompt, kPathoConfirm};

    TerminalSession session(
        testsupport::adminProgram(),
        {QStringLiteral("--config-dir"), config.path(), QStringLiteral("write-deployment")});
    for (qsizetype i = 0; i < typed.size(); ++i) {
        QVERIFY2(session.waitFor(prompts[i]), qPrintable(session.transcript()));
        // Echo goes off before the prompt shows, so nothing typed on seeing it is shown.
        QVERIFY(!session.echoes());
        session.type(typed[i]);
    }
    if (endInput) {
        QVERIFY2(session.waitFor(prompts[typed.size()]), qPrintable(session.transcript()));
        session.endInput();
    }
    QCOMPARE(session.finish(), exitCode);

    const QString shown = session.transcript();
    QVERIFY2(shown.contains(message), qPrintable(shown));
    for (const QString &secret : typed)
        QVERIFY2(!shown.contains(secret), qPrintable(shown));
    // The terminal is left echoing, whatever the outcome.
    QVERIFY(session.echoes());
    QCOMPARE(QFile::exists(file), exitCode == 0);
    if (exitCode == 0) {
        const DeploymentSettings written = DeploymentSettings::read(file);
        QCOMPARE(written.ConfigIntegPassword, typed[0]);
        QCOMPARE(written.PathoDefaultPassword, typed[2]);
    }
}

void TestTerminal::undoGoesAheadOnOuiOnly_data()
{
    QTest::addColumn<QString>("answer"); // empty: Ctrl+D
    QTest::addColumn<bool>("undone");
    QTest::newRow("\"oui\" undoes the run") << "oui" << true;
    // Blanks around the answer do not count, while case does, as the "OUI" row shows.
    QTest::newRow("\"oui\" with blanks around it undoes the run") << "  oui " << true;
    QTest::newRow("\"non\" leaves everything") << "non" << false;
    QTest::newRow("\"o\" is not enough for an undo") << "o" << false;
    QTest::newRow("\"OUI\" is not the word asked for") << "OUI" << false;
    QTest::newRow("the end of input leaves everything") << "" << false;
}

void TestTerminal::undoGoesAheadOnOuiOnly()
{
    QFETCH_GLOBAL(sqldialect::Engine, engine);
    QFETCH(QString, answer);
    QFETCH(bool, undone);
    correctiontest::CorrectionFixture fixture(engine);
    const QString configDir = fixture.site().config().path();
    const testsupport::ProgramRun created =
        testsupport::runAdmin({QStringLiteral("journal"), QStringLiteral("create")}, configDir);
    QVERIFY2(created.exitCode == 0, qPrintable(created.describe()));
    fixture.site().addPeriods(february::kPeriods);
    fixture.site().addSoldItems(february::kSold);
    fixture.site().pathology().addRequests(february::kRequests);
    fixture.site().pathology().addStains(february::kStains);
    fixture.selectPeriod(QStringLiteral("2402"));
    correctiontest::FakeRunView view;
    QVERIFY_THROWS_NO_EXCEPTION(fixture.run().correctBilling(view));
    QCOMPARE(fixture.site().soldItems(), february::kSoldAfter);

    TerminalSession session(
        testsupport::adminProgram(),
        {QStringLiteral("--config-dir"), configDir, QStringLiteral("undo"), QStringLiteral("1")});
    QVERIFY2(session.waitFor(QStringLiteral("3 ligne(s) seront remises à vide (date de "
                                            "facturation NULL), 0 ignorée(s).")),
             qPrintable(session.transcript()));
    QVERIFY2(session.waitFor(QStringLiteral("Tapez « oui » pour annuler l'opération n° 1 : ")),
             qPrintable(session.transcript()));
    QVERIFY(session.echoes());
    if (answer.isEmpty())
        session.endInput();
    else
        session.type(answer);
    QCOMPARE(session.finish(), undone ? 0 : 1);

    const QString shown = session.transcript();
    QVERIFY2(shown.contains(undone ? QStringLiteral("Opération n° 1 annulée : 3 ligne(s) remise(s) "
                                                    "à vide, 0 ignorée(s).")
                                   : QStringLiteral("Annulation abandonnée : rien n'a été "
                                                    "modifié.")),
             qPrintable(shown));
    QCOMPARE(fixture.site().soldItems(), undone ? february::kSold : february::kSoldAfter);
}

int main(int argc, char **argv)
{
    testsupport::prepareProcess();
    QCoreApplication app(argc, argv);
    TestTerminal test;
    // qExec returns the number of failed tests, which becomes the exit code: 0 when all pass.
    return QTest::qExec(&test, argc, argv);
}

#include "test_terminal.moc"
