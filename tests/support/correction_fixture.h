#pragma once

#include "correction/correction_run.h"
#include "correction/run_view.h"
#include "data/data_access.h"
#include "data/local/ads_table.h"
#include "tests/support/testsupport.h"

#include <functional>
#include <memory>
#include <QDate>
#include <QDateTime>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <QVector>

// Databases and a window stand-in for the correction run: the general and
// department databases on one engine, the pathology database on the same
// kind reached through its ODBC driver (SQLite ODBC or psqlODBC).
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

// The pathology database on "sqlite" (a file reached through the SQLite
// ODBC driver) or "postgresql" (a database of the test server reached
// through psqlODBC with a login role of its own).
class PathologyDatabase {
public:
    PathologyDatabase(const QString &engine, const QString &folder);
    ~PathologyDatabase();
    PathologyDatabase(const PathologyDatabase &) = delete;
    PathologyDatabase &operator=(const PathologyDatabase &) = delete;

    // The client.ini section of the SQL Server kind that reaches it.
    QString clientIniSection() const;
    // What the settings record names: the remote designation and the login.
    const QString &remote() const { return m_remote; }
    const QString &user() const { return m_user; }
    const QString &password() const { return m_password; }

    void addRequest(const QString &accessNumber, int subReqNumber, int status,
                    const QDateTime &statusDate);
    // One specimen with one block carrying the stain.
    void addStain(int subReqNumber, const QDateTime &stainDate);
    //  request  "AccessNumber|SubReqNumber|SubReqStatus|yyyy-MM-dd HH:mm:ss.zzz"
    //  stain    "SubReqNumber|yyyy-MM-dd HH:mm:ss.zzz"
    void addRequests(const QStringList &rows);
    void addStains(const QStringList &rows);

private:
    bool m_postgres;
    QString m_side;
    QString m_remote;
    QString m_user;
    QString m_password;
    int m_nextSpecimen = 1;
};

class CorrectionFixture {
public:
    // "sqlite" or "postgresql".
    explicit CorrectionFixture(const QString &engine);
    ~CorrectionFixture();
    CorrectionFixture(const CorrectionFixture &) = delete;
    CorrectionFixture &operator=(const CorrectionFixture &) = delete;

    const QString &engine() const { return m_engine; }
    DataAccess &data() { return *m_data; }
    TAdsTable &periodes() { return *m_periodes; }
    CorrectionRun &run() { return *m_run; }

    // Period code "AAPP"; Periode is PP.
    void addPeriod(const QString &annee, const QDate &debut, const QDate &fin);
    // A null `billed` leaves the item unbilled.
    void addSold(const QString &periodeIntegre, const QString &requisition,
                 const QDate &billed = {});
    PathologyDatabase &pathology() { return *m_pathology; }
    void addRequests(const QStringList &rows) { m_pathology->addRequests(rows); }
    void addStains(const QStringList &rows) { m_pathology->addStains(rows); }

    // Compact forms used by the data tables (no end date: NULL):
    //  sold     "periodeIntegre|Requisition|yyyy-MM-dd" (no date: unbilled)
    //  period   "Annee|yyyy-MM-dd|yyyy-MM-dd"
    void addSoldItems(const QStringList &rows);
    void addPeriods(const QStringList &rows);

    // Stores `value` (null or any text) as the period's "Datedebut" or
    // "Datefin", as a general database that holds something else than a
    // date there would; on PostgreSQL the column becomes text first.
    void storePeriodDate(const QString &annee, const QString &column, const QVariant &value);

    // Opens the period list and moves it to the period; fails the test
    // when the period is missing.
    void selectPeriod(const QString &annee);

    // Every sold item as "periodeIntegre|Requisition|yyyy-MM-dd", sorted,
    // read through a connection of the fixture's own.
    QStringList soldItems() const;
    // The access numbers in the department connection's "#PathoClose",
    // sorted. Throws Error when the connection has no such table.
    QStringList pathoCloseRows();

    // Ends the department connection's server session (PostgreSQL only).
    void terminateDepartementSession();
    // Points the pathology connection at a database that does not exist.
    void makePathologyUnreachable();

private:
    QString m_engine;
    testsupport::ConfigFolder m_config;
    QString m_generalSide;
    QString m_departementSide;
    std::unique_ptr<PathologyDatabase> m_pathology;
    std::unique_ptr<DataAccess> m_data;
    std::unique_ptr<TAdsTable> m_periodes;
    std::unique_ptr<CorrectionRun> m_run;
};

// The department's sold-item table with its index on Requisition.
QString createSVendusSql();

// One row per engine; `prefix` starts the row name.
void addEngineRows(const QString &prefix = {});

} // namespace correctiontest
