/*
 * Converts dates between QVariant values, the text the engines store and the text people read.
 * Loose reading goes through toDateTime, which turns a date, a date-time or stored text into a
 * naive date-time and falls back to the zero date; toDate keeps only its day, while readDate
 * reports the same failures as an empty optional. toSqlValue picks the toSqlText overload by the
 * variant's type. fromEngineText is a separate path with its own pattern, the one place where a
 * zone offset in text is applied.
 */
#include "data/common/dates.h"

#include <QLocale>
#include <QRegularExpression>
#include <QTimeZone>

namespace dates {

namespace {
constexpr auto kDateFormat = "yyyy-MM-dd";
constexpr auto kDateTimeFormat = "yyyy-MM-dd HH:mm:ss.zzz";
constexpr auto kListingFormat = "dd/MM/yyyy";

// "yyyy-MM-dd" read digit by digit: the journal reads a date per item, and
// Qt's format parser costs microseconds each. Anything else, or a date
// that is not valid, is left to QDate::fromString.
QDate isoDate(QStringView text)
{
    // Gives -1 at the first character outside '0' to '9', so a sign or a blank never passes as
    // part of a number. The caller keeps from + count within the text; nothing here checks it.
    const auto digits = [text](qsizetype from, qsizetype count) {
        int value = 0;
        for (qsizetype i = from; i < from + count; ++i) {
            const char16_t c = text[i].unicode();
            if (c < u'0' || c > u'9')
                return -1;
            value = value * 10 + int(c - u'0');
        }
        return value;
    };
    // The size test must come first: the fixed indexes 4 and 7, and the digit spans up to index 9,
    // need ten characters.
    if (text.size() == 10 && text[4] == u'-' && text[7] == u'-') {
        const int year = digits(0, 4);
        const int month = digits(5, 2);
        const int day = digits(8, 2);
        if (year > 0 && month >= 0 && day >= 0) {
            const QDate date(year, month, day);
            if (date.isValid())
                return date;
        }
    }
    return QDate::fromString(text.toString(), QLatin1String(kDateFormat));
}

QDateTime parseText(const QString &text)
{
    const QString t = text.trimmed();
    if (t.size() >= 10) {
        const QDate date = isoDate(QStringView(t).left(10));
        if (!date.isValid())
            return {};
        if (t.size() == 10)
            return naive(date, QTime(0, 0));
        // Skips index 10 whatever it holds, so "2024-03-05T10:20:30" and the form with a space
        // read alike.
        QString rest = t.mid(11);
        // Accept more or fewer fraction digits than three.
        const int dot = rest.indexOf(QLatin1Char('.'));
        QTime time;
        if (dot < 0) {
            time = QTime::fromString(rest.left(8), QStringLiteral("HH:mm:ss"));
        } else {
            // Padding then cutting gives exactly three digits: "5" becomes "5000", then "500" (500
            // ms), and "123456" is cut to "123", not rounded.
            const QString frac = (rest.mid(dot + 1) + QStringLiteral("000")).left(3);
            time = QTime::fromString(rest.left(dot) + QLatin1Char('.') + frac,
                                     QStringLiteral("HH:mm:ss.zzz"));
        }
        if (time.isValid())
            return naive(date, time);
    }
    // Reached for text under ten characters or an unreadable time. The invalid result is the
    // failure signal: toDateTime turns it into the zero date, readDate into nothing.
    return {};
}
} // namespace

QDateTime naive(const QDate &date, const QTime &time)
{
    return QDateTime(date, time, Qt::UTC);
}

QVariant fromEngineText(const QString &text, EngineType type)
{
    // Date, time with any fraction, zone as "+HH", "+HH:MM" or "+HH:MM:SS".
    static const QRegularExpression form(
        QStringLiteral("^(\\d{4}-\\d{2}-\\d{2})(?: (\\d{2}):(\\d{2}):(\\d{2})(?:\\.(\\d+))?)?"
                       "(?:([+-])(\\d{2})(?::(\\d{2}))?(?::(\\d{2}))?)?$"));
    const QRegularExpressionMatch match = form.match(text);
    const bool hasTime = match.hasMatch() && match.capturedLength(2) > 0;
    const bool hasZone = match.hasMatch() && match.capturedLength(6) > 0;
    // The text must have just the parts its type calls for: no time for Date, a zone only for
    // DateTimeWithZone. A mismatch returns the text unchanged rather than dropping or inventing a
    // part.
    if (!match.hasMatch() || hasTime != (type != EngineType::Date) ||
        hasZone != (type == EngineType::DateTimeWithZone))
        return text;
    const QDate date = QDate::fromString(match.captured(1), QLatin1String(kDateFormat));
    if (!date.isValid())
        return text;
    if (type == EngineType::Date)
        return date;
    // The fraction is padded and cut to milliseconds: "5" gives 500, "123456" gives 123, and an
    // absent one gives "00", so 0.
    const QTime time(match.captured(2).toInt(), match.captured(3).toInt(),
                     match.captured(4).toInt(),
                     (match.captured(5) + QStringLiteral("00")).left(3).toInt());
    if (!time.isValid())
        return text;
    QDateTime dateTime = naive(date, time);
    if (hasZone) {
        const int offset = match.captured(7).toInt() * 3600 + match.captured(8).toInt() * 60 +
                           match.captured(9).toInt();
        // UTC is the written time minus its offset, hence the reversed sign: "2024-01-01
        // 00:30:00+02" has offset 7200 and gives 2023-12-31 22:30:00, a day earlier.
        dateTime = dateTime.addSecs(match.captured(6) == QLatin1String("-") ? offset : -offset);
    }
    return dateTime;
}

QDate zeroDate()
{
    return {1899, 12, 30};
}

QString toSqlText(const QDate &date)
{
    return date.toString(QLatin1String(kDateFormat));
}

QString toSqlText(const QDateTime &dateTime)
{
    return dateTime.toString(QLatin1String(kDateTimeFormat));
}

QVariant toSqlValue(const QVariant &value)
{
    switch (value.typeId()) {
    case QMetaType::QDate:
        return toSqlText(value.toDate());
    case QMetaType::QDateTime:
        return toSqlText(value.toDateTime());
    default:
        return value;
    }
}

QDateTime toDateTime(const QVariant &value)
{
    QDateTime zero = naive(zeroDate(), QTime(0, 0));
    if (value.isNull())
        return zero;
    switch (value.typeId()) {
    case QMetaType::QDate:
        return naive(value.toDate(), QTime(0, 0));
    case QMetaType::QDateTime: {
        QDateTime dt = value.toDateTime();
        if (!dt.isValid())
            return zero;
        // A local value (given by the program: the data layer reads the
        // engines' dates through fromEngineText) carries the stored fields
        // as they are; any other is read at its UTC time.
        if (dt.timeSpec() == Qt::LocalTime)
            return naive(dt.date(), dt.time());
        // The day can change here: 2024-06-01 00:30 at +02:00 reads as 2024-05-31 22:30.
        const QDateTime utc = dt.toUTC();
        return naive(utc.date(), utc.time());
    }
    default: {
        QDateTime dt = parseText(value.toString());
        return dt.isValid() ? dt : zero;
    }
    }
}

QDate toDate(const QVariant &value)
{
    return toDateTime(value).date();
}

std::optional<QDate> readDate(const QVariant &value)
{
    if (value.isNull())
        return std::nullopt;
    QDateTime dt;
    switch (value.typeId()) {
    case QMetaType::QDate:
        dt = naive(value.toDate(), QTime(0, 0));
        break;
    case QMetaType::QDateTime:
        // Tested before the call because toDateTime would answer an invalid value with the zero
        // date, which is valid and would pass the check below.
        if (value.toDateTime().isValid())
            dt = toDateTime(value);
        break;
    default:
        dt = parseText(value.toString());
        break;
    }
    if (!dt.isValid())
        return std::nullopt;
    return dt.date();
}

QString toUserText(const QDate &date)
{
    // The default locale, which userlocale::apply() chose at start.
    return QLocale().toString(date, QLocale::ShortFormat);
}

QString toIsoText(const QDate &date)
{
    // Qt's ISO form is "yyyy-MM-dd" for these years, without the format's
    // parsing.
    if (date.isValid() && date.year() >= 1 && date.year() <= 9999)
        return date.toString(Qt::ISODate);
    return date.toString(QLatin1String(kDateFormat));
}

QString toListingText(const QDate &date)
{
    return date.toString(QLatin1String(kListingFormat));
}

} // namespace dates
