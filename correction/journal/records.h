#pragma once

#include <algorithm>
#include <cstring>
#include <memory>
#include <QByteArray>
#include <QDateTime>
#include <QHash>
#include <QList>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <vector>

struct crypto_hash_sha256_state;

// The journal's records in their canonical form, and their SHA-256: the
// bytes an auditor recomputes (HACKING.md, "The journal's chain", whose
// table of tags and list of records this file follows field by field). A
// record is a kind, then fields, each a tag byte followed, unless NULL, by
// a 4-byte big-endian length and that many bytes; so no two records share
// their bytes, and NULL is never the empty text. Every record the journal
// signs is built here: an item's, a run's, an undo's, a schema event's and
// a key event's, and the key order their items' digests follow.
namespace journal {

// A run row's values by column, as the chain reads them.
using RunRow = QHash<QString, QVariant>;

QVariant field(const RunRow &row, const char *name);

} // namespace journal

namespace journal::chain {

constexpr qsizetype kDigestBytes = 32;

class Record {
public:
    explicit Record(const char *kind);

    // 'T': the text in UTF-8; NULL for a null variant.
    Record &text(const QVariant &value);
    // 'I': decimal ASCII; NULL for a null variant; an unreadable value as text.
    Record &integer(const QVariant &value);
    // 'D': yyyy-MM-dd; an unreadable value as text, so it stays distinct.
    Record &date(const QVariant &value);
    // 'U' (UTC, yyyy-MM-ddTHH:mm:ss.zzzZ) or 'L' (no zone, without the Z).
    Record &utcTimestamp(const QVariant &value);
    Record &localTimestamp(const QVariant &value);
    // 'H': a digest's 32 bytes; NULL for an empty one.
    Record &digest(const QByteArray &bytes);

    const QByteArray &bytes() const { return m_bytes; }
    QByteArray sha256() const;

private:
    void field(char tag, const QByteArray &value);
    void null();
    Record &timestamp(const QVariant &value, char tag, bool utc);

    QByteArray m_bytes;
};

// Lowercase hexadecimal, as the journal stores a digest; back from it
// (empty when the text is not 64 hex digits).
QString toHex(const QByteArray &digest);
QByteArray fromHex(const QString &text);
// The first 16 hex digits, for a listing or a page footer.
QString shortForm(const QString &hex);

constexpr auto kItemKind = "cfp-journal/item/2";

// The item record's digest, as the program computes it everywhere (the
// run's insert, the upgrade, verify): `key` holds the four key texts.
QByteArray itemDigest(qint64 runId, const QStringList &key, const QVariant &requisition,
                      const QVariant &periode, const QVariant &written);

// A key's texts as one byte string whose byte order is the key order: each
// text's UTF-8 in turn, first column first, each ended by 00 00, a NUL
// within it written 00 01.
QByteArray keyOrder(const QStringList &key);

chain::Record runRecord(const RunRow &run, const QByteArray &previous, qint64 seq, qint64 items,
                        bool three);
QByteArray schemaDigest(const RunRow &event, const QByteArray &previous, qint64 seq);
QByteArray keyDigest(const RunRow &event, const QByteArray &previous, qint64 seq);
chain::Record undoRecord(const RunRow &run, const QByteArray &previous, qint64 seq, qint64 items);

// The digests of a run's items as its insert computes them, each beside
// its key's order, in one buffer: a run may record a million items, and
// this is all the chain keeps of them until the run's digest.
class RunDigests {
public:
    void add(const QStringList &key, const QByteArray &digest)
    {
        const QByteArray order = keyOrder(key);
        m_entries.push_back({m_bytes.size(), order.size()});
        m_bytes += order;
        m_bytes += digest;
    }
    qint64 count() const { return qint64(m_entries.size()); }
    // The digests in key order, into the run's record.
    void appendInKeyOrder(chain::Record &record)
    {
        const auto less = [this](const Entry &a, const Entry &b) {
            const int common =
                std::memcmp(m_bytes.constData() + a.start, m_bytes.constData() + b.start,
                            std::size_t(std::min(a.orderBytes, b.orderBytes)));
            return common != 0 ? common < 0 : a.orderBytes < b.orderBytes;
        };
        if (!std::is_sorted(m_entries.begin(), m_entries.end(), less))
            std::stable_sort(m_entries.begin(), m_entries.end(), less);
        for (const Entry &entry : m_entries)
            record.digest(m_bytes.sliced(entry.start + entry.orderBytes, chain::kDigestBytes));
    }

private:
    struct Entry {
        qsizetype start;
        qsizetype orderBytes;
    };
    QByteArray m_bytes;
    std::vector<Entry> m_entries;
};

// A record too long to hold whole (a run's, an undo's: a digest an item),
// hashed as its fields come: its first fields as a Record, then more
// fields, each built on a record of empty kind ("").
class StreamedRecord {
public:
    explicit StreamedRecord(const chain::Record &start);
    ~StreamedRecord();
    StreamedRecord(const StreamedRecord &) = delete;
    StreamedRecord &operator=(const StreamedRecord &) = delete;

    void add(const chain::Record &fields);
    QByteArray sha256();

private:
    void add(const QByteArray &bytes);
    std::unique_ptr<crypto_hash_sha256_state> m_state;
};

} // namespace journal::chain

namespace journal {

// An item row as the chain reads it.
struct ChainItem {
    qint64 runId = 0;
    QStringList key;  // the four key texts
    QByteArray order; // keyOrder(key)
    QVariant requisition;
    QVariant periode;
    QVariant written;
    QVariant restored;
    QString storedHash;

    // The item's own digest, over what the run recorded of it.
    QByteArray digest() const
    {
        return chain::itemDigest(runId, key, requisition, periode, written);
    }
    QString keyText(qsizetype columns) const
    {
        return key.mid(0, columns).join(QStringLiteral(", "));
    }
};

} // namespace journal
