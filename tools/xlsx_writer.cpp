/*
 * Writes tables to an XLSX workbook through libxlsxwriter, then delivers it through an ExportFile.
 * Calls run in order: beginSheet, addRow for each row, then commit; addSheet combines the first
 * two. The library assembles the workbook in a temporary file, which commit closes, checks and
 * copies to the destination. That check walks the ZIP directory and reads every part again,
 * comparing size, CRC and XML nesting. The sheet state (current sheet, row count, widths) is reset
 * by beginSheet and used up by endSheet.
 */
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
#include <QScopeGuard>
#include <QTime>
#include <QXmlStreamReader>
#include <xlsxwriter.h>
#include <zlib.h>

namespace {

// Column widths, in characters: room for the header's filter button, and
// no column wider than a screen's share.
constexpr double kMinimumWidth = 10;
constexpr double kMaximumWidth = 60;
// Room for "yyyy-mm-dd", 10 characters, with some margin.
constexpr double kDateWidth = 12;
// "yyyy-mm-dd hh:mm:ss.000" takes 23 characters.
constexpr double kDateTimeWidth = 24;

QString shown(const QString &path)
{
    return QDir::toNativeSeparators(path);
}

// ZIP fields are stored lowest byte first, so the loop starts from the last byte. Bytes 34 12
// (hex) give 0x12, then 0x1234. The quint8 cast keeps bytes above 0x7F from being extended as
// negative numbers. The caller must make sure that `at` + `size` lies within the bytes, and `size`
// is at most 4.
quint32 littleEndian(const QByteArray &bytes, qsizetype at, int size)
{
    quint32 value = 0;
    for (int i = size - 1; i >= 0; --i)
        value = (value << 8) | quint8(bytes[at + i]);
    return value;
}

// Whether a part's bytes are a whole XML document: a cut one ends inside an
// element.
class XmlPartCheck {
public:
    // Takes the part in pieces cut anywhere, even inside a tag. At the end of a piece the reader
    // stops with a premature-end error, which the next addData() lifts, while the depth carries
    // over.
    void add(const QByteArray &bytes)
    {
        m_reader.addData(bytes);
        while (!m_reader.atEnd()) {
            const QXmlStreamReader::TokenType token = m_reader.readNext();
            if (token == QXmlStreamReader::StartElement) {
                ++m_depth;
                m_rooted = true;
            } else if (token == QXmlStreamReader::EndElement) {
                --m_depth;
            }
        }
    }
    bool whole() const
    {
        // A premature end is tolerated because it is also how the reader waits for more data; the
        // depth then decides. Any other error means malformed XML.
        const bool readable = !m_reader.hasError() ||
                              m_reader.error() == QXmlStreamReader::PrematureEndOfDocumentError;
        return readable && m_rooted && m_depth == 0;
    }

private:
    QXmlStreamReader m_reader;
    int m_depth = 0;
    // Set at the first element: without it, an empty part or one cut before its root would pass
    // with a depth of 0.
    bool m_rooted = false;
};

// One stored part, inflated a piece at a time into the XML check; its CRC
// and size must be the central directory's.
bool isWholePart(QFile &file, const QByteArray &entry)
{
    // Length of the fixed fields of a local header; the name and the extra field follow, with
    // variable lengths.
    constexpr qint64 kLocalHeader = 30;
    // Method, CRC, sizes and offset come from the central directory entry, whose 46 bytes the
    // caller has already checked. They are the reference for what is read below.
    const quint32 method = littleEndian(entry, 10, 2);
    const quint32 crc = littleEndian(entry, 16, 4);
    const qint64 compressed = littleEndian(entry, 20, 4);
    const qint64 inflated = littleEndian(entry, 24, 4);
    const qint64 localOffset = littleEndian(entry, 42, 4);
    if (!file.seek(localOffset))
        return false;
    const QByteArray local = file.read(kLocalHeader);
    // The signature confirms that the directory's offset really leads to a part.
    if (local.size() != kLocalHeader || !local.startsWith("PK\x03\x04"))
        return false;
    // The lengths come from the local header, since its extra field may differ from the
    // directory's. With an offset of 1000, a 19-byte name and no extra field, the data starts at
    // 1000 + 30 + 19 = 1049.
    if (!file.seek(localOffset + kLocalHeader + littleEndian(local, 26, 2) +
                   littleEndian(local, 28, 2)))
        return false;
    if (method != 0 && method != Z_DEFLATED)
        return false;
    z_stream stream{};
    // Negative window bits select raw deflate: ZIP parts carry no zlib header or trailer, and
    // their CRC is checked here instead.
    if (inflateInit2(&stream, -MAX_WBITS) != Z_OK)
        return false;
    // Frees the inflate state on each of the returns below.
    const auto end = qScopeGuard([&stream] { inflateEnd(&stream); });
    XmlPartCheck xml;
    uLong sum = crc32(0, nullptr, 0);
    qint64 out = 0;
    qint64 left = compressed;
    int status = Z_OK;
    constexpr qint64 kPiece = 1 << 16;
    QByteArray output(kPiece, Qt::Uninitialized);
    while (left > 0) {
        QByteArray input = file.read(std::min(left, kPiece));
        // Nothing read while bytes are still due means a file that is cut or unreadable; going on
        // would loop forever, as `left` would no longer shrink.
        if (input.isEmpty())
            return false;
        left -= input.size();
        // A stored part is its own output: it is counted, summed and parsed without going through
        // inflate.
        if (method == 0) {
            sum =
                crc32(sum, reinterpret_cast<const Bytef *>(input.constData()), uInt(input.size()));
            out += input.size();
            xml.add(input);
            continue;
        }
        stream.next_in = reinterpret_cast<Bytef *>(input.data());
        stream.avail_in = uInt(input.size());
        while (stream.avail_in > 0 && status != Z_STREAM_END) {
            stream.next_out = reinterpret_cast<Bytef *>(output.data());
            stream.avail_out = uInt(output.size());
            status = inflate(&stream, Z_NO_FLUSH);
            if (status != Z_OK && status != Z_STREAM_END)
                return false;
            // inflate() lowers avail_out by what it wrote, so the difference is the part of the
            // buffer that is filled; the rest holds stale or uninitialized bytes.
            const qsizetype produced = output.size() - qsizetype(stream.avail_out);
            sum = crc32(sum, reinterpret_cast<const Bytef *>(output.constData()), uInt(produced));
            out += produced;
            xml.add(output.left(produced));
        }
    }
    // A deflated part must reach its end marker; a stored one has none, so its size and CRC speak
    // for it.
    return (method == 0 || status == Z_STREAM_END) && out == inflated && sum == crc && xml.whole();
}

// Whether the library's file is a whole workbook: a ZIP archive that ends
// with its end of central directory record (22 bytes, no comment) right
// after the directory, each part of which inflates to its recorded size and
// CRC and is whole XML. The library checks none of its writes, neither to
// its temporary files nor to the archive: on a full disk it reports a cut
// workbook as written.
bool isWholeWorkbook(QFile &file)
{
    constexpr qint64 kEndRecord = 22;
    constexpr qint64 kDirectoryEntry = 46;
    const qint64 size = file.size();
    // The size is tested first so that the seek position cannot be negative.
    if (size < kEndRecord || !file.seek(size - kEndRecord))
        return false;
    const QByteArray end = file.read(kEndRecord);
    if (end.size() != kEndRecord || !end.startsWith("PK\x05\x06"))
        return false;
    // Number of parts, then size and offset of the central directory, as the end record gives
    // them.
    const quint32 entries = littleEndian(end, 10, 2);
    const qint64 directorySize = littleEndian(end, 12, 4);
    qint64 at = littleEndian(end, 16, 4);
    // The directory must end exactly where the end record starts. In a file of 10,000 bytes the
    // record starts at 9,978, so a directory at 9,500 must be 478 bytes long. An archive without
    // parts is refused too.
    if (at + directorySize != size - kEndRecord || entries == 0)
        return false;
    for (quint32 i = 0; i < entries; ++i) {
        if (!file.seek(at))
            return false;
        const QByteArray entry = file.read(kDirectoryEntry);
        if (entry.size() != kDirectoryEntry || !entry.startsWith("PK\x01\x02"))
            return false;
        // An entry is 46 fixed bytes followed by its name, extra field and comment: with a 19-byte
        // name alone, the next one starts 65 bytes further. The position is kept in `at` because
        // isWholePart moves the file elsewhere; the seek at the top of the loop brings it back.
        at += kDirectoryEntry + littleEndian(entry, 28, 2) + littleEndian(entry, 30, 2) +
              littleEndian(entry, 32, 2);
        if (!isWholePart(file, entry))
            return false;
    }
    return true;
}

// The library takes seconds as a decimal number, which is how the milliseconds survive: 12 s and
// 345 ms become 12.345. Date and time are used as given, with no time zone conversion.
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
    // Dates get a fixed width because the cell shows them in the formats set by the constructor,
    // not as toString() writes them. An empty value counts as 0 characters.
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

// Used by writeCell and commit to complete their messages. Codes with the same meaning for the
// user share one text, and a code not listed keeps its number.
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

// Runs when a writer is destroyed without a commit, for instance after an error: the workbook's
// memory is freed without assembling the file. commit() releases the pointer first, so this does
// not run after it.
void XlsxWriter::FreeWorkbook::operator()(lxw_workbook *workbook) const
{
    lxw_workbook_free(workbook);
}

XlsxWriter::XlsxWriter(const QString &path)
    : m_path(path), m_file(std::make_unique<ExportFile>(path, QStringLiteral("XLSX"))),
      m_assembly(QDir::temp().filePath(QStringLiteral("cfp-admin-XXXXXX.xlsx")))
{
    // Opening the temporary file creates it and fixes its unique name, which the library is given
    // below.
    if (!m_assembly.open()) {
        throw Error(QStringLiteral("Écriture du fichier XLSX %1 impossible : pas de fichier "
                                   "temporaire dans %2 (%3) ; rien n'a été écrit")
                        .arg(shown(m_path), shown(QDir::tempPath()),
                             systemerror::describeText(m_assembly.errorString())));
    }
    // The library opens the file by its name and writes it whole at close.
    m_assembly.close();
    // Rows are written out as they come, beside the assembly.
    const QByteArray temporaryFolder = QFile::encodeName(QDir::tempPath());
    // In constant memory mode the library keeps just the current row and writes it out when a
    // later one starts. Cells must therefore arrive in increasing row order, as beginSheet and
    // addRow write them. `temporaryFolder` is a named variable so that the pointer placed in the
    // options stays valid during the call.
    lxw_workbook_options options{};
    options.constant_memory = LXW_TRUE;
    options.tmpdir = const_cast<char *>(temporaryFolder.constData());
    m_workbook.reset(
        workbook_new_opt(QFile::encodeName(m_assembly.fileName()).constData(), &options));
    if (!m_workbook)
        throw Error(QStringLiteral("Écriture du fichier XLSX %1 impossible : classeur non créé "
                                   "(mémoire) ; rien n'a été écrit")
                        .arg(shown(m_path)));
    // Formats belong to the workbook and are freed with it; these pointers are of no use once
    // commit() has closed it.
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

// Leaves the sheet open: the next beginSheet or commit finishes it, and until then addRow can
// still extend it.
void XlsxWriter::addSheet(const QString &name, const QStringList &header,
                          const QList<QVariantList> &rows)
{
    beginSheet(name, header);
    for (const QVariantList &values : rows)
        addRow(values);
}

// Finishes the previous sheet first, because m_widths, m_rows and m_columns describe one sheet at
// a time. A null sheet means that the library refused the name, for example one already used or
// too long.
void XlsxWriter::beginSheet(const QString &name, const QStringList &header)
{
    endSheet();
    m_sheet = workbook_add_worksheet(m_workbook.get(), name.toUtf8().constData());
    if (!m_sheet) {
        throw Error(QStringLiteral("Écriture du fichier XLSX %1 impossible : feuille « %2 » "
                                   "refusée ; rien n'a été écrit")
                        .arg(shown(m_path), name));
    }
    m_sheetName = name;
    m_columns = header.size();
    // Row 0 is the header. addRow counts up before writing, so the first data row is 1, shown as 2
    // in a spreadsheet.
    m_rows = 0;
    m_widths.clear();
    for (qsizetype column = 0; column < header.size(); ++column) {
        worksheet_write_string(m_sheet, 0, lxw_col_t(column), header[column].toUtf8().constData(),
                               m_header);
        // The header's text and its filter button.
        m_widths << double(header[column].size()) + 3;
    }
}

// The size is checked before anything changes, so a refused row leaves the count and the widths as
// they were. The check also keeps the index into m_widths within range.
void XlsxWriter::addRow(const QVariantList &values)
{
    if (values.size() != m_columns) {
        throw Error(QStringLiteral("Fichier XLSX %1, feuille « %2 » : une ligne de %3 "
                                   "cellules pour %4 colonnes")
                        .arg(shown(m_path), m_sheetName)
                        .arg(values.size())
                        .arg(m_columns));
    }
    ++m_rows;
    for (qsizetype column = 0; column < values.size(); ++column) {
        writeCell(m_sheet, m_rows, int(column), values[column]);
        // Keeps the widest need seen so far, plus one character of margin: a 12-character text
        // asks for 13. The final limits are applied in endSheet.
        m_widths[column] = std::max(m_widths[column], widthOf(values[column]) + 1);
    }
}

// Column widths, frozen header and filter are the sheet's, not its rows':
// the library places them before the rows at the workbook's close.
void XlsxWriter::endSheet()
{
    // Lets beginSheet and commit call this without knowing whether a sheet is open.
    if (!m_sheet)
        return;
    for (qsizetype column = 0; column < m_widths.size(); ++column) {
        // The header "Date" asks for 4 + 3 = 7 and gets the minimum of 10; a text of 200
        // characters asks for 201 and gets 60.
        worksheet_set_column(m_sheet, lxw_col_t(column), lxw_col_t(column),
                             std::clamp(m_widths[column], kMinimumWidth, kMaximumWidth), nullptr);
    }
    // Freezes what lies above row 1 and no column, so the header stays in view while scrolling.
    worksheet_freeze_panes(m_sheet, 1, 0);
    // Without columns, m_columns - 1 would be -1 and wrap to a huge number in the library's
    // unsigned column type. The filter covers the header and the data rows, down to row m_rows.
    if (m_columns > 0)
        worksheet_autofilter(m_sheet, 0, 0, lxw_row_t(m_rows), lxw_col_t(m_columns - 1));
    // Marks the sheet as finished, so a second call does nothing.
    m_sheet = nullptr;
}

// Picks the cell type from the variant's type. A variant without a value and an invalid date or
// date-time leave the cell blank. The library's return code is kept and tested once at the end for
// all the kinds that write.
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
        // Midnight, so the cell holds a whole day with no time hidden behind the date format.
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
    // Spreadsheet numbers are doubles, so integers stay exact up to 2^53, about 9 x 10^15.
    // Identifiers longer than that should be passed as text.
    case QMetaType::Int:
    case QMetaType::LongLong:
    case QMetaType::Double:
        error = worksheet_write_number(sheet, r, c, value.toDouble(), nullptr);
        break;
    default:
        // A type without a case above, such as a boolean, stops the export instead of leaving a
        // silent gap in the table.
        throw Error(QStringLiteral("Fichier XLSX %1 : valeur de type %2 sans cellule")
                        .arg(shown(m_path), QString::fromLatin1(value.typeName())));
    }
    if (error != LXW_NO_ERROR) {
        // Rows and columns are counted from 0 in the code but from 1 in the message, as the reader
        // sees them in the sheet.
        throw Error(QStringLiteral("Écriture du fichier XLSX %1 impossible : ligne %2, colonne "
                                   "%3 : %4 ; rien n'a été écrit")
                        .arg(shown(m_path))
                        .arg(row + 1)
                        .arg(column + 1)
                        .arg(libraryErrorText(error)));
    }
}

