/*
 * Checks the fiscal year label derived from a period code, the period table built on a connection,
 * and the item model that shows that table. The label function is tested alone. Most other tests
 * build an OpenList, which prepares sample rows, a connection and a PeriodList, and then open the
 * table themselves. Opening fills the label field and resets the model, so table, fields and model
 * are three views of one cursor: moving it through the model changes what the fields read. Tests
 * that fetch the global engine value run once per engine row.
 */
#include "data/common/dates.h"
#include "data/common/error.h"
#include "data/local/ads_connection.h"
#include "periods/period_list.h"
#include "periods/period_model.h"
#include "tests/support/engine_rows.h"
#include "tests/support/start_fixture.h"
#include "tests/support/testsupport.h"

#include <QAbstractItemModelTester>
#include <QCoreApplication>
#include <QDate>
#include <QSignalSpy>
#include <QTest>

using starttest::StartFixture;

namespace {
const QStringList &kPeriods = starttest::kSamplePeriods;
using starttest::userDate;

struct OpenList {
    // Prepares the database and the alias but leaves the table closed, so a test can attach spies
    // or check the closed state before it calls open().
    explicit OpenList(sqldialect::Engine engine, const QStringList &rows = kPeriods)
        : fixture(engine)
    {
        fixture.createPeriodes(rows);
        general.AliasName = QStringLiteral("Data");
    }
    // Declaration order matters: list holds a reference to general, so it must be built after it
    // and destroyed before it. The fixture is built first and goes last, outliving both.
    StartFixture fixture;
    TAdsConnection general;
    PeriodList list{general};
};
} // namespace

class TestPeriods : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase_data() { testsupport::addEngineRows(); }
    void init() { CFP_REQUIRE_ENGINE(); }
    void fiscalYearLabel_data();
    void fiscalYearLabel();
    void fiscalYearLabelRefusesANonNumber_data();
    void fiscalYearLabelRefusesANonNumber();

    void tableSettings();
    void rowsInStartDateOrderWithTheirLabel();
    void conversionErrorLeavesTheTableOpen();
    void tableIsReadOnly();

    void modelShowsTheFourColumns();
    void modelFollowsOpenAndClose();
    void modelCurrentRowIsTheCursor();
    void modelRefusesEdits();
};

void TestPeriods::fiscalYearLabel_data()
{
    QTest::addColumn<QString>("annee");
    QTest::addColumn<QString>("label");
    // The first two characters choose the century: 95 to 99 give 19xx and 00 to 13 give 20xx.
    // "0713" gives 07, hence 2007, and the label joins that year to the next one: "2007-2008".
    QTest::newRow("code 07 is the year 2007-2008") << "0713"
                                                   << "2007-2008";
    QTest::newRow("code 99 is the year 1999-2000") << "9912"
                                                   << "1999-2000";
    QTest::newRow("code 13 is the last of the 2000s, 2013-2014") << "1313"
                                                                 << "2013-2014";
    QTest::newRow("code 00 is 2000-2001") << "0001"
                                          << "2000-2001";
    QTest::newRow("code 95 is the first of the 1900s, 1995-1996") << "9501"
                                                                  << "1995-1996";
    // 14 and 94 are the two edges of the gap between the ranges, and 50 lies inside it. A number
    // in the gap is no error: it gives an empty label.
    QTest::newRow("code 14 has no year") << "1401"
                                         << "";
    QTest::newRow("code 94 has no year") << "9401"
                                         << "";
    QTest::newRow("code 50 has no year") << "5001"
                                         << "";
    QTest::newRow("only the first two characters count") << "07zz"
                                                         << "2007-2008";
}

void TestPeriods::fiscalYearLabel()
{
    CFP_ENGINE_INDEPENDENT();
    QFETCH(QString, annee);
    QFETCH(QString, label);
    // The leading :: is needed because the slot of the same name hides the free function inside
    // the class.
    QCOMPARE(::fiscalYearLabel(annee), label);
}

