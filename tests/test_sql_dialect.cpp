/*
 * Checks how sqldialect turns one SQL text into statements that a given engine can run: splitting
 * at semicolons, swapping named parameters for markers, quoting temporary table names and
 * rewriting their create statement. Each test slot has a _data twin that fills a table of rows,
 * and Qt Test runs the slot once per row, fetching the columns by name. The expected values are
 * written out by hand next to each input, so a row is a small specification of one lexical rule.
 * Further slots cover refused texts, the lookup of a parameter's positions and the numbered
 * markers built from a prepared statement.
 */
#include "data/common/error.h"
#include "data/common/sql_dialect.h"
#include "tests/support/engine_rows.h"
#include "tests/support/testsupport.h"

#include <QCoreApplication>
#include <QTest>

using sqldialect::Engine;

// Lets an Engine be a test data column, which addColumn and QFETCH handle through the meta-type
// system. The macro has to stay at global scope, outside the anonymous namespace below.
Q_DECLARE_METATYPE(sqldialect::Engine)

namespace {

using Texts = QStringList;
using Parameters = QList<QStringList>;

// A row added with this list runs once per engine, so it also states that the engines agree. Rows
// with a shorter list mark a rule that differs between them.
const QList<Engine> kAllEngines{Engine::Sqlite, Engine::Postgresql, Engine::Odbc};

// The tool's own texts, as the data sets hold them.
const QString kCreerPathoClose =
    QStringLiteral("/* Table Type of PathoClose.ADT is ADT*/\n"
                   "Create Table \"#PathoClose\" ( AccessNumber Char( 10 ));\n"
                   "\n"
                   "Create Index \"AccessNumber\" on #PathoClose( AccessNumber );");

// Here #PathoClose is written bare, unlike in the create statement above, so the prepared text
// must gain the quotes.
const QString kUpdateSVendus = QStringLiteral("Update SVendus\n"
                                              "Set DateFacturation = :DateFinPeriode\n"
                                              "Where Requisition in (Select AccessNumber\n"
                                              "\t\tFROM #PathoClose)\n"
                                              "AND DateFacturation IS NULL");

// Ends in a newline and has no semicolon: the end of the text closes the statement, and the
// newline must survive.
const QString kPathoClose =
    QStringLiteral("select Distinct AccessNumber\n"
                   "from subrequests_VN\n"
                   "where SubReqStatusDate >= :DebutPeriode and SubReqStatusDate <= :FinPeriode\n"
                   "and SubReqStatus = 14\n");

const QString kPathoClose2 =
    QStringLiteral("SELECT Distinct T1.AccessNumber\n"
                   "FROM subrequests_VN T1, Specimens T10, Blocks T9, Stains T4\n"
                   "WHERE T1.SubReqNumber = T10.SubReqNumber\n"
                   "AND T9.SpecNum = T10.Specnum\n"
                   "AND T9.BlockNum = T4.BlockNum\n"
                   "AND SubReqStatus = 14\n"
                   "AND SubReqStatusDate >= :DebutPeriode and SubReqStatusDate <= :FinPeriode\n"
                   "AND T4.StainDate > T1.SubReqStatusDate");

// The blank after Periodes is part of the test, since the prepared text must not be trimmed.
const QString kGetFirstDayPeriodSVendus =
    QStringLiteral("select DateDebut\nFrom Periodes \nwhere Annee = :periode");

const QString kGetPeriodeSVendus =
    QStringLiteral("select substring(min(periodeIntegre),3,4) as periode\n"
                   "from SVendus\n"
                   "Where DateFacturation is null");

// Builds the expected text by plain replacement, independently of the code under test. It is only
// fit for the two pathology searches, because it knows just these two names and does not look for
// literals or comments.
QString withPlaceholders(QString text)
{
    return text.replace(QStringLiteral(":DebutPeriode"), QStringLiteral("?"))
        .replace(QStringLiteral(":FinPeriode"), QStringLiteral("?"));
}

// Adds one row per engine and puts the engine's name in front of the sentence, which keeps the row
// tags distinct and shows the failing engine. The values must be streamed in the order of the
// columns declared in prepare_data: engine, sql, texts, parameters.
void addRow(const QList<Engine> &engines, const char *sentence, const QString &sql,
            const Texts &texts, const Parameters &parameters)
{
    for (const Engine engine : engines) {
        QTest::newRow(qPrintable(testsupport::engineName(engine) + QStringLiteral(": ") +
                                 QString::fromUtf8(sentence)))
            << engine << sql << texts << parameters;
    }
}

} // namespace

