/*
 * Checks the CSV writer through the bytes it produces, the errors it raises and what it leaves in
 * a folder. A writer takes a target and a header, receives rows, and delivers them at commit();
 * the tests stop at different points of that sequence to see that an unfinished or refused export
 * changes nothing. Each file test works in its own temporary folder, so listing that folder
 * reveals any stray file. Tests that need pipes, devices, links or a redirected standard output
 * have a body on Unix only.
 */
#include "data/common/error.h"
#include "tools/csv_writer.h"
#ifdef Q_OS_UNIX
#include "tests/support/error_of.h"
#include "tests/support/file_nodes.h"
#endif

#include <cstdio>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTest>
#ifdef Q_OS_UNIX
#include <fcntl.h>
#include <unistd.h>
#endif

namespace {

// Read without text translation, so CRLF stays visible. A file that cannot be opened gives the
// same empty result as an empty one, which is why callers compare with non-empty bytes.
QByteArray fileBytes(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return file.readAll();
}

// Replaces any earlier content. A short or failed write counts as failure, because the number of
// bytes written must equal the size asked for.
bool writeFile(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

// A file of two rows as the writer leaves it.
const QByteArray kTwoRows("\xEF\xBB\xBF"
                          "a;b\r\n"
                          "1;'=2+3\r\n");

#ifdef Q_OS_UNIX
// The process's standard output sent to `path` for as long as it lives.
class StandardOutputTo {
public:
    explicit StandardOutputTo(const QString &path)
    {
        // Text already buffered belongs to the old output and must leave before the descriptor
        // changes.
        std::fflush(stdout);
        m_saved = ::dup(STDOUT_FILENO);
        // Opened without O_CREAT, so the path must already exist.
        const int fd = ::open(QFile::encodeName(path).constData(), O_WRONLY);
        // The order matters: dup2() is reached only if the old output was saved and the new one
        // opened, so standard output is not replaced when it could not be put back.
        m_redirected = m_saved >= 0 && fd >= 0 && ::dup2(fd, STDOUT_FILENO) >= 0;
        if (fd >= 0)
            ::close(fd);
    }
    // Flushes while the descriptor still points at the redirected target, then restores the saved
    // one. The error flag must be cleared because it belongs to the process-wide stdout, which the
    // test framework goes on using after a failed write.
    ~StandardOutputTo()
    {
        // A failed write leaves nothing buffered (glibc drops it): only the flag to clear.
        std::fflush(stdout);
        std::clearerr(stdout);
        if (m_saved >= 0) {
            ::dup2(m_saved, STDOUT_FILENO);
            ::close(m_saved);
        }
    }
    // A copy would restore and close the same saved descriptor a second time.
    StandardOutputTo(const StandardOutputTo &) = delete;
    StandardOutputTo &operator=(const StandardOutputTo &) = delete;
    bool redirected() const { return m_redirected; }

private:
    int m_saved = -1;
    bool m_redirected = false;
};
#endif

} // namespace

// Qt Test pairs a slot with the one of the same name ending in _data and runs it once for each row
// added there.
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
    void onlyRegularFilesAreWritten_data();
    void onlyRegularFilesAreWritten();
    void replacedFileIsSaid_data();
    void replacedFileIsSaid();
    void dashIsStandardOutput();
    void standardOutputThatCannotTakeTheBytes();
};

