#include "tools/csv_writer.h"

#include "data/common/error.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <QByteArray>
#include <QDir>
#include <QFileInfo>
#include <QLatin1Char>
#include <QRegularExpression>
#include <QSaveFile>

namespace {

constexpr QLatin1Char kSeparator(';');
constexpr char kLineEnd[] = "\r\n";
constexpr char kByteOrderMark[] = "\xEF\xBB\xBF";
constexpr auto kStandardOutput = "-";

QString shown(const QString &path)
{
    return QDir::toNativeSeparators(path);
}

// True for a regular file (through a symbolic link too), false for a name
// that holds nothing. Anything else is refused before a byte is written:
// the rename would put a file in the place of a device or a named pipe.
bool holdsRegularFile(const QString &path)
{
    const QFileInfo info(path);
    if (info.isSymLink()) {
        const QString target = shown(info.symLinkTarget());
        if (!info.exists()) {
            throw Error(QStringLiteral("Écriture du fichier CSV %1 refusée : c'est un lien "
                                       "symbolique vers %2, qui n'existe pas ; rien n'a été écrit")
                            .arg(shown(path), target));
        }
        if (!info.isFile()) {
            throw Error(QStringLiteral("Écriture du fichier CSV %1 refusée : c'est un lien "
                                       "symbolique vers %2, qui n'est pas un fichier ordinaire "
                                       "(périphérique, tube nommé, dossier…) ; rien n'a été écrit, "
                                       "il est laissé tel quel")
                            .arg(shown(path), target));
        }
        return true;
    }
    if (!info.exists())
        return false;
    if (info.isDir()) {
        throw Error(QStringLiteral("Écriture du fichier CSV %1 refusée : c'est un dossier ; rien "
                                   "n'a été écrit")
                        .arg(shown(path)));
    }
    if (!info.isFile()) {
        throw Error(QStringLiteral("Écriture du fichier CSV %1 refusée : ce n'est pas un fichier "
                                   "ordinaire (périphérique, tube nommé ou socket) ; rien n'a été "
                                   "écrit, il est laissé tel quel")
                        .arg(shown(path)));
    }
    return true;
}

// What a spreadsheet would run as a formula. A plain negative number is
// data (a key may be -3) and no formula: it keeps its value.
bool takenForFormula(const QString &field)
{
    static const QString kFormulaStarts = QStringLiteral("=+-@\t\r");
    if (field.isEmpty() || !kFormulaStarts.contains(field.front()))
        return false;
    static const QRegularExpression kPlainNumber(
        QRegularExpression::anchoredPattern(QStringLiteral("-[0-9]+(?:[.,][0-9]+)?")));
    return !kPlainNumber.match(field).hasMatch();
}

} // namespace

CsvWriter::CsvWriter(const QString &path, const QStringList &header)
    : m_path(path), m_columns(header.size())
{
    if (m_path != QLatin1String(kStandardOutput)) {
        // Refuses, before anything is created, what is not a file.
        holdsRegularFile(m_path);
        m_file = std::make_unique<QSaveFile>(m_path);
        if (!m_file->open(QIODevice::WriteOnly)) {
            throw Error(QStringLiteral("Écriture du fichier CSV %1 impossible : %2")
                            .arg(shown(m_path), m_file->errorString()));
        }
    }
    put(kByteOrderMark);
    writeLine(header);
}

CsvWriter::~CsvWriter() = default;

QString CsvWriter::written(const QString &field)
{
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
                        .arg(shown(m_path))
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
    m_file->write(bytes);
}

void CsvWriter::commit()
{
    if (!m_file) {
        // Whole or not at all, as far as the reader of the pipe is concerned.
        errno = 0;
        const auto size = size_t(m_standardOutput.size());
        const bool all = std::fwrite(m_standardOutput.constData(), 1, size, stdout) == size;
        if (std::fflush(stdout) != 0 || !all) {
            throw Error(QStringLiteral("Écriture du CSV sur la sortie standard impossible : %1")
                            .arg(QString::fromLocal8Bit(std::strerror(errno))));
        }
        return;
    }
    // Again at the rename: the name may have been taken since the open.
    const bool replacing = holdsRegularFile(m_path);
    if (!m_file->commit()) {
        throw Error(QStringLiteral("Écriture du fichier CSV %1 impossible : %2 ; rien n'a été "
                                   "écrit")
                        .arg(shown(m_path), m_file->errorString()));
    }
    m_replaced = replacing;
}

QString CsvWriter::destination() const
{
    if (!m_file)
        return QStringLiteral("sur la sortie standard");
    if (m_replaced)
        return QStringLiteral("dans %1 (fichier existant remplacé)").arg(shown(m_path));
    return QStringLiteral("dans %1").arg(shown(m_path));
}