// Qt Test finds the private slots through the meta-object and pairs each one with the slot of the
// same name plus _data. Renaming one of a pair without the other leaves the test without its rows.
class TestSqlDialect : public QObject {
    Q_OBJECT

private slots:
    void prepare_data();
    void prepare();
    void unterminatedTextIsRefused_data();
    void unterminatedTextIsRefused();
    void positionsOf_data();
    void positionsOf();
    void numberedMarkers_data();
    void numberedMarkers();
    void temporaryTableColumnsOnEachEngine_data();
    void temporaryTableColumnsOnEachEngine();
};

// The parameters column holds one list per expected statement, even when that list is empty. So
// {{}, {}} means two statements without parameters, {{}} means one, and {} means that no statement
// is expected at all.
void TestSqlDialect::prepare_data()
{
    QTest::addColumn<Engine>("engine");
    QTest::addColumn<QString>("sql");
    QTest::addColumn<Texts>("texts");
    QTest::addColumn<Parameters>("parameters");

    // The semicolons are dropped, but the leading comment stays with the first statement and the
    // newlines after its semicolon open the second. The table name is already quoted and must not
    // be quoted again, while the bare one in the index statement is.
    addRow({Engine::Sqlite},
           "the temporary table text gives a connection-scoped table and its index",
           kCreerPathoClose,
           {QStringLiteral("/* Table Type of PathoClose.ADT is ADT*/\n"
                           "CREATE TEMPORARY TABLE \"#PathoClose\" ( AccessNumber Char( 10 ))"),
            QStringLiteral("\n\nCreate Index \"AccessNumber\" on \"#PathoClose\"( AccessNumber )")},
           {{}, {}});
    // PostgreSQL's char(n) would compare "A001 " equal to "A001".
    addRow({Engine::Postgresql},
           "the temporary table text gives a connection-scoped table of text compared as written",
           kCreerPathoClose,
           {QStringLiteral("/* Table Type of PathoClose.ADT is ADT*/\n"
                           "CREATE TEMPORARY TABLE \"#PathoClose\" ( AccessNumber VARCHAR)"),
            QStringLiteral("\n\nCreate Index \"AccessNumber\" on \"#PathoClose\"( AccessNumber )")},
           {{}, {}});
    // Under ODBC neither the create keywords nor the column type change. Only the bare name in the
    // index statement is quoted.
    addRow({Engine::Odbc}, "the temporary table text keeps its create statement as written",
           kCreerPathoClose,
           {QStringLiteral("/* Table Type of PathoClose.ADT is ADT*/\n"
                           "Create Table \"#PathoClose\" ( AccessNumber Char( 10 ))"),
            QStringLiteral("\n\nCreate Index \"AccessNumber\" on \"#PathoClose\"( AccessNumber )")},
           {{}, {}});
    // The parameter is recorded without its colon and in the case it was written in.
    addRow(kAllEngines, "the billing update binds its date and reads the quoted temporary table",
           kUpdateSVendus,
           {QStringLiteral("Update SVendus\n"
                           "Set DateFacturation = ?\n"
                           "Where Requisition in (Select AccessNumber\n"
                           "\t\tFROM \"#PathoClose\")\n"
                           "AND DateFacturation IS NULL")},
           {{QStringLiteral("DateFinPeriode")}});
    addRow(kAllEngines, "the first pathology search keeps its trailing empty line", kPathoClose,
           {withPlaceholders(kPathoClose)},
           {{QStringLiteral("DebutPeriode"), QStringLiteral("FinPeriode")}});
    addRow(kAllEngines, "the second pathology search binds its two dates in order", kPathoClose2,
           {withPlaceholders(kPathoClose2)},
           {{QStringLiteral("DebutPeriode"), QStringLiteral("FinPeriode")}});
    addRow(kAllEngines, "the period start query binds the period and keeps its trailing blank",
           kGetFirstDayPeriodSVendus,
           {QStringLiteral("select DateDebut\nFrom Periodes \nwhere Annee = ?")},
           {{QStringLiteral("periode")}});
    addRow(kAllEngines, "a text without parameters or temporary tables is kept as written",
           kGetPeriodeSVendus, {kGetPeriodeSVendus}, {{}});

    // The first semicolon is data and stays; the second splits and disappears. The blank after it
    // stays at the head of the second statement.
    addRow(kAllEngines, "a semicolon inside a literal does not split",
           QStringLiteral("select ';' as a; select 2"),
           {QStringLiteral("select ';' as a"), QStringLiteral(" select 2")}, {{}, {}});
    addRow(kAllEngines, "a colon name inside a literal is not a parameter",
           QStringLiteral("select ':x' from t where a = :y"),
           {QStringLiteral("select ':x' from t where a = ?")}, {{QStringLiteral("y")}});
    // Of the three hashes only the last is outside a literal. The words Create Table inside the
    // second literal must not trigger the temporary table rewrite either.
    addRow(kAllEngines, "a hash inside a literal is not a temporary table",
           QStringLiteral("select '#T', 'Create Table #T' from #T"),
           {QStringLiteral("select '#T', 'Create Table #T' from \"#T\"")}, {{}});
    // The two quotes in it''s are one escaped quote, so the literal runs on to the quote after #a.
    // Were it closed early, the semicolon would split the text and :not would become a parameter.
    addRow(kAllEngines, "a doubled quote stays inside its literal",
           QStringLiteral("select 'it''s; :not #a' from t where x = :p"),
           {QStringLiteral("select 'it''s; :not #a' from t where x = ?")}, {{QStringLiteral("p")}});
    // Here two adjacent quotes open and close a literal. Taken for an escaped quote, they would
    // leave the literal open and swallow :p.
    addRow(kAllEngines, "an empty literal followed by a parameter",
           QStringLiteral("where a = '' and b = :p"), {QStringLiteral("where a = '' and b = ?")},
           {{QStringLiteral("p")}});
    // The lone ' and \" in the comment matter: read as opening quotes, they would hide the closing
    // mark and the parameter after it.
    addRow(kAllEngines, "a block comment hides semicolons colons and hashes",
           QStringLiteral("select 1 /* ; :x #T ' \" */ from t where a = :y"),
           {QStringLiteral("select 1 /* ; :x #T ' \" */ from t where a = ?")},
           {{QStringLiteral("y")}});
    addRow(kAllEngines, "a line comment hides semicolons colons and hashes up to the newline",
           QStringLiteral("select 1 -- ; :x #T '\nfrom t where a = :y"),
           {QStringLiteral("select 1 -- ; :x #T '\nfrom t where a = ?")}, {{QStringLiteral("y")}});
    // The end of the text closes a line comment, whereas a block comment still open there is
    // refused.
    addRow(kAllEngines, "a line comment may end the text", QStringLiteral("select :a -- end"),
           {QStringLiteral("select ? -- end")}, {{QStringLiteral("a")}});
    addRow(kAllEngines, "a quoted identifier hides semicolons colons and hashes",
           QStringLiteral("select \"a;b :c #d\", \"x\"\";:y\" from t"),
           {QStringLiteral("select \"a;b :c #d\", \"x\"\";:y\" from t")}, {{}});
    // A doubled closing bracket is an escape, as a doubled quote is in a literal: [x]];:y] is one
    // identifier, and its semicolon does not split.
    addRow({Engine::Sqlite, Engine::Odbc},
           "a bracketed identifier hides semicolons colons and hashes",
           QStringLiteral("select [a;b :c #d], [x]];:y] from t"),
           {QStringLiteral("select [a;b :c #d], [x]];:y] from t")}, {{}});
    // For PostgreSQL a bracket hides nothing, so :i is bound and the semicolon after the bracket
    // still splits.
    addRow({Engine::Postgresql}, "brackets are array subscripts that may hold a parameter",
           QStringLiteral("select a[:i]; select 2"),
           {QStringLiteral("select a[?]"), QStringLiteral(" select 2")},
           {{QStringLiteral("i")}, {}});
    // The depth goes to 2 at the inner opening and back to 1 at the first closing mark, so the
    // semicolon that follows is still hidden. The second closing mark reaches 0, and the next
    // semicolon splits.
    addRow({Engine::Postgresql}, "block comments nest",
           QStringLiteral("select 1 /* a /* b */ ; */ ; select 2"),
           {QStringLiteral("select 1 /* a /* b */ ; */ "), QStringLiteral(" select 2")}, {{}, {}});
    // Without nesting the inner opening is plain comment text, and the first closing mark makes
    // the next semicolon a separator.
    addRow({Engine::Sqlite}, "block comments end at the first closing mark",
           QStringLiteral("select 1 /* a /* b */ ; select 2"),
           {QStringLiteral("select 1 /* a /* b */ "), QStringLiteral(" select 2")}, {{}, {}});

    // Both colons of a cast must be passed over together, or the second one followed by text would
    // read as a parameter. In :p::date the name ends at the next colon, and the cast after the
    // marker is kept.
    addRow(kAllEngines, "a cast is not a parameter",
           QStringLiteral("select x::text from t where y = :p::date"),
           {QStringLiteral("select x::text from t where y = ?::date")}, {{QStringLiteral("p")}});
    // Four ways for a colon to stand alone: before a blank, a digit, an equals sign and the end of
    // the text. A digit cannot start a name, though it may appear later in one, as in :date_fin2.
    addRow(kAllEngines, "a colon not followed by a name stays",
           QStringLiteral("select a : b, c:1, d:=2, e:"),
           {QStringLiteral("select a : b, c:1, d:=2, e:")}, {{}});
    // Repeated names are not merged, even when they differ only in case: the list holds p, Q, P,
    // one entry per marker, each as written. Values can therefore be bound by position.
    addRow(kAllEngines, "a name used twice is bound twice",
           QStringLiteral("where a >= :p and b <= :Q or c = :P"),
           {QStringLiteral("where a >= ? and b <= ? or c = ?")},
           {{QStringLiteral("p"), QStringLiteral("Q"), QStringLiteral("P")}});
    addRow(kAllEngines, "a name ends at the first character that cannot be in a name",
           QStringLiteral("values(:date_fin2,:a-:b)"), {QStringLiteral("values(?,?-?)")},
           {{QStringLiteral("date_fin2"), QStringLiteral("a"), QStringLiteral("b")}});
    addRow(kAllEngines, "each statement has its own parameters",
           QStringLiteral("delete from t where a = :a;\ninsert into t values (:b, :a)"),
           {QStringLiteral("delete from t where a = ?"),
            QStringLiteral("\ninsert into t values (?, ?)")},
           {{QStringLiteral("a")}, {QStringLiteral("b"), QStringLiteral("a")}});

    // The seven semicolons cut this text into eight pieces, and only select 1 holds more than
    // whitespace or comments. A dropped piece leaves no empty entry in the parameter lists either.
    addRow(kAllEngines, "empty and comment-only statements are dropped",
           QStringLiteral(";;  ;\n-- only a comment\n;/* c */; select 1;\n\t;"),
           {QStringLiteral(" select 1")}, {{}});
    // An empty result is valid and raises no error, so a caller cannot count on a first statement.
    addRow(kAllEngines, "a text of whitespace and comments gives no statement",
           QStringLiteral("  /* nothing */\n-- here"), {}, {});
    addRow(kAllEngines, "tabs and line ends are kept", QStringLiteral("select\r\n\t:a\r\n"),
           {QStringLiteral("select\r\n\t?\r\n")}, {{QStringLiteral("a")}});

    // TEMPORARY goes right after CREATE, and the comments between the keywords and the name stay
    // where they were. The bare name is quoted in the same pass.
    addRow({Engine::Sqlite, Engine::Postgresql},
           "the create keywords match in any case across whitespace and comments",
           QStringLiteral("create /* x */ TABLE\n-- y\n#T (a int)"),
           {QStringLiteral("CREATE TEMPORARY /* x */ TABLE\n-- y\n\"#T\" (a int)")}, {{}});
    addRow({Engine::Odbc}, "a bare temporary name is quoted in its create statement",
           QStringLiteral("Create Table #T (a int)"),
           {QStringLiteral("Create Table \"#T\" (a int)")}, {{}});
    // The hash decides, not the quoting: T stays permanent both bare and quoted.
    addRow(
        kAllEngines, "a table whose name has no hash stays permanent",
        QStringLiteral("Create Table T (a int); Create Table \"T\" (a int)"),
        {QStringLiteral("Create Table T (a int)"), QStringLiteral(" Create Table \"T\" (a int)")},
        {{}, {}});
    // The target is quoted, but TEMPORARY is added only for a create table. The index name is a
    // quoted identifier, so its own hash is left as it is.
    addRow(kAllEngines, "create index on a temporary table is not made temporary",
           QStringLiteral("Create Index \"#i\" on #T(a)"),
           {QStringLiteral("Create Index \"#i\" on \"#T\"(a)")}, {{}});
    // In col#1 the hash follows a word character, so no temporary name starts there.
    addRow(kAllEngines, "a hash inside a word is part of the word",
           QStringLiteral("select col#1, $1 from t"), {QStringLiteral("select col#1, $1 from t")},
           {{}});
    addRow(kAllEngines, "a hash not followed by a name stays", QStringLiteral("select 5 # 3, #"),
           {QStringLiteral("select 5 # 3, #")}, {{}});
    // Both hashes go inside the quotes, and an accented letter counts as part of a name: #Dé_1 is
    // not cut after the D.
    addRow(kAllEngines, "a global temporary name is quoted whole",
           QStringLiteral("select * from ##Global, #Dé_1"),
           {QStringLiteral("select * from \"##Global\", \"#Dé_1\"")}, {{}});
}

