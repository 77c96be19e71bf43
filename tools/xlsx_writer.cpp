#include "tools/xlsx_writer.h"

#include "data/common/error.h"
#include "data/common/system_error.h"
#include "tools/export_file.h"

#include <algorithm>
#include <QDate>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QIODevice>
#include <QTime>
#include <xlsxwriter.h>

namespace {

// Column widths, in characters: room for the header's filter button, and
// no column wider than a screen's share.
constexpr double kMinimumWidth = 10;
constexpr double kMaximumWidth = 60;
constexpr double kDateWidth = 12;
constexpr double kDateTimeWidth = 24;

QString shown(const QString &path)
{
    return QDir::toNativeSeparators(path);
}

lxw_datetime dateTimeOf(const QDate &date, const QTime &time)
{
    lxw_datetime value{};
    value.year = date.year();
    value.month = date.month();
    value.day = date.day();
    value.hour = time.hour();
    value.min = time.minute();
    value.sec = time.second() + time.msec() / 1000.0;
    return value;
}

// What a cell shows, in characters, to size its column.
double widthOf(const QVariant &value)
{
    switch (value.typeId()) {
    case QMetaType::QDate:
        return kDateWidth;
    case QMetaType::QDateTime:
        return kDateTimeWidth;
    default:
        return double(value.toString().size());
    }
}

} // namespace

QString XlsxWriter::libraryErrorText(int code)
{
    // The library's own texts are English: each of its codes told here.
    switch (code) {
    case LXW_ERROR_MEMORY_MALLOC_FAILED:
        return QStringLiteral("mémoire insuffisante");
    case LXW_ERROR_CREATING_XLSX_FILE:
        return QStringLiteral("le classeur ne peut pas être créé dans le dossier des fichiers "
                              "temporaires (droits insuffisants ou disque plein)");
    case LXW_ERROR_CREATING_TMPFILE:
        return QStringLiteral("un fichier temporaire ne peut pas être créé (droits insuffisants "
                              "ou disque plein dans le dossier des fichiers temporaires)");
    case LXW_ERROR_READING_TMPFILE:
        return QStringLiteral("un fichier temporaire ne peut pas être relu");
    case LXW_ERROR_ZIP_FILE_OPERATION:
    case LXW_ERROR_ZIP_CLOSE:
        return QStringLiteral("l'archive du classeur ne peut pas être écrite (disque plein ?)");
    case LXW_ERROR_ZIP_PARAMETER_ERROR:
    case LXW_ERROR_ZIP_BAD_ZIP_FILE:
    case LXW_ERROR_ZIP_INTERNAL_ERROR:
    case LXW_ERROR_ZIP_FILE_ADD:
        return QStringLiteral("erreur de compression de l'archive du classeur");
    case LXW_ERROR_FEATURE_NOT_SUPPORTED:
        return QStringLiteral("fonction que la bibliothèque XLSX installée ne connaît pas");
    case LXW_ERROR_NULL_PARAMETER_IGNORED:
    case LXW_ERROR_PARAMETER_VALIDATION:
        return QStringLiteral("valeur refusée par la bibliothèque XLSX");
    case LXW_ERROR_SHEETNAME_LENGTH_EXCEEDED:
        return QStringLiteral("nom de feuille de plus de 31 caractères");
    case LXW_ERROR_INVALID_SHEETNAME_CHARACTER:
        return QStringLiteral("nom de feuille contenant l'un des caractères [ ] : * ? / \\");
    case LXW_ERROR_SHEETNAME_START_END_APOSTROPHE:
        return QStringLiteral("nom de feuille commençant ou finissant par une apostrophe");
    case LXW_ERROR_SHEETNAME_ALREADY_USED:
        return QStringLiteral("nom de feuille déjà pris dans le classeur");
    case LXW_ERROR_32_STRING_LENGTH_EXCEEDED:
        return QStringLiteral("texte de plus de 32 caractères");
    case LXW_ERROR_128_STRING_LENGTH_EXCEEDED:
        return QStringLiteral("texte de plus de 128 caractères");
    case LXW_ERROR_255_STRING_LENGTH_EXCEEDED:
        return QStringLiteral("texte de plus de 255 caractères");
    case LXW_ERROR_MAX_STRING_LENGTH_EXCEEDED:
        return QStringLiteral("texte de plus de 32 767 caractères, le plus qu'une cellule "
                              "puisse tenir");
    case LXW_ERROR_SHARED_STRING_INDEX_NOT_FOUND:
        return QStringLiteral("erreur de la table des textes du classeur");
    case LXW_ERROR_WORKSHEET_INDEX_OUT_OF_RANGE:
        return QStringLiteral("cellule hors des limites d'une feuille (1 048 576 lignes, "
                              "16 384 colonnes)");
    case LXW_ERROR_WORKSHEET_MAX_URL_LENGTH_EXCEEDED:
        return QStringLiteral("adresse web trop longue pour une cellule");
    case LXW_ERROR_WORKSHEET_MAX_NUMBER_URLS_EXCEEDED:
        return QStringLiteral("trop d'adresses web dans une feuille");
    case LXW_ERROR_IMAGE_DIMENSIONS:
        return QStringLiteral("dimensions d'image illisibles");
    default:
        return QStringLiteral("erreur n° %1 de la bibliothèque XLSX").arg(code);
    }
}

