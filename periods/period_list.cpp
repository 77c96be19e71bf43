/*
 * Couples the period table to a label computed for its records: the constructor registers a
 * calculated field and its handler, which turns Annee into fiscal-year text. That conversion can
 * throw while the table opens, so openAt() positions the table on the failure path as well as the
 * normal one.
 */
#include "periods/period_list.h"

#include "data/common/error.h"

QString fiscalYearLabel(const QString &annee)
{
    const QString digits = annee.left(2);
    bool ok = false;
    const int code = digits.toInt(&ok, 10);
    if (!ok)
        throw Error(QStringLiteral("'%1' n'est pas une valeur entière valide").arg(digits));
    // "9900" gives code 99, then 1999, then "1999-2000". Codes 14 to 94 fall between the two
    // ranges and get no label.
    int year = 0;
    if (code >= 0 && code <= 13)
        year = 2000 + code;
    else if (code >= 95 && code <= 99)
        year = 1900 + code;
    else
        return {};
    return QStringLiteral("%1-%2").arg(year).arg(year + 1);
}

PeriodList::PeriodList(TAdsConnection &general, QObject *parent)
    : QObject(parent), Periodes(general), PeriodesAnneeFina(Periodes, QStringLiteral("AnneeFina")),
      PeriodesPeriode(Periodes, QStringLiteral("Periode")),
      PeriodesDatedebut(Periodes, QStringLiteral("Datedebut")),
      PeriodesDatefin(Periodes, QStringLiteral("Datefin")),
      PeriodesAnnee(Periodes, QStringLiteral("Annee")), DSPeriodes(Periodes)
{
    Periodes.TableName = QStringLiteral("Periodes.adt");
    Periodes.ReadOnly = true;
    Periodes.IndexFieldNames = QStringLiteral("DATEDEBUT");
    Periodes.addCalcField(PeriodesAnneeFina.fieldName());
    Periodes.setCalcFieldsHandler([this](TDataSet &dataSet) { PeriodesCalcFields(dataSet); });
}

void PeriodList::PeriodesCalcFields(TDataSet &dataSet)
{
    dataSet.setCalcValue(PeriodesAnneeFina.fieldName(), fiscalYearLabel(PeriodesAnnee.asString()));
}

void PeriodList::openAt(const QString &annee)
{
    try {
        Periodes.open();
    } catch (const Error &) {
        // The error may also come before the table is active, when there is no row to move to.
        if (Periodes.active())
            Periodes.locate(PeriodesAnnee.fieldName(), annee);
        throw;
    }
    Periodes.locate(PeriodesAnnee.fieldName(), annee);
}
