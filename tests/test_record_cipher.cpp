/*
 * Seals and opens records through a key derived from a password and stored parameters, and checks
 * what has to be refused. initTestCase() derives one key at the cheaper of the two costs; the
 * later slots share it through m_key and leave it unchanged, so none depends on another having
 * run. A seal is checked by opening it again with the same key, a key derived anew or a wrong one.
 * Expected refusals of open() go through opens(), which also checks the wording of the error.
 */
#include "data/common/error.h"
#include "data/config/record_cipher.h"
#include "tests/support/error_of.h"
#include "tests/support/testsupport.h"

#include <optional>
#include <QCoreApplication>
#include <QTest>
#include <utility>

using recordcipher::KdfParams;
using recordcipher::Key;

namespace {

// Stored layout: 24-byte nonce, ciphertext, 16-byte tag.
constexpr qsizetype kNonceBytes = 24;
constexpr qsizetype kTagBytes = 16;

// Holds a non-ASCII letter on purpose. wrongPasswordIsRefused_data() spells out a variant that
// differs only in the case of its first letter, so the two have to change together.
const QString kPassword = QStringLiteral("mot de passe d'intégration");
// 46 bytes, all ASCII. sealedBytesHideThePlaintext() searches for parts of this text by their
// spelling, and a part that no longer occurs here would make its checks pass for nothing.
const QByteArray kRecord = QByteArrayLiteral("ServeurPatho=sqlsrv01;Password=Secret-Patho-42");
const QByteArray kIdentity = QByteArrayLiteral("Configinteg.adt#1");

// Turns an exception from open() into a yes or no: an empty text means that the record opened. An
// error thrown without a text would look the same, so it has a marker of its own, which ends the
// program through qFatal(). The plaintext is dropped; tests that compare it call open()
// themselves.
bool opens(const Key &key, const QByteArray &sealed, const QByteArray &associatedData)
{
    const QString message = testsupport::errorOf([&] { key.open(sealed, associatedData); });
    // The refusal must say why without echoing what was refused.
    if (message == testsupport::kErrorWithoutMessage || message.contains(kPassword))
        qFatal("unexpected refusal message");
    return message.isEmpty();
}

} // namespace

// QtTest runs initTestCase() first, and calls each slot once for each row that the slot of the
// same name ending in _data has added.
class TestRecordCipher : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void roundTrip_data();
    void roundTrip();
    void wrongPasswordIsRefused_data();
    void wrongPasswordIsRefused();
    void alteredRecordIsRefused_data();
    void alteredRecordIsRefused();
    void otherAssociatedDataIsRefused();
    void sealedBytesHideThePlaintext();
    void twoSealsOfTheSameRecordDiffer();
    void invalidParametersAreRefused_data();
    void invalidParametersAreRefused();
    void storedCostIsBounded_data();
    void storedCostIsBounded();
    void movedKeyKeepsWorking();
    void interactiveCostWorks();

private:
    // The salt and limits that m_key was derived with. Tests derive the same key again from them,
    // or copy them and change one part.
    KdfParams m_params;
    // Optional because a Key needs its parameters when it is built, and they exist only once
    // initTestCase() has run. The tests dereference it without a check.
    std::optional<Key> m_key;
};

void TestRecordCipher::initTestCase()
{
    m_params = recordcipher::newParams(false);
    m_key.emplace(kPassword, m_params);
}

void TestRecordCipher::roundTrip_data()
{
    QTest::addColumn<QByteArray>("plaintext");
    QTest::addColumn<QByteArray>("associatedData");

    QTest::newRow("a settings record comes back as sealed") << kRecord << kIdentity;
    QTest::newRow("an empty record comes back empty") << QByteArray() << kIdentity;
    QTest::newRow("a record without associated data comes back") << kRecord << QByteArray();
    // The explicit lengths matter: without them QByteArray would stop at the leading NUL and both
    // values would be empty.
    QTest::newRow("binary bytes come back unchanged")
        << QByteArray("\0\x01\xff\n\r", 5) << QByteArray("\0", 1);
    QTest::newRow("a large record comes back") << QByteArray(100000, 'x') << kIdentity;
}

void TestRecordCipher::roundTrip()
{
    QFETCH(QByteArray, plaintext);
    QFETCH(QByteArray, associatedData);

    const QByteArray sealed = m_key->seal(plaintext, associatedData);
    // Sealing adds exactly 24 + 16 = 40 bytes and no padding: the empty record becomes 40 bytes
    // long, the large one 100040.
    QCOMPARE(sealed.size(), kNonceBytes + plaintext.size() + kTagBytes);
    QCOMPARE(m_key->open(sealed, associatedData), plaintext);

    // A key derived again from the same password and parameters opens it too.
    const Key again(kPassword, m_params);
    QCOMPARE(again.open(sealed, associatedData), plaintext);
}

