#pragma once

#include "correction/run_view.h"
#include "correction/search_window.h"
#include "data/common/dataset.h"
#include "data/data_access.h"
#include "data/local/ads_query.h"
#include "data/local/ads_table.h"
#include "data/patho/sd_query.h"

#include <chrono>
#include <functional>
#include <QDate>
#include <QDateTime>
#include <QObject>
#include <QString>

// The correction run behind the button: the closed-request search, the
// temporary access-number table and the billing update.
//
// The data sets live on the connections of `data`, which must outlive this
// object (declare it first in the owner). Where `data` keeps its general and
// department connections on a thread of their own, the run's work on them
// (the reads before the searches, the transfer, the update and its journal)
// runs there, while the calling thread keeps the view: statuses, dialogs and
// the gauge, whose calls from the transfer it handles before the transfer
// goes on. The pathology searches run from the calling thread, on their
// own worker.
class CorrectionRun : public QObject {
    Q_OBJECT
public:
    // `periodes` is the period list; its current row is the selected period.
    CorrectionRun(DataAccess &data, const TDataSet &periodes, QObject *parent = nullptr);

    // The whole run behind the window's button: search, confirmation,
    // transfer and billing update. The window is re-enabled and the grid
    // focused in every case; an error then leaves through Error for the
    // window's error box.
    void correctBilling(RunView &view);

    // The run's opening steps: the selected period checked (Error), the
    // pathology connection set up from the settings record and the
    // department connection started afresh.
    void startRun(RunView &view);

    // What the closed-request search found, and where it looked.
    struct ClosedRequestSearch {
        SearchBounds bounds;
        int closedCount = 0;          // rows of QPathoClose
        int closedWithStainCount = 0; // rows of QPathoClose2
    };
    // The run's search, from the earliest unbilled period to the selected
    // period's end: QPathoClose and QPathoClose2 are left open on their
    // first rows. Throws Error, before either search opens, when no period
    // is selected or a date the window rests on cannot be read.
    ClosedRequestSearch searchClosedRequests(RunView &view);

    // Leaves an empty "#PathoClose" on the department connection, without
    // its index yet.
    void InitPathoClose();
    // InitPathoClose, then every access number of both open searches
    // appended to "#PathoClose", the gauge advancing; then the table's
    // index and its statistics.
    void transferAccessNumbers(RunView &view);

    // How often the transfer repaints the gauge and lets messages through.
    // Zero repaints after every row.
    void setRefreshInterval(std::chrono::milliseconds interval) { m_refreshInterval = interval; }

    // The WHERE clause of QUpdateSVendus: the rows the update changes.
    static QString updatePredicate();

    // The engine's working memory during the update (LargeStatementMemory).
    // SQLite's page cache: with the default 2 MB the update's dirty pages
    // spill to the file 58 times at 1M items (10 times with 16 MB), each
    // spill syncing the journal first; the update takes about 25 % less time
    // at 1M, 13 % at 3M. PostgreSQL's work_mem: the update's hash of the
    // access numbers (405,000 at 3M) fits in one batch.
    static constexpr int kUpdateMemoryMegabytes = 16;

    // The refusal of a run without a selected period.
    static QString noPeriodMessage();
    // The question asked before the update, for the period ending on `datefin`.
    static QString confirmationMessage(const QDate &datefin);

    TAdsQuery QGetPeriodeSVendus; // department
    TField QGetPeriodeSVendusperiode;
    TAdsQuery QGetFirstDayPeriodSVendus; // general
    TField QGetFirstDayPeriodSVendusDateDebut;
    TSDQuery QPathoClose;
    TField QPathoCloseAccessNumber;
    TSDQuery QPathoClose2;
    TField QPathoClose2AccessNumber;
    TAdsTable PathoClose; // "#PathoClose" on the department connection
    TField PathoCloseAccessNumber;
    TAdsQuery QCreerPathoClose;
    TAdsQuery QUpdateSVendus;

private:
    static std::function<void()> repaint(RunView &view);
    void requireSelectedPeriod() const;
    // The journal's witness on this workstation (journal::requireWitness).
    void requireJournalWitness(RunView &view);
    // On the connections' thread: the earliest unbilled period, its first
    // day, and the bounds they give.
    SearchBounds readSearchBounds();
    // On the connections' thread: the whole transfer, the view's calls
    // handed to the calling thread.
    void fillPathoClose(RunView &view);
    void indexPathoClose();
    void updateSVendus(RunView &view, const ClosedRequestSearch &search);
    // On the connections' thread: the update, through the journal when there
    // is one; the rows it changed.
    int stampSVendus(const ClosedRequestSearch &search);

    DataAccess &m_data;
    const TDataSet &m_periodes;
    TField m_periodesAnnee;
    TField m_periodesDatedebut;
    TField m_periodesDatefin;
    std::chrono::milliseconds m_refreshInterval{8};
};
