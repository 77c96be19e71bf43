/*
 * Turns a checkpoint note into text and back, and signs and checks that text with the
 * workstation's Ed25519 key. The signature covers what body() writes, and signatureHolds()
 * rebuilds those bytes from the parsed fields, so the writer and parse() must agree on one
 * spelling for each value. The key lives on disk as a seed: createIfAbsent() puts the file in
 * place, read() derives the key pair from it, and loadOrCreate() runs the two in that order.
 * Secret buffers are wiped as soon as they have served.
 */
#include "correction/journal/checkpoint.h"

#include "data/common/error.h"
#include "data/config/client_config.h"
#include "data/config/deployment_settings.h"
#include "data/config/secret_memory.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTemporaryFile>
#include <sodium.h>

#ifdef Q_OS_UNIX
#include <cerrno>
#include <unistd.h>
#endif

// Signed notes (their text, their reading, their Ed25519 signatures) and
// the workstation's signing key in its configuration folder.
namespace journal::checkpoint {

namespace {

constexpr auto kKeyHeader = "cfp-journal-signing-key/1";
// U+2014 and a space open a signature line, as signed notes have it.
const QString kSignatureStart = QStringLiteral("\u2014 ");

void requireSodium()
{
    // A static local runs sodium_init() once, even with several threads. It returns 1 when the
    // library was already started, hence the test for >= 0 rather than == 0.
    static const bool ready = sodium_init() >= 0;
    if (!ready)
        throw Error(QStringLiteral("La bibliothèque de chiffrement (libsodium) ne démarre pas : "
                                   "le point de contrôle du journal ne peut pas être signé"));
}

const unsigned char *bytes(const QByteArray &data)
{
    return reinterpret_cast<const unsigned char *>(data.constData());
}

QString keyFileName()
{
    return QStringLiteral("Le fichier de la clé de signature du journal");
}

} // namespace

QByteArray Note::body() const
{
    // These exact bytes are signed: any change of order, separator or encoding makes the
    // signatures already stored fail. With 7 events the second line is "7", and a head of 32 bytes
    // gives 44 base64 characters.
    QByteArray text =
        origin.toUtf8() + '\n' + QByteArray::number(events) + '\n' + head.toBase64() + '\n';
    if (!time.isEmpty())
        text += "time " + time.toLatin1() + '\n';
    return text;
}

QByteArray Note::text() const
{
    QByteArray text = body() + '\n';
    for (const Signature &signature : signatures)
        text += (kSignatureStart + signature.name + QLatin1Char(' ')).toUtf8() +
                (signature.keyId + signature.signature).toBase64() + '\n';
    return text;
}

QString originOf(const QString &journalId)
{
    return QStringLiteral("cfp-journal/") + journalId;
}

QString keyName(const QString &machine)
{
    // Spaces and "+" become a dash one for one, so "PC 01+B" gives "PC-01-B". parse() finds the
    // end of a name at the last space of its line.
    static const QRegularExpression spaces(QStringLiteral("[\\s+]"));
    QString name = machine;
    name.replace(spaces, QStringLiteral("-"));
    return name.isEmpty() ? QStringLiteral("inconnue") : name;
}

QByteArray keyId(const QString &name, const QByteArray &publicKey)
{
    // The name is part of the hash, so the same public key under another name has another id.
    const QByteArray material = name.toUtf8() + '\n' + '\x01' + publicKey;
    return QCryptographicHash::hash(material, QCryptographicHash::Sha256).left(kKeyIdBytes);
}

QString fingerprint(const QByteArray &publicKey)
{
    return QString::fromLatin1(
        QCryptographicHash::hash(publicKey, QCryptographicHash::Sha256).left(16).toHex());
}

Note parse(const QByteArray &text, const QString &where)
{
    const auto notACheckpoint = [&](int line, const QString &why) {
        return Error(QStringLiteral("%1 n'est pas un point de contrôle du journal (ligne %2 : %3)")
                         .arg(where)
                         .arg(line)
                         .arg(why));
    };
    const QString decoded = QString::fromUtf8(text);
    // Invalid UTF-8 decodes to replacement characters, which do not encode back to the same bytes;
    // the round trip catches it.
    if (decoded.toUtf8() != text || text.contains('\r'))
        throw notACheckpoint(1, QStringLiteral("ce n'est pas du texte UTF-8 à fins de ligne Unix"));
    QStringList lines = decoded.split(QLatin1Char('\n'));
    // Text that ends with a newline splits into a last empty element, which is checked here and
    // then dropped so that it does not count as a line.
    if (lines.isEmpty() || !lines.constLast().isEmpty())
        throw notACheckpoint(int(lines.size()), QStringLiteral("la dernière ligne n'est pas "
                                                               "terminée"));
    lines.removeLast();
    Note note;
    if (lines.size() < 5)
        throw notACheckpoint(int(lines.size()) + 1,
                             QStringLiteral("il faut l'origine, le nombre d'événements, la tête, "
                                            "une ligne vide et une signature"));
    note.origin = lines[0];
    if (!note.origin.startsWith(QStringLiteral("cfp-journal/")))
        throw notACheckpoint(1, QStringLiteral("l'origine doit commencer par « cfp-journal/ »"));
    // At most 18 digits always fit in a qint64, so the conversion below cannot overflow. Leading
    // zeros are refused because body() would write "007" back as "7" and the signature would no
    // longer match.
    static const QRegularExpression count(QStringLiteral("^(0|[1-9][0-9]{0,17})$"));
    if (!count.match(lines[1]).hasMatch())
        throw notACheckpoint(2, QStringLiteral("un nombre d'événements est attendu"));
    note.events = lines[1].toLongLong();
    const auto head = QByteArray::fromBase64Encoding(lines[2].toLatin1(),
                                                     QByteArray::AbortOnBase64DecodingErrors);
    // Comparing the re-encoded head refuses other base64 spellings of the same 32 bytes, such as
    // one without padding, which body() would not reproduce.
    if (!head || head.decoded.size() != 32 || head.decoded.toBase64() != lines[2].toLatin1())
        throw notACheckpoint(3, QStringLiteral("la tête doit être 32 octets en base64"));
    note.head = head.decoded;
    int at = 3;
    for (; at < lines.size() && !lines[at].isEmpty(); ++at) {
        if (lines[at].startsWith(QStringLiteral("time ")))
            note.time = lines[at].mid(5);
        else
            throw notACheckpoint(at + 1, QStringLiteral("ligne inconnue"));
    }
    if (at >= lines.size())
        throw notACheckpoint(at + 1, QStringLiteral("la ligne vide avant les signatures manque"));
    for (++at; at < lines.size(); ++at) {
        const QString &line = lines[at];
        // The opening mark is two characters long, so a last space at index 2 or less means that
        // the name is missing: "— AAAA" has its last space at index 1, "— pc AAAA" at index 4.
        const qsizetype space = line.lastIndexOf(QLatin1Char(' '));
        if (!line.startsWith(kSignatureStart) || space <= kSignatureStart.size())
            throw notACheckpoint(at + 1, QStringLiteral("une signature « \u2014 nom base64 » est "
                                                        "attendue"));
        const auto decodedSignature = QByteArray::fromBase64Encoding(
            line.mid(space + 1).toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
        // 4 bytes of key id and 64 of signature; their form is checked here, their validity in
        // signatureHolds().
        if (!decodedSignature || decodedSignature.decoded.size() != kKeyIdBytes + 64)
            throw notACheckpoint(at + 1, QStringLiteral("la signature doit être 68 octets en "
                                                        "base64"));
        Signature signature;
        signature.name = line.mid(kSignatureStart.size(), space - kSignatureStart.size());
        signature.keyId = decodedSignature.decoded.left(kKeyIdBytes);
        signature.signature = decodedSignature.decoded.mid(kKeyIdBytes);
        signature.line = at + 1;
        note.signatures.append(signature);
    }
    // The minimum of five lines does not guarantee a signature: origin, count, head, time and
    // blank line make five.
    if (note.signatures.isEmpty())
        throw notACheckpoint(at + 1, QStringLiteral("aucune signature"));
    return note;
}

bool signatureHolds(const Note &note, const Signature &signature, const QByteArray &publicKey)
{
    requireSodium();
    // libsodium takes bare pointers and reads fixed lengths, so the sizes must be checked first.
    // An empty public key, as for a key id not found, ends here as false.
    if (publicKey.size() != kPublicKeyBytes || signature.signature.size() != crypto_sign_BYTES)
        return false;
    if (keyId(signature.name, publicKey) != signature.keyId)
        return false;
    const QByteArray body = note.body();
    return crypto_sign_verify_detached(bytes(signature.signature), bytes(body),
                                       quint64(body.size()), bytes(publicKey)) == 0;
}

QString SigningKey::file()
{
    return QDir(clientconfig::folder()).filePath(QStringLiteral("journal-signing.key"));
}

bool SigningKey::exists()
{
    return QFileInfo::exists(file());
}

// The buffers are moved, not copied, so the secret keeps a single owner and the destructor of the
// emptied source has nothing left to wipe.
SigningKey::SigningKey(SigningKey &&other) noexcept
    : m_secret(std::move(other.m_secret)), m_public(std::move(other.m_public))
{
}

SigningKey::~SigningKey()
{
    secretmemory::wipe(m_secret);
}

SigningKey SigningKey::read(const QString &path)
{
    requireSodium();
    // Permissions are checked before the file is opened, so a key that others may read is refused
    // without loading it.
    deployment::checkOwnerOnly(path, keyFileName());
    QFile in(path);
    if (!in.open(QIODevice::ReadOnly))
        throw Error(
            QStringLiteral("%1 %2 est illisible : %3").arg(keyFileName(), path, in.errorString()));
    QByteArray content = in.readAll();
    const QList<QByteArray> lines = content.split('\n');
    QByteArray seed;
    if (lines.size() >= 2 && lines[0] == kKeyHeader)
        seed = QByteArray::fromBase64(lines[1]);
    secretmemory::wipe(content);
    // A wrong header leaves the seed empty and damaged base64 usually changes its length; both
    // fail this one test.
    if (seed.size() != crypto_sign_SEEDBYTES) {
        secretmemory::wipe(seed);
        throw Error(QStringLiteral("%1 %2 n'est pas une clé de signature (contenu modifié ?) : "
                                   "rien n'a été écrit")
                        .arg(keyFileName(), path));
    }
    SigningKey key;
    key.m_secret = QByteArray(crypto_sign_SECRETKEYBYTES, Qt::Uninitialized);
    key.m_public = QByteArray(crypto_sign_PUBLICKEYBYTES, Qt::Uninitialized);
    // The public key is computed from the seed each time, so the file need not store it and the
    // two cannot disagree.
    crypto_sign_seed_keypair(reinterpret_cast<unsigned char *>(key.m_public.data()),
                             reinterpret_cast<unsigned char *>(key.m_secret.data()), bytes(seed));
    secretmemory::wipe(seed);
    return key;
}

bool SigningKey::createIfAbsent()
{
    requireSodium();
    const QString path = file();
    // exists() follows links and is false for a dangling one; the second test keeps such a link
    // from being taken for a free name.
    if (QFileInfo::exists(path) || QFileInfo(path).isSymLink())
        return false;
    const QString folder = QFileInfo(path).absolutePath();
    if (!QDir().mkpath(folder))
        throw Error(QStringLiteral("Création du dossier %1 impossible").arg(folder));
    QByteArray seed(crypto_sign_SEEDBYTES, Qt::Uninitialized);
    randombytes_buf(seed.data(), size_t(seed.size()));
    QByteArray content = QByteArray(kKeyHeader) + '\n' + seed.toBase64() + '\n';
    secretmemory::wipe(seed);
    // Owner-only before the secret is written, then linked into place: of
    // two programs that make a key at once, one key stays, never replaced.
    QTemporaryFile staged(QDir(folder).filePath(QStringLiteral(".journal-signing.key.XXXXXX")));
    // The && chain fixes the order: permissions before content, and the flush before the file gets
    // its final name, so no reader finds it half written. The temporary file sits in the same
    // folder because a hard link cannot cross file systems.
    const bool written = staged.open() &&
                         staged.setPermissions(QFile::ReadOwner | QFile::WriteOwner) &&
                         staged.write(content) == content.size() && staged.flush();
    secretmemory::wipe(content);
    if (!written)
        throw Error(QStringLiteral("%1 %2 n'a pas pu être écrit : %3")
                        .arg(keyFileName(), path, staged.errorString()));
    // Closing keeps the temporary file until `staged` is destroyed. On Unix that removes only the
    // temporary name; the linked one still holds the content.
    staged.close();
#ifdef Q_OS_UNIX
    // A hard link fails when the name exists: the first key made stays.
    const bool placed = ::link(QFile::encodeName(staged.fileName()).constData(),
                               QFile::encodeName(path).constData()) == 0 ||
                        errno == EEXIST;
#else
    const bool placed = QFile::rename(staged.fileName(), path) || QFileInfo::exists(path);
    // After a successful rename the temporary name is gone and there is nothing to remove; when
    // another program's key came first, it is still there and must be.
    staged.setAutoRemove(!placed || QFileInfo::exists(staged.fileName()));
#endif
    if (!placed)
        throw Error(QStringLiteral("%1 %2 n'a pas pu être écrit").arg(keyFileName(), path));
    return true;
}

SigningKey SigningKey::loadOrCreate()
{
    createIfAbsent();
    // The file is read back even just after its creation, so programs that raced to make a key all
    // use the one that stayed.
    return read(file());
}

QByteArray SigningKey::sign(const QByteArray &message) const
{
    QByteArray signature(crypto_sign_BYTES, Qt::Uninitialized);
    crypto_sign_detached(reinterpret_cast<unsigned char *>(signature.data()), nullptr,
                         bytes(message), quint64(message.size()), bytes(m_secret));
    return signature;
}

void SigningKey::signNote(Note &note, const QString &name) const
{
    Signature signature;
    signature.name = name;
    signature.keyId = keyId(name, m_public);
    // Earlier signatures are not part of the body, so several keys can sign one note. Its origin,
    // count, head and time must be final before this call.
    signature.signature = sign(note.body());
    note.signatures.append(signature);
}

} // namespace journal::checkpoint
