#pragma once

#include <QString>

// What the window's status line (fcLabel3) shows as a run goes, as the users
// know it: the run sets these, the benchmark waits for them.
namespace runstatus {

inline const QString kStatusOpening =
    QStringLiteral("Opération en cours : Ouverture de la requête");
inline const QString kStatusOpening2 =
    QStringLiteral("Opération en cours : Ouverture de la requête 2");
inline const QString kStatusNoneFound =
    QStringLiteral("Opération en cours : Aucune requête trouvée.");
inline const QString kStatusCancelled = QStringLiteral("Opération en cours : Annulée");
inline const QString kStatusTransfer =
    QStringLiteral("Opération en cours : Tranfert des Accessnumbers");
inline const QString kStatusUpdate =
    QStringLiteral("Opération en cours : Ouverture de la requête correctif");
inline const QString kStatusDone = QStringLiteral("Opération en cours : Terminer avec succès");

} // namespace runstatus