// Gathers the statements into two parallel lists and compares the texts first, so a wrong split
// shows up as differing texts before the parameters are looked at.
void TestSqlDialect::prepare()
{
    QFETCH(Engine, engine);
    QFETCH(QString, sql);
    QFETCH(Texts, texts);
    QFETCH(Parameters, parameters);

    const QVector<sqldialect::Statement> statements = sqldialect::prepare(sql, engine);
    Texts actualTexts;
    Parameters actualParameters;
    for (const sqldialect::Statement &statement : statements) {
        actualTexts << statement.text;
        actualParameters << statement.parameters;
    }
    QCOMPARE(actualTexts, texts);
    QCOMPARE(actualParameters, parameters);
}

// The what column holds the part of the French message that names the construct left open, so a
// text refused for another reason fails the row.
void TestSqlDialect::unterminatedTextIsRefused_data()
{
    QTest::addColumn<Engine>("engine");
    QTest::addColumn<QString>("sql");
    QTest::addColumn<QString>("what");

    // Does the work of addRow for this slot's three columns, with the same engine prefix in the
    // row tags.
    const auto add = [](const QList<Engine> &engines, const char *sentence, const QString &sql,
                        const QString &what) {
        for (const Engine engine : engines) {
            QTest::newRow(qPrintable(testsupport::engineName(engine) + QStringLiteral(": ") +
                                     QString::fromUtf8(sentence)))
                << engine << sql << what;
        }
    };
    const QString literal = QStringLiteral("chaîne de caractères non terminée");
    const QString quoted = QStringLiteral("identificateur entre guillemets non terminé");
    const QString comment = QStringLiteral("commentaire non terminé");
    add(kAllEngines, "an unterminated literal is refused", QStringLiteral("select 'abc; select 1"),
        literal);
    // The last two quotes form an escaped quote, so nothing closes the literal.
    add(kAllEngines, "a literal ending on a doubled quote is unterminated",
        QStringLiteral("select 'it''"), literal);
    // The whole text is refused although its first statement is complete: the exception replaces
    // the result, so a caller never gets only the leading statements.
    add(kAllEngines, "an unterminated literal in a later statement is refused",
        QStringLiteral("select 1; select 'x"), literal);
    add(kAllEngines, "an unterminated quoted identifier is refused",
        QStringLiteral("select \"abc from t"), quoted);
    // PostgreSQL is left out because a bracket opens no identifier there.
    add({Engine::Sqlite, Engine::Odbc}, "an unterminated bracketed identifier is refused",
        QStringLiteral("select [abc from t"),
        QStringLiteral("identificateur entre crochets non terminé"));
    add(kAllEngines, "an unterminated block comment is refused",
        QStringLiteral("select 1 /* abc ; select 2"), comment);
    add(kAllEngines, "a lone comment opening at the end is refused", QStringLiteral("select 1 /*"),
        comment);
    // The comment stands between the keywords and the table name, where a closed comment is
    // allowed. The search for the name must not run past the end of the text unnoticed.
    add(kAllEngines, "an unterminated comment after the create keywords is refused",
        QStringLiteral("Create Table /* #T"), comment);
    // One closing mark only brings the depth from 2 to 1, so the outer comment is still open.
    add({Engine::Postgresql}, "a nested block comment closed once is unterminated",
        QStringLiteral("select 1 /* a /* b */"), comment);
}

