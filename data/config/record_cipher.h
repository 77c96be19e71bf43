#pragma once

#include <QByteArray>
#include <QString>

// Authenticated encryption of table records with a key derived from a
// password: Argon2id (per-table salt) and XChaCha20-Poly1305, with the
// record's identity as associated data so records cannot be swapped.
namespace recordcipher {

struct KdfParams {
    QByteArray salt; // crypto_pwhash_SALTBYTES
    quint64 opsLimit = 0;
    quint64 memLimit = 0;
};

// Fresh random salt with the given cost; `interactive` false gives libsodium's
// minimum cost (tests and fixtures only).
KdfParams newParams(bool interactive = true);

// A derived key, wiped when destroyed.
class Key {
public:
    // Throws Error, at once for a salt or a cost outside the accepted bounds.
    Key(const QString &password, const KdfParams &params);
    ~Key();
    Key(const Key &) = delete;
    Key &operator=(const Key &) = delete;
    Key(Key &&other) noexcept;
    Key &operator=(Key &&other) noexcept;

    // nonce || ciphertext || tag
    QByteArray seal(const QByteArray &plaintext, const QByteArray &associatedData) const;
    // Throws Error when the key is wrong or the data was altered.
    QByteArray open(const QByteArray &sealed, const QByteArray &associatedData) const;

private:
    QByteArray m_key;
};

} // namespace recordcipher