void XlsxWriter::FreeWorkbook::operator()(lxw_workbook *workbook) const
{
    lxw_workbook_free(workbook);
}

XlsxWriter::XlsxWriter(const QString &path)
    : m_path(path), m_file(std::make_unique<ExportFile>(path, QStringLiteral("XLSX"))),
      m_assembly(QDir::temp().filePath(QStringLiteral("cfp-admin-XXXXXX.xlsx")))
{
    if (!m_assembly.open()) {
        throw Error(QStringLiteral("Écriture du fichier XLSX %1 impossible : pas de fichier "
                                   "temporaire dans %2 (%3) ; rien n'a été écrit")
                        .arg(shown(m_path), shown(QDir::tempPath()),
                             systemerror::describeText(m_assembly.errorString())));
    }
    // The library opens the file by its name and writes it whole at close.
    m_assembly.close();
    m_workbook.reset(workbook_new(QFile::encodeName(m_assembly.fileName()).constData()));
    if (!m_workbook)
        throw Error(QStringLiteral("Écriture du fichier XLSX %1 impossible : classeur non créé "
                                   "(mémoire) ; rien n'a été écrit")
                        .arg(shown(m_path)));
    m_header = workbook_add_format(m_workbook.get());
    format_set_bold(m_header);
    format_set_bottom(m_header, LXW_BORDER_THIN);
    format_set_bg_color(m_header, 0xE8EEF4);
    m_date = workbook_add_format(m_workbook.get());
    format_set_num_format(m_date, "yyyy-mm-dd");
    m_dateTime = workbook_add_format(m_workbook.get());
    format_set_num_format(m_dateTime, "yyyy-mm-dd hh:mm:ss.000");
}

XlsxWriter::~XlsxWriter() = default;