// QFAIL is reached only when prepare returns normally. The fixed prefix and the reason are checked
// separately, which leaves the rest of the message free to change.
void TestSqlDialect::unterminatedTextIsRefused()
{
    QFETCH(Engine, engine);
    QFETCH(QString, sql);
    QFETCH(QString, what);

    try {
        sqldialect::prepare(sql, engine);
        QFAIL("the text was accepted");
    } catch (const Error &error) {
        QVERIFY2(error.message().startsWith(QStringLiteral("Texte SQL invalide : ")),
                 qPrintable(error.message()));
        QVERIFY2(error.message().contains(what), qPrintable(error.message()));
    }
}

// Positions are zero-based indexes into the statement's parameter list, not offsets in the text.
// Names match whole and in any case.
void TestSqlDialect::positionsOf_data()
{
    QTest::addColumn<QString>("sql");
    QTest::addColumn<QString>("name");
    QTest::addColumn<QVector<int>>("positions");

    QTest::newRow("a name set in another case than written is found")
        << kPathoClose << QStringLiteral("Debutperiode") << QVector<int>{0};
    QTest::newRow("a name set as written is found")
        << kPathoClose << QStringLiteral("DebutPeriode") << QVector<int>{0};
    QTest::newRow("the second parameter is at the second position")
        << kPathoClose2 << QStringLiteral("FINPERIODE") << QVector<int>{1};
    // The list is p, q, P, so looking up p gives 0 and 2. A caller has to set the value at each of
    // these positions.
    QTest::newRow("a name used several times gives every position")
        << QStringLiteral("where a >= :p and b <= :q or c = :P") << QStringLiteral("p")
        << QVector<int>{0, 2};
    // Annee does occur in this text, but as a column; only names written with a colon count.
    QTest::newRow("an absent name gives no position")
        << kGetFirstDayPeriodSVendus << QStringLiteral("annee") << QVector<int>{};
    QTest::newRow("a prefix of a name is not the name")
        << kPathoClose << QStringLiteral("Debut") << QVector<int>{};
}