void TestPeriods::fiscalYearLabelRefusesANonNumber_data()
{
    QTest::addColumn<QString>("annee");
    QTest::addColumn<QString>("message");
    // The message quotes the two characters that were converted, not the whole code: "ab13" is
    // reported as 'ab'.
    QTest::newRow("letters") << "ab13"
                             << "'ab' n'est pas une valeur entière valide";
    // A leading digit does not help: the two characters must convert as a whole, so "0x" is not
    // read as 0.
    QTest::newRow("a digit then a letter") << "0x13"
                                           << "'0x' n'est pas une valeur entière valide";
    // An empty code throws, unlike a number outside the ranges, which only yields an empty label.
    QTest::newRow("an empty code") << ""
                                   << "'' n'est pas une valeur entière valide";
}

void TestPeriods::fiscalYearLabelRefusesANonNumber()
{
    CFP_ENGINE_INDEPENDENT();
    QFETCH(QString, annee);
    QFETCH(QString, message);
    try {
        ::fiscalYearLabel(annee);
        // Reached only when nothing was thrown. Without it, a conversion that silently succeeds
        // would let the test pass.
        QFAIL("no error");
    } catch (const Error &error) {
        QCOMPARE(error.message(), message);
    }
}

void TestPeriods::tableSettings()
{
    CFP_ENGINE_INDEPENDENT();
    TAdsConnection general;
    PeriodList list(general);
    // These settings come from the PeriodList constructor alone: nothing is opened here, so no
    // database is needed.
    QCOMPARE(list.Periodes.TableName, QStringLiteral("Periodes.adt"));
    QVERIFY(list.Periodes.ReadOnly);
    QCOMPARE(list.Periodes.IndexFieldNames, QStringLiteral("DATEDEBUT"));
    // Addresses are compared, not values: the table works on the caller's own connection object,
    // which must therefore outlive the list.
    QCOMPARE(&list.Periodes.connection(), &general);
    QCOMPARE(list.PeriodesAnneeFina.fieldName(), QStringLiteral("AnneeFina"));
    QCOMPARE(list.PeriodesPeriode.fieldName(), QStringLiteral("Periode"));
    QCOMPARE(list.PeriodesDatedebut.fieldName(), QStringLiteral("Datedebut"));
    QCOMPARE(list.PeriodesDatefin.fieldName(), QStringLiteral("Datefin"));
    QCOMPARE(list.PeriodesAnnee.fieldName(), QStringLiteral("Annee"));
    // Closed, the fields read zero, empty or the zero date.
    QCOMPARE(list.PeriodesAnnee.asString(), QString());
    QCOMPARE(list.PeriodesPeriode.asInteger(), 0);
    QCOMPARE(list.PeriodesDatefin.asDate(), dates::zeroDate());
}

void TestPeriods::rowsInStartDateOrderWithTheirLabel()
{
    QFETCH_GLOBAL(sqldialect::Engine, engine);
    OpenList l(engine);
    l.list.Periodes.open();
    QStringList seen;
    // The field objects read the row under the cursor, so first() and next() are what changes the
    // values collected below.
    for (l.list.Periodes.first(); !l.list.Periodes.eof(); l.list.Periodes.next()) {
        // The chained arg() calls fill the lowest markers left: two texts for %1 and %2, the
        // number for %3, two dates for %4 and %5. An empty label leaves two spaces in a row, as in
        // "9401  1".
        seen << QStringLiteral("%1 %2 %3 %4 %5")
                    .arg(l.list.PeriodesAnnee.asString(), l.list.PeriodesAnneeFina.asString())
                    .arg(l.list.PeriodesPeriode.asInteger())
                    .arg(dates::toSqlText(l.list.PeriodesDatedebut.asDate()),
                         dates::toSqlText(l.list.PeriodesDatefin.asDate()));
    }
    // Start date decides the order, not the code: 9401 and 9912 come before 0713, though as text
    // they would sort after it.
    const QStringList expected{QStringLiteral("9401  1 1994-01-01 1994-01-31"),
                               QStringLiteral("9912 1999-2000 12 1999-12-01 1999-12-31"),
                               QStringLiteral("0713 2007-2008 13 2007-03-01 2007-03-31"),
                               QStringLiteral("1313 2013-2014 13 2013-03-01 2013-03-31"),
                               QStringLiteral("1401  1 2014-01-01 2014-01-31")};
    QCOMPARE(seen, expected);
}

