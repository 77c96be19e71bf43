#pragma once

#include <QString>

// What the window's labels show during a run, as the users know them. The
// suites compare against these rather than the program's own constants, so
// that a text changed by mistake fails.
namespace runtext {

inline const QString kStart = QStringLiteral("Opération en cours : ");
inline const QString kOpening = QStringLiteral("Opération en cours : Ouverture de la requête");
inline const QString kOpening2 = QStringLiteral("Opération en cours : Ouverture de la requête 2");
inline const QString kNoneFound = QStringLiteral("Opération en cours : Aucune requête trouvée.");
inline const QString kCancelled = QStringLiteral("Opération en cours : Annulée");
inline const QString kTransfer = QStringLiteral("Opération en cours : Tranfert des Accessnumbers");
inline const QString kUpdate =
    QStringLiteral("Opération en cours : Ouverture de la requête correctif");
inline const QString kDone = QStringLiteral("Opération en cours : Terminer avec succès");

inline const QString kFoundPrefix = QStringLiteral("Nombre de requête close trouvée : ");
inline const QString kAdjustedAtStart = QStringLiteral("Nombre de ligne ajustée : ");

inline QString found(int count)
{
    return kFoundPrefix + QString::number(count);
}
inline QString adjusted(int count)
{
    return kAdjustedAtStart + QString::number(count);
}

} // namespace runtext
