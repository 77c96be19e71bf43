/*
 * Turns journal rows into byte strings that come out the same each time, and hashes them with
 * libsodium. The typed appenders of Record all end in field() or null() and return the record, so
 * each builder is one chain of calls whose order is part of the signed format: moving, adding or
 * dropping a call changes the digest. Schema, key and item records are hashed at once. Run and
 * undo records are returned open, for the caller to add the items' digests, either in memory or
 * through StreamedRecord. Each event takes the previous digest as its first field, which links the
 * chain.
 */
#include "correction/journal/records.h"

#include "data/common/dates.h"
#include "data/common/error.h"

#include <QtEndian>
#include <sodium.h>

// The canonical records' bytes and SHA-256 (records.h), and the builders
// of every record the chain signs, from the rows as the journal stores them.
namespace journal::chain {

namespace {

// Written alone, with no length after it, so no field may take this letter as its tag.
constexpr char kNull = 'N';

} // namespace

Record::Record(const char *kind)
{
    field('K', QByteArray(kind));
}

// For example, tag 'T' with the value "Ab" appends 54 00 00 00 02 41 62 in hexadecimal.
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

// Parses the value's text, so 7, "7" and " 007 " all give the digit 7 under 'I', whatever type the
// driver returned. Text that is no 64-bit integer keeps its own bytes under 'T'.
Record &Record::integer(const QVariant &value)
{
    if (value.isNull())
        return text(value);
    bool ok = false;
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

// `utc` only adds the Z and converts nothing: the value must already be in UTC.
Record &Record::timestamp(const QVariant &value, char tag, bool utc)
{
    if (value.isNull())
        return text(value);
    // The one reading of stored dates; what it cannot read stays the text.
    const QDateTime read = dates::toDateTime(value);
    // Midnight of the zero date stands here for a value that could not be read, so a stored value
    // that reads as exactly that moment is also recorded as text.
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

// The length is not checked here. An empty `previous`, as for an event with none before it,
// becomes NULL.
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
    // Runs once per process and keeps its result: after a failed start, every later call throws
    // too. sodium_init() returns 1 when the library was already started, hence the test for zero
    // or more.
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
    // Lowercase digits only, as toHex writes them; read once per item.
    if (text.size() != 2 * kDigestBytes)
        return {};
    QByteArray bytes(kDigestBytes, Qt::Uninitialized);
    const auto nibble = [](char16_t c) {
        if (c >= u'0' && c <= u'9')
            return int(c - u'0');
        if (c >= u'a' && c <= u'f')
            return int(c - u'a') + 10;
        return -1;
    };
    for (qsizetype i = 0; i < kDigestBytes; ++i) {
        const int high = nibble(text[2 * i].unicode());
        const int low = nibble(text[2 * i + 1].unicode());
        if (high < 0 || low < 0)
            return {};
        // For example, "a7" gives 10 and 7, so 10 * 16 + 7 = 167.
        bytes[i] = char(high << 4 | low);
    }
    return bytes;
}

QString shortForm(const QString &hex)
{
    return hex.left(16);
}

// The key's texts go in without a count, so `key` must hold the same number of texts, in the same
// order, each time an item is digested.
QByteArray itemDigest(qint64 runId, const QStringList &key, const QVariant &requisition,
                      const QVariant &periode, const QVariant &written)
{
    chain::Record record(kItemKind);
    record.integer(runId);
    for (const QString &part : key)
        record.text(part);
    return record.text(requisition).text(periode).date(written).sha256();
}

// The 00 00 ending sorts below 00 01 and below any other byte, so a text comes before those it
// begins: "a" (61 00 00) before "a" with a NUL (61 00 01 00 00), before "ab" (61 62 00 00).
QByteArray keyOrder(const QStringList &key)
{
    QByteArray order;
    for (const QString &part : key) {
        const QByteArray bytes = part.toUtf8();
        if (bytes.contains('\0')) {
            for (const char byte : bytes) {
                order += byte;
                if (byte == '\0')
                    order += '\1';
            }
        } else {
            order += bytes;
        }
        order += '\0';
        order += '\0';
    }
    return order;
}

// The run's record up to its items' digests, which the caller appends in
// key order (runDigest, chainRun).
chain::Record runRecord(const RunRow &run, const QByteArray &previous, qint64 seq, qint64 items,
                        bool three)
{
    chain::Record record(three ? "cfp-journal/run/3" : "cfp-journal/run/2");
    record.digest(previous)
        .integer(seq)
        .integer(field(run, "RunId"))
        .utcTimestamp(field(run, "RunAtUtc"))
        .text(field(run, "OsUser"))
        .text(field(run, "Machine"))
        .text(field(run, "ToolVersion"))
        .text(field(run, "Annee"))
        .date(field(run, "Datefin"))
        .date(field(run, "SearchStart"))
        .localTimestamp(field(run, "SearchEnd"))
        .date(field(run, "SearchStartYear"))
        .integer(field(run, "Found"))
        .integer(field(run, "Transferred"))
        .integer(field(run, "Adjusted"));
    // The kind and these three counts must change together: a run signed under one form gives
    // another digest under the other.
    if (three)
        record.integer(field(run, "Found1"))
            .integer(field(run, "Found2"))
            .integer(field(run, "FoundDistinct"));
    // The number of digests is fixed before the first of them, so the caller must append exactly
    // that many.
    record.integer(items);
    return record;
}

// A schema event: what the journal is, as CfpJournal must go on saying.
QByteArray schemaDigest(const RunRow &event, const QByteArray &previous, qint64 seq)
{
    chain::Record record("cfp-journal/schema/3");
    return record.digest(previous)
        .integer(seq)
        .utcTimestamp(field(event, "AtUtc"))
        .text(field(event, "OsUser"))
        .text(field(event, "Machine"))
        .text(field(event, "ToolVersion"))
        .integer(field(event, "SchemaVersion"))
        .integer(field(event, "FromVersion"))
        .text(field(event, "JournalId"))
        .text(field(event, "KeyColumns"))
        .integer(field(event, "ChainedAtUpgrade"))
        .sha256();
}

// A key event: a workstation's public key, whose checkpoints verify knows.
QByteArray keyDigest(const RunRow &event, const QByteArray &previous, qint64 seq)
{
    chain::Record record("cfp-journal/key/3");
    return record.digest(previous)
        .integer(seq)
        .utcTimestamp(field(event, "AtUtc"))
        .text(field(event, "OsUser"))
        .text(field(event, "Machine"))
        .text(field(event, "ToolVersion"))
        .text(field(event, "PublicKey"))
        .sha256();
}

// The undo's digest: the previous event's, its place, the run's number,
// the undo's fields, then each item's digest and what the undo did to it.
chain::Record undoRecord(const RunRow &run, const QByteArray &previous, qint64 seq, qint64 items)
{
    chain::Record record("cfp-journal/undo/2");
    record.digest(previous)
        .integer(seq)
        .integer(field(run, "RunId"))
        .utcTimestamp(field(run, "UndoneAtUtc"))
        .text(field(run, "UndoneBy"))
        .text(field(run, "UndoneOn"))
        .integer(field(run, "Restored"))
        .integer(field(run, "Skipped"))
        .integer(items);
    return record;
}

StreamedRecord::StreamedRecord(const chain::Record &start)
    : m_state(std::make_unique<crypto_hash_sha256_state>())
{
    crypto_hash_sha256_init(m_state.get());
    add(start.bytes());
}

// Defined here, where sodium.h completes the state's type; the header only declares it, and
// unique_ptr cannot delete an incomplete type.
StreamedRecord::~StreamedRecord() = default;

void StreamedRecord::add(const QByteArray &bytes)
{
    crypto_hash_sha256_update(m_state.get(), reinterpret_cast<const unsigned char *>(bytes.data()),
                              quint64(bytes.size()));
}

// `fields` must be built on the kind "", whose field is 4B 00 00 00 00; with a longer kind, its
// letters would be hashed as data.
void StreamedRecord::add(const chain::Record &fields)
{
    // Past the empty kind's field: the tag and a length of zero.
    constexpr qsizetype kEmptyKind = 5;
    add(fields.bytes().sliced(kEmptyKind));
}

// Ends the hash: call it once, with no add() after it.
QByteArray StreamedRecord::sha256()
{
    QByteArray out(crypto_hash_sha256_BYTES, Qt::Uninitialized);
    crypto_hash_sha256_final(m_state.get(), reinterpret_cast<unsigned char *>(out.data()));
    return out;
}

} // namespace journal::chain

namespace journal {

// Row keys are in lower case, so "RunId" is looked up as "runid". An absent column gives an
// invalid variant, which the record writes as NULL.
QVariant field(const RunRow &row, const char *name)
{
    return row.value(QString::fromLatin1(name).toLower());
}

} // namespace journal
