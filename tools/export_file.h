#pragma once

#include <memory>
#include <QString>

class QIODevice;
class QSaveFile;

// The file an export writes (CSV, PDF, XLSX): a new path or a regular file
// (a symbolic link to one is followed, and the file it names replaced);
// anything else, a device, a named pipe, a socket, a folder or a link to one
// of them, is refused before a byte is written and left as it is. The bytes
// go to a temporary file beside the target, which commit() renames into
// place: a failure, or an ExportFile dropped before commit(), leaves the
// target as it was and no half-written file.
class ExportFile {
public:
    // `format` names the file in messages: "CSV", "PDF", "XLSX". Throws Error.
    ExportFile(const QString &path, const QString &format);
    ~ExportFile();
    ExportFile(const ExportFile &) = delete;
    ExportFile &operator=(const ExportFile &) = delete;

    // Where the bytes go until commit(). Every write is checked whole: a
    // short or failed one (a full disk, a file size limit) is kept and makes
    // commit() fail, so no export is ever put in place cut.
    QIODevice &device();
    // Puts the file in place. Throws Error; nothing is left behind then.
    void commit();

    // After commit(): whether it replaced a file that was there.
    bool replacedFile() const { return m_replaced; }
    // "dans FICHIER", with "(fichier existant remplacé)" after it when
    // commit() replaced a file, for a French message.
    QString destination() const;

private:
    bool holdsRegularFile() const;

    QString m_path;
    QString m_format;
    std::unique_ptr<QSaveFile> m_file;
    std::unique_ptr<QIODevice> m_checked; // in front of m_file
    bool m_replaced = false;
};
