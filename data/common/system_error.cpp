/*
 * Turns a system error, given as an errno code or as the text Qt has for it, into French advice
 * from one shared table, and quotes the system's own wording when the table has no entry.
 */
#include "data/common/system_error.h"

#include <cerrno>

namespace systemerror {
namespace {
// The text must be UTF-8, since both lookups decode it with fromUtf8.
struct Known {
    int code;
    const char *text;
};

// UTF-8 texts, after "… impossible : ".
const Known kKnown[] = {
    {ENOENT, "fichier ou dossier introuvable ; vérifier le chemin, et créer le dossier s'il "
             "manque"},
    {EACCES, "accès refusé ; donner les droits au compte qui lance le programme (ls -l, chmod) "
             "ou choisir un autre dossier"},
    {EPERM, "opération non permise ; donner les droits au compte qui lance le programme (ls -l, "
            "chmod) ou choisir un autre dossier"},
    {EROFS, "système de fichiers en lecture seule ; choisir un dossier sur un disque accessible "
            "en écriture"},
    {ENOSPC, "disque plein ; libérer de la place ou choisir un autre disque"},
#ifdef EDQUOT
    {EDQUOT, "quota de disque atteint ; libérer de la place ou choisir un autre disque"},
#endif
    {ENAMETOOLONG, "nom trop long ; raccourcir le nom du fichier ou de ses dossiers"},
};
} // namespace

QString describe(int errnoCode)
{
    for (const Known &known : kKnown) {
        if (known.code == errnoCode)
            return QString::fromUtf8(known.text);
    }
    return QStringLiteral("erreur du système « %1 »").arg(qt_error_string(errnoCode));
}

QString describeText(const QString &systemText)
{
    // Works back from text to code by asking Qt for the text of each known code and comparing
    // whole strings, so the input must match that wording exactly, language included.
    for (const Known &known : kKnown) {
        if (systemText == qt_error_string(known.code))
            return QString::fromUtf8(known.text);
    }
    return QStringLiteral("erreur du système « %1 »").arg(systemText);
}

} // namespace systemerror