// The count is checked first because first() must not be called on an empty vector.
void TestSqlDialect::positionsOf()
{
    QFETCH(QString, sql);
    QFETCH(QString, name);
    QFETCH(QVector<int>, positions);

    const QVector<sqldialect::Statement> statements = sqldialect::prepare(sql, Engine::Odbc);
    QCOMPARE(statements.size(), 1);
    QCOMPARE(sqldialect::positionsOf(statements.first(), name), positions);
}

// Expected texts carry PostgreSQL's $1, $2 in place of the question marks that prepare writes.
void TestSqlDialect::numberedMarkers_data()
{
    QTest::addColumn<QString>("sql");
    QTest::addColumn<QString>("expected");
    // The prepared text holds three question marks, but the quoted one is an identifier. Numbering
    // must use the recorded markers rather than search for the character, or :c would become $3.
    QTest::newRow("parameters are numbered in order, literals untouched")
        << QStringLiteral("select :a, ':b', \"?\", :c")
        << QStringLiteral("select $1, ':b', \"?\", $2");
    // Each use takes its own number, in step with the parameter list, which also holds the name
    // twice.
    QTest::newRow("a name used twice gets two numbers")
        << QStringLiteral("where x >= :d and y <= :D")
        << QStringLiteral("where x >= $1 and y <= $2");
    QTest::newRow("casts stay casts")
        << QStringLiteral("where x::text = :p") << QStringLiteral("where x::text = $1");
    QTest::newRow("the billing update")
        << QStringLiteral("Update SVendus\nSet DateFacturation = :DateFinPeriode\n"
                          "Where Requisition in (Select AccessNumber\n\t\tFROM #PathoClose)\n"
                          "AND DateFacturation IS NULL")
        << QStringLiteral("Update SVendus\nSet DateFacturation = $1\n"
                          "Where Requisition in (Select AccessNumber\n\t\tFROM \"#PathoClose\")\n"
                          "AND DateFacturation IS NULL");
    QTest::newRow("no parameter, no change")
        << QStringLiteral("select 1") << QStringLiteral("select 1");
}