void XlsxWriter::addSheet(const QString &name, const QStringList &header,
                          const QList<QVariantList> &rows)
{
    lxw_worksheet *sheet = workbook_add_worksheet(m_workbook.get(), name.toUtf8().constData());
    if (!sheet) {
        throw Error(QStringLiteral("Écriture du fichier XLSX %1 impossible : feuille « %2 » "
                                   "refusée ; rien n'a été écrit")
                        .arg(shown(m_path), name));
    }
    QList<double> widths;
    for (qsizetype column = 0; column < header.size(); ++column) {
        worksheet_write_string(sheet, 0, lxw_col_t(column), header[column].toUtf8().constData(),
                               m_header);
        // The header's text and its filter button.
        widths << double(header[column].size()) + 3;
    }
    for (qsizetype row = 0; row < rows.size(); ++row) {
        const QVariantList &values = rows[row];
        if (values.size() != header.size()) {
            throw Error(QStringLiteral("Fichier XLSX %1, feuille « %2 » : une ligne de %3 "
                                       "cellules pour %4 colonnes")
                            .arg(shown(m_path), name)
                            .arg(values.size())
                            .arg(header.size()));
        }
        for (qsizetype column = 0; column < values.size(); ++column) {
            writeCell(sheet, int(row) + 1, int(column), values[column]);
            widths[column] = std::max(widths[column], widthOf(values[column]) + 1);
        }
    }
    for (qsizetype column = 0; column < widths.size(); ++column) {
        worksheet_set_column(sheet, lxw_col_t(column), lxw_col_t(column),
                             std::clamp(widths[column], kMinimumWidth, kMaximumWidth), nullptr);
    }
    worksheet_freeze_panes(sheet, 1, 0);
    if (!header.isEmpty())
        worksheet_autofilter(sheet, 0, 0, lxw_row_t(rows.size()), lxw_col_t(header.size() - 1));
}

void XlsxWriter::writeCell(lxw_worksheet *sheet, int row, int column, const QVariant &value)
{
    const auto r = lxw_row_t(row);
    const auto c = lxw_col_t(column);
    lxw_error error = LXW_NO_ERROR;
    switch (value.typeId()) {
    case QMetaType::UnknownType:
        return;
    case QMetaType::QString:
        error = worksheet_write_string(sheet, r, c, value.toString().toUtf8().constData(), nullptr);
        break;
    case QMetaType::QDate: {
        const QDate date = value.toDate();
        if (!date.isValid())
            return;
        lxw_datetime cell = dateTimeOf(date, QTime(0, 0));
        error = worksheet_write_datetime(sheet, r, c, &cell, m_date);
        break;
    }
    case QMetaType::QDateTime: {
        const QDateTime dateTime = value.toDateTime();
        if (!dateTime.isValid())
            return;
        lxw_datetime cell = dateTimeOf(dateTime.date(), dateTime.time());
        error = worksheet_write_datetime(sheet, r, c, &cell, m_dateTime);
        break;
    }
    case QMetaType::Int:
    case QMetaType::LongLong:
    case QMetaType::Double:
        error = worksheet_write_number(sheet, r, c, value.toDouble(), nullptr);
        break;
    default:
        throw Error(QStringLiteral("Fichier XLSX %1 : valeur de type %2 sans cellule")
                        .arg(shown(m_path), QString::fromLatin1(value.typeName())));
    }
    if (error != LXW_NO_ERROR) {
        throw Error(QStringLiteral("Écriture du fichier XLSX %1 impossible : ligne %2, colonne "
                                   "%3 : %4 ; rien n'a été écrit")
                        .arg(shown(m_path))
                        .arg(row + 1)
                        .arg(column + 1)
                        .arg(libraryErrorText(error)));
    }
}

void XlsxWriter::commit()
{
    // workbook_close() frees the workbook whatever it returns.
    const lxw_error closed = workbook_close(m_workbook.release());
    if (closed != LXW_NO_ERROR) {
        throw Error(QStringLiteral("Écriture du fichier XLSX %1 impossible : %2 ; rien n'a été "
                                   "écrit")
                        .arg(shown(m_path), libraryErrorText(closed)));
    }
    if (!m_assembly.open()) {
        throw Error(QStringLiteral("Écriture du fichier XLSX %1 impossible : %2 ; rien n'a été "
                                   "écrit")
                        .arg(shown(m_path), systemerror::describeText(m_assembly.errorString())));
    }
    m_file->device().write(m_assembly.readAll());
    m_file->commit();
}

bool XlsxWriter::replacedFile() const
{
    return m_file->replacedFile();
}

QString XlsxWriter::destination() const
{
    return m_file->destination();
}
