#include "tools/csv_writer.h"

#include "data/common/error.h"

#include <QByteArray>
#include <QDir>
#include <QLatin1Char>
#include <QSaveFile>

namespace {

constexpr QLatin1Char kSeparator(';');
constexpr char kLineEnd[] = "\r\n";
constexpr char kByteOrderMark[] = "\xEF\xBB\xBF";

} // namespace

CsvWriter::CsvWriter(const QString &path, const QStringList &header)
    : m_path(path), m_columns(header.size()), m_file(std::make_unique<QSaveFile>(path))
{
    if (!m_file->open(QIODevice::WriteOnly)) {
        throw Error(QStringLiteral("Écriture du fichier CSV %1 impossible : %2")
                        .arg(QDir::toNativeSeparators(m_path), m_file->errorString()));
    }
    m_file->write(kByteOrderMark);
    writeLine(header);
}

CsvWriter::~CsvWriter() = default;

QString CsvWriter::quoted(const QString &field)
{
    const bool needsQuotes = field.contains(kSeparator) || field.contains(QLatin1Char('"')) ||
                             field.contains(QLatin1Char('\r')) || field.contains(QLatin1Char('\n'));
    if (!needsQuotes)
        return field;
    QString doubled = field;
    doubled.replace(QLatin1Char('"'), QStringLiteral("\"\""));
    return QLatin1Char('"') + doubled + QLatin1Char('"');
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
        line += quoted(fields[i]);
    }
    const QByteArray bytes = line.toUtf8() + kLineEnd;
    // A failed write is kept by the file and makes commit() fail.
    m_file->write(bytes);
}

void CsvWriter::commit()
{
    if (!m_file->commit()) {
        throw Error(QStringLiteral("Écriture du fichier CSV %1 impossible : %2 ; rien n'a été "
                                   "écrit")
                        .arg(QDir::toNativeSeparators(m_path), m_file->errorString()));
    }
}
