/*
 * Builds CSV rows and sends their bytes to an ExportFile or, when there is none, to a memory
 * buffer meant for standard output. The constructor emits the byte-order mark and the header; each
 * addRow() then goes through writeLine(), which escapes field by field with written(), and put()
 * chooses the target. commit() has to follow the last row, since it is what delivers the result in
 * both cases.
 */
#include "tools/csv_writer.h"

#include "data/common/error.h"
#include "data/common/system_error.h"
#include "tools/export_file.h"

#include <cerrno>
#include <cstdio>
#include <QByteArray>
#include <QDir>
#include <QIODevice>
#include <QLatin1Char>
#include <QRegularExpression>

namespace {

constexpr QLatin1Char kSeparator(';');
constexpr char kLineEnd[] = "\r\n";
constexpr char kByteOrderMark[] = "\xEF\xBB\xBF";
constexpr auto kStandardOutput = "-";

// What a spreadsheet would run as a formula. A plain negative number is
// data (a key may be -3) and no formula: it keeps its value.
bool takenForFormula(const QString &field)
{
    static const QString kFormulaStarts = QStringLiteral("=+-@\t\r");
    if (field.isEmpty() || !kFormulaStarts.contains(field.front()))
        return false;
    // Anchored, so the whole field must be a number: "-1,5" is left alone, while "-1+2" gets the
    // apostrophe. So does "+3", because the pattern accepts no leading plus.
    static const QRegularExpression kPlainNumber(
        QRegularExpression::anchoredPattern(QStringLiteral("-[0-9]+(?:[.,][0-9]+)?")));
    return !kPlainNumber.match(field).hasMatch();
}

} // namespace

CsvWriter::CsvWriter(const QString &path, const QStringList &header)
    : m_path(path), m_columns(header.size())
{
    if (m_path != QLatin1String(kStandardOutput))
        m_file = std::make_unique<ExportFile>(m_path, QStringLiteral("CSV"));
    put(kByteOrderMark);
    writeLine(header);
}

CsvWriter::~CsvWriter() = default;

QString CsvWriter::written(const QString &field)
{
    // The apostrophe must go in before the quoting, so that it ends up inside the quotes: =A1;B1
    // becomes '=A1;B1 and is written "'=A1;B1".
    QString text = takenForFormula(field) ? QLatin1Char('\'') + field : field;
    const bool needsQuotes = text.contains(kSeparator) || text.contains(QLatin1Char('"')) ||
                             text.contains(QLatin1Char('\r')) || text.contains(QLatin1Char('\n'));
    if (!needsQuotes)
        return text;
    text.replace(QLatin1Char('"'), QStringLiteral("\"\""));
    return QLatin1Char('"') + text + QLatin1Char('"');
}

void CsvWriter::addRow(const QStringList &fields)
{
    if (fields.size() != m_columns) {
        throw Error(QStringLiteral("Fichier CSV %1 : une ligne de %2 champs pour %3 colonnes")
                        .arg(QDir::toNativeSeparators(m_path))
                        .arg(fields.size())
                        .arg(m_columns));
    }
    writeLine(fields);
}

void CsvWriter::writeLine(const QStringList &fields)
{
    QString line;
    for (qsizetype i = 0; i < fields.size(); ++i) {
        if (i > 0)
            line += kSeparator;
        line += written(fields[i]);
    }
    put(line.toUtf8() + kLineEnd);
}

void CsvWriter::put(const QByteArray &bytes)
{
    if (!m_file) {
        m_standardOutput += bytes;
        return;
    }
    // A failed write is kept by the file and makes commit() fail.
    m_file->device().write(bytes);
}

void CsvWriter::commit()
{
    if (!m_file) {
        // Whole or not at all, as far as the reader of the pipe is concerned.
        errno = 0;
        const auto size = size_t(m_standardOutput.size());
        const bool all = std::fwrite(m_standardOutput.constData(), 1, size, stdout) == size;
        // fwrite() may only have filled the stdio buffer, so the flush is what reveals a closed
        // pipe or a full disk. It comes first in the test so that it runs even after a short
        // write.
        if (std::fflush(stdout) != 0 || !all) {
            throw Error(QStringLiteral("Écriture du CSV sur la sortie standard impossible : %1")
                            .arg(systemerror::describe(errno)));
        }
        return;
    }
    m_file->commit();
}

bool CsvWriter::replacedFile() const
{
    return m_file && m_file->replacedFile();
}

QString CsvWriter::destination() const
{
    if (!m_file)
        return QStringLiteral("sur la sortie standard");
    return m_file->destination();
}