void TestRecordCipher::wrongPasswordIsRefused_data()
{
    QTest::addColumn<QString>("password");

    QTest::newRow("a password differing in case is refused")
        << QStringLiteral("Mot de passe d'intégration");
    QTest::newRow("a password missing its last character is refused") << kPassword.chopped(1);
    QTest::newRow("an empty password is refused") << QString();
}

void TestRecordCipher::wrongPasswordIsRefused()
{
    QFETCH(QString, password);

    const QByteArray sealed = m_key->seal(kRecord, kIdentity);
    // Built outside opens(), so a wrong password, even an empty one, has to give a key without
    // throwing. The refusal is expected from open().
    const Key wrong(password, m_params);
    QVERIFY(!opens(wrong, sealed, kIdentity));
    // The right key still opens the same bytes, which shows that the refusal came from the
    // password and not from a bad seal.
    QVERIFY(opens(*m_key, sealed, kIdentity));
}

// A row either flips a byte at `offset` or cuts the record to `truncateTo` bytes; -1 turns the
// other change off.
void TestRecordCipher::alteredRecordIsRefused_data()
{
    QTest::addColumn<int>("offset");
    QTest::addColumn<int>("truncateTo");

    // 24 + 46 + 16 = 86 bytes for kRecord. The rows therefore flip bytes 3, 24, 47 and 85, or cut
    // the record to 85, 39 and 0 bytes.
    const int sealedSize = int(kNonceBytes + kRecord.size() + kTagBytes);
    QTest::newRow("a changed nonce byte is refused") << 3 << -1;
    QTest::newRow("a changed first ciphertext byte is refused") << int(kNonceBytes) << -1;
    QTest::newRow("a changed middle ciphertext byte is refused")
        << int(kNonceBytes + kRecord.size() / 2) << -1;
    QTest::newRow("a changed tag byte is refused") << sealedSize - 1 << -1;
    QTest::newRow("a record cut by one byte is refused") << -1 << sealedSize - 1;
    QTest::newRow("a record shorter than nonce and tag is refused")
        << -1 << int(kNonceBytes + kTagBytes - 1);
    QTest::newRow("an empty record is refused") << -1 << 0;
}

void TestRecordCipher::alteredRecordIsRefused()
{
    QFETCH(int, offset);
    QFETCH(int, truncateTo);

    QByteArray sealed = m_key->seal(kRecord, kIdentity);
    QVERIFY(opens(*m_key, sealed, kIdentity));
    // XOR with 1 changes the byte whatever its value was; writing a fixed value could leave it as
    // it is.
    if (offset >= 0)
        sealed[offset] = char(sealed[offset] ^ 0x01);
    if (truncateTo >= 0)
        sealed.truncate(truncateTo);
    QVERIFY(!opens(*m_key, sealed, kIdentity));
}

void TestRecordCipher::otherAssociatedDataIsRefused()
{
    const QByteArray sealed = m_key->seal(kRecord, kIdentity);
    QVERIFY(!opens(*m_key, sealed, QByteArrayLiteral("Configinteg.adt#2")));
    // Leaving the associated data out is refused just as a wrong value is.
    QVERIFY(!opens(*m_key, sealed, QByteArray()));
    QVERIFY(opens(*m_key, sealed, kIdentity));
}

void TestRecordCipher::sealedBytesHideThePlaintext()
{
    const QByteArray sealed = m_key->seal(kRecord, kIdentity);
    QVERIFY(!sealed.contains(kRecord));
    // Parts are searched as well, because a seal that left only some of the bytes readable would
    // still pass the check for the whole record.
    QVERIFY(!sealed.contains(QByteArrayLiteral("Secret-Patho-42")));
    QVERIFY(!sealed.contains(QByteArrayLiteral("Password")));
}

void TestRecordCipher::twoSealsOfTheSameRecordDiffer()
{
    const QByteArray first = m_key->seal(kRecord, kIdentity);
    const QByteArray second = m_key->seal(kRecord, kIdentity);
    QVERIFY(first != second);
    // The nonces are compared on their own: both seals share key, record and associated data, so a
    // new nonce for each seal is what makes them differ.
    QVERIFY(first.left(kNonceBytes) != second.left(kNonceBytes));
    QCOMPARE(m_key->open(first, kIdentity), kRecord);
    QCOMPARE(m_key->open(second, kIdentity), kRecord);

    // A fresh salt gives another key for the same password.
    const KdfParams otherSalt = recordcipher::newParams(false);
    QVERIFY(otherSalt.salt != m_params.salt);
    const Key other(kPassword, otherSalt);
    QVERIFY(!opens(other, first, kIdentity));
}

void TestRecordCipher::invalidParametersAreRefused_data()
{
    QTest::addColumn<QByteArray>("salt");
    QTest::addColumn<quint64>("opsLimit");
    QTest::addColumn<quint64>("memLimit");

    // Valid parameters to start from: each row spoils one value, so the refusal can only come from
    // that one.
    const KdfParams good = recordcipher::newParams(false);
    QTest::newRow("a short salt is refused")
        << good.salt.left(15) << good.opsLimit << good.memLimit;
    QTest::newRow("an empty salt is refused") << QByteArray() << good.opsLimit << good.memLimit;
    QTest::newRow("a zero cost is refused") << good.salt << quint64(0) << good.memLimit;
    QTest::newRow("a memory limit below the minimum is refused")
        << good.salt << good.opsLimit << quint64(1024);
    QTest::newRow("an absurd memory limit is refused")
        << good.salt << good.opsLimit << (quint64(1) << 62);
}