// Last call on the writer: the workbook no longer exists afterwards, so no sheet or row can be
// added. The destination's device is written after the assembled file has passed its check.
void XlsxWriter::commit()
{
    endSheet();
    // workbook_close() frees the workbook whatever it returns.
    const lxw_error closed = workbook_close(m_workbook.release());
    if (closed != LXW_NO_ERROR) {
        throw Error(QStringLiteral("Écriture du fichier XLSX %1 impossible : %2 ; rien n'a été "
                                   "écrit")
                        .arg(shown(m_path), libraryErrorText(closed)));
    }
    // Opened again to read back what the library wrote under this name.
    if (!m_assembly.open()) {
        throw Error(QStringLiteral("Écriture du fichier XLSX %1 impossible : %2 ; rien n'a été "
                                   "écrit")
                        .arg(shown(m_path), systemerror::describeText(m_assembly.errorString())));
    }
    // The check leaves the file at the last part it read, so the position goes back to the start
    // before the copy.
    if (!isWholeWorkbook(m_assembly) || !m_assembly.seek(0)) {
        throw Error(QStringLiteral("Écriture du fichier XLSX %1 impossible : le classeur "
                                   "assemblé dans %2 est incomplet (disque plein ou taille de "
                                   "fichier limitée ?) ; rien n'a été écrit")
                        .arg(shown(m_path), shown(QDir::tempPath())));
    }
    // A piece at a time: the workbook may be larger than the memory to spare.
    constexpr qint64 kPiece = 1 << 20;
    QIODevice &target = m_file->device();
    while (!m_assembly.atEnd()) {
        const QByteArray piece = m_assembly.read(kPiece);
        // An empty read before the end is a read error; without this test the loop would not end.
        if (piece.isEmpty()) {
            throw Error(
                QStringLiteral("Écriture du fichier XLSX %1 impossible : %2 ; rien n'a "
                               "été écrit")
                    .arg(shown(m_path), systemerror::describeText(m_assembly.errorString())));
        }
        if (target.write(piece) != piece.size())
            break; // the file keeps the failure, commit() says it
    }
    m_file->commit();
}

// Passes on the answer of the ExportFile, which handles the destination; destination() below does
// the same.
bool XlsxWriter::replacedFile() const
{
    return m_file->replacedFile();
}

QString XlsxWriter::destination() const
{
    return m_file->destination();
}
