/*
 * Keeps checkpoint notes in one text file: a header line, a line per journal with its identity and
 * its note in base64, then a signature over all the bytes before it. write() builds and signs
 * those bytes; read() cuts the file at the same place, signs the first part again and compares, so
 * both need the same key. write() merges nothing: the map it gets becomes the whole content, so
 * notes to be kept must be in it.
 */
#include "correction/journal/witness.h"

#include "data/common/error.h"
#include "data/config/client_config.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

// The witness file: read and checked against the workstation's signature,
// written whole beside then renamed.
namespace journal::witness {

namespace {

constexpr auto kHeader = "cfp-journal-witness/1";
constexpr auto kSignature = "signature ";

} // namespace

QString file()
{
    return QDir(clientconfig::folder()).filePath(QStringLiteral("journal-witness.txt"));
}

Held read(const checkpoint::SigningKey &key)
{
    Held held;
    const QString path = file();
    // exists() follows links and is false for a dangling one; the second test sends that case on
    // to the open, which fails, instead of passing it off as no file yet.
    if (!QFileInfo::exists(path) && !QFileInfo(path).isSymLink())
        return held;
    held.fileExists = true;
    QFile in(path);
    if (!in.open(QIODevice::ReadOnly)) {
        throw Error(QStringLiteral("Le fichier témoin du journal %1 est illisible (%2) : rien n'a "
                                   "été fait")
                        .arg(path, in.errorString()));
    }
    const QByteArray content = in.readAll();
    const auto edited = [&](const QString &why) {
        return Error(QStringLiteral("Le fichier témoin du journal %1 a été modifié hors de l'outil "
                                    "(%2) : rien n'a été fait ; « cfp-admin journal trust » le "
                                    "refait, après vérification du journal")
                         .arg(path, why));
    };
    const qsizetype last = content.lastIndexOf(QByteArray("\n") + kSignature);
    if (!content.startsWith(QByteArray(kHeader) + '\n') || last < 0 || !content.endsWith('\n'))
        throw edited(QStringLiteral("ce n'est plus un fichier témoin"));
    // Keeps the newline before the signature line, since write() signed it too.
    const QByteArray signed_ = content.left(last + 1);
    const QByteArray signature =
        QByteArray::fromBase64(content.mid(last + 1 + qsizetype(qstrlen(kSignature))).trimmed());
    // Ed25519 signatures are deterministic: signing again gives the same.
    if (signature.size() != 64 || key.sign(signed_) != signature)
        throw edited(QStringLiteral("sa signature n'est pas celle de ce poste"));
    const QList<QByteArray> lines = signed_.split('\n');
    // Starts after the header; the final newline leaves an empty last piece, skipped here.
    for (qsizetype i = 1; i < lines.size(); ++i) {
        if (lines[i].isEmpty())
            continue;
        // The first space ends the identity, which therefore must hold none itself.
        const qsizetype space = lines[i].indexOf(' ');
        if (space <= 0)
            throw edited(QStringLiteral("ligne %1 illisible").arg(i + 1));
        held.notes.insert(QString::fromLatin1(lines[i].left(space)),
                          QByteArray::fromBase64(lines[i].mid(space + 1)));
    }
    return held;
}

void write(const QMap<QString, QByteArray> &notes, const checkpoint::SigningKey &key)
{
    QByteArray content = QByteArray(kHeader) + '\n';
    for (auto it = notes.cbegin(); it != notes.cend(); ++it)
        content += it.key().toLatin1() + ' ' + it.value().toBase64() + '\n';
    content += kSignature + key.sign(content).toBase64() + '\n';
    const QString path = file();
    QDir().mkpath(QFileInfo(path).absolutePath());
    QSaveFile out(path);
    // Until commit() renames it, the new content is in a temporary file, so a failure leaves the
    // former witness in place.
    if (!out.open(QIODevice::WriteOnly) || out.write(content) != content.size() || !out.commit()) {
        throw Error(QStringLiteral("Le fichier témoin du journal %1 n'a pas pu être écrit : %2")
                        .arg(path, out.errorString()));
    }
}

} // namespace journal::witness
