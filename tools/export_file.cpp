#include "tools/export_file.h"

#include "data/common/error.h"
#include "data/common/system_error.h"

#include <cerrno>
#include <QDir>
#include <QFileInfo>
#include <QSaveFile>

namespace {

QString shown(const QString &path)
{
    return QDir::toNativeSeparators(path);
}

// The writers' device: each write reaches the file whole or is a failure
// that stays, whatever the writer does with the count it gets back (Qt's PDF
// engine and a plain QIODevice::write ignore a short one).
class CheckedDevice : public QIODevice {
public:
    explicit CheckedDevice(QSaveFile &file) : m_file(file) { open(QIODevice::WriteOnly); }

    bool failed() const { return !m_failure.isEmpty(); }
    QString failure() const { return m_failure; }
    bool isSequential() const override { return true; }

    // What is still buffered goes to the file; false when any write failed.
    bool finish()
    {
        if (!failed()) {
            errno = 0;
            if (!m_file.flush() || m_file.error() != QFileDevice::NoError)
                keepFailure(errno);
        }
        return !failed();
    }

protected:
    qint64 readData(char * /*data*/, qint64 /*maxSize*/) override { return -1; }
    qint64 writeData(const char *data, qint64 size) override
    {
        if (failed())
            return -1;
        errno = 0;
        const qint64 written = m_file.write(data, size);
        if (written != size || m_file.error() != QFileDevice::NoError) {
            keepFailure(errno);
            return -1;
        }
        return written;
    }

private:
    void keepFailure(int cause)
    {
        // The system's words for the cause (a full disk, a size limit).
        m_failure = cause != 0 ? systemerror::describe(cause)
                               : systemerror::describeText(m_file.errorString());
        if (m_failure.isEmpty())
            m_failure = systemerror::describe(EIO);
    }

    QSaveFile &m_file;
    QString m_failure;
};

} // namespace

ExportFile::ExportFile(const QString &path, const QString &format) : m_path(path), m_format(format)
{
    // Refuses, before anything is created, what is not a file.
    holdsRegularFile();
    m_file = std::make_unique<QSaveFile>(m_path);
    if (!m_file->open(QIODevice::WriteOnly)) {
        throw Error(
            QStringLiteral("Écriture du fichier %1 %2 impossible : %3")
                .arg(m_format, shown(m_path), systemerror::describeText(m_file->errorString())));
    }
    m_checked = std::make_unique<CheckedDevice>(*m_file);
}

ExportFile::~ExportFile() = default;

// True for a regular file (through a symbolic link too), false for a name
// that holds nothing. Anything else is refused before a byte is written:
// the rename would put a file in the place of a device or a named pipe.
bool ExportFile::holdsRegularFile() const
{
    const QFileInfo info(m_path);
    const QString refused =
        QStringLiteral("Écriture du fichier %1 %2 refusée : ").arg(m_format, shown(m_path));
    if (info.isSymLink()) {
        const QString target = shown(info.symLinkTarget());
        if (!info.exists()) {
            throw Error(refused + QStringLiteral("c'est un lien symbolique vers %1, qui n'existe "
                                                 "pas ; rien n'a été écrit")
                                      .arg(target));
        }
        if (!info.isFile()) {
            throw Error(refused + QStringLiteral("c'est un lien symbolique vers %1, qui n'est pas "
                                                 "un fichier ordinaire (périphérique, tube nommé, "
                                                 "dossier…) ; rien n'a été écrit, il est laissé "
                                                 "tel quel")
                                      .arg(target));
        }
        return true;
    }
    if (!info.exists())
        return false;
    if (info.isDir())
        throw Error(refused + QStringLiteral("c'est un dossier ; rien n'a été écrit"));
    if (!info.isFile()) {
        throw Error(refused + QStringLiteral("ce n'est pas un fichier ordinaire (périphérique, "
                                             "tube nommé ou socket) ; rien n'a été écrit, il est "
                                             "laissé tel quel"));
    }
    return true;
}

QIODevice &ExportFile::device()
{
    return *m_checked;
}

void ExportFile::commit()
{
    // Again at the rename: the name may have been taken since the open.
    const bool replacing = holdsRegularFile();
    if (auto &checked = static_cast<CheckedDevice &>(*m_checked); !checked.finish()) {
        m_file->cancelWriting();
        throw Error(QStringLiteral("Écriture du fichier %1 %2 impossible : %3 ; rien n'a été "
                                   "écrit")
                        .arg(m_format, shown(m_path), checked.failure()));
    }
    if (!m_file->commit()) {
        throw Error(
            QStringLiteral("Écriture du fichier %1 %2 impossible : %3 ; rien n'a été "
                           "écrit")
                .arg(m_format, shown(m_path), systemerror::describeText(m_file->errorString())));
    }
    m_replaced = replacing;
}

QString ExportFile::destination() const
{
    if (m_replaced)
        return QStringLiteral("dans %1 (fichier existant remplacé)").arg(shown(m_path));
    return QStringLiteral("dans %1").arg(shown(m_path));
}
