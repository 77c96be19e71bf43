#pragma once

#include "data/common/sql_dialect.h"

#include <QString>
#include <QStringList>

// The three databases as a site holds them: their tables as DDL, for what
// builds a site (the demo, the benchmark, the tests; the tool itself only
// reads them), and the fields and kinds of the encrypted settings record.
namespace siteschema {

// General database (alias "Data"): the fiscal periods. A period's dates may
// be missing at a site: the tool must say so, so they are not NOT NULL.
inline constexpr auto kCreatePeriodes = R"(CREATE TABLE Periodes (
    Annee char(4) NOT NULL PRIMARY KEY,
    Periode smallint,
    Datedebut date,
    Datefin date))";
inline constexpr auto kIndexPeriodes = R"(CREATE INDEX CSDATEDEBUT ON Periodes (Datedebut))";

// Department database (alias "BM"): the sold items. %1 is the engine's
// generated key (keyType()).
inline constexpr auto kCreateSVendus = R"(CREATE TABLE SVendus (
    NoVente %1,
    periodeIntegre varchar(20),
    DateFacturation date,
    Requisition varchar(20),
    Code varchar(10),
    Quantite integer,
    Montant numeric(10,2),
    DateService date))";
inline constexpr auto kIndexSVendus = R"(CREATE INDEX SVendusRequisition ON SVendus (Requisition))";

// Pathology database: requests, specimens, blocks and stains. %1 is the
// engine's date-time type (dateTimeType()), %2 its generated key.
inline constexpr auto kCreateSubrequests = R"(CREATE TABLE subrequests_VN (
    AccessNumber varchar(10) NOT NULL,
    SubReqNumber integer NOT NULL PRIMARY KEY,
    SubReqStatus integer,
    SubReqStatusDate %1))";
inline constexpr auto kIndexSubrequests =
    R"(CREATE INDEX subrequests_VN_Status ON subrequests_VN (SubReqStatusDate))";
inline constexpr auto kCreateSpecimens = R"(CREATE TABLE Specimens (
    SubReqNumber integer NOT NULL,
    Specnum integer NOT NULL PRIMARY KEY,
    SpecimenType varchar(3)))";
inline constexpr auto kIndexSpecimens =
    R"(CREATE INDEX Specimens_SubReq ON Specimens (SubReqNumber))";
inline constexpr auto kCreateBlocks = R"(CREATE TABLE Blocks (
    SpecNum integer NOT NULL,
    BlockNum integer NOT NULL PRIMARY KEY,
    BlockLabel varchar(4)))";
inline constexpr auto kIndexBlocks = R"(CREATE INDEX Blocks_Spec ON Blocks (SpecNum))";
inline constexpr auto kCreateStains = R"(CREATE TABLE Stains (
    StainNum %2,
    BlockNum integer NOT NULL,
    StainDate %1,
    StainCode varchar(6)))";
inline constexpr auto kIndexStains = R"(CREATE INDEX Stains_Block ON Stains (BlockNum))";

// The engine's types for the columns above.
QString dateTimeType(sqldialect::Engine engine);
QString keyType(sqldialect::Engine engine);

// Every statement that creates a database's tables and indexes, in order.
QStringList generalTables(sqldialect::Engine engine);
QStringList departementTables(sqldialect::Engine engine);
QStringList pathologyTables(sqldialect::Engine engine);
// The indexes only, for a generator that fills the tables before indexing.
QStringList departementIndexes();
QStringList pathologyIndexes();
// The tables only.
QStringList departementTablesWithoutIndexes(sqldialect::Engine engine);
QStringList pathologyTablesWithoutIndexes(sqldialect::Engine engine);

// The encrypted settings table of the department database and its one
// record's fields, in their order; the integer ones are listed apart.
inline constexpr auto kConfigIntegTable = "Configinteg.adt";
const QStringList &configIntegFields();
bool isIntegerField(const QString &field);

// The Pathologie codes that configure a pathology connection: 1 (Oracle),
// 2, 3 and 8 (SQL Server).
bool isSupportedKind(int pathologie);
bool isOracleKind(int pathologie);

} // namespace siteschema