// The rows pin down two independent rules. A field is put in quotes if it holds a semicolon, a
// quote, a line feed or a carriage return. It gets an apostrophe if it starts with an equals,
// plus, minus or at sign, a tab or a carriage return, unless it is a plain negative number.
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
    // Blanks matter to neither rule, and they must not be trimmed.
    QTest::newRow("blanks around are kept unquoted") << " a b "
                                                     << " a b ";
    QTest::newRow("separator is quoted") << "a;b"
                                         << "\"a;b\"";
    QTest::newRow("quote is doubled and quoted") << "a\"b"
                                                 << "\"a\"\"b\"";
    // One quote becomes two by doubling, and the enclosing pair makes four.
    QTest::newRow("field that is only a quote") << "\""
                                                << "\"\"\"\"";
    QTest::newRow("line feed is quoted") << "a\nb"
                                         << "\"a\nb\"";
    QTest::newRow("carriage return is quoted") << "a\rb"
                                               << "\"a\rb\"";
    QTest::newRow("CRLF is quoted") << "a\r\nb"
                                    << "\"a\r\nb\"";
    // The two inner quotes become four, then one is added at each end, which gives three on either
    // side of the separator and line break.
    QTest::newRow("everything at once") << "\";\r\n\""
                                        << "\"\"\";\r\n\"\"\"";
    // What a spreadsheet would run gets an apostrophe and reads as text.
    QTest::newRow("formula") << "=1+2"
                             << "'=1+2";
    QTest::newRow("formula after a plus") << "+SUM(1)"
                                          << "'+SUM(1)";
    QTest::newRow("formula after a minus") << "-3+4"
                                           << "'-3+4";
    QTest::newRow("reference after an at sign") << "@A1"
                                                << "'@A1";
    // The apostrophe comes first and the quoting second, so it ends up inside the outer quotes,
    // where a reader of the CSV sees it as part of the field.
    QTest::newRow("link formula, quoted after its apostrophe")
        << "=HYPERLINK(\"http://x.example/\";\"ici\")"
        << "\"'=HYPERLINK(\"\"http://x.example/\"\";\"\"ici\"\")\"";
    QTest::newRow("leading tab") << "\t=1+2"
                                 << "'\t=1+2";
    // The carriage return triggers both rules here: as first character it calls for the
    // apostrophe, and as a line break for the quotes.
    QTest::newRow("leading carriage return, then quoted") << "\r=1+2"
                                                          << "\"'\r=1+2\"";
    // Without a digit after it, the sign does not make a number.
    QTest::newRow("a minus alone") << "-"
                                   << "'-";
    // The exception for numbers covers the minus sign and not the plus.
    QTest::newRow("a plus before a number") << "+3"
                                            << "'+3";
    // The first character decides, so the same signs later in the field are harmless to the text.
    QTest::newRow("formula signs further in stay") << "S07=1+2@x"
                                                   << "S07=1+2@x";
    // A plain number is no formula: a negative key keeps its value.
    QTest::newRow("negative integer stays a number") << "-3"
                                                     << "-3";
    // Both the comma and the point are accepted as decimal mark, as the next row shows.
    QTest::newRow("negative decimal stays a number") << "-1,5"
                                                     << "-1,5";
    QTest::newRow("negative decimal with a point") << "-0.25"
                                                   << "-0.25";
    // A second comma ends the reading as a number, so the leading minus counts as a formula sign
    // again.
    QTest::newRow("number then more is no number") << "-3,5,1"
                                                   << "'-3,5,1";
}

void TestCsvWriter::quoting()
{
    QFETCH(QString, field);
    QFETCH(QString, written);
    // The static function is checked by itself first, so a failure here concerns the field rule
    // and not the file.
    QCOMPARE(CsvWriter::written(field), written);

    // And in a file, between two other fields.
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("out.csv"));
    CsvWriter writer(path, {QStringLiteral("a"), QStringLiteral("b"), QStringLiteral("c")});
    writer.addRow({QStringLiteral("x"), field, QStringLiteral("y")});
    writer.commit();
    // The byte order mark is a literal of its own because a hex escape takes in all hex digits
    // that follow: joined to the header, \xBF would swallow the letter a.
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
    // The semicolon, not the accent, causes the quotes; É is written as the UTF-8 bytes C3 89. The
    // null string becomes an empty field, so the line ends with its separator and CRLF.
    writer.addRow({QStringLiteral("É;2"), QString()});
    writer.commit();
    QCOMPARE(fileBytes(path), QByteArray("\xEF\xBB\xBF"
                                         "Requisition;Date\r\n"
                                         "B1;2008-03-31\r\n"
                                         "\"\xC3\x89;2\";\r\n"));
    // Hidden files are listed too, so that a leftover temporary file with a leading dot would show
    // up.
    QCOMPARE(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden),
             QStringList{QStringLiteral("préversion.csv")});
}