void TestRecordCipher::invalidParametersAreRefused()
{
    QFETCH(QByteArray, salt);
    QFETCH(quint64, opsLimit);
    QFETCH(quint64, memLimit);

    KdfParams params;
    params.salt = salt;
    params.opsLimit = opsLimit;
    params.memLimit = memLimit;
    // The temporary is only constructed: the refusal has to come from the constructor, before
    // anything is sealed or opened.
    QVERIFY_THROWS_EXCEPTION(Error, Key(kPassword, params));
}

// The rows lie close to the limits: 4 passes are accepted and 5 refused, and 268435456 bytes (256
// MiB) plus one is refused. quint64(-1) wraps to 18446744073709551615, as a negative number stored
// in a signed column would.
void TestRecordCipher::storedCostIsBounded_data()
{
    QTest::addColumn<quint64>("opsLimit");
    QTest::addColumn<quint64>("memLimit");
    QTest::addColumn<bool>("accepted");

    QTest::newRow("the fixtures' minimum cost is accepted") << quint64(1) << quint64(8192) << true;
    QTest::newRow("the largest pass count with little memory is accepted")
        << quint64(4) << quint64(8192) << true;
    QTest::newRow("one pass more than the largest is refused")
        << quint64(5) << quint64(8192) << false;
    QTest::newRow("libsodium's largest pass count (a derivation without end) is refused")
        << quint64(4294967295U) << quint64(8192) << false;
    QTest::newRow("a thousand passes is refused") << quint64(1000) << quint64(8192) << false;
    QTest::newRow("a byte more than the largest memory is refused")
        << quint64(1) << quint64(268435456 + 1) << false;
    QTest::newRow("a negative number read back as unsigned is refused")
        << quint64(-1) << quint64(8192) << false;
}

void TestRecordCipher::storedCostIsBounded()
{
    QFETCH(quint64, opsLimit);
    QFETCH(quint64, memLimit);
    QFETCH(bool, accepted);

    // The salt stays valid, so a refusal can only be about the cost.
    KdfParams params = m_params;
    params.opsLimit = opsLimit;
    params.memLimit = memLimit;
    if (accepted) {
        std::optional<Key> key;
        QVERIFY_THROWS_NO_EXCEPTION(key.emplace(kPassword, params));
        QCOMPARE(key->open(key->seal(kRecord, kIdentity), kIdentity), kRecord);
    } else {
        const QString message = testsupport::errorOf([&] { const Key key(kPassword, params); });
        QVERIFY2(!message.isEmpty(), "an out-of-bounds cost was derived");
        // Both values shown, so that the administrator sees what was stored.
        QVERIFY2(message.contains(QStringLiteral("hors des bornes")) &&
                     message.contains(QString::number(opsLimit)) &&
                     message.contains(QString::number(memLimit)),
                 qPrintable(message));
    }
}

void TestRecordCipher::movedKeyKeepsWorking()
{
    // A key of its own, as moving from m_key would leave the other tests without one.
    Key source(kPassword, m_params);
    const QByteArray sealed = source.seal(kRecord, kIdentity);

    Key moved(std::move(source));
    QCOMPARE(moved.open(sealed, kIdentity), kRecord);
    // A moved-from key holds nothing and says so instead of using a zero key.
    // NOLINTNEXTLINE(bugprone-use-after-move): the moved-from state is the case
    QVERIFY_THROWS_EXCEPTION(Error, source.seal(kRecord, kIdentity));

    // Starts from another password, so that opening the record below proves the assignment
    // replaced the key it held.
    Key assigned(QStringLiteral("autre"), m_params);
    assigned = std::move(moved);
    QCOMPARE(assigned.open(sealed, kIdentity), kRecord);
}

void TestRecordCipher::interactiveCostWorks()
{
    const KdfParams params = recordcipher::newParams(true);
    QVERIFY(params.opsLimit > m_params.opsLimit);
    QVERIFY(params.memLimit > m_params.memLimit);
    const Key key(kPassword, params);
    const QByteArray sealed = key.seal(kRecord, kIdentity);
    QCOMPARE(key.open(sealed, kIdentity), kRecord);
    // m_key comes from the same password but from another salt and cost, so it must not open this
    // record.
    QVERIFY(!opens(*m_key, sealed, kIdentity));
}

int main(int argc, char **argv)
{
    testsupport::prepareProcess();
    QCoreApplication app(argc, argv);
    TestRecordCipher test;
    return QTest::qExec(&test, argc, argv);
}

#include "test_record_cipher.moc"