void TestPeriods::conversionErrorLeavesTheTableOpen()
{
    QFETCH_GLOBAL(sqldialect::Engine, engine);
    // The unreadable code has the middle start date, so it becomes row 1, with a good row on each
    // side of it.
    OpenList l(engine, {QStringLiteral("0713|2007-03-01|2007-03-31"),
                        QStringLiteral("ab01|2008-01-01|2008-01-31"),
                        QStringLiteral("0801|2008-02-01|2008-02-29")});
    try {
        l.list.Periodes.open();
        QFAIL("no error");
    } catch (const Error &error) {
        QCOMPARE(error.message(), QStringLiteral("'ab' n'est pas une valeur entière valide"));
    }
    // The error leaves open() only after the three rows are loaded: the table stays active and the
    // bad row merely keeps an empty label.
    QVERIFY(l.list.Periodes.active());
    QCOMPARE(l.list.Periodes.recordCount(), 3);
    // The rows after the bad one still get their label.
    QCOMPARE(l.list.Periodes.valueAt(1, QStringLiteral("AnneeFina")).toString(), QString());
    QCOMPARE(l.list.Periodes.valueAt(2, QStringLiteral("AnneeFina")).toString(),
             QStringLiteral("2008-2009"));
    // As open() ended in an exception, the model is reloaded by hand before its rows are counted.
    l.list.DSPeriodes.reload();
    QCOMPARE(l.list.DSPeriodes.rowCount(), 3);
}

void TestPeriods::tableIsReadOnly()
{
    QFETCH_GLOBAL(sqldialect::Engine, engine);
    OpenList l(engine);
    l.list.Periodes.open();
    QVERIFY_THROWS_EXCEPTION(
        Error, l.list.Periodes.appendRecord({QStringLiteral("Annee")}, {QStringLiteral("0101")}));
    // Closing and reopening makes the count come from a fresh read, so a row that had reached the
    // database would show.
    l.list.Periodes.close();
    l.list.Periodes.open();
    QCOMPARE(l.list.Periodes.recordCount(), kPeriods.size());
}

void TestPeriods::modelShowsTheFourColumns()
{
    QFETCH_GLOBAL(sqldialect::Engine, engine);
    OpenList l(engine);
    PeriodModel &model = l.list.DSPeriodes;
    // Attached before open(), so the tester also watches the model while it goes from empty to
    // filled.
    QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::QtTest);
    l.list.Periodes.open();

    QCOMPARE(model.columnCount(), 4);
    QCOMPARE(model.rowCount(), 5);
    // Rows have no children: a valid parent index must report zero rows, as a flat table model
    // requires.
    QCOMPARE(model.rowCount(model.index(0, 0)), 0);
    const QStringList titles{QStringLiteral("Année"), QStringLiteral("Pér."),
                             QStringLiteral("Début"), QStringLiteral("Fin")};
    const QStringList fields{QStringLiteral("AnneeFina"), QStringLiteral("Periode"),
                             QStringLiteral("Datedebut"), QStringLiteral("Datefin")};
    const QList<int> widths{10, 4, 10, 10};
    for (int c = 0; c < 4; ++c) {
        QCOMPARE(model.headerData(c, Qt::Horizontal).toString(), titles[c]);
        QCOMPARE(model.headerData(c, Qt::Horizontal, Qt::TextAlignmentRole).value<Qt::Alignment>(),
                 Qt::Alignment(Qt::AlignCenter));
        QCOMPARE(PeriodModel::fieldName(c), fields[c]);
        QCOMPARE(PeriodModel::widthInCharacters(c), widths[c]);
    }
    // Row 2 is the third by start date, code 0713. Dates are expected in the user's format, and
    // the tooltip repeats the cell's text.
    const QStringList row2{QStringLiteral("2007-2008"), QStringLiteral("13"),
                           userDate("2007-03-01"), userDate("2007-03-31")};
    for (int c = 0; c < 4; ++c) {
        QCOMPARE(model.data(model.index(2, c)).toString(), row2[c]);
        QCOMPARE(model.data(model.index(2, c), Qt::ToolTipRole).toString(), row2[c]);
    }
    // Row 0 is code 9401, whose 94 falls in the gap between the ranges, hence the empty label.
    QCOMPARE(model.data(model.index(0, PeriodModel::AnneeFinaColumn)).toString(), QString());
    QVERIFY(model.data(model.index(0, PeriodModel::PeriodeColumn), Qt::TextAlignmentRole)
                .value<Qt::Alignment>() &
            Qt::AlignRight);
}