void TestCsvWriter::failuresLeaveNoFile_data()
{
    QTest::addColumn<QString>("target");
    // True when the constructor itself must raise the error, before a row can be added.
    QTest::addColumn<bool>("failsAtOpen");
    QTest::newRow("folder that does not exist") << "absent/out.csv" << true;
    QTest::newRow("target that is a folder") << "folder" << true;
}

void TestCsvWriter::failuresLeaveNoFile()
{
    QFETCH(QString, target);
    QFETCH(bool, failsAtOpen);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    QVERIFY(QDir(dir.path()).mkdir(QStringLiteral("folder")));
    const QString path = dir.filePath(target);
    bool opened = false;
    // Gives the text of the error raised inside, or an empty string if there was none. The flag is
    // set right after construction and so tells an error in the constructor from a later one.
    const QString message = testsupport::errorOf([&] {
        CsvWriter writer(path, {QStringLiteral("a")});
        opened = true;
        if (failsAtOpen)
            return;
        writer.addRow({QStringLiteral("1")});
        writer.commit();
    });
    QVERIFY2(!(failsAtOpen && opened), "the writer opened a file it cannot write");
    QVERIFY2(!message.isEmpty(), "the commit reported success");
    // The user must be able to see which file failed, with the path written in the platform's own
    // style.
    QVERIFY2(message.contains(QDir::toNativeSeparators(path)), qPrintable(message));
    QVERIFY2(message.startsWith(QStringLiteral("Écriture du fichier CSV")), qPrintable(message));
    // Only the folder made above: no temporary file left beside the target.
    QCOMPARE(QDir(dir.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
             QStringList{QStringLiteral("folder")});
    // The folder used as a target must not have received anything inside it either.
    QVERIFY(QDir(dir.filePath(QStringLiteral("folder"))).isEmpty());
}

void TestCsvWriter::droppedWriterKeepsExistingFile()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("out.csv"));
    {
        // The inner block closes this file, and so writes out its buffer, before the writer looks
        // at the same path.
        QFile before(path);
        QVERIFY(before.open(QIODevice::WriteOnly));
        before.write("earlier export\r\n");
    }
    {
        // The writer's destructor runs at the end of this block, so the checks below see the
        // folder after it has cleaned up.
        CsvWriter writer(path, {QStringLiteral("a")});
        writer.addRow({QStringLiteral("1")});
        // Left without commit(), as when an error ends the export.
    }
    QCOMPARE(fileBytes(path), QByteArray("earlier export\r\n"));
    QCOMPARE(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden),
             QStringList{QStringLiteral("out.csv")});
}

// The header fixes the number of fields: with two columns, a row of one and a row of three must
// both raise an error instead of shifting values into the wrong column.
void TestCsvWriter::rowOfWrongWidthIsRefused()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("out.csv"));
    CsvWriter writer(path, {QStringLiteral("a"), QStringLiteral("b")});
    QVERIFY_THROWS_EXCEPTION(Error, writer.addRow({QStringLiteral("1")}));
    QVERIFY_THROWS_EXCEPTION(Error, writer.addRow({"1", "2", "3"}));
}

void TestCsvWriter::onlyRegularFilesAreWritten_data()
{
    QTest::addColumn<QString>("node");     // what sits at `target`
    QTest::addColumn<bool>("throughLink"); // `target` is a symbolic link to it
    QTest::addColumn<bool>("beforeOpen");  // there when the writer opens, or only at commit()
#ifdef Q_OS_UNIX
    // A plain open for writing on a pipe waits until some process reads from it, and here none
    // does, so the refusal has to come without such an open.
    QTest::newRow("named pipe") << "pipe" << false << true;
    QTest::newRow("symbolic link to a named pipe") << "pipe" << true << true;
    // Here the path is free when the writer is constructed, so a check made at that moment alone
    // would miss the pipe; commit() has to look again.
    QTest::newRow("named pipe made between the open and the commit") << "pipe" << false << false;
    // Root runs ./test on CI: the real device case then; a named pipe always.
    if (testsupport::canMakeDevices()) {
        QTest::newRow("character device") << "device" << false << true;
        QTest::newRow("symbolic link to a character device") << "device" << true << true;
    }
    QTest::newRow("symbolic link to a folder") << "folder" << true << true;
    // No node is made for this row: the link exists but leads nowhere, and the writer must not
    // create the file it names.
    QTest::newRow("dangling symbolic link") << "nothing" << true << true;
#endif
}

