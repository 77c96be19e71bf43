#include "correction/sold_item_key.h"

#include "data/common/error.h"
#include "data/config/client_config.h"
#include "data/local/catalog.h"

namespace {

const QString kTable = QStringLiteral("SVendus");

bool sameColumns(QStringList a, QStringList b)
{
    for (QString &column : a)
        column = column.toLower();
    for (QString &column : b)
        column = column.toLower();
    a.sort();
    b.sort();
    return a == b;
}

} // namespace

QString SoldItemKey::text() const
{
    return columns.join(QStringLiteral(", ")) + QStringLiteral(" (") + origin + QLatin1Char(')');
}

SoldItemKey soldItemKey(TAdsConnection &departement)
{
    const QList<catalog::Column> columns = catalog::columns(departement, kTable);
    if (columns.isEmpty())
        throw Error(QStringLiteral("La table SVendus n'existe pas dans la base de l'alias « BM »"));
    const catalog::Key engineKey = catalog::key(departement, kTable);
    const QStringList named = clientconfig::soldItemKeyColumns();

    SoldItemKey key;
    if (!engineKey.columns.isEmpty()) {
        if (!named.isEmpty() && !sameColumns(named, engineKey.columns)) {
            throw Error(QStringLiteral("La clé de SVendus nommée dans %1 (%2) diffère de celle que "
                                       "montre la base (%3, %4) : retirez la section [svendus] "
                                       "ou nommez-y les mêmes colonnes")
                            .arg(clientconfig::clientFile(), named.join(QStringLiteral(", ")),
                                 engineKey.columns.join(QStringLiteral(", ")), engineKey.origin));
        }
        key = {engineKey.columns, engineKey.origin};
    } else if (!named.isEmpty()) {
        key.origin = QStringLiteral("nommée dans client.ini");
        for (const QString &name : named) {
            const auto found = std::find_if(columns.cbegin(), columns.cend(), [&](const auto &c) {
                return c.name.compare(name, Qt::CaseInsensitive) == 0;
            });
            if (found == columns.cend()) {
                throw Error(QStringLiteral("La colonne %1, nommée comme clé de SVendus dans %2 "
                                           "(section [svendus]), n'existe pas dans la table")
                                .arg(name, clientconfig::clientFile()));
            }
            if (key.columns.contains(found->name))
                throw Error(QStringLiteral("La colonne %1 est nommée deux fois comme clé de "
                                           "SVendus dans %2")
                                .arg(name, clientconfig::clientFile()));
            key.columns << found->name;
        }
    } else {
        throw Error(QStringLiteral("La table SVendus n'a ni clé primaire ni index unique sur des "
                                   "colonnes NOT NULL qui nomme une ligne : ajoutez-en un, ou "
                                   "nommez ses colonnes clés dans %1 (section [svendus], "
                                   "key=COLONNE1,COLONNE2)")
                        .arg(clientconfig::clientFile()));
    }
    if (key.columns.size() > kMaxSoldItemKeyColumns) {
        throw Error(QStringLiteral("La clé de SVendus (%1) a plus de %2 colonnes : le journal ne "
                                   "peut pas l'enregistrer")
                        .arg(key.columns.join(QStringLiteral(", ")))
                        .arg(kMaxSoldItemKeyColumns));
    }
    return key;
}
