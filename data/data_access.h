#pragma once

#include "data/common/dataset.h"
#include "data/config/deployment_settings.h"
#include "data/connection_thread.h"
#include "data/local/ads_connection.h"
#include "data/local/ads_table.h"
#include "data/patho/sd_database.h"

#include <functional>
#include <memory>
#include <optional>
#include <QObject>
#include <QString>

// The tool's three connections and the integration settings record.
class DataAccess : public QObject {
    Q_OBJECT
public:
    // Where the general and department connections live: on the thread
    // that makes this object, or on a thread of their own (the window's, so
    // that its thread never waits on them).
    enum class Connections { OnCallingThread, OnOwnThread };

    // Reads the deployment settings; a failure is kept and raised where
    // they are first needed (the open of ConfigInteg), so that it surfaces
    // in FormCreate's error box.
    explicit DataAccess(QObject *parent = nullptr);
    explicit DataAccess(Connections connections, QObject *parent = nullptr);
    // Ends both connections on their own thread (closeConnections).
    ~DataAccess() override;

    TAdsConnection AdvantageGeneral;     // alias "Data"
    TAdsConnection AdvantageDepartement; // alias "BM"
    TSDDatabase DatabasePatho;           // "DatabaseMLQV"

    TAdsTable ConfigInteg; // "Configinteg.adt" on AdvantageDepartement
    TField ConfigIntegLaboratoire;
    TField ConfigIntegLaboPassword;
    TField ConfigIntegLaboUser;
    TField ConfigIntegPathologie;
    TField ConfigIntegPathoPassword;
    TField ConfigIntegPathoUser;
    TField ConfigIntegBanqueSang;
    TField ConfigIntegBSPassword;
    TField ConfigIntegBSUser;
    TField ConfigIntegLaboAlias;
    TField ConfigIntegPathoAlias;
    TField ConfigIntegBSAlias;

    // Runs each time ConfigInteg has opened: gives it ConfigIntegPassword.
    void ConfigIntegAfterOpen();
    // Configures DatabasePatho from the settings record; connects nothing.
    void SetupDatabasePatho();

    // Throws the Error that reading the deployment file raised.
    const DeploymentSettings &deploymentSettings() const;

    // The period the window selects at start, and preview and the bench
    // when none is named.
    static QString startPeriod();
    // How every program of the tool starts: the settings record, opened
    // with its password, then `openPeriods`. An Error stops it there.
    void openAtStart(const std::function<void()> &openPeriods);

    // Runs `work`, which uses the general or the department connection and
    // their data sets, where they live, and returns what it returns; an
    // Error it throws is thrown here. On their own thread, this thread
    // meanwhile calls `whileWaiting` every few milliseconds and runs what
    // the work hands to toWaitingThread(); otherwise `work` runs here and
    // now. Nothing else may use those connections meanwhile.
    template <typename Work>
    std::invoke_result_t<Work> onConnections(Work work,
                                             const std::function<void()> &whileWaiting = {})
    {
        if (!m_thread)
            return work();
        return m_thread->run(std::move(work), whileWaiting);
    }
    // Inside such a work: `call` runs on the thread that waits for it (the
    // window's, for its status line and gauge), and this returns once it ran.
    void toWaitingThread(const std::function<void()> &call);
    bool connectionsOnOwnThread() const { return bool(m_thread); }
    // Ends the department connection where it lives, which drops its
    // temporary tables and closes its data sets. ConfigInteg, which the
    // window watches, is closed here first, so that its signal reaches the
    // window at once.
    void disconnectDepartement(const std::function<void()> &whileWaiting);
    // At the start of a run: a general or department session that the
    // server ended since (a restart) is opened again, once, where it lives.
    // Throws Error when its server cannot be reached.
    void reopenEndedSessions(const std::function<void()> &whileWaiting);
    // Closes every data set on the general and department connections and
    // ends both, where they live. Never throws.
    void closeConnections();

private:
    std::optional<DeploymentSettings> m_deployment;
    QString m_deploymentError;
    // Last: ends first, once the connections have ended on it.
    std::unique_ptr<ConnectionThread> m_thread;
};
