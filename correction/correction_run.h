#pragma once

#include "correction/run_view.h"
#include "data/ads_query.h"
#include "data/ads_table.h"
#include "data/data_access.h"
#include "data/dataset.h"
#include "data/sd_query.h"

#include <QObject>

// The correction run behind the button: the closed-request search, the
// temporary access-number table and the billing update.
class CorrectionRun : public QObject {
    Q_OBJECT
public:
    // `periodes` is the period list; its current row is the selected period.
    CorrectionRun(DataAccess &data, const TDataSet &periodes, QObject *parent = nullptr);

    // The whole run. The window is re-enabled and the grid focused in every
    // case; an error then leaves through Error for the window's error box.
    void fcShapeBtn1Click(RunView &view);

    // Leaves an empty "#PathoClose" with its index on the department connection.
    void InitPathoClose();

    TAdsQuery QGetPeriodeSVendus;        // department
    TField QGetPeriodeSVendusperiode;
    TAdsQuery QGetFirstDayPeriodSVendus; // general
    TField QGetFirstDayPeriodSVendusDateDebut;
    TSDQuery QPathoClose;
    TField QPathoCloseAccessNumber;
    TSDQuery QPathoClose2;
    TField QPathoClose2AccessNumber;
    TAdsTable PathoClose;                // "#PathoClose" on the department connection
    TAdsQuery QCreerPathoClose;
    TAdsQuery QUpdateSVendus;

private:
    DataAccess &m_data;
    const TDataSet &m_periodes;
};