void TestCsvWriter::onlyRegularFilesAreWritten()
{
#ifdef Q_OS_UNIX
    QFETCH(QString, node);
    QFETCH(bool, throughLink);
    QFETCH(bool, beforeOpen);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString nodePath = dir.filePath(QStringLiteral("node"));
    const QString target = throughLink ? dir.filePath(QStringLiteral("out.csv")) : nodePath;
    // Returns an empty string on success and a reason otherwise. For "nothing" it falls through to
    // the end and reports success without making anything.
    const auto make = [&]() -> QString {
        if (node == QLatin1String("pipe"))
            return testsupport::makeNamedPipe(nodePath);
        if (node == QLatin1String("device"))
            return testsupport::makeCharacterDevice(nodePath);
        if (node == QLatin1String("folder"))
            return QDir(dir.path()).mkdir(QStringLiteral("node")) ? QString()
                                                                  : QStringLiteral("mkdir");
        return {};
    };
    // The link can be made before its node, since a symbolic link may point to a name that does
    // not exist yet.
    if (throughLink)
        QVERIFY(QFile::link(nodePath, target));
    QString made;
    if (beforeOpen)
        made = make();
    QVERIFY2(made.isEmpty(), qPrintable(made));
    // Taken before the writer touches anything. In the late case there is no node yet, so the
    // value is taken again right after the node is made.
    QString identity = testsupport::nodeIdentity(nodePath);
    const QString linkIdentity = testsupport::nodeIdentity(target);
    bool opened = false;
    const QString message = testsupport::errorOf([&] {
        CsvWriter writer(target, {QStringLiteral("a")});
        opened = true;
        // The constructor should have raised the error already; returning here leaves the message
        // empty and lets the checks below report it.
        if (beforeOpen)
            return;
        made = make();
        if (!made.isEmpty())
            return;
        identity = testsupport::nodeIdentity(nodePath);
        writer.addRow({QStringLiteral("1")});
        writer.commit();
    });
    QVERIFY2(!(beforeOpen && opened), "the writer opened over something that is no file");
    // Checked before the message, so that a node that could not be made is not mistaken for a
    // writer that failed to refuse it.
    QVERIFY2(made.isEmpty(), qPrintable(made));
    QVERIFY2(!message.isEmpty(), "the commit reported success");
    // The message names the path the caller gave, even if that is a link and the trouble lies with
    // what it points to.
    const QString start = QStringLiteral("Écriture du fichier CSV %1 refusée : ")
                              .arg(QDir::toNativeSeparators(target));
    QVERIFY2(message.startsWith(start), qPrintable(message));
    // Left as it was, and nothing beside it.
    QCOMPARE(testsupport::nodeIdentity(nodePath), identity);
    if (throughLink)
        QCOMPARE(testsupport::nodeIdentity(target), linkIdentity);
    // Built in the sorted order entryList() returns. The node drops out for the dangling link,
    // where the link is the one entry left.
    QStringList names{QStringLiteral("node")};
    if (throughLink)
        names << QStringLiteral("out.csv");
    if (node == QLatin1String("nothing"))
        names.removeFirst();
    // QDir::System is needed for the pipes, devices and broken links that QDir would otherwise
    // leave out.
    QCOMPARE(QDir(dir.path())
                 .entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot | QDir::System),
             names);
#endif
}

void TestCsvWriter::replacedFileIsSaid_data()
{
    QTest::addColumn<QString>("before"); // what `out.csv` is
    QTest::addColumn<bool>("replaced");
    QTest::newRow("a new name") << "nothing" << false;
    QTest::newRow("an existing file") << "file" << true;
#ifdef Q_OS_UNIX
    QTest::newRow("a symbolic link to a file: the file is replaced, the link stays")
        << "link" << true;
#endif
}

