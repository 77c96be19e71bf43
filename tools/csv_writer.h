#pragma once

#include <memory>
#include <QByteArray>
#include <QString>
#include <QStringList>

class ExportFile;

// CSV as French spreadsheets read it: UTF-8 with a byte-order mark (or the
// accents are misread), a header row, ";" between fields, RFC 4180 quoting
// and CRLF line ends. The target follows ExportFile's rules (a new path or
// a regular file, written beside it and renamed at commit()); "-" is
// standard output: the same bytes, written at commit().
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

    bool toStandardOutput() const { return !m_file; }
    // After commit(): whether it replaced a file that was there.
    bool replacedFile() const;
    // Where commit() wrote, for a French message: "dans FICHIER", with
    // "(fichier existant remplacé)" after it when a file was replaced, or
    // "sur la sortie standard".
    QString destination() const;

    // A field as written. A value a spreadsheet would take for a formula
    // (first character "=", "+", "-", "@", tab or carriage return) gets an
    // apostrophe before it, unless it is a plain number such as "-3" or
    // "-1,5". Then quoted, with its quotes doubled, when it holds the
    // separator, a quote, a carriage return or a line feed.
    static QString written(const QString &field);

private:
    void writeLine(const QStringList &fields);
    void put(const QByteArray &bytes);

    QString m_path;
    qsizetype m_columns = 0;
    std::unique_ptr<ExportFile> m_file; // none for standard output
    QByteArray m_standardOutput;        // what goes there at commit()
};
