/*
 * Checks how date values of the kinds a database returns become days, then the bounds of a search
 * window, in a process forced into a time zone where one midnight is missing. Control starts in
 * main, which sets the zone before Qt starts and hands the test object to QTest. Each table of
 * rows feeds the test that shares its name, which fetches one row per run. The tests go from
 * reading single values, to the bounds searchBounds computes, to the messages it fails with when a
 * date is null or cannot be read.
 */
#include "correction/search_window.h"
#include "data/common/dates.h"
#include "data/common/error.h"
#include "tests/support/error_of.h"

#include <ctime>
#include <optional>
#include <QCoreApplication>
#include <QTest>

namespace {

// A zone whose clocks skipped midnight of 14 October 2007 (00:00 to 01:00).
constexpr auto kGapZone = "America/Sao_Paulo";
// A conversion that passes through local midnight goes wrong on this day, so rows using it catch
// code that does not keep to plain dates.
const QDate kGapDay(2007, 10, 14);

// Takes a QDate on purpose: QDateTime does not convert to it implicitly, so the end bound, which
// carries a time, goes to dates::toSqlText directly.
QString sqlText(const QDate &date)
{
    return dates::toSqlText(date);
}

} // namespace

// QTest runs these slots in declaration order, so the zone check comes first. A slot ending in
// _data is not a test itself: it is called before its namesake to build the rows.
class TestSearchWindow : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void processZoneSkipsMidnight();
    void dateReadings_data();
    void dateReadings();
    void bounds_data();
    void bounds();
    void unreadableDates_data();
    void unreadableDates();
};

// Without the gap in this process, the gap rows below would prove nothing.
void TestSearchWindow::processZoneSkipsMidnight()
{
    // Qt reports a local time inside a skipped hour as invalid. In UTC, or in a zone without this
    // change, 00:00 would exist and the check would fail.
    QVERIFY(!QDateTime(kGapDay, QTime(0, 0), Qt::LocalTime).isValid());
}

// Both readers get the same value. For one they cannot read, dates::toDate falls back to the zero
// date while dates::readDate returns nothing, hence two expected columns.
void TestSearchWindow::dateReadings_data()
{
    QTest::addColumn<QVariant>("value");
    QTest::addColumn<QDate>("lenient");
    QTest::addColumn<QDate>("strict"); // invalid: no date

    const QDate zero = dates::zeroDate();
    QTest::newRow("a stored date text")
        << QVariant(QStringLiteral("2024-02-29")) << QDate(2024, 2, 29) << QDate(2024, 2, 29);
    // The time is dropped, not rounded: 23:59:59.997 stays on 29 February.
    QTest::newRow("a stored date-time text gives its day")
        << QVariant(QStringLiteral("2024-02-29 23:59:59.997")) << QDate(2024, 2, 29)
        << QDate(2024, 2, 29);
    QTest::newRow("a midnight the zone skips, as text")
        << QVariant(QStringLiteral("2007-10-14")) << kGapDay << kGapDay;
    QTest::newRow("a midnight the zone skips, as a date value")
        << QVariant(kGapDay) << kGapDay << kGapDay;
    // The day must come from the value's own fields. Converted to local time, three hours behind
    // UTC at that moment, it would become 21:00 on 13 October.
    QTest::newRow("a timestamp handed over as UTC")
        << QVariant(QDateTime(kGapDay, QTime(0, 0), Qt::UTC)) << kGapDay << kGapDay;
    QTest::newRow("null: the zero date, or nothing") << QVariant() << zero << QDate();
    QTest::newRow("empty text") << QVariant(QString()) << zero << QDate();
    QTest::newRow("text in another format")
        << QVariant(QStringLiteral("11/11/2007")) << zero << QDate();
    // The format is right but the day is not in the calendar; it must not roll over into March.
    QTest::newRow("a day that does not exist")
        << QVariant(QStringLiteral("2007-02-30")) << zero << QDate();
    // A time after the day is accepted above, a word is not, so reading just the first ten
    // characters would fail this row.
    QTest::newRow("a date followed by junk")
        << QVariant(QStringLiteral("2007-10-14 midi")) << zero << QDate();
}

void TestSearchWindow::dateReadings()
{
    QFETCH(QVariant, value);
    QFETCH(QDate, lenient);
    QFETCH(QDate, strict);

    QCOMPARE(dates::toDate(value), lenient);
    const std::optional<QDate> read = dates::readDate(value);
    // Presence is compared first. QCOMPARE leaves the function on a mismatch, so the value is
    // compared only when both sides agree that there is one.
    QCOMPARE(read.has_value(), strict.isValid());
    if (read)
        QCOMPARE(*read, strict);
}

