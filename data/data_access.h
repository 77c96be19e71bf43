#pragma once

#include "data/common/dataset.h"
#include "data/config/deployment_settings.h"
#include "data/local/ads_connection.h"
#include "data/local/ads_table.h"
#include "data/patho/sd_database.h"

#include <optional>
#include <QObject>
#include <QString>

// The tool's three connections and the integration settings record.
class DataAccess : public QObject {
    Q_OBJECT
public:
    // Reads the deployment settings; a failure is kept and raised where
    // they are first needed (the open of ConfigInteg), so that it surfaces
    // in FormCreate's error box.
    explicit DataAccess(QObject *parent = nullptr);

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

private:
    std::optional<DeploymentSettings> m_deployment;
    QString m_deploymentError;
};