// Checks that there is one marker per parameter before numbering, since the numbers stand for
// places in the parameter list.
void TestSqlDialect::numberedMarkers()
{
    QFETCH(QString, sql);
    QFETCH(QString, expected);
    const QVector<sqldialect::Statement> statements =
        sqldialect::prepare(sql, sqldialect::Engine::Postgresql);
    QCOMPARE(statements.size(), 1);
    QCOMPARE(statements[0].markers.size(), statements[0].parameters.size());
    QCOMPARE(sqldialect::numbered(statements[0]), expected);
}

// Covers the column types of a temporary table, which change for PostgreSQL only. The engine
// travels as an int here and is cast back in the test.
void TestSqlDialect::temporaryTableColumnsOnEachEngine_data()
{
    QTest::addColumn<int>("engine");
    QTest::addColumn<QString>("sql");
    QTest::addColumn<QStringList>("expected");
    const int sqlite = int(sqldialect::Engine::Sqlite);
    const int postgres = int(sqldialect::Engine::Postgresql);
    const QString creer =
        QStringLiteral("Create Table \"#PathoClose\" ( AccessNumber Char( 10 ));");
    QTest::newRow("postgresql: the temporary table's Char( 10 ) compares as written text")
        << postgres << creer
        << QStringList{QStringLiteral("CREATE TEMPORARY TABLE \"#PathoClose\" ( AccessNumber "
                                      "VARCHAR)")};
    QTest::newRow("sqlite: the temporary table's Char( 10 ) is kept, SQLite compares text exactly")
        << sqlite << creer
        << QStringList{QStringLiteral("CREATE TEMPORARY TABLE \"#PathoClose\" ( AccessNumber "
                                      "Char( 10 ))")};
    // The length goes away together with the type name, with or without a blank before the
    // parenthesis, and what follows, such as not null, is kept.
    QTest::newRow("postgresql: character(n) and char (n) in a temporary table too")
        << postgres << QStringLiteral("create table #T (a character(5), b char (2) not null)")
        << QStringList{QStringLiteral("CREATE TEMPORARY TABLE \"#T\" (a VARCHAR, b VARCHAR not "
                                      "null)")};
    // Only char or character directly followed by a length is replaced. In character varying(5)
    // another word comes between, and the bare char has no length.
    QTest::newRow("postgresql: character varying and a bare char are left alone")
        << postgres << QStringLiteral("create table #T (a character varying(5), b char)")
        << QStringList{QStringLiteral("CREATE TEMPORARY TABLE \"#T\" (a character varying(5), b "
                                      "char)")};
    // Without a hash in its name the table is permanent, so neither its keywords nor its column
    // type are touched.
    QTest::newRow("postgresql: a table of the database keeps its Char( 10 )")
        << postgres << QStringLiteral("Create Table T ( a Char( 10 ))")
        << QStringList{QStringLiteral("Create Table T ( a Char( 10 ))")};
    // Char(4) as a type becomes VARCHAR, while the same words in the default value and in the
    // quoted column name stay.
    QTest::newRow("postgresql: char(n) inside a literal or a quoted name is text, not a type")
        << postgres
        << QStringLiteral("Create Table #T (a Char(4) default 'char(4)', \"char(2)\" int)")
        << QStringList{QStringLiteral("CREATE TEMPORARY TABLE \"#T\" (a VARCHAR default "
                                      "'char(4)', \"char(2)\" int)")};
    // The type rewrite stops at the semicolon that ends the create statement. The cast keeps its
    // length, but #T is still quoted there.
    QTest::newRow("postgresql: the next statement of the text keeps its char(n)")
        << postgres
        << QStringLiteral("Create Table #T (a Char(3)); select cast(x as char(3)) from #T")
        << QStringList{QStringLiteral("CREATE TEMPORARY TABLE \"#T\" (a VARCHAR)"),
                       QStringLiteral(" select cast(x as char(3)) from \"#T\"")};
}

void TestSqlDialect::temporaryTableColumnsOnEachEngine()
{
    QFETCH(int, engine);
    QFETCH(QString, sql);
    QFETCH(QStringList, expected);
    QStringList texts;
    for (const sqldialect::Statement &statement :
         sqldialect::prepare(sql, sqldialect::Engine(engine)))
        texts << statement.text;
    QCOMPARE(texts, expected);
}

// prepareProcess runs before the application object exists and so cannot rely on one. The result
// of qExec becomes the exit code, which is non-zero when a test fails.
int main(int argc, char **argv)
{
    testsupport::prepareProcess();
    QCoreApplication app(argc, argv);
    TestSqlDialect test;
    return QTest::qExec(&test, argc, argv);
}

#include "test_sql_dialect.moc"
