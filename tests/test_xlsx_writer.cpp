/*
 * Checks what the workbook writer tells its user when the library or the content of a cell stops
 * it. One test asks for the text of every error code the library declares and sets it against the
 * library's own wording; the other tries to write a cell that is too long and expects an exact
 * message and no file on disk.
 */
#include "data/common/error.h"
#include "tests/support/error_of.h"
#include "tools/xlsx_writer.h"

#include <QDir>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTest>
#include <xlsxwriter.h>

// What reaches the user of the workbook library is French, never its own
// English text.
class TestXlsxWriter : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void everyLibraryErrorIsToldInFrench();
    void cellTooLongIsRefusedInFrench();
};

void TestXlsxWriter::everyLibraryErrorIsToldInFrench()
{
    // LXW_MAX_ERRNO closes the library's list of codes and is no error itself, so it serves as an
    // unknown code: its text must at least carry the number.
    const QString unknown = XlsxWriter::libraryErrorText(LXW_MAX_ERRNO);
    QVERIFY2(unknown.contains(QString::number(int(LXW_MAX_ERRNO))), qPrintable(unknown));
    for (int code = LXW_NO_ERROR + 1; code < LXW_MAX_ERRNO; ++code) {
        const QString text = XlsxWriter::libraryErrorText(code);
        const QString english = QString::fromUtf8(lxw_strerror(lxw_error(code)));
        // Every code of the installed library has its own text, not the
        // one for a code it does not know.
        QVERIFY2(!text.contains(QStringLiteral("erreur n°")),
                 qPrintable(QStringLiteral("%1 : %2").arg(code).arg(english)));
        QVERIFY2(!text.isEmpty() && text != english, qPrintable(english));
    }
}

void TestXlsxWriter::cellTooLongIsRefusedInFrench()
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("long.xlsx"));
    XlsxWriter writer(path);
    const QString message = testsupport::errorOf([&] {
        // The headings take row 1, so the first data row is reported as row 2; its 40000
        // characters exceed the limit of 32767.
        writer.addSheet(QStringLiteral("Lignes"), {QStringLiteral("Texte")},
                        {{QString(40000, QLatin1Char('x'))}});
    });
    QCOMPARE(message, QStringLiteral("Écriture du fichier XLSX %1 impossible : ligne 2, colonne 1 "
                                     ": texte de plus de 32 767 caractères, le plus qu'une cellule "
                                     "puisse tenir ; rien n'a été écrit")
                          .arg(QDir::toNativeSeparators(path)));
    QVERIFY(!QFileInfo::exists(path));
}

QTEST_GUILESS_MAIN(TestXlsxWriter)
#include "test_xlsx_writer.moc"
