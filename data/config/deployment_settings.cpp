/*
 * Reads the two installation passwords, refusing the file at the first check it fails. read()
 * tests existence, permissions, readability, duplicates and syntax in that order before it fetches
 * a key, so a file open to other users is refused before its content is read. checkOwnerOnly()
 * stands apart so that other secret files can be held to the same rule.
 */
#include "data/config/deployment_settings.h"

#include "data/common/error.h"
#include "data/config/ini_file.h"

#include <QFileInfo>
#include <QSettings>
#include <QVariant>

namespace deployment {

void checkOwnerOnly(const QString &file)
{
    checkOwnerOnly(file, QStringLiteral("Le fichier des réglages de déploiement"));
}

void checkOwnerOnly(const QString &file, const QString &what)
{
#ifdef Q_OS_UNIX
    constexpr QFile::Permissions kOthers = QFile::ReadGroup | QFile::WriteGroup | QFile::ExeGroup |
                                           QFile::ReadOther | QFile::WriteOther | QFile::ExeOther;
    // One of these bits is enough: 0640 is refused for its group read, while 0600 and 0400 pass. A
    // file that does not exist has no permission bits and passes, so the caller checks existence
    // itself, as read() does.
    if (QFileInfo(file).permissions() & kOthers) {
        throw Error(QStringLiteral("%1 %2 est accessible à d'autres utilisateurs que son "
                                   "propriétaire : il est refusé. Réservez-le à son propriétaire "
                                   "(chmod 600)")
                        .arg(what, file));
    }
#else
    // Windows: the user's roaming profile folder is already private to them.
    Q_UNUSED(file);
    Q_UNUSED(what);
#endif
}

} // namespace deployment

DeploymentSettings DeploymentSettings::read(const QString &file)
{
    const QFileInfo info(file);
    // A folder of that name also counts as not found.
    if (!info.isFile()) {
        throw Error(
            QStringLiteral("Fichier des réglages de déploiement introuvable : %1 ; écrivez-le "
                           "avec « cfp-admin write-deployment »")
                .arg(file));
    }
    deployment::checkOwnerOnly(file);
    if (!info.isReadable()) {
        throw Error(QStringLiteral("Fichier des réglages de déploiement illisible : %1 ; "
                                   "réécrivez-le avec « cfp-admin write-deployment »")
                        .arg(file));
    }
    inifile::refuseDuplicates(file);
    QSettings settings(file, QSettings::IniFormat);
    // QSettings throws nothing on a syntax error and reports it here alone; unchecked, it could
    // pass for a missing key.
    if (settings.status() != QSettings::NoError) {
        throw Error(QStringLiteral("Fichier des réglages de déploiement mal formé : %1 ; "
                                   "réécrivez-le avec « cfp-admin write-deployment »")
                        .arg(file));
    }
    settings.beginGroup(QStringLiteral("deployment"));
    DeploymentSettings result;
    // Messages name the key and the file, not the value, which is a secret. Absence is the error:
    // a key present with an empty value is accepted and gives an empty password.
    const auto required = [&](const QString &key) {
        if (!settings.contains(key)) {
            throw Error(QStringLiteral("Le réglage de déploiement %1 manque dans %2 (groupe "
                                       "[deployment])")
                            .arg(key, file));
        }
        const QVariant value = settings.value(key);
        // QSettings reads an unquoted comma as a list separator: refuse
        // rather than guess the password.
        if (value.typeId() != QMetaType::QString) {
            throw Error(QStringLiteral("Le réglage de déploiement %1 de %2 contient une virgule "
                                       "hors guillemets : écrivez sa valeur entre guillemets")
                            .arg(key, file));
        }
        return value.toString();
    };
    result.ConfigIntegPassword = required(QStringLiteral("ConfigIntegPassword"));
    result.PathoDefaultPassword = required(QStringLiteral("PathoDefaultPassword"));
    return result;
}
