#pragma once

#include "tools/preview_command.h"

#include <functional>
#include <QDate>
#include <QMap>
#include <QString>
#include <QStringList>
#include <QVector>

namespace admin {
class Output;
struct CommandLine;
} // namespace admin

// cfp-admin explain: for each sold item of the given access numbers (or,
// with --tous, every unbilled item), what a run on the period would do with
// it now and why. The verdict "a-facturer" is the preview's: the run's own
// searches, bounds and update predicate. The other codes name why the
// update leaves the item, from its DateFacturation, the journal and the
// request as the pathology database holds it. Nothing is written to any
// database.
namespace explain {

// In the order of the report sorted --tous.
enum class Code {
    AFacturer,       // the next run stamps it
    DejaFacturee,    // DateFacturation is set
    HorsFenetre,     // closed outside the searches' windows
    NonClose,        // not closed, or closed without a status date
    Inconnue,        // no such request in the pathology database
    NonRapprochee,   // closed in a window, yet the update does not take the item
    SansRequisition, // Requisition NULL or empty
    NumeroInvalide,  // a Requisition no access number can be
    AucunArticle,    // an access number given that no sold item carries
};

// "a-facturer", "deja-facturee"… as printed and exported.
QString codeText(Code code);

struct Verdict {
    QString requisition;
    QString periodeIntegre; // empty for AucunArticle
    QDate billed;           // DateFacturation, null when unbilled
    QVariant amount;        // the amount column's value, null without one
    Code code = Code::AFacturer;
    QString reason; // French, naming the values that decided
};

struct Options {
    QString periode;            // empty: the period the window selects at start
    QString csvFile;            // empty: no CSV; "-": standard output
    QString xlsxFile;           // empty: no workbook
    bool everyUnbilled = false; // --tous
    QStringList accessNumbers;  // without --tous
};

struct Outcome {
    preview::Outcome run;   // bounds and figures of the run explained
    QStringList refused;    // one French message per access number not read
    QVector<Verdict> items; // in the order given; empty with --tous, written as they come
    QMap<Code, int> counts; // items per code
    bool csvReplacedFile = false;
    bool xlsxReplacedFile = false;
};

// Why `accessNumber` cannot be compared with the pathology database's
// access numbers (empty, longer than the column, a character outside
// printable Latin-1), in French; empty when it can.
QString inputProblem(const QString &accessNumber);

// The whole command. Throws Error.
Outcome run(const Options &options, const std::function<void(const QString &)> &noteSecret);

// The printed lines: the run's figures, then one line per item.
QStringList report(const Outcome &outcome);

// `cfp-admin explain [--periode ANNEE] [--csv FICHIER|-] [--xlsx FICHIER]
// NUMERO…|-` and `cfp-admin explain --tous …`: returns 0, or 1 when no
// access number could be read. Throws admin::UsageError or Error.
int command(const admin::CommandLine &line, admin::Output &output);

} // namespace explain
