#pragma once

#include "correction/correction_run.h"
#include "correction/run_view.h"
#include "data/data_access.h"
#include "data/local/ads_table.h"
#include "tests/support/site_fixture.h"
#include "tests/support/testsupport.h"

#include <functional>
#include <memory>
#include <QDate>
#include <QDateTime>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <QVector>

// A site and a window stand-in for the correction run: the general and
// department databases on one engine with their tables, the pathology
// database on the same kind reached through its ODBC driver (SQLite ODBC or
// psqlODBC).
namespace correctiontest {

// Records what the run shows and answers the confirmation.
class FakeRunView : public RunView {
public:
    void statusUpdate(const QString &text) override;
    void setFoundText(const QString &text) override { foundTexts << text; }
    void setAdjustedText(const QString &text) override { adjustedTexts << text; }
    void showGauge(int maximum) override;
    void setGaugeProgress(int progress) override;
    void hideGauge() override;
    void processMessages() override;
    bool confirm(const QString &message) override;
    void setWindowEnabled(bool enabled) override { enabledChanges << enabled; }
    void focusGrid() override { ++gridFocus; }

    bool answer = true;
    // Called from the corresponding view calls, to act in the middle of a run.
    std::function<void(int)> onGaugeProgress;
    std::function<void()> onConfirm;
    std::function<void(const QString &)> onStatus;

    QStringList statuses;
    QStringList foundTexts;
    QStringList adjustedTexts;
    QStringList confirmations;
    QVector<int> gaugeMaximums;
    QVector<int> gaugeProgress;
    int gaugeHides = 0;
    bool gaugeVisible = false;
    int processed = 0;
    QVector<bool> enabledChanges;
    int gridFocus = 0;
};

// The access numbers in the "#PathoClose" of the department connection of
// `data`, read where that connection lives, as stored (blanks kept),
// sorted. Throws Error when the connection has no such table.
QStringList pathoCloseRows(DataAccess &data);

// The run on a site of its own; the site's tables and rows are reached
// through site().
class CorrectionFixture {
public:
    // Sqlite or Postgresql.
    explicit CorrectionFixture(sqldialect::Engine engine);
    ~CorrectionFixture();
    CorrectionFixture(const CorrectionFixture &) = delete;
    CorrectionFixture &operator=(const CorrectionFixture &) = delete;

    sqldialect::Engine engine() const { return m_engine; }
    testsupport::SiteFixture &site() { return m_site; }
    const testsupport::SiteFixture &site() const { return m_site; }
    DataAccess &data() { return *m_data; }
    TAdsTable &periodes() { return *m_periodes; }
    CorrectionRun &run() { return *m_run; }

    // Stores `value` (null or any text) as the period's "Datedebut" or
    // "Datefin", as a general database that holds something else than a
    // date there would; on PostgreSQL the column becomes text first.
    void storePeriodDate(const QString &annee, const QString &column, const QVariant &value);

    // Opens the period list and moves it to the period; fails the test
    // when the period is missing.
    void selectPeriod(const QString &annee);

    // The "#PathoClose" of the run's department connection.
    QStringList pathoCloseRows() { return correctiontest::pathoCloseRows(*m_data); }
    // Reads it into `rows` when `view` shows `status` (the update's, whose
    // statement comes next), inside the run's transaction.
    void readPathoCloseAt(FakeRunView &view, const QString &status, QStringList &rows);

    // Ends the department connection's server session (PostgreSQL only).
    void terminateDepartementSession();
    // Points the pathology connection at a database that does not exist.
    void makePathologyUnreachable();

private:
    sqldialect::Engine m_engine;
    testsupport::SiteFixture m_site;
    std::unique_ptr<DataAccess> m_data;
    std::unique_ptr<TAdsTable> m_periodes;
    std::unique_ptr<CorrectionRun> m_run;
};

} // namespace correctiontest