void TestPeriods::modelFollowsOpenAndClose()
{
    QFETCH_GLOBAL(sqldialect::Engine, engine);
    OpenList l(engine);
    PeriodModel &model = l.list.DSPeriodes;
    QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::QtTest);
    // The spy must exist before the first open(): one reset is expected for opening and one more
    // for closing.
    QSignalSpy resets(&model, &QAbstractItemModel::modelReset);
    QCOMPARE(model.rowCount(), 0);
    l.list.Periodes.open();
    QCOMPARE(model.rowCount(), 5);
    QCOMPARE(resets.count(), 1);
    l.list.Periodes.close();
    QCOMPARE(model.rowCount(), 0);
    QCOMPARE(resets.count(), 2);
    // With no rows, index(0, 0) is an invalid index, and data() must answer it with an invalid
    // QVariant.
    QCOMPARE(model.data(model.index(0, 0)), QVariant());
    // The connection's disconnect closes the table, and the grid empties.
    l.list.Periodes.open();
    l.general.disconnect();
    QCOMPARE(model.rowCount(), 0);
}

void TestPeriods::modelCurrentRowIsTheCursor()
{
    QFETCH_GLOBAL(sqldialect::Engine, engine);
    OpenList l(engine);
    PeriodModel &model = l.list.DSPeriodes;
    QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::QtTest);
    QCOMPARE(model.currentRow(), -1);
    l.list.Periodes.open();
    QCOMPARE(model.currentRow(), 0);
    // The marker's text is read from the model rather than spelled out, so only its place matters:
    // on the current row and nowhere else.
    const QString marker = model.headerData(0, Qt::Vertical).toString();
    QVERIFY(!marker.isEmpty());
    QCOMPARE(model.headerData(3, Qt::Vertical).toString(), QString());

    QSignalSpy headers(&model, &QAbstractItemModel::headerDataChanged);
    // Rows count from 0 on both sides: model row 3 is recNo() 3, the fourth by start date, code
    // 1313.
    model.setCurrentRow(3);
    QCOMPARE(l.list.Periodes.recNo(), 3);
    QCOMPARE(l.list.PeriodesAnnee.asString(), QStringLiteral("1313"));
    QCOMPARE(l.list.PeriodesDatefin.asDate(), QDate(2013, 3, 31));
    QCOMPARE(model.headerData(3, Qt::Vertical).toString(), marker);
    QCOMPARE(model.headerData(0, Qt::Vertical).toString(), QString());
    // One change for row 0, which loses the marker, and one for row 3, which gains it.
    QCOMPARE(headers.count(), 2);

    // Neither 7, past the five rows, nor -1 is a row: both calls are ignored and the cursor stays
    // on 3.
    model.setCurrentRow(7);
    model.setCurrentRow(-1);
    QCOMPARE(l.list.Periodes.recNo(), 3);
}

void TestPeriods::modelRefusesEdits()
{
    CFP_ENGINE_INDEPENDENT();
    // Refusing edits does not depend on the engine, but real rows are needed, so SQLite is named
    // directly.
    OpenList l(sqldialect::Engine::Sqlite);
    l.list.Periodes.open();
    PeriodModel &model = l.list.DSPeriodes;
    for (int c = 0; c < model.columnCount(); ++c) {
        const QModelIndex index = model.index(1, c);
        QVERIFY(!(model.flags(index) & Qt::ItemIsEditable));
        const QVariant before = model.data(index);
        QVERIFY(!model.setData(index, QStringLiteral("x")));
        QCOMPARE(model.data(index), before);
    }
}

int main(int argc, char **argv)
{
    testsupport::prepareProcess();
    // QCoreApplication is enough, as the model is tested without a widget.
    QCoreApplication app(argc, argv);
    TestPeriods test;
    return QTest::qExec(&test, argc, argv);
}

#include "test_periods.moc"
