#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QString>

// Trusted time stamps (RFC 3161) of a journal checkpoint: the query for the
// hospital's time-stamping authority and the check of its response, offline,
// against the authority's CA certificate. Built on OpenSSL's libcrypto.
namespace timestamp {

// A DER TimeStampReq: SHA-256 imprint of `message`, a random 64-bit nonce,
// and the authority's certificate asked for in the response.
QByteArray makeQuery(const QByteArray &message);

// What a verified response tells.
struct Stamp {
    QDateTime genTimeUtc; // the authority's time, in UTC, to the millisecond it gives
    QString authority;    // subject of the certificate that signed the token (RFC 2253)
    QString serial;       // the token's serial number, hexadecimal
};

// What the check of a response found.
struct Verification {
    bool verified = false;
    QString finding; // when not verified: why, in French, naming the file
    Stamp stamp;     // when verified
};

// Reads the DER TimeStampResp in `responsePath` and checks that the authority
// granted it, that its token's signature and certificate chain to the PEM
// certificate(s) in `caCertPath` (the signer being a time-stamping
// certificate), and that it stamps the SHA-256 of `message`; a response that
// fails one of these is a finding. Throws Error, naming the file, when a file
// cannot be read, the response file is no time-stamp response (a query, a
// truncated file, other bytes) or the CA file holds no certificate.
Verification verifyResponse(const QString &responsePath, const QString &caCertPath,
                            const QByteArray &message);

} // namespace timestamp
