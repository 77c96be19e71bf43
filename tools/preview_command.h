#pragma once

#include <cstdint>
#include <functional>
#include <QByteArray>
#include <QDate>
#include <QDateTime>
#include <QHash>
#include <QList>
#include <QString>
#include <QStringList>
#include <QVector>
#include <utility>
#include <vector>

class CorrectionRun;
class QSqlQuery;
class TDataSet;
class DataAccess;
class PeriodList;
class TAdsConnection;

namespace admin {
class Output;
struct CommandLine;
} // namespace admin

// cfp-admin preview: the correction run up to the billing update, without
// it. It reads the same configuration as the window, runs the run's own
// search and transfer into the connection-private "#PathoClose", lists the
// sold items the update would stamp with the update's own predicate, then
// drops that table. Nothing is written to the department database.
namespace preview {

struct Options {
    QString periode;  // empty: the period the window selects at start
    QString csvFile;  // empty: no CSV; "-": standard output
    QString xlsxFile; // empty: no workbook
};

// Which searches found an item's request: one bit each.
enum Found { FirstSearch = 1, SecondSearch = 2, BothSearches = 3 };

struct Item {
    QStringList key; // values of the key columns, in their order
    QString requisition;
    QString periodeIntegre;
    Found foundBy = FirstSearch;
};

struct Outcome {
    QString annee;
    QDate datedebut;
    QDate datefin;                  // the billing date
    QString earliestUnbilled;       // P, empty when every item is billed
    bool startFromEarliest = false; // S is P's start rather than the selected period's
    QDateTime start;
    QDateTime end;
    QDateTime widenedStart;
    int firstSearchRows = 0;
    int secondSearchRows = 0;
    int distinctAccessNumbers = 0;
    QStringList keyColumns; // SVendus' key as the journal names it; read for the CSV only
    QVector<Item> items;    // empty when not listed
    int stampedCount = 0;   // the items the update would stamp
    QList<std::pair<QString, int>> stampedByPeriode; // their count per periodeIntegre
    QString amountColumn;                            // empty when client.ini names none
    QString amountTotal;
    bool csvReplacedFile = false;  // the CSV took the place of an existing file
    bool xlsxReplacedFile = false; // the workbook did
};

// Moves the period list to the period of the preview: `annee` when given
// (exact match), else DataAccess::startPeriod(), else the first row. Throws Error for an
// unknown `annee` or an empty list.
void selectPeriod(PeriodList &periods, const QString &annee);

// Which searches found each access number, as the bits of Found, kept as
// one buffer of UTF-8 numbers and a sorted table into it: a few bytes a
// number where a hash of strings took about ninety.
class Searches {
public:
    Searches() = default;
    Searches(const TDataSet &first, const TDataSet &second);

    // The access numbers both searches returned, each once.
    int distinct() const { return int(m_entries.size()); }
    // Which searches found the item's request. A Requisition the update
    // takes that no search returned as such (the engine compared it
    // otherwise) counts as the first search's.
    Found foundBy(const QString &requisition) const;

private:
    struct Entry {
        std::uint32_t offset = 0;
        std::uint32_t length = 0;
        int bits = 0;
    };
    QByteArray m_numbers;
    std::vector<Entry> m_entries; // in byte order of the numbers
};

// Called while "#PathoClose" holds the run's access numbers, on the
// department connection, with which searches found each access number and
// the outcome so far (bounds, search figures, the update's counts); not
// called when the searches found nothing.
using WhileTransferred = std::function<void(TAdsConnection &departement, const Searches &searches,
                                            const Outcome &outcome)>;

// Receives the candidate items one at a time, in the listing's order, with
// the outcome so far (bounds, search figures, the update's counts).
using EachItem = std::function<void(const Item &item, const Outcome &outcome)>;

// The run's search and transfer on the selected period of `run`, then the
// candidate items, with SVendus' key when `withKey` (without `listItems`,
// only their counts; with `eachItem`, their counts and each item told to
// it in the listing's order, sorted by the engine, none held);
// `whileTransferred` reads more over the update's predicate before
// "#PathoClose" is dropped and the searches closed. Throws Error.
Outcome previewRun(CorrectionRun &run, const PeriodList &periods, bool withKey,
                   const WhileTransferred &whileTransferred = {}, bool listItems = true,
                   const EachItem &eachItem = {});

// Runs `sql`, parameters written in, on the department connection and
// hands its rows over one at a time: PostgreSQL's driver reads a
// forward-only result row by row and SQLite steps its statement, so memory
// stays that of one row; no prepared statement is named on the server,
// which a pooled session would keep for other clients. Throws Error.
void forEachRow(TAdsConnection &departement, const QString &sql,
                const std::function<void(const QSqlQuery &)> &each);

// The configuration as the window reads it at start, the period `periode`
// selected (selectPeriod), then `work` on a run over it. `noteSecret`
// receives each password read, to keep it out of what is printed. Throws
// Error.
void onConfiguredRun(const QString &periode, const std::function<void(const QString &)> &noteSecret,
                     const std::function<void(CorrectionRun &, const PeriodList &)> &work);

// The whole command: configuration, period, preview, CSV. Throws Error.
Outcome run(const Options &options, const std::function<void(const QString &)> &noteSecret);

// A date and time as the report prints it.
QString dateTimeText(const QDateTime &value);

// The French lines printed for an outcome.
QStringList report(const Outcome &outcome);

// One line per item, to `file` or to standard output ("-"); true when it
// replaced an existing file. Throws Error; nothing is left behind then.
bool writeCsv(const Outcome &outcome, const QString &file);

// The same lines in an XLSX workbook, typed cells (keys and Requisition as
// text, dates as dates), with a second sheet of the report's figures; true
// when it replaced an existing file. Throws Error; nothing is left behind
// then.
bool writeXlsx(const Outcome &outcome, const QString &file);

// Prints `lines`, then where each export went, on standard error when the
// CSV itself takes standard output ("-").
void printReport(QStringList lines, const QString &csvFile, bool csvReplacedFile,
                 const QString &xlsxFile, bool xlsxReplacedFile, admin::Output &output);

// `cfp-admin preview [--periode ANNEE] [--csv FICHIER] [--xlsx FICHIER]`: prints the
// report; returns 0, or 3 when nothing would be stamped. Throws
// admin::UsageError or Error.
int command(const admin::CommandLine &line, admin::Output &output);

} // namespace preview
