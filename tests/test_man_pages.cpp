#include "tests/support/program_run.h"
#include "tests/support/testsupport.h"

#include <QFile>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTest>

// The man pages as French typography and a terminal want them: no line
// break before « : ; ! ? » or inside « », examples within 80 columns, and
// the README's way of reading them in the C locale keeps the accents.
namespace {

QString readText(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        qFatal("cannot read %s", qPrintable(path));
    return QString::fromUtf8(file.readAll());
}

// A breakable blank before the punctuation, or after «; the punctuation
// alone at the start of a line, « alone at its end.
const QRegularExpression
    kBreakable(QStringLiteral("[ \\t][:;!?»](\\s|$)|«[ \\t]|^\\s*[:;!?»](\\s|$)|«\\s*$"));

} // namespace

class TestManPages : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void pages_data();
    void sourceKeepsPunctuationWithItsWord_data() { pages_data(); }
    void sourceKeepsPunctuationWithItsWord();
    void renderedPageFitsAndKeepsAccents_data() { pages_data(); }
    void renderedPageFitsAndKeepsAccents();
    void typographyRuleFindsBreakableBlanks_data();
    void typographyRuleFindsBreakableBlanks();
};

void TestManPages::pages_data()
{
    QTest::addColumn<QString>("page");
    QTest::newRow("cfp-admin(1)") << QStringLiteral("cfp-admin");
    QTest::newRow("correctif-facturation-patho(1)")
        << QStringLiteral("correctif-facturation-patho");
}

void TestManPages::typographyRuleFindsBreakableBlanks_data()
{
    QTest::addColumn<QString>("line");
    QTest::addColumn<bool>("breakable");
    QTest::newRow("a plain blank before a colon") << QStringLiteral("étape : fin") << true;
    QTest::newRow("a tab before a semicolon") << QStringLiteral("clés\t; fin") << true;
    QTest::newRow("a plain blank inside the quotes") << QStringLiteral("« BM »") << true;
    QTest::newRow("a colon that starts the line") << QStringLiteral("\t: présent") << true;
    QTest::newRow("a quote that ends the line") << QStringLiteral("absent («") << true;
    QTest::newRow("non-breaking blanks")
        << QStringLiteral("étape\u00a0: «\u00a0BM\u00a0»\u00a0;") << false;
    QTest::newRow("a colon inside a word") << QStringLiteral("srv-patho\\INST:MLQV") << false;
}

void TestManPages::typographyRuleFindsBreakableBlanks()
{
    QFETCH(QString, line);
    QFETCH(bool, breakable);
    QCOMPARE(kBreakable.match(line).hasMatch(), breakable);
}

void TestManPages::sourceKeepsPunctuationWithItsWord()
{
    QFETCH(QString, page);
    const QString path = QStringLiteral(CFP_SOURCE_DIR "/docs/man/%1.1.scd").arg(page);
    const QStringList lines = readText(path).split(QLatin1Char('\n'));
    QStringList found;
    bool literal = false;
    for (qsizetype i = 0; i < lines.size(); ++i) {
        // Examples are commands: typed as they are.
        if (lines[i].startsWith(QLatin1String("```"))) {
            literal = !literal;
            continue;
        }
        if (!literal && kBreakable.match(lines[i]).hasMatch())
            found << QStringLiteral("%1.1.scd:%2: %3").arg(page).arg(i + 1).arg(lines[i]);
    }
    QVERIFY2(found.isEmpty(), qPrintable(found.join(QLatin1Char('\n'))));
}

void TestManPages::renderedPageFitsAndKeepsAccents()
{
    QFETCH(QString, page);
    const QString man = QStandardPaths::findExecutable(QStringLiteral("man"));
    CFP_SKIP_UNLESS(!man.isEmpty(), QStringLiteral("man is not installed (package man-db)"));
    // As README.md says to read them on a machine left in the C locale.
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.remove(QStringLiteral("LANG"));
    environment.remove(QStringLiteral("LANGUAGE"));
    environment.insert(QStringLiteral("LC_ALL"), QStringLiteral("C.UTF-8"));
    environment.insert(QStringLiteral("MANWIDTH"), QStringLiteral("80"));
    const testsupport::ProgramRun run = testsupport::runProgram(
        man, {QStringLiteral("-l"), QStringLiteral(CFP_MAN_DIR "/%1.1.gz").arg(page)}, {},
        environment);
    QVERIFY2(run.exitCode == 0, qPrintable(run.describe()));
    QVERIFY2(run.out.contains(QStringLiteral("é")), qPrintable(run.out.left(400)));
    // groff may print a non-breaking blank as a plain one: only where the
    // lines broke shows here.
    static const QRegularExpression brokeBefore(QStringLiteral("^\\s*[:;!?»](\\s|$)|«\\s*$"));
    QStringList found;
    for (const QString &line : run.out.split(QLatin1Char('\n'))) {
        if (line.size() > 80 || brokeBefore.match(line).hasMatch())
            found << line;
    }
    QVERIFY2(found.isEmpty(), qPrintable(found.join(QLatin1Char('\n'))));
}

int main(int argc, char **argv)
{
    testsupport::prepareProcess();
    QCoreApplication app(argc, argv);
    TestManPages test;
    return QTest::qExec(&test, argc, argv);
}

#include "test_man_pages.moc"
