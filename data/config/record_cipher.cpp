/*
 * Turns a password and a table's salt and cost into a key, then seals and opens records with it.
 * The parameters from newParams() must be kept with the table, since another salt or cost derives
 * another key. What seal() returns goes back to open() with the same associated data, or it is
 * refused. The Key constructor initialises libsodium and checks the parameters, so seal() and
 * open() need only check that the key was not moved away.
 */
#include "data/config/record_cipher.h"

#include "data/common/error.h"
#include "data/config/secret_memory.h"

#include <sodium.h>
#include <utility>

namespace recordcipher {

namespace {

// The nonce takes 24 bytes and the tag 16, so a sealed record is 40 bytes longer than its
// plaintext: 100 bytes become 140, and an empty record 40.
constexpr qsizetype kKeyBytes = crypto_aead_xchacha20poly1305_ietf_KEYBYTES;
constexpr qsizetype kNonceBytes = crypto_aead_xchacha20poly1305_ietf_NPUBBYTES;
constexpr qsizetype kTagBytes = crypto_aead_xchacha20poly1305_ietf_ABYTES;

void ensureSodium()
{
    // sodium_init() returns 0 the first time, 1 when already done and -1 on failure. The result is
    // kept, so a failure throws again on later calls without a new attempt.
    static const bool ready = sodium_init() >= 0;
    if (!ready)
        throw Error(QStringLiteral("La bibliothèque de chiffrement n'a pas pu être initialisée."));
}

const unsigned char *bytes(const QByteArray &data)
{
    return reinterpret_cast<const unsigned char *>(data.constData());
}

// For output buffers: data() detaches first, so libsodium never writes into a buffer shared with
// another copy. The const overload reads in place.
unsigned char *bytes(QByteArray &data)
{
    return reinterpret_cast<unsigned char *>(data.data());
}

// The cost comes from the stored table: accepted only from what newParams()
// writes up to libsodium's "sensitive" passes and "moderate" memory (about
// a second), so a tampered table is an error at once, never an endless or
// huge derivation.
constexpr quint64 kMinOps = crypto_pwhash_argon2id_OPSLIMIT_MIN;
constexpr quint64 kMaxOps = crypto_pwhash_argon2id_OPSLIMIT_SENSITIVE;
constexpr quint64 kMinMem = crypto_pwhash_argon2id_MEMLIMIT_MIN;
constexpr quint64 kMaxMem = crypto_pwhash_argon2id_MEMLIMIT_MODERATE;
// The interactive cost that newParams() writes must pass checkParams(), or a new table could never
// be opened.
static_assert(crypto_pwhash_argon2id_OPSLIMIT_INTERACTIVE <= kMaxOps &&
              crypto_pwhash_argon2id_MEMLIMIT_INTERACTIVE <= kMaxMem);

void checkParams(const KdfParams &params)
{
    // crypto_pwhash() takes the salt as a bare pointer and reads a fixed number of bytes, so a
    // shorter array would be read past its end.
    if (params.salt.size() != qsizetype(crypto_pwhash_argon2id_SALTBYTES)) {
        throw Error(QStringLiteral("Les paramètres de chiffrement de la table sont invalides : "
                                   "sel de %1 octets au lieu de %2.")
                        .arg(params.salt.size())
                        .arg(crypto_pwhash_argon2id_SALTBYTES));
    }
    if (params.opsLimit < kMinOps || params.opsLimit > kMaxOps || params.memLimit < kMinMem ||
        params.memLimit > kMaxMem) {
        throw Error(QStringLiteral("Les paramètres de chiffrement de la table sont hors des bornes "
                                   "admises : OpsLimit %1 (de %2 à %3 attendu), MemLimit %4 (de %5 "
                                   "à %6 octets attendu). Le catalogue des tables chiffrées a été "
                                   "altéré ou abîmé.")
                        .arg(params.opsLimit)
                        .arg(kMinOps)
                        .arg(kMaxOps)
                        .arg(params.memLimit)
                        .arg(kMinMem)
                        .arg(kMaxMem));
    }
}

} // namespace

// Because the salt is random, the same password gives different keys for two tables.
KdfParams newParams(bool interactive)
{
    ensureSodium();
    KdfParams params;
    params.salt.resize(crypto_pwhash_argon2id_SALTBYTES);
    randombytes_buf(params.salt.data(), size_t(params.salt.size()));
    params.opsLimit = interactive ? crypto_pwhash_argon2id_OPSLIMIT_INTERACTIVE
                                  : crypto_pwhash_argon2id_OPSLIMIT_MIN;
    params.memLimit = interactive ? crypto_pwhash_argon2id_MEMLIMIT_INTERACTIVE
                                  : crypto_pwhash_argon2id_MEMLIMIT_MIN;
    return params;
}

Key::Key(const QString &password, const KdfParams &params)
{
    ensureSodium();
    checkParams(params);
    QByteArray utf8 = password.toUtf8();
    m_key.resize(kKeyBytes);
    const int rc = crypto_pwhash(bytes(m_key), size_t(m_key.size()), utf8.constData(),
                                 size_t(utf8.size()), bytes(params.salt), params.opsLimit,
                                 size_t(params.memLimit), crypto_pwhash_ALG_ARGON2ID13);
    // Wiped before the result is looked at, so that success and failure both clear the password's
    // copy.
    secretmemory::wipe(utf8);
    if (rc != 0) {
        // The destructor does not run when the constructor throws, so the buffer is wiped here.
        secretmemory::wipe(m_key);
        throw Error(QStringLiteral(
            "La clé de chiffrement n'a pas pu être calculée (mémoire insuffisante)."));
    }
}

Key::~Key()
{
    secretmemory::wipe(m_key);
}

// The buffer is handed over, not shared: wipe() only releases a shared buffer, which would leave
// the key's bytes in memory. The moved-from key is empty.
Key::Key(Key &&other) noexcept : m_key(std::exchange(other.m_key, QByteArray())) {}

Key &Key::operator=(Key &&other) noexcept
{
    // Without this test, a self-assignment would wipe the key it is meant to keep.
    if (this != &other) {
        secretmemory::wipe(m_key);
        m_key = std::exchange(other.m_key, QByteArray());
    }
    return *this;
}

QByteArray Key::seal(const QByteArray &plaintext, const QByteArray &associatedData) const
{
    // A moved-from key is empty, and libsodium would read a full key's length from it.
    if (m_key.size() != kKeyBytes)
        throw Error(QStringLiteral("Aucune clé de chiffrement n'est disponible."));
    QByteArray sealed(kNonceBytes + plaintext.size() + kTagBytes, Qt::Uninitialized);
    unsigned char *nonce = bytes(sealed);
    // A new nonce for each record: reusing one under the same key would break the encryption. At
    // 24 bytes, random ones are not expected to repeat.
    randombytes_buf(nonce, size_t(kNonceBytes));
    unsigned long long length = 0;
    crypto_aead_xchacha20poly1305_ietf_encrypt(
        nonce + kNonceBytes, &length, bytes(plaintext), size_t(plaintext.size()),
        bytes(associatedData), size_t(associatedData.size()), nullptr, nonce, bytes(m_key));
    return sealed;
}

QByteArray Key::open(const QByteArray &sealed, const QByteArray &associatedData) const
{
    if (m_key.size() != kKeyBytes)
        throw Error(QStringLiteral("Aucune clé de chiffrement n'est disponible."));
    const auto refused = [] {
        return Error(QStringLiteral("Déchiffrement impossible : le mot de passe de chiffrement "
                                    "est incorrect ou l'enregistrement a été altéré."));
    };
    // Keeps the plaintext size below from going negative: 39 bytes would give -1, while 40 are a
    // valid empty record.
    if (sealed.size() < kNonceBytes + kTagBytes)
        throw refused();
    const unsigned char *nonce = bytes(sealed);
    QByteArray plaintext(sealed.size() - kNonceBytes - kTagBytes, Qt::Uninitialized);
    unsigned long long length = 0;
    // The length passed includes the tag, which is checked along with the associated data; a
    // record sealed under one identity therefore fails under another.
    const int rc = crypto_aead_xchacha20poly1305_ietf_decrypt(
        bytes(plaintext), &length, nullptr, nonce + kNonceBytes,
        size_t(sealed.size() - kNonceBytes), bytes(associatedData), size_t(associatedData.size()),
        nonce, bytes(m_key));
    if (rc != 0) {
        secretmemory::wipe(plaintext);
        throw refused();
    }
    return plaintext;
}

} // namespace recordcipher
