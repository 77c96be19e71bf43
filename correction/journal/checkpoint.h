#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

// Signed checkpoints of the journal's chain, as signed notes: a body of
// lines (origin, event count, the head in base64, the time), a blank line,
// then one line per signature, "— name base64(key id, signature)". The
// key id is the first 4 bytes of SHA-256(name, "\n", 0x01, public key);
// the signature is Ed25519 (libsodium) over the body, its last newline
// included. Each workstation signs with its own key, kept in its
// configuration folder; the journal knows its public key from a chained
// event (HACKING.md, "The journal's chain").
namespace journal::checkpoint {

constexpr qsizetype kPublicKeyBytes = 32;
constexpr qsizetype kKeyIdBytes = 4;

struct Signature {
    QString name;         // the signing workstation's key name
    QByteArray keyId;     // 4 bytes
    QByteArray signature; // 64 bytes
    int line = 0;         // in the note, from 1
};

struct Note {
    QString origin;
    qint64 events = 0;
    QByteArray head; // 32 bytes
    QString time;    // yyyy-MM-ddTHH:mm:ssZ
    QList<Signature> signatures;

    // The signed lines, each ended by a newline.
    QByteArray body() const;
    // The body, the blank line and the signature lines.
    QByteArray text() const;
};

// "cfp-journal/" and the journal's identity.
QString originOf(const QString &journalId);
// The machine's name as a key name: no spaces, no "+".
QString keyName(const QString &machine);
QByteArray keyId(const QString &name, const QByteArray &publicKey);
// What the report prints of a key: 32 hex digits of SHA-256(public key).
QString fingerprint(const QByteArray &publicKey);

// Reads a note; `where` names its source in the messages. Throws Error
// when the text is not a checkpoint (a line missing or unreadable).
Note parse(const QByteArray &text, const QString &where);

// Ed25519 over the note's body.
bool signatureHolds(const Note &note, const Signature &signature, const QByteArray &publicKey);

// This workstation's signing key: its seed in the configuration folder,
// readable by its owner alone, never shown. The secret is wiped when the
// object ends.
class SigningKey {
public:
    // clientconfig::folder()'s "journal-signing.key".
    static QString file();
    static bool exists();
    // Reads the key, making it first when there is none. Throws Error for
    // a file that others may read, or that is unreadable or not a key.
    static SigningKey loadOrCreate();
    // Makes a key where there is none; false when one is there already.
    static bool createIfAbsent();

    SigningKey(const SigningKey &) = delete;
    SigningKey &operator=(const SigningKey &) = delete;
    SigningKey(SigningKey &&other) noexcept;
    SigningKey &operator=(SigningKey &&) = delete;
    ~SigningKey();

    const QByteArray &publicKey() const { return m_public; }
    QByteArray sign(const QByteArray &message) const;
    // Adds this key's signature line to the note.
    void signNote(Note &note, const QString &name) const;

private:
    SigningKey() = default;
    static SigningKey read(const QString &file);

    QByteArray m_secret; // libsodium's 64-byte secret key
    QByteArray m_public;
};

} // namespace journal::checkpoint
