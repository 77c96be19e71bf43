/*
 * Builds a journal record as one byte string and hashes it with SHA-256. The constructor writes
 * the kind, then each typed call appends one field to the same buffer and returns the record for
 * chaining. The order of calls is therefore part of the digest: swapping two fields, or adding
 * one, changes the result. The typed methods first bring a value to one spelling and fall back to
 * text when they cannot read it.
 */
#include "correction/journal_chain.h"

#include "data/common/dates.h"
#include "data/common/error.h"

#include <QRegularExpression>
#include <QtEndian>
#include <sodium.h>

namespace journal::chain {

namespace {

constexpr char kNull = 'N';

} // namespace

Record::Record(const char *kind)
{
    field('K', QByteArray(kind));
}

// The length is big-endian on every machine, so digests agree across platforms. For example, tag
// 'I' with "42" gives 49 00 00 00 02 34 32 in hex.
void Record::field(char tag, const QByteArray &value)
{
    m_bytes.append(tag);
    char length[4];
    qToBigEndian(quint32(value.size()), length);
    m_bytes.append(length, sizeof length);
    m_bytes.append(value);
}

void Record::null()
{
    m_bytes.append(kNull);
}

Record &Record::text(const QVariant &value)
{
    if (value.isNull())
        null();
    else
        field('T', value.toString().toUtf8());
    return *this;
}

Record &Record::integer(const QVariant &value)
{
    if (value.isNull())
        return text(value);
    bool ok = false;
    // Parsing and reprinting removes differences of spelling: " 007 " and 7 both become "7".
    const qlonglong number = value.toString().trimmed().toLongLong(&ok);
    if (!ok)
        return text(value);
    field('I', QByteArray::number(number));
    return *this;
}

Record &Record::date(const QVariant &value)
{
    if (value.isNull())
        return text(value);
    const std::optional<QDate> read = dates::readDate(value);
    if (!read)
        return text(value);
    field('D', dates::toIsoText(*read).toLatin1());
    return *this;
}

Record &Record::timestamp(const QVariant &value, char tag, bool utc)
{
    if (value.isNull())
        return text(value);
    // The one reading of stored dates; what it cannot read stays the text.
    const QDateTime read = dates::toDateTime(value);
    // Midnight on the zero date counts as unreadable, so such a value keeps its own text under
    // 'T'.
    if (read == dates::naive(dates::zeroDate(), QTime(0, 0)))
        return text(value);
    QString form = read.toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss.zzz"));
    if (utc)
        form += QLatin1Char('Z');
    field(tag, form.toLatin1());
    return *this;
}

Record &Record::utcTimestamp(const QVariant &value)
{
    return timestamp(value, 'U', true);
}

Record &Record::localTimestamp(const QVariant &value)
{
    return timestamp(value, 'L', false);
}

Record &Record::digest(const QByteArray &bytes)
{
    if (bytes.isEmpty())
        null();
    else
        field('H', bytes);
    return *this;
}

QByteArray Record::sha256() const
{
    // sodium_init() returns 1 when already initialised, hence >= 0. The result is kept, so after a
    // failure later calls throw too.
    static const bool ready = sodium_init() >= 0;
    if (!ready)
        throw Error(QStringLiteral("La bibliothèque de chiffrement (libsodium) ne démarre pas : "
                                   "l'empreinte du journal ne peut pas être calculée"));
    QByteArray out(crypto_hash_sha256_BYTES, Qt::Uninitialized);
    crypto_hash_sha256(reinterpret_cast<unsigned char *>(out.data()),
                       reinterpret_cast<const unsigned char *>(m_bytes.constData()),
                       quint64(m_bytes.size()));
    return out;
}

QString toHex(const QByteArray &digest)
{
    return QString::fromLatin1(digest.toHex());
}

QByteArray fromHex(const QString &text)
{
    // Uppercase digits are refused as well, giving an empty result.
    static const QRegularExpression hex(QStringLiteral("^[0-9a-f]{64}$"));
    if (!hex.match(text).hasMatch())
        return {};
    return QByteArray::fromHex(text.toLatin1());
}

QString shortForm(const QString &hex)
{
    return hex.left(16);
}

} // namespace journal::chain
