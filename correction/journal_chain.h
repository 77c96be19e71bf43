#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QList>
#include <QString>
#include <QVariant>

// The journal's records in their canonical form, and their SHA-256: the
// bytes an auditor recomputes (HACKING.md, "The journal's chain"). A record
// is a kind, then fields, each a tag byte followed, unless NULL, by a
// 4-byte big-endian length and that many bytes; so no two records share
// their bytes, and NULL is never the empty text.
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

} // namespace journal::chain