// The start is P's when a row for P exists, otherwise the selected period's. The end is the
// selected period's last day at 23:59:59.997, and the widened start lies 365 days before the
// start.
void TestSearchWindow::bounds_data()
{
    QTest::addColumn<QVariant>("datedebut");
    QTest::addColumn<QVariant>("datefin");
    QTest::addColumn<QString>("earliest");
    QTest::addColumn<QVariant>("earliestStart"); // invalid QVariant: no row for P
    QTest::addColumn<QString>("start");
    QTest::addColumn<QString>("end");
    QTest::addColumn<QString>("widenedStart");
    QTest::addColumn<bool>("fromEarliest");

    const auto text = [](const char *t) { return QVariant(QString::fromLatin1(t)); };
    const QVariant noRow;
    QTest::newRow("dates as SQLite stores them, no unbilled period")
        << text("2024-02-01") << text("2024-02-29") << QString() << noRow
        << QStringLiteral("2024-02-01") << QStringLiteral("2024-02-29 23:59:59.997")
        << QStringLiteral("2023-02-01") << false;
    // A code without a row changes no date and leaves the flag false, yet bounds still expects
    // "9912" back in earliestUnbilled.
    QTest::newRow("date values as PostgreSQL returns them, P absent from the general database")
        << QVariant(QDate(2024, 2, 1)) << QVariant(QDate(2024, 2, 29)) << QStringLiteral("9912")
        << noRow << QStringLiteral("2024-02-01") << QStringLiteral("2024-02-29 23:59:59.997")
        << QStringLiteral("2023-02-01") << false;
    QTest::newRow("P's start replaces the selected period's")
        << text("2024-03-01") << text("2024-03-31") << QStringLiteral("2401")
        << QVariant(QDate(2024, 1, 1)) << QStringLiteral("2024-01-01")
        << QStringLiteral("2024-03-31 23:59:59.997") << QStringLiteral("2023-01-01") << true;
    // 29 February 2024 falls within the span: 1 March 2023 is 366 days before 1 March 2024, so 365
    // days lead to 2 March 2023.
    QTest::newRow("365 days before a start after a leap day, not one calendar year")
        << text("2024-03-01") << text("2024-03-31") << QString() << noRow
        << QStringLiteral("2024-03-01") << QStringLiteral("2024-03-31 23:59:59.997")
        << QStringLiteral("2023-03-02") << false;
    // The bounds are neither swapped nor clamped: the start is 1 March and the end 31 January, so
    // callers must cope with a reversed window.
    QTest::newRow("P starting after the selected period ends leaves S after E")
        << text("2024-01-01") << text("2024-01-31") << QStringLiteral("2403") << text("2024-03-01")
        << QStringLiteral("2024-03-01") << QStringLiteral("2024-01-31 23:59:59.997")
        << QStringLiteral("2023-03-02") << true;
    QTest::newRow("a selected period starting on a skipped midnight, as text")
        << text("2007-10-14") << text("2007-11-10") << QString() << noRow
        << QStringLiteral("2007-10-14") << QStringLiteral("2007-11-10 23:59:59.997")
        << QStringLiteral("2006-10-14") << false;
    QTest::newRow("P starting on a skipped midnight, as a date value")
        << text("2007-11-11") << text("2007-12-08") << QStringLiteral("0708") << QVariant(kGapDay)
        << QStringLiteral("2007-10-14") << QStringLiteral("2007-12-08 23:59:59.997")
        << QStringLiteral("2006-10-14") << true;
    QTest::newRow("a selected period ending on the day of the skipped midnight")
        << QVariant(QDate(2007, 9, 16)) << QVariant(kGapDay) << QString() << noRow
        << QStringLiteral("2007-09-16") << QStringLiteral("2007-10-14 23:59:59.997")
        << QStringLiteral("2006-09-16") << false;
}

