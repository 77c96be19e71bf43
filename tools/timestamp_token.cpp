/*
 * Builds an RFC 3161 time-stamp query over the SHA-256 of a message and checks an authority's
 * response offline with OpenSSL. makeQuery assembles the request object and encodes it as DER.
 * verifyResponse reads both files, then runs its checks in a fixed order: granted status, token
 * signature and certificate chain, stamped digest. The first check that fails becomes the finding,
 * while unreadable or malformed input throws Error. The helpers share OpenSSL's error queue, so
 * they empty it around calls to keep stale entries out of later messages.
 */
#include "tools/timestamp_token.h"

#include "data/common/error.h"

#include <array>
#include <memory>
#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/ts.h>
#include <openssl/x509.h>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStringList>

namespace timestamp {
namespace {

// Turns a free function into a stateless deleter type, so an Owned pointer is released on each
// exit path, thrown errors included. unique_ptr skips the deleter for null, which lets the code
// wrap a result first and test it afterwards.
template <auto Free> struct Deleter {
    template <typename T> void operator()(T *pointer) const { Free(pointer); }
};
template <typename T, auto Free> using Owned = std::unique_ptr<T, Deleter<Free>>;

// Frees the certificates along with the stack, since readCertificates hands their ownership to it.
// A named function is needed because Deleter takes a function as its template argument.
void freeCertificates(STACK_OF(X509) * certificates)
{
    sk_X509_pop_free(certificates, X509_free);
}
// OPENSSL_free is a macro, so it cannot be a template argument itself; this wrapper can.
void freeText(char *text)
{
    OPENSSL_free(text);
}

using Algorithm = Owned<X509_ALGOR, X509_ALGOR_free>;
using Imprint = Owned<TS_MSG_IMPRINT, TS_MSG_IMPRINT_free>;
using Request = Owned<TS_REQ, TS_REQ_free>;
using Response = Owned<TS_RESP, TS_RESP_free>;
using Number = Owned<BIGNUM, BN_free>;
using Integer = Owned<ASN1_INTEGER, ASN1_INTEGER_free>;
using Certificate = Owned<X509, X509_free>;
using Certificates = Owned<STACK_OF(X509), freeCertificates>;
using Store = Owned<X509_STORE, X509_STORE_free>;
using Memory = Owned<BIO, BIO_free>;
using Text = Owned<char, freeText>;

QString shown(const QString &path)
{
    return QDir::toNativeSeparators(path);
}

// OpenSSL's own words, for after the French message; the queue is emptied.
QString libraryErrors()
{
    QStringList texts;
    const char *data = nullptr;
    int flags = 0;
    // Takes the oldest entry off the queue at each turn and stops at code 0, when the queue is
    // empty. The extra data is copied into a QString at once, as it belongs to the library.
    while (const unsigned long code = ERR_get_error_all(nullptr, nullptr, nullptr, &data, &flags)) {
        std::array<char, 256> text{};
        ERR_error_string_n(code, text.data(), text.size());
        QString entry = QString::fromUtf8(text.data());
        // The flag says that the data is printable text; without it the pointer must not be read
        // as a string.
        if ((flags & ERR_TXT_STRING) != 0 && data != nullptr && *data != '\0')
            entry += QStringLiteral(" : ") + QString::fromUtf8(data);
        texts << entry;
    }
    return texts.join(QStringLiteral(" ; "));
}

// Building the message drains the queue, so a second call for the same failure would add no
// detail.
QString withLibraryErrors(const QString &message)
{
    const QString details = libraryErrors();
    return details.isEmpty() ? message
                             : message + QStringLiteral(" (détail d'OpenSSL : %1)").arg(details);
}

// Reports OpenSSL calls that fail for internal reasons, such as memory. The checking side uses it
// too, through verifiedSigner, serialText and subjectText.
[[noreturn]] void failedToPrepare()
{
    throw Error(
        withLibraryErrors(QStringLiteral("Préparation de la demande d'horodatage impossible")));
}

// `what` names the file in the message: "de la réponse d'horodatage".
QByteArray readFile(const QString &path, const QString &what)
{
    // Start of the messages thrown below, which differ by cause: missing file, folder, failed
    // opening, failed reading.
    const QString cannot = QStringLiteral("Lecture %1 %2 impossible : ").arg(what, shown(path));
    const QFileInfo info(path);
    if (!info.exists())
        throw Error(cannot + QStringLiteral("le fichier n'existe pas"));
    if (info.isDir())
        throw Error(cannot + QStringLiteral("c'est un dossier"));
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        throw Error(cannot +
                    QStringLiteral("le fichier ne peut être ouvert (%1)").arg(file.errorString()));
    QByteArray bytes = file.readAll();
    // readAll() has no failure result of its own and may return the bytes read before an error, so
    // the file's state is what tells a short read from a complete one.
    if (file.error() != QFileDevice::NoError)
        throw Error(cannot + QStringLiteral("erreur de lecture (%1)").arg(file.errorString()));
    return bytes;
}

const unsigned char *bytesOf(const QByteArray &bytes)
{
    return reinterpret_cast<const unsigned char *>(bytes.constData());
}

QByteArray sha256(const QByteArray &message)
{
    return QCryptographicHash::hash(message, QCryptographicHash::Sha256);
}

// Called by parseResponse once the bytes have failed to decode as a response, to explain a likely
// mix-up of the two files. The decoding errors are dropped because failure is an ordinary answer
// here.
bool isQuery(const QByteArray &der)
{
    const unsigned char *cursor = bytesOf(der);
    const Request request(d2i_TS_REQ(nullptr, &cursor, der.size()));
    ERR_clear_error();
    return request != nullptr && cursor == bytesOf(der) + der.size();
}

// The whole file as one TimeStampResp: a truncated file or bytes after it are refused.
Response parseResponse(const QByteArray &der, const QString &path)
{
    // d2i_TS_RESP moves the cursor past what it decoded, so comparing it with the end of the data
    // finds leftovers. A 100-byte response followed by one newline leaves the cursor at 100 of 101
    // bytes and is refused.
    const unsigned char *cursor = bytesOf(der);
    Response response(d2i_TS_RESP(nullptr, &cursor, der.size()));
    ERR_clear_error();
    if (response != nullptr && cursor == bytesOf(der) + der.size())
        return response;
    if (isQuery(der)) {
        throw Error(QStringLiteral("Le fichier %1 est une demande d'horodatage, pas une réponse : "
                                   "c'est la demande à envoyer à l'autorité d'horodatage, qui "
                                   "renvoie la réponse à vérifier")
                        .arg(shown(path)));
    }
    throw Error(QStringLiteral("Le fichier %1 n'est pas une réponse d'horodatage (RFC 3161, "
                               "forme DER) : il est tronqué ou d'un autre format")
                    .arg(shown(path)));
}

// Describes the statuses that grant nothing; grantRefusal returns before calling it for the two
// granted ones. An unlisted value keeps its number in the message.
QString statusName(long status)
{
    switch (status) {
    case TS_STATUS_REJECTION:
        return QStringLiteral("demande rejetée");
    case TS_STATUS_WAITING:
        return QStringLiteral("demande en attente");
    case TS_STATUS_REVOCATION_WARNING:
        return QStringLiteral("révocation imminente du certificat de l'autorité");
    case TS_STATUS_REVOCATION_NOTIFICATION:
        return QStringLiteral("certificat de l'autorité révoqué");
    default:
        return QStringLiteral("statut inconnu %1").arg(status);
    }
}

// The failure field is a bit string, so several reasons can be set at once; they come out in the
// order of kBits. The field is optional: null gives an empty list, as do bits that the table does
// not know.
QStringList failureNames(const ASN1_BIT_STRING *failure)
{
    struct Bit {
        int bit;
        const char *name;
    };
    static constexpr std::array kBits{
        Bit{TS_INFO_BAD_ALG, "algorithme d'empreinte non accepté"},
        Bit{TS_INFO_BAD_REQUEST, "demande non comprise"},
        Bit{TS_INFO_BAD_DATA_FORMAT, "format de données incorrect"},
        Bit{TS_INFO_TIME_NOT_AVAILABLE, "heure indisponible"},
        Bit{TS_INFO_UNACCEPTED_POLICY, "politique d'horodatage non acceptée"},
        Bit{TS_INFO_UNACCEPTED_EXTENSION, "extension non acceptée"},
        Bit{TS_INFO_ADD_INFO_NOT_AVAILABLE, "information demandée indisponible"},
        Bit{TS_INFO_SYSTEM_FAILURE, "panne de l'autorité"},
    };
    QStringList names;
    if (failure == nullptr)
        return names;
    for (const Bit &bit : kBits) {
        if (ASN1_BIT_STRING_get_bit(failure, bit.bit) != 0)
            names << QString::fromUtf8(bit.name);
    }
    return names;
}

// Empty when the authority granted the stamp; otherwise why not.
QString grantRefusal(TS_RESP *response, const QString &path)
{
    const TS_STATUS_INFO *info = TS_RESP_get_status_info(response);
    const long status = ASN1_INTEGER_get(TS_STATUS_INFO_get0_status(info));
    // A stamp granted with modifications counts as granted; verifyResponse still checks its
    // signature and digest afterwards.
    if (status == TS_STATUS_GRANTED || status == TS_STATUS_GRANTED_WITH_MODS)
        return {};
    QString message = QStringLiteral("La réponse d'horodatage %1 n'accorde pas d'horodatage : %2")
                          .arg(shown(path), statusName(status));
    const QStringList reasons = failureNames(TS_STATUS_INFO_get0_failure_info(info));
    if (!reasons.isEmpty())
        message += QStringLiteral(" (%1)").arg(reasons.join(QStringLiteral(", ")));
    // The authority's own words, in whatever language it writes.
    QStringList said;
    // The text list is optional and may be null, hence the test inside the loop condition. ASN.1
    // strings carry their length, so it is passed along instead of relying on a terminating zero.
    const STACK_OF(ASN1_UTF8STRING) *texts = TS_STATUS_INFO_get0_text(info);
    for (int i = 0; texts != nullptr && i < sk_ASN1_UTF8STRING_num(texts); ++i) {
        const ASN1_UTF8STRING *text = sk_ASN1_UTF8STRING_value(texts, i);
        said << QString::fromUtf8(reinterpret_cast<const char *>(ASN1_STRING_get0_data(text)),
                                  ASN1_STRING_length(text));
    }
    if (!said.isEmpty())
        message += QStringLiteral(" ; l'autorité dit : « %1 »").arg(said.join(QStringLiteral(" ")));
    return message;
}

// Collects the PEM certificates one after another, so a file may hold several authorities or a
// chain. The returned stack owns them. An empty stack throws, because no signer could then be
// linked to an authority.
Certificates readCertificates(const QByteArray &pem, const QString &path)
{
    Certificates certificates(sk_X509_new_null());
    // The BIO reads straight from the bytes of `pem` without copying them, so `pem` must outlive
    // it.
    const Memory input(BIO_new_mem_buf(pem.constData(), static_cast<int>(pem.size())));
    if (certificates == nullptr || input == nullptr)
        throw Error(withLibraryErrors(
            QStringLiteral("Lecture du certificat de l'autorité %1 impossible").arg(shown(path))));
    while (Certificate certificate{PEM_read_bio_X509(input.get(), nullptr, nullptr, nullptr)}) {
        // Ownership moves to the stack once the push has succeeded. Until release() below,
        // `certificate` still frees the object, so a failed push leaks nothing; without the
        // release, it would be freed twice.
        if (sk_X509_push(certificates.get(), certificate.get()) == 0)
            throw Error(withLibraryErrors(
                QStringLiteral("Lecture du certificat de l'autorité %1 impossible")
                    .arg(shown(path))));
        static_cast<void>(certificate.release());
    }
    // The loop ends on the end of the file, which OpenSSL queues as an error.
    ERR_clear_error();
    if (sk_X509_num(certificates.get()) == 0) {
        throw Error(
            QStringLiteral("Le fichier %1 ne contient aucun certificat (forme PEM, « -----BEGIN "
                           "CERTIFICATE----- ») de l'autorité de certification")
                .arg(shown(path)));
    }
    return certificates;
}

// Checks the token's signature, the signer's certificate chain up to one of
// `trusted`, its time-stamping purpose and the signing-certificate attribute
// that binds it to the signature; returns the signer, or none and why in `refusal`.
Certificate verifiedSigner(TS_RESP *response, STACK_OF(X509) * trusted, const QString &path,
                           const QString &caPath, QString &refusal)
{
    // A fresh store holding just the certificates of the CA file: the system's own trusted
    // authorities play no part in the verdict.
    const Store store(X509_STORE_new());
    if (store == nullptr)
        failedToPrepare();
    for (int i = 0; i < sk_X509_num(trusted); ++i) {
        if (X509_STORE_add_cert(store.get(), sk_X509_value(trusted, i)) == 0)
            failedToPrepare();
    }
    // On success OpenSSL hands back a reference that the caller must free. It goes into `owned`
    // before the result is tested, so both outcomes release it.
    X509 *signer = nullptr;
    // Emptied just before the verification, so that the detail added to the refusal comes from
    // this call alone.
    ERR_clear_error();
    // The CA file's certificates also serve to find a signer whose certificate the response lacks.
    const int verified =
        TS_RESP_verify_signature(TS_RESP_get_token(response), trusted, store.get(), &signer);
    Certificate owned(signer);
    if (verified != 1 || owned == nullptr) {
        refusal = withLibraryErrors(
            QStringLiteral("La signature de la réponse d'horodatage %1 n'est pas reconnue : elle "
                           "est fausse, ou son certificat n'est pas un certificat d'horodatage "
                           "émis par l'autorité de certification de %2")
                .arg(shown(path), shown(caPath)));
        owned.reset();
    }
    return owned;
}

// Empty when the token stamps the SHA-256 of `message`; otherwise why not.
QString imprintRefusal(TS_TST_INFO *info, const QByteArray &message, const QString &path)
{
    // The imprint, algorithm and digest are borrowed from `info`, which belongs to the response;
    // nothing here is freed.
    TS_MSG_IMPRINT *imprint = TS_TST_INFO_get_msg_imprint(info);
    const ASN1_OBJECT *algorithm = nullptr;
    X509_ALGOR_get0(&algorithm, nullptr, nullptr, TS_MSG_IMPRINT_get_algo(imprint));
    const ASN1_OCTET_STRING *digest = TS_MSG_IMPRINT_get_msg(imprint);
    const QByteArray expected = sha256(message);
    // The algorithm is compared as well as the bytes, since another 256-bit hash also gives 32
    // bytes. The length is tested before the content.
    const bool same = OBJ_obj2nid(algorithm) == NID_sha256 &&
                      ASN1_STRING_length(digest) == expected.size() &&
                      QByteArray(reinterpret_cast<const char *>(ASN1_STRING_get0_data(digest)),
                                 ASN1_STRING_length(digest)) == expected;
    if (same)
        return {};
    return QStringLiteral("La réponse d'horodatage %1 ne porte pas sur ce point de contrôle : "
                          "l'empreinte qu'elle horodate n'est pas le SHA-256 du point de contrôle")
        .arg(shown(path));
}

// Converts the token's time to a UTC QDateTime. ASN1_TIME_to_tm validates the text and fills the
// whole seconds; an unreadable time throws instead of giving an invalid date.
QDateTime generalizedTime(const ASN1_GENERALIZEDTIME *time, const QString &path)
{
    tm fields{};
    if (ASN1_TIME_to_tm(time, &fields) != 1) {
        ERR_clear_error();
        throw Error(
            QStringLiteral("L'heure de la réponse d'horodatage %1 est illisible").arg(shown(path)));
    }
    // OpenSSL reads the seconds; the fraction ("…SS.fffZ") is read here, to the millisecond.
    const QByteArray text(reinterpret_cast<const char *>(ASN1_STRING_get0_data(time)),
                          ASN1_STRING_length(time));
    int milliseconds = 0;
    const qsizetype dot = text.indexOf('.');
    // Each digit after the dot weighs a tenth of the one before, from 100 ms down to 1 ms. ".25Z"
    // gives 2 x 100 + 5 x 10 = 250 and stops at the Z; ".1239Z" gives 123, the fourth digit being
    // cut off and not rounded. Without a dot, `dot` is -1 and the loop does not run.
    for (qsizetype i = dot + 1, scale = 100; dot >= 0 && i < text.size() && scale > 0;
         ++i, scale /= 10) {
        if (text.at(i) < '0' || text.at(i) > '9')
            break;
        milliseconds += static_cast<int>((text.at(i) - '0') * scale);
    }
    // struct tm counts years from 1900 and months from 0: January 2024 arrives as 124 and 0.
    return QDateTime(QDate(fields.tm_year + 1900, fields.tm_mon + 1, fields.tm_mday),
                     QTime(fields.tm_hour, fields.tm_min, fields.tm_sec, milliseconds), Qt::UTC);
}

// Goes through a BIGNUM because a serial number may be longer than any built-in integer. 255 comes
// out as "FF".
QString serialText(const ASN1_INTEGER *serial)
{
    const Number number(ASN1_INTEGER_to_BN(serial, nullptr));
    // A failed conversion passes null along, so the single test below covers both steps.
    const Text hex(number == nullptr ? nullptr : BN_bn2hex(number.get()));
    if (hex == nullptr)
        failedToPrepare();
    return QString::fromLatin1(hex.get());
}

// Prints the subject in RFC 2253 form. Clearing ASN1_STRFLGS_ESC_MSB keeps accented letters as
// they are instead of backslash escapes of their bytes.
QString subjectText(X509 *certificate)
{
    const Memory output(BIO_new(BIO_s_mem()));
    if (output == nullptr || X509_NAME_print_ex(output.get(), X509_get_subject_name(certificate), 0,
                                                XN_FLAG_RFC2253 & ~ASN1_STRFLGS_ESC_MSB) < 0)
        failedToPrepare();
    char *data = nullptr;
    // The data stays in the BIO's buffer and has no terminating zero; it is copied with its length
    // before `output` is freed.
    const long length = BIO_get_mem_data(output.get(), &data);
    return QString::fromUtf8(data, length);
}

} // namespace

// Fills the request step by step; any step that fails throws through failedToPrepare, so no
// partial query is returned. Two calls with the same message differ by their random nonce.
QByteArray makeQuery(const QByteArray &message)
{
    ERR_clear_error();
    const QByteArray digest = sha256(message);
    const Algorithm algorithm(X509_ALGOR_new());
    const Imprint imprint(TS_MSG_IMPRINT_new());
    const Request request(TS_REQ_new());
    if (algorithm == nullptr || imprint == nullptr || request == nullptr ||
        X509_ALGOR_set0(algorithm.get(), OBJ_nid2obj(NID_sha256), V_ASN1_NULL, nullptr) != 1 ||
        TS_MSG_IMPRINT_set_algo(imprint.get(), algorithm.get()) != 1 ||
        TS_MSG_IMPRINT_set_msg(imprint.get(), const_cast<unsigned char *>(bytesOf(digest)),
                               static_cast<int>(digest.size())) != 1 ||
        TS_REQ_set_version(request.get(), 1) != 1 ||
        TS_REQ_set_msg_imprint(request.get(), imprint.get()) != 1 ||
        TS_REQ_set_cert_req(request.get(), 1) != 1)
        failedToPrepare();

    // The nonce lets whoever sends the query match the response to it.
    std::array<unsigned char, 8> random{};
    if (RAND_bytes(random.data(), static_cast<int>(random.size())) != 1)
        failedToPrepare();
    // Reads the 8 bytes as one unsigned big-endian number, so the nonce is not negative. Leading
    // zero bytes vanish, which can shorten the encoded query.
    const Number number(BN_bin2bn(random.data(), static_cast<int>(random.size()), nullptr));
    const Integer nonce(number == nullptr ? nullptr : BN_to_ASN1_INTEGER(number.get(), nullptr));
    if (nonce == nullptr || TS_REQ_set_nonce(request.get(), nonce.get()) != 1)
        failedToPrepare();

    // Encoded in two passes: with null, i2d_TS_REQ just returns the length; the second call writes
    // into the buffer of that size.
    const int length = i2d_TS_REQ(request.get(), nullptr);
    if (length <= 0)
        failedToPrepare();
    QByteArray der(length, '\0');
    // i2d_TS_REQ advances the pointer it is given past the last byte written, so it gets a
    // separate cursor.
    auto *cursor = reinterpret_cast<unsigned char *>(der.data());
    if (i2d_TS_REQ(request.get(), &cursor) != length)
        failedToPrepare();
    return der;
}

// Each early return leaves `verified` false with a finding that says why. Errors in the files
// themselves are thrown before any finding is made.
Verification verifyResponse(const QString &responsePath, const QString &caCertPath,
                            const QByteArray &message)
{
    ERR_clear_error();
    const QByteArray der = readFile(responsePath, QStringLiteral("de la réponse d'horodatage"));
    const QByteArray pem = readFile(caCertPath, QStringLiteral("du certificat de l'autorité"));
    const Response response = parseResponse(der, responsePath);
    const Certificates trusted = readCertificates(pem, caCertPath);
    Verification result;
    // The status comes first because a response that grants nothing normally has no token, and the
    // steps below read the token.
    result.finding = grantRefusal(response.get(), responsePath);
    if (!result.finding.isEmpty())
        return result;
    const Certificate signer =
        verifiedSigner(response.get(), trusted.get(), responsePath, caCertPath, result.finding);
    if (signer == nullptr)
        return result;
    // Read after the signature has been accepted, so the digest, time and serial number come from
    // signed content. `info` belongs to `response`.
    TS_TST_INFO *info = TS_RESP_get_tst_info(response.get());
    result.finding = imprintRefusal(info, message, responsePath);
    if (!result.finding.isEmpty())
        return result;
    // Reading the time or the texts can still throw, so `verified` is set once the stamp is
    // complete.
    result.stamp = Stamp{generalizedTime(TS_TST_INFO_get_time(info), responsePath),
                         subjectText(signer.get()), serialText(TS_TST_INFO_get_serial(info))};
    result.verified = true;
    return result;
}

} // namespace timestamp
