#pragma once

#include "data/common/dataset.h"
#include "data/local/ads_table.h"
#include "periods/period_model.h"

#include <QObject>
#include <QString>

class TAdsConnection;

// The fiscal year of a period code, from its first two characters: 00-13
// are 2000-2013, 95-99 are 1995-1999, "0713" gives "2007-2008"; any other
// number gives an empty text. Throws Error when the two characters are not
// a decimal number.
QString fiscalYearLabel(const QString &annee);

// The accounting periods of the general database, in ascending start date,
// with their fiscal-year label, and the model the grid shows them through.
class PeriodList : public QObject {
    Q_OBJECT
public:
    explicit PeriodList(TAdsConnection &general, QObject *parent = nullptr);

    TAdsTable Periodes; // "Periodes.adt", read-only
    TField PeriodesAnneeFina;
    TField PeriodesPeriode;
    TField PeriodesDatedebut;
    TField PeriodesDatefin;
    TField PeriodesAnnee;

    // Opens Periodes and moves it to the first row whose Annee is exactly
    // `annee`; without one it stays on its first row. A period code that
    // the fiscal-year label cannot read still leaves the list open: the
    // move is made before that error leaves, so the list does not stay on
    // whichever row happens to come first.
    void openAt(const QString &annee);

    // For every record as it is read: sets AnneeFina.
    void PeriodesCalcFields(TDataSet &dataSet);

    PeriodModel DSPeriodes;
};