void TestSearchWindow::bounds()
{
    QFETCH(QVariant, datedebut);
    QFETCH(QVariant, datefin);
    QFETCH(QString, earliest);
    QFETCH(QVariant, earliestStart);
    QFETCH(QString, start);
    QFETCH(QString, end);
    QFETCH(QString, widenedStart);
    QFETCH(bool, fromEarliest);

    // The selected code is the same for every row, since the expected bounds depend on the dates
    // alone. An invalid variant becomes nullopt, meaning no row was found for P.
    const SearchBounds b = searchBounds(
        {QStringLiteral("0708"), datedebut, datefin}, earliest,
        earliestStart.isValid() ? std::optional<QVariant>(earliestStart) : std::nullopt);
    QCOMPARE(sqlText(b.start), start);
    QCOMPARE(dates::toSqlText(b.end), end);
    QCOMPARE(sqlText(b.widenedStart), widenedStart);
    // The billing date is the day of the end bound: "2024-02-29 23:59:59.997" cut to ten
    // characters gives "2024-02-29".
    QCOMPARE(sqlText(b.billingDate), end.left(10));
    QCOMPARE(b.earliestUnbilled, earliest);
    QCOMPARE(b.startFromEarliestUnbilled, fromEarliest);
    // What the pathology client binds as an ODBC timestamp: the same fields.
    QCOMPARE(b.end.date(), b.billingDate);
    QCOMPARE(b.end.time(), QTime(23, 59, 59, 997));
}

// Each row makes one date bad and keeps the others usable, except where a row says otherwise, so
// the message shows which period and which end was refused.
void TestSearchWindow::unreadableDates_data()
{
    QTest::addColumn<QVariant>("datedebut");
    QTest::addColumn<QVariant>("datefin");
    QTest::addColumn<QVariant>("earliestStart"); // invalid QVariant: no row for P
    QTest::addColumn<QString>("message");

    const auto text = [](const char *t) { return QVariant(QString::fromUtf8(t)); };
    const QVariant noRow;
    // Null but typed, so isValid() is true. As earliestStart it means that P has a row with no
    // date in it, whereas noRow means no row at all.
    const QVariant null(QMetaType::fromType<QDate>());
    const QVariant fin(QDate(2007, 11, 10));
    QTest::newRow("a null start of the selected period")
        << null << fin << noRow
        << QStringLiteral("La date de début de la période 0708 n'est pas renseignée");
    QTest::newRow("a start in another format")
        << text("11/11/2007") << fin << noRow
        << QStringLiteral("La date de début de la période 0708 est illisible : « 11/11/2007 »");
    // Empty text counts as unreadable, not as missing. The quoted value is empty, which leaves
    // only the two spaces between the quotes.
    QTest::newRow("an empty start")
        << text("") << fin << noRow
        << QStringLiteral("La date de début de la période 0708 est illisible : «  »");
    // The selected start is checked even when P's start would replace it, so a usable P does not
    // hide a bad date.
    QTest::newRow("the selected start unreadable although P gives the start")
        << text("14 oct. 2007") << fin << QVariant(QDate(2007, 9, 16))
        << QStringLiteral("La date de début de la période 0708 est illisible : « 14 oct. 2007 »");
    QTest::newRow("an end in another format")
        << QVariant(kGapDay) << text("10/11/2007") << noRow
        << QStringLiteral("La date de fin de la période 0708 est illisible : « 10/11/2007 »");
    QTest::newRow("a null end") << QVariant(kGapDay) << null << noRow
                                << QStringLiteral(
                                       "La date de fin de la période 0708 n'est pas renseignée");
    // The message names 0709, the code passed for P, not the selected 0708.
    QTest::newRow("P's start in another format")
        << QVariant(kGapDay) << fin << text("11/11/2007")
        << QStringLiteral("La date de début de la période 0709 est illisible : « 11/11/2007 »");
    QTest::newRow("P's start null")
        << QVariant(kGapDay) << fin << null
        << QStringLiteral("La date de début de la période 0709 n'est pas renseignée");
}

void TestSearchWindow::unreadableDates()
{
    QFETCH(QVariant, datedebut);
    QFETCH(QVariant, datefin);
    QFETCH(QVariant, earliestStart);
    QFETCH(QString, message);

    // The returned bounds are dropped, as only the error text counts. The code 0709 is passed in
    // every row, including those without a row for P.
    QCOMPARE(testsupport::errorOf([&] {
                 searchBounds({QStringLiteral("0708"), datedebut, datefin}, QStringLiteral("0709"),
                              earliestStart.isValid() ? std::optional<QVariant>(earliestStart)
                                                      : std::nullopt);
             }),
             message);
}

// Written out by hand because the zone has to be in place before the application object exists.
int main(int argc, char **argv)
{
    // Before anything reads the local zone.
    qputenv("TZ", kGapZone);
    // Setting the variable alone is not enough: this makes the C library read TZ again.
    tzset();
    QCoreApplication app(argc, argv);
    TestSearchWindow test;
    // The result becomes the exit status, which is zero only when no test failed.
    return QTest::qExec(&test, argc, argv);
}

#include "test_search_window.moc"
