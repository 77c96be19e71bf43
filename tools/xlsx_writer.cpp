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

QString libraryMessage(lxw_error error)
{
    return QString::fromUtf8(lxw_strerror(error));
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
                        .arg(libraryMessage(error)));
    }
}

void XlsxWriter::commit()
{
    // workbook_close() frees the workbook whatever it returns.
    const lxw_error closed = workbook_close(m_workbook.release());
    if (closed != LXW_NO_ERROR) {
        throw Error(QStringLiteral("Écriture du fichier XLSX %1 impossible : %2 ; rien n'a été "
                                   "écrit")
                        .arg(shown(m_path), libraryMessage(closed)));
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
