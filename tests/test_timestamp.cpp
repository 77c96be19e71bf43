#include "data/common/error.h"
#include "tests/support/error_of.h"
#include "tests/support/program_run.h"
#include "tests/support/testsupport.h"
#include "tools/timestamp_token.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QLocale>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

namespace {

// A checkpoint note as an auditor keeps it: what the stamp is for.
const QByteArray kCheckpoint("cfp-journal/checkpoint\n"
                             "3f2c9a4e-7d1b-4c55-9e0a-1b2c3d4e5f60\n"
                             "12\n"
                             "QUJDREVGR0hJSktMTU5PUFFSU1RVVldYWVphYmNkZWY=\n"
                             "\n"
                             "\xe2\x80\x94 poste-labo-01 c2lnbmF0dXJl\n");

// One openssl configuration for the certificates and the authority's reply.
// The times carry milliseconds, the digests accepted are SHA-256 and SHA-512.
const QString kConfig = QStringLiteral(R"([ req ]
distinguished_name = dn
prompt = no
[ dn ]
CN = unused
[ ca_ext ]
basicConstraints = critical, CA:TRUE
keyUsage = critical, keyCertSign, cRLSign
subjectKeyIdentifier = hash
[ tsa_ext ]
basicConstraints = critical, CA:FALSE
keyUsage = critical, digitalSignature
extendedKeyUsage = critical, timeStamping
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
[ tsa ]
default_tsa = tsa_config
[ tsa_config ]
serial = %1
crypto_device = builtin
signer_digest = sha256
default_policy = 1.3.6.1.4.1.55555.1
digests = sha256, sha512
accuracy = secs:1
clock_precision_digits = 3
ordering = yes
tsa_name = yes
ess_cert_id_chain = no
ess_cert_id_alg = sha256
)");

bool writeFile(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

QByteArray fileBytes(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

QString shown(const QString &path)
{
    return QDir::toNativeSeparators(path);
}

// A CA and the time-stamping authority it certifies, made with openssl.
struct Authority {
    QString folder;
    QString config;
    QString caCert;
    QString tsaCert;
    QString tsaKey;
    QString subject; // of the authority's certificate, in RFC 2253 order
};

// How a bad response is refused: a file that cannot be read as what it
// should be throws; a response that reads but does not prove the checkpoint
// is a finding, with OpenSSL's own words after it where they say more.
enum class Refusal { Thrown, Finding, FindingWithDetail };

} // namespace

class TestTimestamp : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void queryIsWhatOpensslAnswers();
    void queriesCarryTheirOwnNonce();
    void goodResponseGivesTheStamp_data();
    void goodResponseGivesTheStamp();
    void badResponseIsRefused_data();
    void badResponseIsRefused();

private:
    // Runs openssl; false with m_failure set when it fails.
    bool openssl(const QStringList &arguments, QString *out = nullptr);
    bool makeAuthority(const QString &name, const QString &tsaSubject, const QString &tsaRdn,
                       Authority &authority);
    // The authority's reply to a query file, written to `responsePath`.
    bool reply(const Authority &authority, const QString &queryPath, const QString &responsePath);
    // A query made by openssl itself from the checkpoint's bytes.
    bool opensslQuery(const QStringList &options, const QString &queryPath);
    QString path(const QString &name) const { return m_dir.filePath(name); }

    QString m_openssl;
    QString m_failure;
    QTemporaryDir m_dir;
    Authority m_authority;
    Authority m_other;
};

bool TestTimestamp::openssl(const QStringList &arguments, QString *out)
{
    const testsupport::ProgramRun run = testsupport::runProgram(m_openssl, arguments);
    if (run.exitCode != 0) {
        m_failure = QStringLiteral("openssl %1\n%2").arg(arguments.join(u' '), run.describe());
        return false;
    }
    if (out != nullptr)
        *out = run.out;
    return true;
}

bool TestTimestamp::makeAuthority(const QString &name, const QString &tsaSubject,
                                  const QString &tsaRdn, Authority &authority)
{
    authority.folder = path(name);
    if (!QDir().mkpath(authority.folder)) {
        m_failure = QStringLiteral("cannot make ") + authority.folder;
        return false;
    }
    const auto in = [&](const QString &file) { return authority.folder + u'/' + file; };
    authority.config = in(QStringLiteral("openssl.cnf"));
    authority.caCert = in(QStringLiteral("ca.pem"));
    authority.tsaCert = in(QStringLiteral("tsa.pem"));
    authority.tsaKey = in(QStringLiteral("tsa.key"));
    authority.subject = tsaRdn;
    if (!writeFile(authority.config, kConfig.arg(in(QStringLiteral("serial"))).toUtf8()) ||
        !writeFile(in(QStringLiteral("serial")), "01\n")) {
        m_failure = QStringLiteral("cannot write in ") + authority.folder;
        return false;
    }
    const QStringList newKey{QStringLiteral("-newkey"), QStringLiteral("ec"),
                             QStringLiteral("-pkeyopt"), QStringLiteral("ec_paramgen_curve:P-256"),
                             QStringLiteral("-nodes")};
    return openssl(QStringList{QStringLiteral("req"), QStringLiteral("-config"), authority.config,
                               QStringLiteral("-x509"), QStringLiteral("-new")}
                   << newKey
                   << QStringList{QStringLiteral("-keyout"), in(QStringLiteral("ca.key")),
                                  QStringLiteral("-out"), authority.caCert, QStringLiteral("-days"),
                                  QStringLiteral("30"), QStringLiteral("-utf8"),
                                  QStringLiteral("-subj"), QStringLiteral("/CN=%1 CA").arg(name),
                                  QStringLiteral("-extensions"), QStringLiteral("ca_ext")}) &&
           openssl(QStringList{QStringLiteral("req"), QStringLiteral("-config"), authority.config,
                               QStringLiteral("-new")}
                   << newKey
                   << QStringList{QStringLiteral("-keyout"), authority.tsaKey,
                                  QStringLiteral("-out"), in(QStringLiteral("tsa.csr")),
                                  QStringLiteral("-utf8"), QStringLiteral("-subj"), tsaSubject}) &&
           openssl({QStringLiteral("x509"), QStringLiteral("-req"), QStringLiteral("-in"),
                    in(QStringLiteral("tsa.csr")), QStringLiteral("-CA"), authority.caCert,
                    QStringLiteral("-CAkey"), in(QStringLiteral("ca.key")),
                    QStringLiteral("-set_serial"), QStringLiteral("2"), QStringLiteral("-days"),
                    QStringLiteral("30"), QStringLiteral("-extfile"), authority.config,
                    QStringLiteral("-extensions"), QStringLiteral("tsa_ext"),
                    QStringLiteral("-out"), authority.tsaCert});
}

bool TestTimestamp::reply(const Authority &authority, const QString &queryPath,
                          const QString &responsePath)
{
    return openssl({QStringLiteral("ts"), QStringLiteral("-reply"), QStringLiteral("-config"),
                    authority.config, QStringLiteral("-queryfile"), queryPath,
                    QStringLiteral("-signer"), authority.tsaCert, QStringLiteral("-inkey"),
                    authority.tsaKey, QStringLiteral("-out"), responsePath});
}

bool TestTimestamp::opensslQuery(const QStringList &options, const QString &queryPath)
{
    return openssl(QStringList{QStringLiteral("ts"), QStringLiteral("-query"),
                               QStringLiteral("-data"), path(QStringLiteral("checkpoint.txt"))}
                   << options << QStringList{QStringLiteral("-out"), queryPath});
}

void TestTimestamp::initTestCase()
{
    m_openssl = QStandardPaths::findExecutable(QStringLiteral("openssl"));
    CFP_SKIP_UNLESS(!m_openssl.isEmpty(),
                    QStringLiteral("needs the openssl command (package openssl)"));
    QVERIFY(m_dir.isValid());
    QVERIFY(writeFile(path(QStringLiteral("checkpoint.txt")), kCheckpoint));
    QVERIFY2(makeAuthority(QStringLiteral("hospital"),
                           QStringLiteral("/O=Laboratoire de test/CN=Autorité d'horodatage"),
                           QStringLiteral("CN=Autorité d'horodatage,O=Laboratoire de test"),
                           m_authority),
             qPrintable(m_failure));
    QVERIFY2(makeAuthority(QStringLiteral("elsewhere"), QStringLiteral("/CN=Autre horodatage"),
                           QStringLiteral("CN=Autre horodatage"), m_other),
             qPrintable(m_failure));

    // Every response the cases read, made once.
    const QByteArray query = timestamp::makeQuery(kCheckpoint);
    QVERIFY(writeFile(path(QStringLiteral("checkpoint.tsq")), query));
    QVERIFY(writeFile(path(QStringLiteral("other.tsq")),
                      timestamp::makeQuery(QByteArrayLiteral("another checkpoint"))));
    QVERIFY2(reply(m_authority, path(QStringLiteral("checkpoint.tsq")),
                   path(QStringLiteral("good.tsr"))),
             qPrintable(m_failure));
    QVERIFY2(
        reply(m_authority, path(QStringLiteral("other.tsq")), path(QStringLiteral("other.tsr"))),
        qPrintable(m_failure));
    QVERIFY2(reply(m_other, path(QStringLiteral("checkpoint.tsq")),
                   path(QStringLiteral("untrusted.tsr"))),
             qPrintable(m_failure));
    // Without "-cert" the response carries no certificate: the CA file must name the signer.
    QVERIFY2(opensslQuery({QStringLiteral("-sha256")}, path(QStringLiteral("nocert.tsq"))),
             qPrintable(m_failure));
    QVERIFY2(
        reply(m_authority, path(QStringLiteral("nocert.tsq")), path(QStringLiteral("nocert.tsr"))),
        qPrintable(m_failure));
    // SHA-1 is not among the authority's digests: it rejects the query.
    QVERIFY2(opensslQuery({QStringLiteral("-sha1"), QStringLiteral("-cert")},
                          path(QStringLiteral("sha1.tsq"))),
             qPrintable(m_failure));
    QVERIFY2(
        reply(m_authority, path(QStringLiteral("sha1.tsq")), path(QStringLiteral("rejected.tsr"))),
        qPrintable(m_failure));
    // A genuine stamp of the same bytes, under another digest than the checkpoint's.
    QVERIFY2(opensslQuery({QStringLiteral("-sha512"), QStringLiteral("-cert")},
                          path(QStringLiteral("sha512.tsq"))),
             qPrintable(m_failure));
    QVERIFY2(
        reply(m_authority, path(QStringLiteral("sha512.tsq")), path(QStringLiteral("sha512.tsr"))),
        qPrintable(m_failure));

    const QByteArray good = fileBytes(path(QStringLiteral("good.tsr")));
    QVERIFY(good.size() > 100);
    QByteArray altered = good;
    // The DER ends with the signature's own bytes: the token still reads, its signature fails.
    altered[altered.size() - 1] = static_cast<char>(altered.at(altered.size() - 1) ^ 0x01);
    QVERIFY(writeFile(path(QStringLiteral("altered.tsr")), altered));
    QVERIFY(writeFile(path(QStringLiteral("truncated.tsr")), good.left(good.size() / 2)));
    QVERIFY(writeFile(path(QStringLiteral("trailing.tsr")), good + QByteArrayLiteral("\n")));
    QVERIFY(writeFile(path(QStringLiteral("garbage.tsr")),
                      QByteArrayLiteral("Ceci n'est pas une réponse d'horodatage.\n")));
    QVERIFY(writeFile(path(QStringLiteral("empty.tsr")), QByteArray()));
    QVERIFY(writeFile(path(QStringLiteral("not-a-cert.pem")),
                      QByteArrayLiteral("-----BEGIN PRIVATE KEY-----\nAAAA\n")));
    QVERIFY(writeFile(path(QStringLiteral("bundle.pem")),
                      fileBytes(m_authority.caCert) + fileBytes(m_authority.tsaCert)));
    QVERIFY(QDir().mkpath(path(QStringLiteral("folder.tsr"))));
}

void TestTimestamp::queryIsWhatOpensslAnswers()
{
    // OpenSSL reads the query, its authority answers it, and OpenSSL's own
    // check of that answer against the query and the checkpoint's bytes passes.
    const QString queryPath = path(QStringLiteral("query-check.tsq"));
    const QString responsePath = path(QStringLiteral("query-check.tsr"));
    QVERIFY(writeFile(queryPath, timestamp::makeQuery(kCheckpoint)));
    QString text;
    QVERIFY2(openssl({QStringLiteral("ts"), QStringLiteral("-query"), QStringLiteral("-in"),
                      queryPath, QStringLiteral("-text")},
                     &text),
             qPrintable(m_failure));
    QVERIFY2(text.contains(QStringLiteral("Version: 1\n")), qPrintable(text));
    QVERIFY2(text.contains(QStringLiteral("Hash Algorithm: sha256\n")), qPrintable(text));
    QVERIFY2(text.contains(QStringLiteral("Certificate required: yes\n")), qPrintable(text));
    QVERIFY2(reply(m_authority, queryPath, responsePath), qPrintable(m_failure));
    QString verified;
    QVERIFY2(openssl({QStringLiteral("ts"), QStringLiteral("-verify"), QStringLiteral("-queryfile"),
                      queryPath, QStringLiteral("-in"), responsePath, QStringLiteral("-CAfile"),
                      m_authority.caCert},
                     &verified),
             qPrintable(m_failure));
    QVERIFY2(verified.contains(QStringLiteral("Verification: OK")), qPrintable(verified));
    QVERIFY2(openssl({QStringLiteral("ts"), QStringLiteral("-verify"), QStringLiteral("-data"),
                      path(QStringLiteral("checkpoint.txt")), QStringLiteral("-in"), responsePath,
                      QStringLiteral("-CAfile"), m_authority.caCert},
                     &verified),
             qPrintable(m_failure));
    QVERIFY2(verified.contains(QStringLiteral("Verification: OK")), qPrintable(verified));
}

void TestTimestamp::queriesCarryTheirOwnNonce()
{
    static const QRegularExpression nonceLine(QStringLiteral("\nNonce: 0x([0-9A-F]+)\n"));
    QStringList nonces;
    for (int i = 0; i < 2; ++i) {
        const QString queryPath = path(QStringLiteral("nonce-%1.tsq").arg(i));
        QVERIFY(writeFile(queryPath, timestamp::makeQuery(kCheckpoint)));
        QString text;
        QVERIFY2(openssl({QStringLiteral("ts"), QStringLiteral("-query"), QStringLiteral("-in"),
                          queryPath, QStringLiteral("-text")},
                         &text),
                 qPrintable(m_failure));
        const QRegularExpressionMatch match = nonceLine.match(text);
        QVERIFY2(match.hasMatch(), qPrintable(text));
        // 64 bits at most, as sixteen hexadecimal digits.
        QVERIFY2(match.captured(1).size() <= 16, qPrintable(text));
        nonces << match.captured(1);
    }
    QVERIFY2(nonces.at(0) != nonces.at(1), qPrintable(nonces.join(u' ')));
}

void TestTimestamp::goodResponseGivesTheStamp_data()
{
    QTest::addColumn<QString>("response");
    QTest::addColumn<QString>("caFile");

    QTest::newRow("a response to the checkpoint's query verifies")
        << path(QStringLiteral("good.tsr")) << m_authority.caCert;
    QTest::newRow("a response without its certificate verifies when the CA file holds it")
        << path(QStringLiteral("nocert.tsr")) << path(QStringLiteral("bundle.pem"));
}

void TestTimestamp::goodResponseGivesTheStamp()
{
    QFETCH(QString, response);
    QFETCH(QString, caFile);

    timestamp::Verification result;
    QVERIFY_THROWS_NO_EXCEPTION(result = timestamp::verifyResponse(response, caFile, kCheckpoint));
    QVERIFY2(result.verified, qPrintable(result.finding));
    QCOMPARE(result.finding, QString());
    const timestamp::Stamp &stamp = result.stamp;

    // What OpenSSL itself reads in the same response.
    QString text;
    QVERIFY2(openssl({QStringLiteral("ts"), QStringLiteral("-reply"), QStringLiteral("-in"),
                      response, QStringLiteral("-text")},
                     &text),
             qPrintable(m_failure));
    // OpenSSL leaves out the fraction's trailing zeros, as the DER form does: ".9" is 900 ms.
    static const QRegularExpression timeLine(
        QStringLiteral("\nTime stamp: (\\w{3} +\\d+) (\\d\\d:\\d\\d:\\d\\d)(?:\\.(\\d{1,3}))? "
                       "(\\d{4}) GMT\n"));
    static const QRegularExpression serialLine(QStringLiteral("\nSerial number: 0x([0-9A-F]+)\n"));
    const QRegularExpressionMatch time = timeLine.match(text);
    const QRegularExpressionMatch serial = serialLine.match(text);
    QVERIFY2(time.hasMatch() && serial.hasMatch(), qPrintable(text));
    QDateTime expected = QLocale::c().toDateTime(
        QStringLiteral("%1 %2 %3")
            .arg(time.captured(1).simplified(), time.captured(2), time.captured(4)),
        QStringLiteral("MMM d HH:mm:ss yyyy"));
    expected.setTimeSpec(Qt::UTC);
    expected = expected.addMSecs(time.captured(3).leftJustified(3, u'0').toInt());
    QVERIFY2(expected.isValid(), qPrintable(time.captured(1)));

    QCOMPARE(stamp.genTimeUtc, expected);
    QCOMPARE(stamp.genTimeUtc.timeSpec(), Qt::UTC);
    QCOMPARE(stamp.serial, serial.captured(1));
    QCOMPARE(stamp.authority, m_authority.subject);
}

void TestTimestamp::badResponseIsRefused_data()
{
    QTest::addColumn<QString>("response");
    QTest::addColumn<QString>("caFile");
    // The French message, %1 standing for the response file and %2 for the CA file.
    QTest::addColumn<QString>("expected");
    QTest::addColumn<Refusal>("refusal");

    const QString good = path(QStringLiteral("good.tsr"));
    const QString ca = m_authority.caCert;
    const QString notResponse = QStringLiteral("Le fichier %1 n'est pas une réponse d'horodatage "
                                               "(RFC 3161, forme DER) : il est tronqué ou d'un "
                                               "autre format");
    const QString untrusted =
        QStringLiteral("La signature de la réponse d'horodatage %1 n'est pas reconnue : elle est "
                       "fausse, ou son certificat n'est pas un certificat d'horodatage émis par "
                       "l'autorité de certification de %2");
    const QString otherCheckpoint =
        QStringLiteral("La réponse d'horodatage %1 ne porte pas sur ce point de contrôle : "
                       "l'empreinte qu'elle horodate n'est pas le SHA-256 du point de contrôle");

    QTest::newRow("a response for another checkpoint")
        << path(QStringLiteral("other.tsr")) << ca << otherCheckpoint << Refusal::Finding;
    QTest::newRow("a stamp of the checkpoint under another digest than SHA-256")
        << path(QStringLiteral("sha512.tsr")) << ca << otherCheckpoint << Refusal::Finding;
    QTest::newRow("a response signed by an authority the CA does not certify")
        << path(QStringLiteral("untrusted.tsr")) << ca << untrusted << Refusal::FindingWithDetail;
    QTest::newRow("a good response checked against another CA")
        << good << m_other.caCert << untrusted << Refusal::FindingWithDetail;
    QTest::newRow("a response whose signature was altered")
        << path(QStringLiteral("altered.tsr")) << ca << untrusted << Refusal::FindingWithDetail;
    QTest::newRow("a response without its certificate, the CA file not holding it")
        << path(QStringLiteral("nocert.tsr")) << ca << untrusted << Refusal::FindingWithDetail;
    QTest::newRow("a truncated response")
        << path(QStringLiteral("truncated.tsr")) << ca << notResponse << Refusal::Thrown;
    QTest::newRow("a response followed by other bytes")
        << path(QStringLiteral("trailing.tsr")) << ca << notResponse << Refusal::Thrown;
    QTest::newRow("a text file") << path(QStringLiteral("garbage.tsr")) << ca << notResponse
                                 << Refusal::Thrown;
    QTest::newRow("an empty file")
        << path(QStringLiteral("empty.tsr")) << ca << notResponse << Refusal::Thrown;
    QTest::newRow("the query given in place of the response")
        << path(QStringLiteral("checkpoint.tsq")) << ca
        << QStringLiteral("Le fichier %1 est une demande d'horodatage, pas une réponse : c'est la "
                          "demande à envoyer à l'autorité d'horodatage, qui renvoie la réponse à "
                          "vérifier")
        << Refusal::Thrown;
    QTest::newRow("a response the authority rejected")
        << path(QStringLiteral("rejected.tsr")) << ca
        << QStringLiteral("La réponse d'horodatage %1 n'accorde pas d'horodatage : demande "
                          "rejetée (algorithme d'empreinte non accepté) ; l'autorité dit : "
                          "« Message digest algorithm is not supported. »")
        << Refusal::Finding;
    QTest::newRow("a missing response file")
        << path(QStringLiteral("absent.tsr")) << ca
        << QStringLiteral("Lecture de la réponse d'horodatage %1 impossible : le fichier "
                          "n'existe pas")
        << Refusal::Thrown;
    QTest::newRow("a folder in place of the response")
        << path(QStringLiteral("folder.tsr")) << ca
        << QStringLiteral("Lecture de la réponse d'horodatage %1 impossible : c'est un dossier")
        << Refusal::Thrown;
    QTest::newRow("a missing CA file")
        << good << path(QStringLiteral("absent.pem"))
        << QStringLiteral("Lecture du certificat de l'autorité %2 impossible : le fichier "
                          "n'existe pas")
        << Refusal::Thrown;
    QTest::newRow("a CA file that holds no certificate")
        << good << path(QStringLiteral("not-a-cert.pem"))
        << QStringLiteral("Le fichier %2 ne contient aucun certificat (forme PEM, « -----BEGIN "
                          "CERTIFICATE----- ») de l'autorité de certification")
        << Refusal::Thrown;
}

void TestTimestamp::badResponseIsRefused()
{
    QFETCH(QString, response);
    QFETCH(QString, caFile);
    QFETCH(QString, expected);
    QFETCH(Refusal, refusal);

    const QString wanted = QString(expected)
                               .replace(QStringLiteral("%1"), shown(response))
                               .replace(QStringLiteral("%2"), shown(caFile));
    QString message;
    if (refusal == Refusal::Thrown) {
        message =
            testsupport::errorOf([&] { timestamp::verifyResponse(response, caFile, kCheckpoint); });
    } else {
        timestamp::Verification result;
        QVERIFY_THROWS_NO_EXCEPTION(result =
                                        timestamp::verifyResponse(response, caFile, kCheckpoint));
        QVERIFY(!result.verified);
        QVERIFY(result.stamp.genTimeUtc.isNull() && result.stamp.authority.isEmpty());
        message = result.finding;
    }
    // French first, whole; OpenSSL's words, where useful, only after it in parentheses.
    if (refusal != Refusal::FindingWithDetail) {
        QCOMPARE(message, wanted);
        return;
    }
    const QString opening = wanted + QStringLiteral(" (détail d'OpenSSL : ");
    QVERIFY2(message.startsWith(opening) && message.size() > opening.size() + 1 &&
                 message.endsWith(u')'),
             qPrintable(message));
}

int main(int argc, char **argv)
{
    testsupport::prepareProcess();
    QCoreApplication app(argc, argv);
    TestTimestamp test;
    return QTest::qExec(&test, argc, argv);
}

#include "test_timestamp.moc"
