/*
 * Checks a run by two counts made on its own connection, where the temporary table is visible. The
 * table's size is compared first, because the second count takes its access numbers as the
 * reference for the changed rows. Either mismatch throws, and nothing is written or rolled back
 * here.
 */
#include "correction/run_guard.h"

#include "data/common/error.h"
#include "data/local/ads_connection.h"
#include "data/local/ads_query.h"

namespace runguard {

namespace {

constexpr auto kTransferredRows = "SELECT count(*) AS n FROM #PathoClose";

// The changed rows whose Requisition no access number of the run matches,
// with the update's own comparison.
constexpr auto kStrayRows = "SELECT count(*) AS n FROM (%1) changed\n"
                            "LEFT JOIN #PathoClose found ON found.AccessNumber = "
                            "changed.Requisition\n"
                            "WHERE found.AccessNumber IS NULL";

// `sql` must return a column named n; `parameters` are bound by name after prepare().
qint64 count(TAdsConnection &departement, const QString &sql, const QVariantMap &parameters)
{
    TAdsQuery query(departement);
    query.setSQL(sql);
    query.prepare();
    for (auto it = parameters.cbegin(); it != parameters.cend(); ++it)
        query.setParam(it.key(), it.value());
    query.open();
    query.first();
    const qint64 n = query.value(QStringLiteral("n")).toLongLong();
    query.close();
    return n;
}

} // namespace

void requireOwnTransfer(TAdsConnection &departement, int transferred, const QString &changedRows,
                        const QVariantMap &parameters)
{
    const qint64 held = count(departement, QString::fromUtf8(kTransferredRows), {});
    // Both directions are refused: with 3 rows transferred, a table holding 2 or 5 throws.
    if (held != transferred) {
        throw Error(QStringLiteral("la table temporaire \"#PathoClose\" de la base \"%1\" contient "
                                   "%2 numéro(s) d'accès au lieu des %3 que cette opération y a "
                                   "transférés : ce n'est pas la sienne")
                        .arg(departement.AliasName)
                        .arg(held)
                        .arg(transferred));
    }
    if (changedRows.isEmpty())
        return;
    // The join keeps a changed row without a match, its AccessNumber then NULL, and only those are
    // counted. A NULL Requisition equals nothing, so it counts as a stray; an access number
    // present twice adds none.
    const qint64 strays =
        count(departement, QString::fromUtf8(kStrayRows).arg(changedRows), parameters);
    if (strays > 0) {
        throw Error(QStringLiteral("%1 ligne(s) de SVendus modifiée(s) portent un numéro de "
                                   "demande (Requisition) que les recherches de cette opération "
                                   "n'ont pas trouvé")
                        .arg(strays));
    }
}

} // namespace runguard