void TestCsvWriter::replacedFileIsSaid()
{
    QFETCH(QString, before);
    QFETCH(bool, replaced);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("out.csv"));
    // The file that must end up with the new bytes: the link's destination in the link case,
    // otherwise the path itself.
    const QString file =
        before == QLatin1String("link") ? dir.filePath(QStringLiteral("kept.csv")) : path;
    if (before != QLatin1String("nothing"))
        QVERIFY(writeFile(file, "earlier export\r\n"));
    if (before == QLatin1String("link"))
        QVERIFY(QFile::link(file, path));

    // The writer gets the link's own path, so it has to find the destination by itself.
    CsvWriter writer(path, {QStringLiteral("a"), QStringLiteral("b")});
    writer.addRow({QStringLiteral("1"), QStringLiteral("=2+3")});
    writer.commit();
    // Asked after commit(), when the replacement has taken place.
    QCOMPARE(writer.replacedFile(), replaced);
    QCOMPARE(writer.destination(),
             QStringLiteral("dans ") + QDir::toNativeSeparators(path) +
                 (replaced ? QStringLiteral(" (fichier existant remplacé)") : QString()));
    // The field =2+3 arrives as '=2+3, since the formula rule applies in files as well.
    QCOMPARE(fileBytes(file), kTwoRows);
    // Writing over the link itself would turn it into a regular file and leave the old export in
    // the destination.
    QCOMPARE(QFileInfo(path).isSymLink(), before == QLatin1String("link"));
}

void TestCsvWriter::dashIsStandardOutput()
{
#ifdef Q_OS_UNIX
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString captured = dir.filePath(QStringLiteral("captured"));
    // The redirection does not create its target, so the file is made first.
    QVERIFY(writeFile(captured, {}));
    const QString previous = QDir::currentPath();
    // Moved into the temporary folder so that a file named "-" created by mistake would land there
    // and appear in the listing at the end.
    QVERIFY(QDir::setCurrent(dir.path()));
    QString destination;
    {
        // The inner block ends the redirection before anything is compared: the destructor flushes
        // what is pending into the file and gives the test its own output back.
        StandardOutputTo output(captured);
        QVERIFY(output.redirected());
        CsvWriter writer(QStringLiteral("-"), {QStringLiteral("a"), QStringLiteral("b")});
        writer.addRow({QStringLiteral("1"), QStringLiteral("=2+3")});
        QVERIFY(writer.toStandardOutput());
        writer.commit();
        destination = writer.destination();
    }
    // The working directory must be restored before the temporary folder is removed at the end of
    // the test.
    QVERIFY(QDir::setCurrent(previous));
    QCOMPARE(destination, QStringLiteral("sur la sortie standard"));
    // The same bytes as a file, and no file named "-".
    QCOMPARE(fileBytes(captured), kTwoRows);
    QCOMPARE(QDir(dir.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
             QStringList{QStringLiteral("captured")});
#endif
}

void TestCsvWriter::standardOutputThatCannotTakeTheBytes()
{
#ifdef Q_OS_UNIX
    // A full disk, as /dev/full answers every write.
    StandardOutputTo output(QStringLiteral("/dev/full"));
    QVERIFY(output.redirected());
    CsvWriter writer(QStringLiteral("-"), {QStringLiteral("a")});
    writer.addRow({QStringLiteral("1")});
    // The rows are added outside the wrapper, so the error is expected from commit() and not
    // earlier. With no file involved, the message speaks of standard output in place of a path.
    const QString message = testsupport::errorOf([&] { writer.commit(); });
    QVERIFY2(
        message.startsWith(QStringLiteral("Écriture du CSV sur la sortie standard impossible : ")),
        qPrintable(message));
#endif
}

// Uses QCoreApplication, as nothing here needs a display.
QTEST_GUILESS_MAIN(TestCsvWriter)
#include "test_csv_writer.moc"
