#pragma once

#include <memory>
#include <QList>
#include <QString>
#include <QStringList>
#include <QTemporaryFile>
#include <QVariant>

class ExportFile;
struct lxw_workbook;
struct lxw_format;
struct lxw_worksheet;

// An XLSX workbook whose cells carry their types, so that a spreadsheet
// reads what the journal holds: a QString is a text cell (a key 00012345
// stays text, and a text cell is never run as a formula), a QDate a date
// cell (yyyy-mm-dd), a QDateTime a date and time cell, an integer or a
// double a number, a null QVariant an empty cell. Each sheet has a header
// row, frozen, with an autofilter over the rows.
//
// Rows go to the library's temporary files as they come (its constant
// memory mode), so a sheet of any length takes the same memory; a sheet is
// written in order, one after the other.
//
// The target follows ExportFile's rules (a new path or a regular file,
// written beside it and renamed at commit()); there is no standard output
// form: a workbook is binary.
class XlsxWriter {
public:
    // Refuses a target that is no file, before anything is written. Throws Error.
    explicit XlsxWriter(const QString &path);
    ~XlsxWriter();
    XlsxWriter(const XlsxWriter &) = delete;
    XlsxWriter &operator=(const XlsxWriter &) = delete;

    // A sheet named `name` (31 characters at most, none of []:*?/\),
    // `header` then `rows`, each as wide as the header. Throws Error.
    void addSheet(const QString &name, const QStringList &header, const QList<QVariantList> &rows);
    // The same a row at a time: beginSheet(), then addRow() for each row;
    // the sheet ends at the next beginSheet() or at commit(). Throw Error.
    void beginSheet(const QString &name, const QStringList &header);
    void addRow(const QVariantList &values);
    // Writes the workbook and puts the file in place. Throws Error; nothing
    // is left behind then.
    void commit();

    // In French, what a libxlsxwriter error code (lxw_error) means.
    static QString libraryErrorText(int code);

    // After commit().
    bool replacedFile() const;
    QString destination() const;

private:
    void endSheet();
    void writeCell(lxw_worksheet *sheet, int row, int column, const QVariant &value);

    struct FreeWorkbook {
        void operator()(lxw_workbook *workbook) const;
    };

    QString m_path;
    std::unique_ptr<ExportFile> m_file;
    QTemporaryFile m_assembly; // where the library writes the workbook
    std::unique_ptr<lxw_workbook, FreeWorkbook> m_workbook;
    lxw_format *m_header = nullptr;
    lxw_format *m_date = nullptr;
    lxw_format *m_dateTime = nullptr;
    // The sheet being written.
    lxw_worksheet *m_sheet = nullptr;
    QString m_sheetName;
    qsizetype m_columns = 0;
    int m_rows = 0; // below the header
    QList<double> m_widths;
};
