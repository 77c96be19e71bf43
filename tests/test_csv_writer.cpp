#include "data/common/error.h"
#include "tools/csv_writer.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

namespace {

QByteArray fileBytes(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return file.readAll();
}

} // namespace

class TestCsvWriter : public QObject {
    Q_OBJECT
private slots:
    void quoting_data();
    void quoting();
    void fileLayout();
    void failuresLeaveNoFile_data();
    void failuresLeaveNoFile();
    void droppedWriterKeepsExistingFile();
    void rowOfWrongWidthIsRefused();
};

void TestCsvWriter::quoting_data()
{
    QTest::addColumn<QString>("field");
    QTest::addColumn<QString>("written");
    QTest::newRow("plain text stays as it is") << "B123456"
                                               << "B123456";
    QTest::newRow("empty field stays empty") << ""
                                             << "";
    QTest::newRow("accents stay as they are") << "Pér. été"
                                              << "Pér. été";
    QTest::newRow("comma is no separator here") << "1,5"
                                                << "1,5";
    QTest::newRow("blanks around are kept unquoted") << " a b "
                                                     << " a b ";
    QTest::newRow("separator is quoted") << "a;b"
                                         << "\"a;b\"";
    QTest::newRow("quote is doubled and quoted") << "a\"b"
                                                 << "\"a\"\"b\"";
    QTest::newRow("field that is only a quote") << "\""
                                                << "\"\"\"\"";
    QTest::newRow("line feed is quoted") << "a\nb"
                                         << "\"a\nb\"";
    QTest::newRow("carriage return is quoted") << "a\rb"
                                               << "\"a\rb\"";
    QTest::newRow("CRLF is quoted") << "a\r\nb"
                                    << "\"a\r\nb\"";
    QTest::newRow("everything at once") << "\";\r\n\""
                                        << "\"\"\";\r\n\"\"\"";
}

void TestCsvWriter::quoting()
{
    QFETCH(QString, field);
    QFETCH(QString, written);
    QCOMPARE(CsvWriter::quoted(field), written);

    // And in a file, between two other fields.
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("out.csv"));
    CsvWriter writer(path, {QStringLiteral("a"), QStringLiteral("b"), QStringLiteral("c")});
    writer.addRow({QStringLiteral("x"), field, QStringLiteral("y")});
    writer.commit();
    QCOMPARE(fileBytes(path),
             QByteArray("\xEF\xBB\xBF"
                        "a;b;c\r\n") +
                 (QStringLiteral("x;") + written + QStringLiteral(";y\r\n")).toUtf8());
}

void TestCsvWriter::fileLayout()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("préversion.csv"));
    CsvWriter writer(path, {QStringLiteral("Requisition"), QStringLiteral("Date")});
    // Nothing is visible under the target's name before commit().
    QVERIFY(!QFile::exists(path));
    writer.addRow({QStringLiteral("B1"), QStringLiteral("2008-03-31")});
    writer.addRow({QStringLiteral("É;2"), QString()});
    writer.commit();
    QCOMPARE(fileBytes(path), QByteArray("\xEF\xBB\xBF"
                                         "Requisition;Date\r\n"
                                         "B1;2008-03-31\r\n"
                                         "\"\xC3\x89;2\";\r\n"));
    QCOMPARE(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden),
             QStringList{QStringLiteral("préversion.csv")});
}

void TestCsvWriter::failuresLeaveNoFile_data()
{
    QTest::addColumn<QString>("target");
    QTest::addColumn<bool>("failsAtOpen");
    QTest::newRow("folder that does not exist") << "absent/out.csv" << true;
    QTest::newRow("target that is a folder") << "folder" << false;
}

void TestCsvWriter::failuresLeaveNoFile()
{
    QFETCH(QString, target);
    QFETCH(bool, failsAtOpen);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    QVERIFY(QDir(dir.path()).mkdir(QStringLiteral("folder")));
    const QString path = dir.filePath(target);
    try {
        CsvWriter writer(path, {QStringLiteral("a")});
        QVERIFY2(!failsAtOpen, "the writer opened a file it cannot write");
        writer.addRow({QStringLiteral("1")});
        writer.commit();
        QFAIL("the commit reported success");
    } catch (const Error &error) {
        QVERIFY2(error.message().contains(QDir::toNativeSeparators(path)),
                 qPrintable(error.message()));
        QVERIFY2(error.message().startsWith(QStringLiteral("Écriture du fichier CSV")),
                 qPrintable(error.message()));
    }
    // Only the folder made above: no temporary file left beside the target.
    QCOMPARE(QDir(dir.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
             QStringList{QStringLiteral("folder")});
    QVERIFY(QDir(dir.filePath(QStringLiteral("folder"))).isEmpty());
}

void TestCsvWriter::droppedWriterKeepsExistingFile()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("out.csv"));
    {
        QFile before(path);
        QVERIFY(before.open(QIODevice::WriteOnly));
        before.write("earlier export\r\n");
    }
    {
        CsvWriter writer(path, {QStringLiteral("a")});
        writer.addRow({QStringLiteral("1")});
        // Left without commit(), as when an error ends the export.
    }
    QCOMPARE(fileBytes(path), QByteArray("earlier export\r\n"));
    QCOMPARE(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden),
             QStringList{QStringLiteral("out.csv")});
}

void TestCsvWriter::rowOfWrongWidthIsRefused()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("out.csv"));
    CsvWriter writer(path, {QStringLiteral("a"), QStringLiteral("b")});
    QVERIFY_THROWS_EXCEPTION(Error, writer.addRow({QStringLiteral("1")}));
    QVERIFY_THROWS_EXCEPTION(Error, writer.addRow({"1", "2", "3"}));
}

QTEST_GUILESS_MAIN(TestCsvWriter)
#include "test_csv_writer.moc"
