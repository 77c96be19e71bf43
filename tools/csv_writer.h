#pragma once

#include <memory>
#include <QString>
#include <QStringList>

class QSaveFile;

// CSV as French spreadsheets read it: UTF-8 with a byte-order mark (or the
// accents are misread), a header row, ";" between fields, RFC 4180 quoting
// and CRLF line ends. Rows go to a temporary file beside the target, which
// commit() renames into place: a failure or a writer dropped before commit()
// leaves the target as it was and no half-written file.
class CsvWriter {
public:
    // Opens the temporary file and writes the header. Throws Error.
    CsvWriter(const QString &path, const QStringList &header);
    ~CsvWriter();
    CsvWriter(const CsvWriter &) = delete;
    CsvWriter &operator=(const CsvWriter &) = delete;

    // One row with as many fields as the header. Throws Error.
    void addRow(const QStringList &fields);
    // Puts the file in place. Throws Error; nothing is left behind then.
    void commit();

    // A field as written: quoted, with its quotes doubled, when it holds
    // the separator, a quote, a carriage return or a line feed.
    static QString quoted(const QString &field);

private:
    void writeLine(const QStringList &fields);

    QString m_path;
    qsizetype m_columns = 0;
    std::unique_ptr<QSaveFile> m_file;
};
