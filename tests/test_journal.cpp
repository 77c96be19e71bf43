/*
 * Checks the journal that billing runs keep of the SVendus rows they date: what a run records,
 * what an undo gives back, and how chained digests, signed checkpoints and a witness file show a
 * later edit. Helpers build a small February site, play runs and hand edits on it, and read the
 * tables back through connections of their own, so a test sees committed state. A second encoder,
 * written apart from the tool's, recomputes digests and checks notes. Each test builds its own
 * site, and a journal has to exist before the first run; several tests count on sales being
 * numbered from 1 in insertion order.
 */
#include "app/main_window.h"
#include "app/message_dialogs.h"
#include "correction/journal.h"
#include "correction/journal/item_digest.h"
#include "correction/journal/records.h"
#include "correction/process_identity.h"
#include "correction/sold_item_key.h"
#include "data/common/dates.h"
#include "data/common/error.h"
#include "data/local/ads_connection.h"
#include "data/local/ads_query.h"
#include "data/local/catalog.h"
#include "data/schema/journal_schema.h"
#include "tests/support/correction_fixture.h"
#include "tests/support/engine_rows.h"
#include "tests/support/error_of.h"
#include "tests/support/february_data.h"
#include "tests/support/journal_versions.h"
#include "tests/support/program_run.h"
#include "tests/support/server_sessions.h"
#include "tests/support/site_fixture.h"
#include "tests/support/test_connection.h"
#include "tests/support/testsupport.h"
#include "tools/admin_commands.h"
#include "tools/journal_commands.h"

#include <atomic>
#include <functional>
#include <memory>
#include <pwd.h>
#include <QApplication>
#include <QCryptographicHash>
#include <QDeadlineTimer>
#include <QDir>
#include <QProcess>
#include <QScopeGuard>
#include <QSemaphore>
#include <QSqlError>
#include <QSqlQuery>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtEndian>
#include <QTest>
#include <QThread>
#include <sodium.h>
#include <unistd.h>

namespace {

// A site whose client.ini also holds `extraIni` (a [svendus] section).
class KeySite : public testsupport::SiteFixture {
public:
    // The base constructor must have written client.ini by the time this body runs, since the file
    // is read back and rewritten whole with `extraIni` after it. The text is appended as it is, so
    // it has to bring its own section header, as in "[svendus]" then "key=Ligne". An empty
    // `extraIni` leaves the file untouched.
    KeySite(sqldialect::Engine engine, const QString &extraIni) : SiteFixture(engine)
    {
        if (!extraIni.isEmpty()) {
            const QString ini = QString::fromUtf8(
                testsupport::readAll(config().filePath(QStringLiteral("client.ini"))));
            config().writeClientIni(ini + extraIni);
        }
        connection.AliasName = QStringLiteral("BM");
    }

    // Shared by the calls of one test, so that the key lookup, the creation of the journal and the
    // search for it all go to the alias BM of this site.
    TAdsConnection connection;
};

using correctiontest::CorrectionFixture;
using correctiontest::FakeRunView;

const QStringList &kPeriods = february::kPeriods;
// The date that the February runs write in DateFacturation; 2024 is a leap year, hence the 29.
// Tests tell a run's rows by this value, so a hand-billed row that must not be mistaken for one is
// given another date.
const QDate kFebruaryEnd(2024, 2, 29);

// Runs one set-up statement on the caller's own connection, which matters for BEGIN and COMMIT:
// they have to reach the session that holds the transaction. A failure ends the whole program
// through qFatal, because a test that went on from a half-made state would report something
// misleading.
void execOn(TAdsConnection &connection, const QString &sql)
{
    QSqlQuery query(connection.database());
    if (!query.exec(sql))
        qFatal("%s: %s", qPrintable(sql), qPrintable(query.lastError().text()));
}

// The journal on the site's SVendus, whose key is NoVente.
void createJournal()
{
    // A connection of its own, closed when the function returns, so the journal is committed and
    // no session lingers before the scenario's rows are added or a run starts.
    TAdsConnection departement;
    departement.AliasName = QStringLiteral("BM");
    journal::create(departement);
}

// A001 and C001 are found for February 2024 (C001 by its later stain),
// B001 closes after it, D001 is not closed; no journal.
void unjournaledScenario(CorrectionFixture &fixture, const QStringList &sold)
{
    // Each sold row is "periodeIntegre|Requisition|DateFacturation", an empty last part standing
    // for NULL, and takes the next NoVente. The period selected last, 2402, is the one that the
    // fixture's run then corrects, so a test that wants another period has to select it after this
    // call.
    fixture.site().addPeriods(kPeriods);
    fixture.site().addSoldItems(sold);
    fixture.site().pathology().addRequests(february::kRequests);
    fixture.site().pathology().addRequests({QStringLiteral("D001|4|13|2024-02-12 10:00:00.000")});
    fixture.site().pathology().addStains(february::kStains);
    fixture.selectPeriod(QStringLiteral("2402"));
}

// The same with a journal, made before the site's rows.
void scenario(CorrectionFixture &fixture, const QStringList &sold)
{
    createJournal();
    unjournaledScenario(fixture, sold);
}

// NoVente follows the order of this list: 1 and 2 are the unbilled A001 sales, 3 is an A001 sale
// billed in January, 4 is B001, 5 is C001 and 6 is D001. A first run therefore dates 1, 2 and 5,
// the three keys that many tests below expect. Reordering or inserting entries changes those
// numbers everywhere.
const QStringList kSold{QStringLiteral("012402a|A001|"),           QStringLiteral("012402b|A001|"),
                        QStringLiteral("012401c|A001|2024-01-31"), QStringLiteral("012402d|B001|"),
                        QStringLiteral("012402e|C001|"),           QStringLiteral("012402f|D001|")};

// NoVente -> DateFacturation ("" for NULL), read through a connection of its own.
QMap<QString, QString> billing()
{
    TAdsConnection departement;
    departement.AliasName = QStringLiteral("BM");
    TAdsQuery query(departement);
    query.setSQL(QStringLiteral("SELECT NoVente, DateFacturation FROM SVendus"));
    query.open();
    QMap<QString, QString> result;
    for (int row = 0; row < query.recordCount(); ++row) {
        // NULL becomes an empty text, the same value that QMap gives for a key it lacks. A row
        // added without a date therefore compares as unchanged in changedKeys().
        const QVariant date = query.valueAt(row, QStringLiteral("DateFacturation"));
        result.insert(query.valueAt(row, QStringLiteral("NoVente")).toString(),
                      date.isNull() ? QString() : dates::toSqlText(dates::toDate(date)));
    }
    return result;
}

// Walks the later snapshot and keeps the keys whose date differs from the earlier one. A row that
// is new and dated counts as changed; a row that has disappeared does not, since only `after` is
// walked. The result is sorted as text, like the keys of readJournal(), so the two lists can be
// compared directly.
QStringList changedKeys(const QMap<QString, QString> &before, const QMap<QString, QString> &after)
{
    QStringList keys;
    for (auto it = after.cbegin(); it != after.cend(); ++it) {
        if (before.value(it.key()) != it.value())
            keys << it.key();
    }
    keys.sort();
    return keys;
}

struct Journaled {
    // Newest first: runs.first() is the run that has just ended, which the tests rely on to get
    // its id.
    QList<journal::Run> runs;
    QList<journal::Item> items; // of the newest run
    QStringList keys;           // its item keys, sorted
};

// Loads the runs, then the items of the newest one. The result of journal::find is dereferenced
// without a check, so the journal must exist. A key of several columns is joined with commas into
// one text; with NoVente alone the text is just the number, as in "5".
Journaled readJournal()
{
    TAdsConnection departement;
    departement.AliasName = QStringLiteral("BM");
    const journal::Journal trace = *journal::find(departement);
    Journaled result;
    result.runs = journal::runs(departement, trace);
    if (!result.runs.isEmpty())
        result.items = journal::items(departement, trace, result.runs.first().id);
    for (const journal::Item &item : std::as_const(result.items))
        result.keys << item.key.join(QLatin1Char(','));
    result.keys.sort();
    return result;
}

// The billing update of a run, with its journal, on a connection of this
// thread: what a second workstation's run does at the same moment. `onWait`
// is the connection's wait callback during the update (SQLite: called from
// its lock waits).
int journaledUpdate(const QString &updateSql, const QStringList &accessNumbers, const QDate &date,
                    const std::function<void()> &onWait = {})
{
    // The connection is local to the function, hence to the calling thread: a Qt SQL connection
    // may be used only in the thread that made it. Two threads can thus call this function at once
    // and meet in the database alone.
    TAdsConnection departement;
    departement.AliasName = QStringLiteral("BM");
    TAdsQuery create(departement);
    // The access numbers go into #PathoClose on the very connection that later runs the update.
    // They are put there before journal::runUpdate is called, one prepared insert for each number.
    create.setSQL(QStringLiteral("Create Table \"#PathoClose\" ( AccessNumber Char( 10 ))"));
    create.execSQL();
    TAdsQuery append(departement);
    append.setSQL(QStringLiteral("INSERT INTO #PathoClose (AccessNumber) VALUES (:a)"));
    for (const QString &accessNumber : accessNumbers) {
        append.prepare();
        append.setParam(QStringLiteral("a"), accessNumber);
        append.execSQL();
    }
    // The facts are worked out from the closing date instead of coming from a search. For 29
    // February 2024, 28 days back gives 1 February 2024 as searchStart, and 365 days more gives 1
    // February 2023 as searchStartYear: the values that a real run of that month records.
    // `transferred` is the number of access numbers; the search counts keep their defaults.
    journal::RunFacts facts;
    facts.annee = QStringLiteral("2402");
    facts.datefin = date;
    facts.searchStart = date.addDays(-28);
    facts.searchEnd = QDateTime(date, QTime(23, 59, 59, 997));
    facts.searchStartYear = facts.searchStart.addDays(-365);
    facts.transferred = int(accessNumbers.size());
    const journal::Journal trace = *journal::find(departement);
    // Set just before the update, so lock waits met while the temporary table was being filled do
    // not call `onWait`. An empty function means that nobody is told of the waits.
    departement.setWaitCallback(onWait);
    // Returns the number of rows changed, which callers compare with the items recorded. The
    // closing date is bound by the name DateFinPeriode, so `updateSql` has to carry that
    // parameter. A refusal leaves as an Error, and a caller running in another thread must catch
    // it there.
    return journal::runUpdate(departement, trace, updateSql,
                              {{QStringLiteral("DateFinPeriode"), QVariant(date)}}, facts);
}

// Answers the confirmation that journal::undo asks for. A callback that returns false makes the
// undo return no outcome and write nothing, as the undo tests below show.
const auto yesToAll = [](const journal::Run &, const journal::UndoPreview &) { return true; };

// cfp-admin, as the administrator runs it.
testsupport::ProgramRun cfpAdmin(const QStringList &arguments)
{
    // The program runs as a process of its own, so its exit code, standard output and standard
    // error can be checked as a user meets them. In these tests 0 is success, 1 an error that
    // prevents the check, and 4 a broken chain or a checkpoint that does not hold.
    return testsupport::runAdmin(arguments);
}

// Four events: run 1 stamps NoVente 1, 2 and 5; 5 is cleared by hand and
// run 2 stamps it again; run 3 stamps nothing; then run 2 is undone.
void chainedRuns(CorrectionFixture &fixture, const QStringList &sold = kSold)
{
    // With the schema and key events that come first, the places in the chain are: 1 schema, 2
    // key, 3 run 1, 4 run 2, 5 run 3, 6 the undo of run 2. The expected messages and the counts of
    // 6 events further down rest on this order.
    scenario(fixture, sold);
    FakeRunView view;
    fixture.run().correctBilling(view);
    fixture.site().departement().exec(
        QStringLiteral("UPDATE SVendus SET DateFacturation = NULL WHERE NoVente = 5"));
    fixture.run().correctBilling(view);
    fixture.run().correctBilling(view);
    TAdsConnection departement;
    departement.AliasName = QStringLiteral("BM");
    // An undo that is not confirmed returns an empty result, so the test of the result matters
    // even though no error was thrown. Afterwards NoVente 5 is unbilled again, which leaves one
    // row for a later run to date.
    if (!journal::undo(departement, *journal::find(departement), 2, yesToAll))
        qFatal("the undo of run 2 did not go through");
}

// Opens a new connection and finds the journal afresh at each call, so an edit made since the last
// call, including one of the CfpJournal row itself, is what gets verified.
journal::Verification verifyNow()
{
    TAdsConnection departement;
    departement.AliasName = QStringLiteral("BM");
    return journal::verify(departement, *journal::find(departement));
}

// The canonical bytes as HACKING.md writes them out, built apart from the
// tool's own encoder: a tag, then a 4-byte big-endian length and the bytes.
class AuditorRecord {
public:
    explicit AuditorRecord(const char *kind) { add('K', kind); }
    // The length goes before the value, so no value can run into the next field: "ab" then "c"
    // differs from "a" then "bc". The size is counted in bytes after encoding, not in characters,
    // and is written big-endian whatever the machine's order.
    AuditorRecord &add(char tag, const QByteArray &value)
    {
        m_bytes += tag;
        char length[4];
        qToBigEndian(quint32(value.size()), length);
        m_bytes += QByteArray(length, 4) + value;
        return *this;
    }
    AuditorRecord &null()
    {
        m_bytes += 'N';
        return *this;
    }
    AuditorRecord &text(const QVariant &value)
    {
        return value.isNull() ? null() : add('T', value.toString().toUtf8());
    }
    // Written as decimal text, not as a binary number: 12 is 'I', a length of 2, then "12". SQLite
    // and PostgreSQL may hand the column over in integer types of different widths, and the text
    // is the same for both.
    AuditorRecord &integer(const QVariant &value)
    {
        return value.isNull() ? null() : add('I', QByteArray::number(value.toLongLong()));
    }
    // There is no NULL case here, unlike text() and integer(), so it is for columns that hold a
    // date. The value goes through dates::toDate because the engines do not store dates alike;
    // what is hashed is ten characters, year first.
    AuditorRecord &date(const QVariant &value)
    {
        return add('D', dates::toDate(value).toString(QStringLiteral("yyyy-MM-dd")).toLatin1());
    }
    // The tag tells how to read the time. 'U' is for UTC and ends in Z, 24 characters; 'L' is for
    // a local time and has no suffix, 23 characters, as for the search end with its 23:59:59.997.
    // Milliseconds are written even when they are zero.
    AuditorRecord &stamp(char tag, const QVariant &value)
    {
        const QString text =
            dates::toDateTime(value).toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss.zzz"));
        return add(tag, (tag == 'U' ? text + QLatin1Char('Z') : text).toLatin1());
    }
    // Takes the stored hexadecimal and records the raw bytes: 64 characters become 'H', a length
    // of 32 and 32 bytes. An empty text becomes the null mark, which is how the first event of a
    // chain says that no event comes before it.
    AuditorRecord &digest(const QString &hex)
    {
        return hex.isEmpty() ? null() : add('H', QByteArray::fromHex(hex.toLatin1()));
    }
    // Gives lower-case hexadecimal, the form in which the journal's hash columns are compared and,
    // in a rewrite, stored. The record can still be extended afterwards, since the bytes are
    // hashed anew at each call.
    QString sha256() const
    {
        return QString::fromLatin1(
            QCryptographicHash::hash(m_bytes, QCryptographicHash::Sha256).toHex());
    }

private:
    QByteArray m_bytes;
};

// A table's rows, column names in lower case, read through the tool's
// own connection (its one reading of stored dates).
QList<QHash<QString, QVariant>> tableRows(TAdsConnection &departement, const QString &sql)
{
    // Column names are put in lower case because PostgreSQL folds unquoted names while SQLite
    // gives them as declared: RunSeq comes back as "runseq" from one and "RunSeq" from the other.
    // Callers look values up in lower case for that reason.
    TAdsQuery query(departement);
    query.setSQL(sql);
    query.open();
    QList<QHash<QString, QVariant>> rows;
    for (int row = 0; row < query.recordCount(); ++row) {
        QHash<QString, QVariant> values;
        for (const QString &name : query.fieldNames())
            values.insert(name.toLower(), query.valueAt(row, name));
        rows.append(values);
    }
    return rows;
}

// Every digest of the journal recomputed from its rows by the bytes that
// HACKING.md documents, apart from the tool's encoder. With `rewrite`,
// each is stored back, with `change` made first: the full rewrite that
// anyone with write access to the tables who reads HACKING.md can do.
struct AuditedChain {
    // Key1 alone completes the run's id here, which suffices for the one-column key of the audited
    // sites. Under a key of several columns, rows that share their first part would overwrite one
    // another.
    QMap<std::pair<qint64, QString>, QString> items; // (RunId, Key1): its digest
    QMap<qint64, QString> events;                    // place: its digest
    // The digest of the last event, or an empty text when the journal has no event.
    QString head;
};

// The work goes from the leaves up: item digests first, then the events in the order of their
// places, each taking the digest of the one before, then the head. Changing one item thus changes
// its run's digest and that of each later event. Without `rewrite` nothing is written, and the
// result can be compared with what the tool stored.
AuditedChain auditChain(bool rewrite = false, const QStringList &change = {})
{
    TAdsConnection departement;
    departement.AliasName = QStringLiteral("BM");
    departement.connect();
    QSqlQuery write(departement.database());
    // Values are bound by position, so each list has to follow the order of the question marks in
    // its statement. The same query object is prepared again at each call. A statement that fails
    // ends the program, since a half-rewritten journal would make the calling test meaningless.
    const auto store = [&](const QString &sql, const QVariantList &values) {
        write.prepare(sql);
        for (const QVariant &value : values)
            write.addBindValue(value);
        if (!write.exec())
            qFatal("%s: %s", qPrintable(sql), qPrintable(write.lastError().text()));
    };
    // The changes come before any row is read: the digests below have to be those of the changed
    // rows for the rewritten chain to agree with itself.
    if (rewrite) {
        for (const QString &sql : change)
            store(sql, {});
    }
    // Lets the code below use the documented spelling of the columns, while the rows are keyed in
    // lower case by tableRows().
    const auto value = [](const QHash<QString, QVariant> &row, const char *name) {
        return row.value(QString::fromLatin1(name).toLower());
    };
    AuditedChain audited;
    // Run, then key bytes, to the item's digest and its undo mark. The inner map does the sorting:
    // its keys are byte arrays, so items come out in byte order, which is the order in which the
    // run and undo digests take them.
    QMap<qint64, QMap<QByteArray, std::pair<QString, QVariant>>> itemsOf;
    for (const auto &item :
         tableRows(departement, QStringLiteral("SELECT * FROM CfpJournalItem"))) {
        // An item's digest covers its run's number, the four key columns, the requisition, the
        // period and the date written. The Restored mark is left out, because an undo sets it
        // after the run's digest is fixed; the undo's own digest covers it.
        AuditorRecord record("cfp-journal/item/2");
        record.integer(value(item, "RunId"));
        QByteArray order;
        for (const char *key : {"Key1", "Key2", "Key3", "Key4"}) {
            record.text(value(item, key));
            // Each part ends with a zero byte, so a shorter part sorts before a longer one that
            // begins with it and parts do not blend: "1" comes before "10", and "10" before "2",
            // as a comparison part by part would have it.
            order += value(item, key).toString().toUtf8() + '\0';
        }
        const QString digest = record.text(value(item, "Requisition"))
                                   .text(value(item, "periodeIntegre"))
                                   .date(value(item, "DateWritten"))
                                   .sha256();
        const qint64 run = value(item, "RunId").toLongLong();
        audited.items.insert({run, value(item, "Key1").toString()}, digest);
        itemsOf[run].insert(order, {digest, value(item, "Restored")});
        // The run and all four key columns name the item. Key columns that the table's key does
        // not use hold an empty text and not NULL, so the equality finds them too.
        if (rewrite)
            store(QStringLiteral("UPDATE CfpJournalItem SET ItemHash = ? WHERE RunId = ? AND "
                                 "Key1 = ? AND Key2 = ? AND Key3 = ? AND Key4 = ?"),
                  {digest, run, value(item, "Key1"), value(item, "Key2"), value(item, "Key3"),
                   value(item, "Key4")});
    }
    // The events by place: runs, undos, schema and key events.
    struct Event {
        // Also says which columns of `row` count: 'r' and 'u' are both made from a row of
        // CfpJournalRun, the first read through its run columns, the second through its undo
        // columns.
        char kind; // 'r'un, 'u'ndo, 's'chema, 'k'ey
        QHash<QString, QVariant> row;
    };
    QMap<qint64, Event> events;
    // One row of CfpJournalRun can stand for two events, the run at RunSeq and, if it was undone,
    // the undo at UndoSeq. After chainedRuns() the row of run 2 appears at places 4 and 6. The map
    // then gives the events in the order of the chain, whatever table each came from.
    for (const auto &run : tableRows(departement, QStringLiteral("SELECT * FROM CfpJournalRun"))) {
        events.insert(value(run, "RunSeq").toLongLong(), {'r', run});
        if (!value(run, "UndoSeq").isNull())
            events.insert(value(run, "UndoSeq").toLongLong(), {'u', run});
    }
    for (const auto &event :
         tableRows(departement, QStringLiteral("SELECT * FROM CfpJournalEvent"))) {
        const bool key = value(event, "Kind").toString() == QLatin1String("key");
        events.insert(value(event, "EventSeq").toLongLong(), {key ? 'k' : 's', event});
    }
    // Empty for the first event, which is recorded as the null mark. From then on it carries the
    // digest just computed, and that is the link which ties each event to all the earlier ones.
    QString previous;
    // Runs placed before the schema event were recorded under schema 2 and keep that form, "run/2"
    // without the three detailed search counts. Runs after it use "run/3". Without this
    // distinction the digests of a journal upgraded from schema 2 would not match.
    bool afterSchema = false;
    for (auto it = events.cbegin(); it != events.cend(); ++it) {
        const auto &row = it->row;
        const auto field = [&](const char *name) { return value(row, name); };
        QString digest;
        // Schema and key events share their first fields: the previous digest, the place, the time
        // in UTC, the account, the machine and the tool's version. What follows depends on the
        // kind, and the text that opens the record keeps one kind from passing for the other.
        if (it->kind == 's' || it->kind == 'k') {
            AuditorRecord record(it->kind == 's' ? "cfp-journal/schema/3" : "cfp-journal/key/3");
            record.digest(previous).integer(it.key()).stamp('U', field("AtUtc"));
            for (const char *text : {"OsUser", "Machine", "ToolVersion"})
                record.text(field(text));
            if (it->kind == 's')
                record.integer(field("SchemaVersion"))
                    .integer(field("FromVersion"))
                    .text(field("JournalId"))
                    .text(field("KeyColumns"))
                    .integer(field("ChainedAtUpgrade"));
            else
                record.text(field("PublicKey"));
            digest = record.sha256();
            // Set once the schema event has been hashed, so it takes effect from the next event
            // on, and it stays set to the end of the chain.
            afterSchema = afterSchema || it->kind == 's';
            if (rewrite)
                store(QStringLiteral("UPDATE CfpJournalEvent SET EventHash = ? WHERE EventSeq = ?"),
                      {digest, it.key()});
        } else if (it->kind == 'r') {
            // A run that changed nothing has no entry here; the lookup then makes an empty one,
            // and the record ends with a count of zero and no digest.
            const auto &own = itemsOf[field("RunId").toLongLong()];
            AuditorRecord record(afterSchema ? "cfp-journal/run/3" : "cfp-journal/run/2");
            record.digest(previous).integer(it.key()).integer(field("RunId"));
            record.stamp('U', field("RunAtUtc"));
            for (const char *text : {"OsUser", "Machine", "ToolVersion", "Annee"})
                record.text(field(text));
            record.date(field("Datefin")).date(field("SearchStart"));
            record.stamp('L', field("SearchEnd")).date(field("SearchStartYear"));
            for (const char *count : {"Found", "Transferred", "Adjusted"})
                record.integer(field(count));
            // These three counts come after the older ones and before the items. Found,
            // Transferred and Adjusted are hashed for runs of both forms.
            if (afterSchema) {
                for (const char *count : {"Found1", "Found2", "FoundDistinct"})
                    record.integer(field(count));
            }
            // The number of items precedes their digests, so a removed or added item changes the
            // record in two ways. Restored is at hand in the loop but is not used for the run.
            record.integer(own.size());
            for (const auto &[itemDigest, restored] : own)
                record.digest(itemDigest);
            digest = record.sha256();
            if (rewrite)
                store(QStringLiteral("UPDATE CfpJournalRun SET RunHash = ? WHERE RunId = ?"),
                      {digest, field("RunId")});
        } else {
            // The undo takes the digests of the same items in the same order, each followed by its
            // mark, 1 for a row put back and 0 for one left. This is where an edit of Restored
            // shows, since neither the item's digest nor the run's contains it.
            const auto &own = itemsOf[field("RunId").toLongLong()];
            AuditorRecord record("cfp-journal/undo/2");
            record.digest(previous).integer(it.key()).integer(field("RunId"));
            record.stamp('U', field("UndoneAtUtc")).text(field("UndoneBy")).text(field("UndoneOn"));
            record.integer(field("Restored")).integer(field("Skipped")).integer(own.size());
            for (const auto &[itemDigest, restored] : own)
                record.digest(itemDigest).integer(restored);
            digest = record.sha256();
            if (rewrite)
                store(QStringLiteral("UPDATE CfpJournalRun SET UndoHash = ? WHERE RunId = ?"),
                      {digest, field("RunId")});
        }
        // Computed digests are kept, and not those read from the table: after an edit, the chain
        // that follows is the one the rows now call for.
        audited.events.insert(it.key(), digest);
        previous = digest;
    }
    audited.head = previous;
    // Last, because the head is known only when the loop has ended. The tables then agree with one
    // another; checkpoints are not touched here, and those already signed still hold the former
    // head.
    if (rewrite)
        store(QStringLiteral("UPDATE CfpJournal SET ChainLength = ?, ChainHead = ?"),
              {qint64(audited.events.size()), audited.head});
    return audited;
}

// A note's lines and signature checked by hand from the documented form:
// origin, count, base64 head, "time ...", a blank line, "— name base64"
// whose 68 bytes are the key id, SHA-256(name "\n" 0x01 key)[0..4), and
// the Ed25519 signature of the lines before the blank one.
QString noteFinding(const QByteArray &note, const QString &journalId, qint64 events,
                    const QString &head, const QByteArray &publicKey)
{
    // Checks go from the top of the note to its signature and stop at the first that fails, whose
    // name is returned; an empty text means that all held. A test can thus tell a wrong head from
    // a wrong signature instead of only seeing a refusal.
    const qsizetype blank = note.indexOf("\n\n");
    if (blank < 0)
        return QStringLiteral("no blank line");
    // The first of the two line feeds is kept: it ends the "time" line and belongs to the signed
    // text. Leaving it out would make a good signature fail.
    const QByteArray body = note.left(blank + 1);
    const QList<QByteArray> lines = body.split('\n');
    // QList::value gives an empty array for a line that is not there, so a note cut short is named
    // by its first absent line instead of being read out of range.
    if (lines.value(0) != "cfp-journal/" + journalId.toLatin1())
        return QStringLiteral("origin ") + QString::fromUtf8(lines.value(0));
    if (lines.value(1) != QByteArray::number(events))
        return QStringLiteral("count ") + QString::fromUtf8(lines.value(1));
    // The note carries base64 of the 32 raw bytes, while the journal's tables hold the same digest
    // as 64 hexadecimal characters, hence the conversion before comparing.
    if (lines.value(2) != QByteArray::fromHex(head.toLatin1()).toBase64())
        return QStringLiteral("head ") + QString::fromUtf8(lines.value(2));
    if (!lines.value(3).startsWith("time "))
        return QStringLiteral("time ") + QString::fromUtf8(lines.value(3));
    const QByteArray signatureLine = note.mid(blank + 2).split('\n').value(0);
    const QByteArray dash = QStringLiteral("\u2014 ").toUtf8();
    // The last space is the separator, since a signer's name may contain spaces and base64 does
    // not. The dash and its space take 4 bytes in UTF-8; when the last space found is that one, at
    // index 3, there is no signature after the name and the line is refused.
    const qsizetype space = signatureLine.lastIndexOf(' ');
    if (!signatureLine.startsWith(dash) || space < dash.size())
        return QStringLiteral("signature line ") + QString::fromUtf8(signatureLine);
    const QByteArray name = signatureLine.mid(dash.size(), space - dash.size());
    const QByteArray signature = QByteArray::fromBase64(signatureLine.mid(space + 1));
    // Ties the signature line to both the name and the key: the same key under another name gets
    // another id. The first 4 of the 68 bytes hold this id, and the 64 that follow are the
    // signature.
    const QByteArray keyId =
        QCryptographicHash::hash(name + "\n\x01" + publicKey, QCryptographicHash::Sha256).left(4);
    if (signature.size() != 68 || signature.left(4) != keyId)
        return QStringLiteral("key id");
    const auto bytes = [](const QByteArray &data) {
        return reinterpret_cast<const unsigned char *>(data.constData());
    };
    // The library takes bare pointers and expects 64 bytes of signature, which the size check
    // above has settled. The temporary made by mid(4) lives until the end of this whole
    // expression, so the pointer to it stays valid during the call.
    if (crypto_sign_verify_detached(bytes(signature.mid(4)), bytes(body), quint64(body.size()),
                                    bytes(publicKey)) != 0)
        return QStringLiteral("signature");
    return {};
}

// What a journal goes through in ordinary use.
enum class History {
    RunsAndUndo,
    UpgradeFromOne,
    UpgradeFromTwo,
    TwoWorkstations,
    EndedBeforeItsCheckpoint
};

// The process's USER and LOGNAME for the life of the object.
class LoginVariables {
public:
    // Both variables are saved and changed at once. The environment belongs to the whole process,
    // so the object must outlive the steps that look at the account, including any program started
    // meanwhile, which inherits the environment.
    LoginVariables(const QByteArray &user, const QByteArray &logname)
    {
        set("USER", user);
        set("LOGNAME", logname);
    }
    ~LoginVariables()
    {
        for (const auto &[name, value] : std::as_const(m_saved)) {
            // A null array means that the variable was unset before, and an empty but non-null one
            // that it was set to nothing. The two are given back differently, so later tests find
            // the environment as it was.
            if (value.isNull())
                qunsetenv(name);
            else
                qputenv(name, value);
        }
    }
    // Copying is forbidden because a copy would restore the saved values a second time, possibly
    // over ones set in between.
    LoginVariables(const LoginVariables &) = delete;
    LoginVariables &operator=(const LoginVariables &) = delete;

private:
    // Empty: unset.
    void set(const char *name, const QByteArray &value)
    {
        // The former value has to be read before the variable is changed. The name is kept as a
        // bare pointer, which is sound only because the constructor passes string literals.
        m_saved.append({name, qEnvironmentVariableIsSet(name) ? qgetenv(name) : QByteArray()});
        if (value.isEmpty())
            qunsetenv(name);
        else
            qputenv(name, value);
    }

    QList<std::pair<const char *, QByteArray>> m_saved;
};

// The account this process runs as, from the system's user database.
QString processAccount()
{
    // Looks the effective user id up in the user database and so ignores USER and LOGNAME, which
    // LoginVariables may have changed. The entry belongs to the C library and can be overwritten
    // by the next lookup, hence the copy at once. An id without an entry gives an empty text,
    // which the calling test rejects.
    const struct passwd *entry = getpwuid(geteuid());
    return entry ? QString::fromLocal8Bit(entry->pw_name) : QString();
}

// Each table of the journal as "table: column column…", in lower case.
QStringList journalTables(TAdsConnection &departement, int version)
{
    // The description of `version` decides which tables are looked at, but their columns come from
    // the database's catalog. A table that differs from its description therefore shows in the
    // comparison. Lower case makes the result the same on both engines.
    QStringList tables;
    for (const journalschema::Table table : journalschema::tables(version)) {
        const QString name = journalschema::tableName(table);
        QStringList columns;
        for (const catalog::Column &column : catalog::columns(departement, name))
            columns << column.name;
        tables << (name + QStringLiteral(": ") + columns.join(QLatin1Char(' '))).toLower();
    }
    return tables;
}

// SVendus remade with one text key, an unbilled item of A001 for each key
// (SQL expressions), then the journal and one journaled run of February.
void journalRunOverKeys(TAdsConnection &departement, const QString &updateSql,
                        const QStringList &keys)
{
    // The keys are put in the statement as SQL, so each brings its own quotes or CAST; that allows
    // values which a bound text could not carry.
    execOn(departement, QStringLiteral("DROP TABLE SVendus"));
    execOn(departement, QStringLiteral("CREATE TABLE SVendus (Ref text NOT NULL PRIMARY KEY, "
                                       "periodeIntegre text, DateFacturation date, "
                                       "Requisition varchar(40))"));
    for (const QString &key : keys) {
        execOn(departement, QStringLiteral("INSERT INTO SVendus (Ref, periodeIntegre, Requisition) "
                                           "VALUES (%1, '012402', 'A001')")
                                .arg(key));
    }
    journal::create(departement);
    // Each row is unbilled and belongs to A001, so the run has to change all of them. This macro
    // leaves only the helper when it fails: a caller must look at QTest::currentTestFailed()
    // before it goes on.
    QCOMPARE(journaledUpdate(updateSql, {QStringLiteral("A001")}, kFebruaryEnd), int(keys.size()));
}
} // namespace

// Holds the tests. A slot whose name ends in _data fills the table of the test of the same name,
// and Qt runs the test once for each of its rows, for each engine row in turn. The members keep no
// state, so tests can be run singly or in any order.
class TestJournal : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // As the data function of initTestCase, it adds global rows: each test is repeated for each
    // engine and reads its own through QFETCH_GLOBAL.
    void initTestCase_data() { testsupport::addEngineRows(); }
    // Qt calls init() before each row of each test, so the requirement on the engine is examined
    // again for each of them.
    void init() { CFP_REQUIRE_ENGINE(); }
    void soldItemKeyComesFromTheCatalogOrClientIni_data();
    void soldItemKeyComesFromTheCatalogOrClientIni();
    void runJournalsExactlyTheRowsItChanged_data();
    void runJournalsExactlyTheRowsItChanged();
    void undoRestoresOnlyWhatStillCarriesTheRunsDate();
    void undoLeavesARowThatIsNoLongerTheRecordedOne_data();
    void undoLeavesARowThatIsNoLongerTheRecordedOne();
    void undoFindsEachRowByItsTypedKey_data();
    void undoFindsEachRowByItsTypedKey();
    void journalHoldsWhatSVendusHolds_data();
    void journalHoldsWhatSVendusHolds();
    void journalFaultsWriteNothing_data();
    void journalFaultsWriteNothing();
    void sqlAsciiDatabaseIsRefused_data();
    void sqlAsciiDatabaseIsRefused();
    void concurrentWritersLeaveExactItems_data();
    void concurrentWritersLeaveExactItems();
    void outsideCommitsWhileTheRunWritesLeaveExactItems();
    void runRecordsTheProcessAccount_data();
    void runRecordsTheProcessAccount();
    void digestsAreTheDocumentedBytes();
    void engineDigestsAreTheProgramDigests_data();
    void engineDigestsAreTheProgramDigests();
    void undoDigestTakesTheKeyOrder_data();
    void undoDigestTakesTheKeyOrder();
    void runDigestTakesTheProgramKeyOrder_data();
    void runDigestTakesTheProgramKeyOrder();
    void concurrentCreatesAndUpgradesChangeItOnce_data();
    void concurrentCreatesAndUpgradesChangeItOnce();
    void badCheckpointsAndWitnessesAreNamed_data();
    void badCheckpointsAndWitnessesAreNamed();
    void timeStampProvesTheCheckpoint();
    void honestHistoriesRaiseNoAlarm_data();
    void honestHistoriesRaiseNoAlarm();
    void tamperingsAreCaught_data();
    void tamperingsAreCaught();
    void verifyNamesEachEdit_data();
    void verifyNamesEachEdit();
    void upgradeBringsAnEarlierJournalToSchemaThree_data();
    void upgradeBringsAnEarlierJournalToSchemaThree();
    void earlierSchemaTablesUpgradeToTheDescribedOnes_data();
    void earlierSchemaTablesUpgradeToTheDescribedOnes();
};

// Two refusals are told apart. `expected` and `refused` concern finding the key, from the catalog
// and client.ini alone; `createError` concerns the rows already in SVendus, which are read when
// the journal is made. A key that is found can thus still be refused at creation.
void TestJournal::soldItemKeyComesFromTheCatalogOrClientIni_data()
{
    QTest::addColumn<testsupport::CaseEngine>("caseEngine");
    QTest::addColumn<QStringList>("schema");
    QTest::addColumn<QString>("ini");
    QTest::addColumn<QString>("expected"); // key text, or the start of the error
    QTest::addColumn<bool>("refused");
    QTest::addColumn<QStringList>("rows");    // SVendus' rows before journal create
    QTest::addColumn<QString>("createError"); // the start of its refusal; empty: created

    const QString columns =
        QStringLiteral("periodeIntegre varchar(20), DateFacturation date, Requisition varchar(10)");
    // The extra text brings its own leading comma, so an empty one gives a table of the three
    // common columns without any key.
    const auto table = [&](const QString &extra) {
        return QStringLiteral("CREATE TABLE SVendus (%1%2)").arg(columns, extra);
    };
    // Starts the row with its engine column, the first one declared. The caller then has to stream
    // the other six in the order of the columns above.
    const auto row = [](const char *name, testsupport::CaseEngine caseEngine =
                                              testsupport::kEveryEngine) -> QTestData & {
        return QTest::newRow(name) << caseEngine;
    };
    row("a one-column primary key")
        << QStringList{table(QStringLiteral(", NoVente integer PRIMARY KEY"))} << QString()
        << QStringLiteral("NoVente (clé primaire)") << false << QStringList() << QString();
    row("a two-column primary key keeps its declared order")
        << QStringList{table(QStringLiteral(", A integer, B integer, PRIMARY KEY (B, A)"))}
        << QString() << QStringLiteral("B, A (clé primaire)") << false << QStringList()
        << QString();
    row("a unique index on NOT NULL columns")
        << QStringList{table(QStringLiteral(", Ligne integer NOT NULL")),
                       QStringLiteral("CREATE UNIQUE INDEX SVendusLigne ON SVendus (Ligne)")}
        << QString() << QStringLiteral("Ligne (index unique svendusligne)") << false
        << QStringList() << QString();
    // A unique index lets several rows hold NULL, so it cannot name each row unless its columns
    // are declared NOT NULL. The lookup therefore goes on as if the index were not there.
    row("a unique index on a nullable column names no row")
        << QStringList{table(QStringLiteral(", Ligne integer")),
                       QStringLiteral("CREATE UNIQUE INDEX SVendusLigne ON SVendus (Ligne)")}
        << QString() << QStringLiteral("La table SVendus n'a ni clé primaire") << true
        << QStringList() << QString();
    // The index covers only the rows with a Requisition; two rows without one could share a Ligne.
    // It is left aside although its column is NOT NULL.
    row("a partial unique index names no row")
        << QStringList{table(QStringLiteral(", Ligne integer NOT NULL")),
                       QStringLiteral("CREATE UNIQUE INDEX SVendusLigne ON SVendus (Ligne) "
                                      "WHERE Requisition IS NOT NULL")}
        << QString() << QStringLiteral("La table SVendus n'a ni clé primaire") << true
        << QStringList() << QString();
    row("no key anywhere") << QStringList{table(QString())} << QString()
                           << QStringLiteral("La table SVendus n'a ni clé primaire") << true
                           << QStringList() << QString();
    row("no key in the engine, one named in client.ini")
        << QStringList{table(QStringLiteral(", Ligne integer"))}
        << QStringLiteral("[svendus]\nkey=LIGNE\n")
        << QStringLiteral("Ligne (nommée dans client.ini)") << false << QStringList() << QString();
    row("client.ini names a column the table lacks")
        << QStringList{table(QString())} << QStringLiteral("[svendus]\nkey=Ligne\n")
        << QStringLiteral("La colonne Ligne, nommée comme clé de SVendus") << true << QStringList()
        << QString();
    // A key declared in the engine is not overridden by client.ini: when the two name different
    // columns the lookup stops with an error instead of picking one.
    row("client.ini names another key than the engine's")
        << QStringList{table(QStringLiteral(", NoVente integer PRIMARY KEY"))}
        << QStringLiteral("[svendus]\nkey=Requisition\n")
        << QStringLiteral("La clé de SVendus nommée dans") << true << QStringList() << QString();
    row("no SVendus table") << QStringList{} << QString()
                            << QStringLiteral("La table SVendus n'existe pas") << true
                            << QStringList() << QString();

    // What journal create reads in the rows: one row per key value.
    const QString insert =
        QStringLiteral("INSERT INTO SVendus (periodeIntegre, Requisition, %1) VALUES %2");
    // A key known only from client.ini is not enforced by the engine, so the rows themselves are
    // checked. With Ligne 1, 2, 2 the message names the value 2 and its two rows.
    row("client.ini names a column whose values repeat")
        << QStringList{table(QStringLiteral(", Ligne integer NOT NULL"))}
        << QStringLiteral("[svendus]\nkey=Ligne\n")
        << QStringLiteral("Ligne (nommée dans client.ini)") << false
        << QStringList{insert.arg(QStringLiteral("Ligne"),
                                  QStringLiteral("('012402', 'A001', 1), ('012402', 'A002', "
                                                 "2), ('012402', 'A003', 2)"))}
        << QStringLiteral("La clé de SVendus (colonne Ligne) n'est pas unique : la valeur 2 "
                          "revient 2 fois");
    // Uniqueness is that of the whole key. A is 1 in all three rows without harm, and B is 2 in
    // two of them; it is the pair (1, 2) that comes twice and is named.
    row("client.ini names two columns whose values repeat together")
        << QStringList{table(QStringLiteral(", A integer NOT NULL, B integer NOT NULL"))}
        << QStringLiteral("[svendus]\nkey=A,B\n") << QStringLiteral("A, B (nommée dans client.ini)")
        << false
        << QStringList{insert.arg(QStringLiteral("A, B"),
                                  QStringLiteral("('012402', 'A001', 1, 1), ('012402', "
                                                 "'A002', 1, 2), ('012402', 'A003', 1, 2)"))}
        << QStringLiteral("La clé de SVendus (colonnes A, B) n'est pas unique : la valeur (1, "
                          "2) revient 2 fois");
    // A NULL cannot name a row, not even to the reader of the message: the row is described by its
    // Requisition and period instead.
    row("client.ini names a nullable column that holds a NULL")
        << QStringList{table(QStringLiteral(", Ligne integer"))}
        << QStringLiteral("[svendus]\nkey=Ligne\n")
        << QStringLiteral("Ligne (nommée dans client.ini)") << false
        << QStringList{insert.arg(QStringLiteral("Ligne"),
                                  QStringLiteral("('012402', 'A001', 1), ('012403', 'B002', "
                                                 "NULL)"))}
        << QStringLiteral("La clé de SVendus (colonne Ligne) contient une valeur NULL (ligne "
                          "de Requisition B002, periodeIntegre 012403)");
    // Here client.ini names the nullable column, so the key is accepted and the rows decide.
    // Neither holds a NULL, and the journal is created, unlike the case above that has the same
    // index but nothing in client.ini.
    row("client.ini names a nullable column of a unique index, without NULL")
        << QStringList{table(QStringLiteral(", Ligne integer")),
                       QStringLiteral("CREATE UNIQUE INDEX SVendusLigne ON SVendus (Ligne)")}
        << QStringLiteral("[svendus]\nkey=Ligne\n")
        << QStringLiteral("Ligne (nommée dans client.ini)") << false
        << QStringList{insert.arg(QStringLiteral("Ligne"),
                                  QStringLiteral("('012402', 'A001', 1), ('012402', 'A002', "
                                                 "2)"))}
        << QString();
    // SQLite lets a primary key other than INTEGER hold NULL.
    row("a text primary key that holds a NULL", testsupport::kSqliteCase)
        << QStringList{table(QStringLiteral(", NoVente varchar(10) PRIMARY KEY"))} << QString()
        << QStringLiteral("NoVente (clé primaire)") << false
        << QStringList{insert.arg(QStringLiteral("NoVente"),
                                  QStringLiteral("('012402', 'A001', 'V1'), ('012402', "
                                                 "'A002', NULL)"))}
        << QStringLiteral("La clé de SVendus (colonne NoVente) contient une valeur NULL "
                          "(ligne de Requisition A002, periodeIntegre 012402)");
}

// Goes through the two stages one after the other: the key is looked up first, and the journal is
// created only if the lookup was expected to succeed. Each stage accepts either its result or the
// expected error, so a refusal that does not come fails the test as surely as a wrong message.
void TestJournal::soldItemKeyComesFromTheCatalogOrClientIni()
{
    QFETCH_GLOBAL(sqldialect::Engine, engine);
    CFP_FETCH_CASE_ENGINE();
    QFETCH(QStringList, schema);
    QFETCH(QString, ini);
    QFETCH(QString, expected);
    QFETCH(bool, refused);
    QFETCH(QStringList, rows);
    QFETCH(QString, createError);
    KeySite department(engine, ini);
    department.departement().execAll(schema + rows);
    try {
        const SoldItemKey key = soldItemKey(department.connection);
        QVERIFY2(!refused, qPrintable(key.text()));
        // Compared without regard to case, since PostgreSQL gives names folded to lower case where
        // SQLite keeps them as declared.
        QCOMPARE(key.text().toLower(), expected.toLower());
    } catch (const Error &error) {
        QVERIFY2(refused, qPrintable(error.message()));
        QVERIFY2(error.message().startsWith(expected), qPrintable(error.message()));
        return;
    }
    try {
        const journal::Journal created = journal::create(department.connection).journal;
        QVERIFY2(createError.isEmpty(), qPrintable(created.keyColumns.join(QLatin1Char(','))));
        QVERIFY(journal::find(department.connection));
    } catch (const Error &error) {
        QVERIFY2(!createError.isEmpty(), qPrintable(error.message()));
        QVERIFY2(error.message().startsWith(createError, Qt::CaseInsensitive),
                 qPrintable(error.message()));
        // A refusal says that the journal was not created, and the lookup that follows confirms
        // it: the check of the rows must leave no table behind.
        QVERIFY2(error.message().endsWith(QStringLiteral("(le journal n'a pas été créé)")),
                 qPrintable(error.message()));
        QVERIFY(!journal::find(department.connection));
    }
}

// `lastAdjusted` is the number of rows changed by the last run only. The statements in `between`
// are run before each run but the first, and PostgreSQL uses its own list when a row gives one,
// because the two engines write triggers differently.
void TestJournal::runJournalsExactlyTheRowsItChanged_data()
{
    QTest::addColumn<QStringList>("sold");
    QTest::addColumn<int>("runs");
    QTest::addColumn<int>("lastAdjusted");
    QTest::addColumn<QStringList>("between");       // run before each run after the first
    QTest::addColumn<QStringList>("serverBetween"); // on PostgreSQL when it differs
    QTest::newRow("an ordinary run") << kSold << 1 << 3 << QStringList() << QStringList();
    // After the first run nothing is left to date, yet the second one is still recorded, with a
    // count of 0 and no item.
    QTest::newRow("a second run records a run with no item")
        << kSold << 2 << 0 << QStringList() << QStringList();
    // Of the three rows, the first A001 and C001 already have a date, so only NoVente 2 may
    // change. C001 bears the very date that the run writes, which shows that items come from the
    // rows changed and not from those that carry the date.
    QTest::newRow("items already billed are not recorded")
        << QStringList{QStringLiteral("012402a|A001|2024-01-31"), QStringLiteral("012402b|A001|"),
                       QStringLiteral("012402e|C001|2024-02-29")}
        << 1 << 1 << QStringList() << QStringList();
    // The trigger's insert draws from a sequence of its own, one number
    // behind the runs': the items still go under their own run.
    const QStringList audit{QStringLiteral("CREATE TABLE RunAudit (AuditId integer PRIMARY KEY, "
                                           "RunId integer)"),
                            QStringLiteral("CREATE TRIGGER AuditRun AFTER INSERT ON "
                                           "CfpJournalRun BEGIN INSERT INTO RunAudit (RunId) "
                                           "VALUES (NEW.RunId); END")};
    const QStringList serverAudit{
        QStringLiteral("CREATE TABLE RunAudit (AuditId serial PRIMARY KEY, "
                       "RunId bigint)"),
        QStringLiteral("CREATE FUNCTION AuditRun() RETURNS trigger LANGUAGE "
                       "plpgsql AS $$ BEGIN INSERT INTO RunAudit (RunId) "
                       "VALUES (NEW.RunId); RETURN NEW; END $$"),
        QStringLiteral("CREATE TRIGGER AuditRun AFTER INSERT ON "
                       "CfpJournalRun FOR EACH ROW EXECUTE FUNCTION "
                       "AuditRun()")};
    // Clearing the date of C001 gives the second run one row to change, NoVente 5. Without it that
    // run would have no item, and the place where its items are filed would not be seen.
    const QStringList rebill{QStringLiteral("UPDATE SVendus SET DateFacturation = NULL "
                                            "WHERE Requisition = 'C001'")};
    // The audit table is made before run 2, so its first AuditId is 1 while the run's own RunId is
    // 2. If items were filed under the last number drawn in the session, they would land under run
    // 1, and the newest run would show none.
    QTest::newRow("a trigger on the run table inserts into a table of its own sequence")
        << kSold << 2 << 1 << audit + rebill << serverAudit + rebill;
}

// Compares two independent accounts of each run: the rows of SVendus whose date changed between
// two snapshots, and the items the journal holds. They must be the same list, and the run's
// recorded count and the text shown to the user must give its length.
void TestJournal::runJournalsExactlyTheRowsItChanged()
{
    QFETCH_GLOBAL(sqldialect::Engine, engine);
    QFETCH(QStringList, sold);
    QFETCH(int, runs);
    QFETCH(int, lastAdjusted);
    QFETCH(QStringList, between);
    QFETCH(QStringList, serverBetween);
    if (engine == sqldialect::Engine::Postgresql && !serverBetween.isEmpty())
        between = serverBetween;
    CorrectionFixture fixture(engine);
    scenario(fixture, sold);
    for (int i = 1; i <= runs; ++i) {
        // The statements come before the snapshot of line `before`, so what they change is not
        // taken for the run's work.
        if (i > 1) {
            TAdsConnection departement;
            departement.AliasName = QStringLiteral("BM");
            for (const QString &sql : between)
                execOn(departement, sql);
        }
        const QMap<QString, QString> before = billing();
        FakeRunView view;
        fixture.run().correctBilling(view);
        const QStringList changed = changedKeys(before, billing());
        const Journaled journaled = readJournal();
        QCOMPARE(journaled.runs.size(), i);
        QCOMPARE(journaled.keys, changed);
        QCOMPARE(journaled.runs.first().adjusted, int(changed.size()));
        QCOMPARE(view.adjustedTexts.constLast(),
                 QStringLiteral("Nombre de ligne ajustée : %1").arg(changed.size()));
        // Just after a run its items must still carry its date, and belong to A001 or C001, the
        // two requisitions that the search finds.
        for (const journal::Item &item : journaled.items) {
            QVERIFY(item.stillCarries());
            QCOMPARE(item.requisition == QLatin1String("A001") ||
                         item.requisition == QLatin1String("C001"),
                     true);
        }
        if (i == runs)
            QCOMPARE(int(changed.size()), lastAdjusted);
    }
    const journal::Run last = readJournal().runs.first();
    QCOMPARE(last.facts.annee, QStringLiteral("2402"));
    QCOMPARE(last.facts.datefin, kFebruaryEnd);
    QCOMPARE(last.facts.searchStart, QDate(2024, 2, 1));
    QCOMPARE(last.facts.searchEnd, QDateTime(kFebruaryEnd, QTime(23, 59, 59, 997)));
    QCOMPARE(last.facts.searchStartYear, QDate(2023, 2, 1));
    // Two requisitions are found although three sales change, since A001 has two sales: the search
    // counts requests and the run's `adjusted` counts rows of SVendus.
    QCOMPARE(last.facts.found, 2);
    QCOMPARE(last.facts.transferred, 2);
    QCOMPARE(last.user, processidentity::osUser());
    // The time is compared with now, within ten minutes, which also catches a local time recorded
    // as UTC in a zone that is an hour or more away.
    QVERIFY(qAbs(last.atUtc.secsTo(QDateTime::currentDateTimeUtc())) < 600);
}

// Run 1 dates sales 1, 2 and 5. Sale 1 is then billed by hand at another date; sale 2 is cleared
// and dated again by run 2. Undoing run 1 may therefore give back sale 5 alone, and has to explain
// the two it leaves. Run 2 is undone afterwards.
void TestJournal::undoRestoresOnlyWhatStillCarriesTheRunsDate()
{
    QFETCH_GLOBAL(sqldialect::Engine, engine);
    CorrectionFixture fixture(engine);
    scenario(fixture, kSold);
    const QMap<QString, QString> original = billing();
    FakeRunView view;
    fixture.run().correctBilling(view);
    const Journaled first = readJournal();
    QCOMPARE(first.keys.size(), 3);
    // The keys are sorted, so this is NoVente 1 and the next one NoVente 2. NoVente 5 is the row
    // that nothing touches between the run and its undo.
    const QString rebilled = first.keys[0];
    const QString restamped = first.keys[1];

    TAdsConnection departement;
    departement.AliasName = QStringLiteral("BM");
    execOn(departement,
           QStringLiteral("UPDATE SVendus SET DateFacturation = '2024-05-02' WHERE NoVente = %1")
               .arg(rebilled));
    execOn(departement,
           QStringLiteral("UPDATE SVendus SET DateFacturation = NULL WHERE NoVente = %1")
               .arg(restamped));
    fixture.run().correctBilling(view);
    const qint64 secondRun = readJournal().runs.first().id;
    QCOMPARE(readJournal().keys, QStringList{restamped});

    const journal::Journal trace = *journal::find(departement);
    // Starts at -1, a count that no preview can give, so a value of 3 later proves that the
    // callback was called with the preview of all the run's items.
    int shownItems = -1;
    const auto yes = [&](const journal::Run &, const journal::UndoPreview &preview) {
        shownItems = int(preview.items);
        return true;
    };
    const auto no = [](const journal::Run &, const journal::UndoPreview &) { return false; };
    const qint64 firstRun = first.runs.first().id;
    const QMap<QString, QString> beforeUndo = billing();
    // The refused undo comes first: it must return no outcome and leave the dates alone, and the
    // accepted one that follows shows that the refusal did not mark the run as undone.
    QVERIFY(!journal::undo(departement, trace, firstRun, no));
    QCOMPARE(billing(), beforeUndo);

    const std::optional<journal::UndoOutcome> outcome =
        journal::undo(departement, trace, firstRun, yes);
    QVERIFY(outcome);
    QCOMPARE(shownItems, 3);
    QCOMPARE(outcome->restored, 1);
    QCOMPARE(outcome->skipped.size(), 2);
    for (const journal::Item &item : outcome->skipped) {
        const QString key = item.key.join(QLatin1Char(','));
        QVERIFY2(key == rebilled || key == restamped, qPrintable(key));
        // The reason depends on what happened to the row. A date other than the run's means billed
        // again, while the run's own date, written by a later run, means taken over by that run.
        // In the second case the date alone would not show that the row is no longer this run's.
        QVERIFY(journal::skipReason(item).startsWith(
            key == rebilled ? QStringLiteral("facturée à nouveau")
                            : QStringLiteral("reprise par l'opération")));
        // The date as the listings write it, whatever the locale.
        if (key == rebilled)
            QCOMPARE(journal::skipReason(item),
                     QStringLiteral("facturée à nouveau depuis, au 02/05/2024"));
    }
    // The expected state starts from the snapshot taken before any run, so sale 5 is empty again
    // and sale 3 keeps its January date; only the two skipped rows differ from it.
    QMap<QString, QString> expected = original;
    expected[rebilled] = QStringLiteral("2024-05-02");
    expected[restamped] = dates::toSqlText(kFebruaryEnd);
    QCOMPARE(billing(), expected);

    const journal::Run undone = journal::run(departement, trace, firstRun);
    QVERIFY(undone.undo);
    QCOMPARE(undone.undo->restored, 1);
    QCOMPARE(undone.undo->skipped, 2);
    // A run can be undone once, and an unknown number names no run. Both are errors and not empty
    // outcomes, so they cannot be mistaken for an answer of no. QFAIL sits inside the try because
    // it returns from the test and throws nothing that the catch could take.
    for (const qint64 id : {firstRun, qint64(999)}) {
        try {
            journal::undo(departement, trace, id, yes);
            QFAIL("a second undo, or one of an unknown run, went through");
        } catch (const Error &error) {
            QVERIFY2(error.message().contains(id == firstRun ? QStringLiteral("déjà été annulée")
                                                             : QStringLiteral("Aucune opération")),
                     qPrintable(error.message()));
        }
    }
    QCOMPARE(billing(), expected);

    // The later run can be undone in turn, back to the original state; an
    // answer given beforehand (--yes) sees the plan read under the lock,
    // and a no there leaves everything as it was.
    QVERIFY(!journal::undo(departement, trace, secondRun, no, journal::Confirmation::Given));
    QCOMPARE(billing(), expected);
    QVERIFY(!journal::run(departement, trace, secondRun).undo);
    // Filled with a marker so that the empty list expected later can only come from the callback,
    // which clears it and adds the skipped keys of the preview.
    QList<QStringList> shownSkipped{QStringList{QStringLiteral("shown nothing")}};
    const auto given = [&](const journal::Run &, const journal::UndoPreview &preview) {
        shownItems = int(preview.items);
        shownSkipped.clear();
        for (const journal::Item &item : preview.skipped)
            shownSkipped << item.key;
        return true;
    };
    const std::optional<journal::UndoOutcome> later =
        journal::undo(departement, trace, secondRun, given, journal::Confirmation::Given);
    QVERIFY(later);
    QCOMPARE(shownItems, 1);
    QCOMPARE(shownSkipped, QList<QStringList>());
    QCOMPARE(later->restored, 1);
    QVERIFY(later->skipped.isEmpty());
    // Sale 2 was dated by run 2 and by nothing since, so it goes back to NULL. Sale 1 keeps its
    // hand-written date, since neither undo touched it.
    expected[restamped] = QString();
    QCOMPARE(billing(), expected);
    // The two undos are events like the runs; the chain has to hold with both appended.
    QCOMPARE(journal::verify(departement, trace).intact, true);
}

// Each row makes the key 5 lead to something other than the sale that was recorded, while the date
// still equals the run's. The date alone would let the undo empty it; the requisition, the period
// and the number of rows found must stop it.
void TestJournal::undoLeavesARowThatIsNoLongerTheRecordedOne_data()
{
    QTest::addColumn<QStringList>("change");       // after the run, which stamps NoVente 1, 2 and 5
    QTest::addColumn<QStringList>("serverChange"); // on PostgreSQL when it differs
    QTest::addColumn<QString>("reason");           // why the undo leaves NoVente 5
    QTest::addColumn<int>("stillDated");           // rows of NoVente 5 that keep the run's date
    // SQLite gives the highest rowid plus one: a deleted last sale's
    // number goes to the next one. PostgreSQL takes it when told.
    const QString newSale = QStringLiteral("INSERT INTO SVendus (periodeIntegre, DateFacturation, "
                                           "Requisition) VALUES ('012403', '2024-02-29', 'Z900')");
    const QString serverNewSale =
        QStringLiteral("INSERT INTO SVendus (NoVente, periodeIntegre, DateFacturation, "
                       "Requisition) VALUES (5, '012403', '2024-02-29', 'Z900')");
    // Removes sales 5 and 6 together. On SQLite the highest number left is then 4, so the new sale
    // receives 5, the number that the journal holds for a C001 sale.
    const QString deleteLast = QStringLiteral("DELETE FROM SVendus WHERE NoVente >= 5");
    QTest::newRow("the number of deleted sales given to a new one, billed at the run's date")
        << QStringList{deleteLast, newSale} << QStringList{deleteLast, serverNewSale}
        << QStringLiteral("n'est plus la ligne inscrite (Requisition Z900 / periodeIntegre "
                          "012403 au lieu de C001 / 012402e)")
        << 1;
    QTest::newRow("the same sale moved to another period")
        << QStringList{QStringLiteral("UPDATE SVendus SET periodeIntegre = '012403' WHERE "
                                      "NoVente = 5")}
        << QStringList()
        << QStringLiteral("n'est plus la ligne inscrite (Requisition C001 / periodeIntegre "
                          "012403 au lieu de C001 / 012402e)")
        << 1;
    // CREATE TABLE AS copies the rows without the primary key, and the table is then rebuilt with
    // a plain integer column, so sale 5 can be inserted twice. Both copies match what was
    // recorded, and since neither can be preferred, both keep their date.
    QTest::newRow("the number borne by two rows alike")
        << QStringList{QStringLiteral("CREATE TABLE Old AS SELECT * FROM SVendus"),
                       QStringLiteral("DROP TABLE SVendus"),
                       QStringLiteral("CREATE TABLE SVendus (NoVente integer, periodeIntegre "
                                      "varchar(20), DateFacturation date, Requisition "
                                      "varchar(20))"),
                       QStringLiteral("INSERT INTO SVendus SELECT NoVente, periodeIntegre, "
                                      "DateFacturation, "
                                      "Requisition FROM Old"),
                       QStringLiteral("INSERT INTO SVendus SELECT NoVente, periodeIntegre, "
                                      "DateFacturation, Requisition FROM Old WHERE NoVente = "
                                      "5")}
        << QStringList()
        << QStringLiteral("2 lignes de SVendus portent cette clé : aucune n'est remise à vide")
        << 2;
}

// The listing of items and the undo must reach the same verdict, so the reason is compared twice:
// on the items read before the undo and on those that it skips. Sales 1 and 2 are restored in each
// case, showing that one doubtful row does not hold back the others.
void TestJournal::undoLeavesARowThatIsNoLongerTheRecordedOne()
{
    QFETCH_GLOBAL(sqldialect::Engine, engine);
    QFETCH(QStringList, change);
    QFETCH(QStringList, serverChange);
    if (engine == sqldialect::Engine::Postgresql && !serverChange.isEmpty())
        change = serverChange;
    QFETCH(QString, reason);
    QFETCH(int, stillDated);
    CorrectionFixture fixture(engine);
    scenario(fixture, kSold);
    FakeRunView view;
    fixture.run().correctBilling(view);
    const Journaled journaled = readJournal();
    QCOMPARE(journaled.keys,
             (QStringList{QStringLiteral("1"), QStringLiteral("2"), QStringLiteral("5")}));
    TAdsConnection departement;
    departement.AliasName = QStringLiteral("BM");
    for (const QString &sql : change)
        execOn(departement, sql);

    // journal show's "La porte encore" and the undo judge alike.
    const journal::Journal trace = *journal::find(departement);
    const qint64 id = journaled.runs.first().id;
    for (const journal::Item &item : journal::items(departement, trace, id)) {
        const bool moved = item.key == QStringList{QStringLiteral("5")};
        QCOMPARE(item.stillCarries(), !moved);
        if (moved)
            QCOMPARE(journal::skipReason(item), reason);
    }
    const auto yes = [](const journal::Run &, const journal::UndoPreview &) { return true; };
    const std::optional<journal::UndoOutcome> outcome = journal::undo(departement, trace, id, yes);
    QVERIFY(outcome);
    QCOMPARE(outcome->restored, 2);
    QCOMPARE(outcome->skipped.size(), 1);
    QCOMPARE(outcome->skipped.first().key, QStringList{QStringLiteral("5")});
    QCOMPARE(journal::skipReason(outcome->skipped.first()), reason);
    // The final state is read through a plain test connection and not through the journal's
    // functions, so it does not depend on the code under test.
    const testsupport::TestConnection side =
        testsupport::TestConnection::alias(QStringLiteral("BM"));
    QCOMPARE(side.scalar(QStringLiteral("SELECT count(*) FROM SVendus WHERE NoVente = 5 AND "
                                        "DateFacturation = '2024-02-29'"))
                 .toInt(),
             stillDated);
    QCOMPARE(side.scalar(QStringLiteral("SELECT count(*) FROM SVendus WHERE NoVente IN (1, 2) AND "
                                        "DateFacturation IS NULL"))
                 .toInt(),
             2);
}

// The journal keeps key values as text. Each row picks types whose text differs from what was
// typed or can be compared in more than one way, and deletes one row after the run, so the undo
// has to find the others and miss that one.
void TestJournal::undoFindsEachRowByItsTypedKey_data()
{
    QTest::addColumn<QString>("key");     // SVendus' key columns and their declaration
    QTest::addColumn<QString>("columns"); // the key's columns, in order
    QTest::addColumn<QStringList>("values");
    QTest::addColumn<QString>("gone"); // the row deleted after the run
    QTest::newRow("a blank-padded character key, non-ASCII")
        << QStringLiteral("Code char(8) NOT NULL PRIMARY KEY") << QStringLiteral("Code")
        << QStringList{QStringLiteral("'ab'"), QStringLiteral("'ab c'"), QStringLiteral("'é-€'")}
        << QStringLiteral("Code = 'ab c'");
    QTest::newRow("a numeric and an integer")
        << QStringLiteral("Amount numeric(10,2) NOT NULL, Line integer NOT NULL, PRIMARY KEY "
                          "(Amount, Line)")
        << QStringLiteral("Amount, Line")
        << QStringList{QStringLiteral("1.5, 1"), QStringLiteral("1.50, 2"),
                       QStringLiteral("-0.01, 1")}
        << QStringLiteral("Amount = 1.5 AND Line = 1");
    QTest::newRow("a date, a varchar and a text")
        << QStringLiteral("Day date NOT NULL, Ref varchar(20) NOT NULL, Name text NOT NULL, "
                          "PRIMARY KEY (Day, Ref, Name)")
        << QStringLiteral("Day, Ref, Name")
        << QStringList{QStringLiteral("'2024-02-01', 'a', 'clé-😀'"),
                       QStringLiteral("'2024-02-01', 'a', 'Zé'"),
                       QStringLiteral("'2023-12-31', 'a b', ''")}
        << QStringLiteral("Name = 'Zé'");
    // Uses all four key columns that an item has. 9000000000 does not fit in 32 bits, and the
    // first two rows differ only by the sign of Small, so each column has to be compared for the
    // right row to be found.
    QTest::newRow("four columns of four types")
        << QStringLiteral("Big bigint NOT NULL, Small smallint NOT NULL, Tag char(3) NOT NULL, "
                          "Note varchar(10) NOT NULL, PRIMARY KEY (Big, Small, Tag, Note)")
        << QStringLiteral("Big, Small, Tag, Note")
        << QStringList{QStringLiteral("9000000000, 1, 'a', 'x'"),
                       QStringLiteral("9000000000, -1, 'a', 'x'"),
                       QStringLiteral("1, 1, 'ü', 'x y'")}
        << QStringLiteral("Small = -1");
}

// The undo finds each row by the key the run recorded, whatever the key's
// columns' types: every row but the one deleted since is restored, and the
// deleted one is left for its reason.
void TestJournal::undoFindsEachRowByItsTypedKey()
{
    QFETCH_GLOBAL(sqldialect::Engine, engine);
    QFETCH(QString, key);
    QFETCH(QString, columns);
    QFETCH(QStringList, values);
    QFETCH(QString, gone);
    CorrectionFixture fixture(engine);
    // The statement is the program's own, taken from the query of the fixture's run, so the table
    // made below must keep the three columns that it reads or writes: periodeIntegre,
    // DateFacturation and Requisition.
    const QString updateSql = fixture.run().QUpdateSVendus.sql();
    TAdsConnection departement;
    departement.AliasName = QStringLiteral("BM");
    execOn(departement, QStringLiteral("DROP TABLE SVendus"));
    execOn(departement, QStringLiteral("CREATE TABLE SVendus (periodeIntegre varchar(20), "
                                       "DateFacturation date, Requisition varchar(20), %1)")
                            .arg(key));
    for (const QString &value : values) {
        execOn(departement, QStringLiteral("INSERT INTO SVendus (%1, periodeIntegre, Requisition) "
                                           "VALUES (%2, '012402', 'A001')")
                                .arg(columns, value));
    }
    journal::create(departement);
    // Each row was inserted unbilled under A001, so the run changes all of them and the journal
    // holds one item for each.
    QCOMPARE(journaledUpdate(updateSql, {QStringLiteral("A001")}, kFebruaryEnd),
             int(values.size()));
    execOn(departement, QStringLiteral("DELETE FROM SVendus WHERE %1").arg(gone));
    const auto yes = [](const journal::Run &, const journal::UndoPreview &) { return true; };
    const std::optional<journal::UndoOutcome> outcome =
        journal::undo(departement, *journal::find(departement), readJournal().runs.first().id, yes);
    QVERIFY(outcome);
    // With three rows and one deleted, two are restored and one is skipped for the reason that it
    // no longer exists. The count of empty dates at the end has to agree with it.
    QCOMPARE(outcome->restored, int(values.size()) - 1);
    QCOMPARE(outcome->skipped.size(), 1);
    QCOMPARE(journal::skipReason(outcome->skipped.first()),
             QStringLiteral("la ligne n'existe plus dans SVendus"));
    QCOMPARE(testsupport::TestConnection::alias(QStringLiteral("BM"))
                 .scalar(QStringLiteral("SELECT count(*) FROM SVendus WHERE DateFacturation IS "
                                        "NULL"))
                 .toInt(),
             int(values.size()) - 1);
}

void TestJournal::journalHoldsWhatSVendusHolds_data()
{
    QTest::addColumn<testsupport::CaseEngine>("caseEngine");
    QTest::addColumn<bool>("earlierJournal"); // the item columns of an earlier version
    QTest::newRow("long keys, requisitions and periods") << testsupport::kEveryEngine << false;
    // SQLite keeps a value of any length in a varchar: PostgreSQL alone refuses it.
    QTest::newRow("a journal of an earlier version, refused, then widened")
        << testsupport::kServerCase << true;
}

// Values longer than the item columns of an earlier version held
// (varchar(100), varchar(10), varchar(20)): two keys that differ past their
// hundredth character, a Requisition of 14 characters, a period of 25.
void TestJournal::journalHoldsWhatSVendusHolds()
{
    // A wide SVendus is journaled and undone. In the server case the journal is first narrowed,
    // and the run, the check and the creation command are each tried on it before it is widened;
    // the same run and undo then follow for both rows of the table.
    QFETCH_GLOBAL(sqldialect::Engine, engine);
    CFP_FETCH_CASE_ENGINE();
    QFETCH(bool, earlierJournal);
    CorrectionFixture fixture(engine);
    const QString updateSql = fixture.run().QUpdateSVendus.sql();
    TAdsConnection departement;
    departement.AliasName = QStringLiteral("BM");
    execOn(departement, QStringLiteral("DROP TABLE SVendus"));
    execOn(departement, QStringLiteral("CREATE TABLE SVendus (Ref varchar(200) NOT NULL PRIMARY "
                                       "KEY, periodeIntegre varchar(40), DateFacturation date, "
                                       "Requisition varchar(40))"));
    // The two keys are 110 equal letters followed by 1 or 2, so 111 characters. Cut at 100 they
    // would be one and the same key, and the undo could not tell the rows apart.
    const QString common = QStringLiteral("R").repeated(110);
    const QString requisition = QStringLiteral("C08-0000000123");
    const QString periode = QStringLiteral("2024-02-ventes-du-service");
    for (const QString &last : {QStringLiteral("1"), QStringLiteral("2")}) {
        execOn(departement, QStringLiteral("INSERT INTO SVendus (Ref, periodeIntegre, Requisition) "
                                           "VALUES ('%1', '%2', '%3')")
                                .arg(common + last, periode, requisition));
    }
    journal::create(departement);
    if (earlierJournal) {
        // Gives six item columns the limits of an earlier version while the declared schema stays
        // current, so it is the width of the columns, and not the version number, that must be
        // noticed.
        for (const auto &[column, type] : {std::pair{"Key1", "varchar(100)"},
                                           {"Key2", "varchar(100)"},
                                           {"Key3", "varchar(100)"},
                                           {"Key4", "varchar(100)"},
                                           {"Requisition", "varchar(10)"},
                                           {"periodeIntegre", "varchar(20)"}}) {
            execOn(departement, QStringLiteral("ALTER TABLE CfpJournalItem ALTER COLUMN %1 TYPE %2")
                                    .arg(QLatin1String(column), QLatin1String(type)));
        }
        // The run has to stop before it writes anything. The message lists Key1, Requisition and
        // periodeIntegre with both widths; Key2 to Key4 are as narrow but are not named, because
        // the key of this SVendus has one column.
        try {
            journaledUpdate(updateSql, {requisition}, kFebruaryEnd);
            QFAIL("a run went through a journal too narrow for SVendus");
        } catch (const Error &error) {
            QVERIFY2(error.message().contains(
                         QStringLiteral("créé par une version antérieure, ne peut pas tenir toutes "
                                        "les valeurs de SVendus : colonnes Key1 (character "
                                        "varying(100)) pour SVendus.ref (character varying(200)), "
                                        "Requisition (character varying(10)) pour "
                                        "SVendus.requisition (character varying(40)), "
                                        "periodeIntegre (character varying(20)) pour "
                                        "SVendus.periodeintegre (character varying(40))")),
                     qPrintable(error.message()));
        }
        QCOMPARE(readJournal().runs.size(), 0);
        QCOMPARE(testsupport::TestConnection::alias(QStringLiteral("BM"))
                     .scalar(QStringLiteral(
                         "SELECT count(*) FROM SVendus WHERE DateFacturation IS NOT NULL"))
                     .toInt(),
                 0);
        // cfp-admin check says so at the journal's step.
        try {
            admin::journalState(departement);
            QFAIL("check found the narrow journal correct");
        } catch (const Error &error) {
            QVERIFY2(error.message().contains(QStringLiteral("« cfp-admin journal create » les "
                                                             "élargit")),
                     qPrintable(error.message()));
        }
        // journal create on the existing journal widens it, once.
        const QStringList create{QStringLiteral("cfp-admin"), QStringLiteral("journal"),
                                 QStringLiteral("create")};
        // Called within the test's process, unlike cfpAdmin(), with the program's name as the
        // first argument.
        QCOMPARE(admin::run(create), admin::kSuccess);
        // Four key columns, Requisition and periodeIntegre make the six text columns that are
        // expected. The statement reads the catalog, with the table's name in lower case as
        // PostgreSQL stores it.
        QCOMPARE(testsupport::TestConnection::alias(QStringLiteral("BM"))
                     .scalar(QStringLiteral("SELECT count(*) FROM information_schema.columns "
                                            "WHERE table_name = 'cfpjournalitem' AND data_type "
                                            "= 'text'"))
                     .toInt(),
                 6);
        // An upgrade of a journal already wide enough reports no widened column, so widening is
        // not done over again at each call.
        QCOMPARE(journal::upgrade(departement, false).widened, QStringList());
        // Once current, a create changes nothing and says so, as when
        // another program made it while this one waited.
        const QString before = admin::journalState(departement);
        QCOMPARE(admin::run(create), admin::kSuccess);
        QCOMPARE(admin::journalState(departement), before);
        QVERIFY(admin::journalState(departement).startsWith(QStringLiteral("présent")));
    }

    // Both kinds of journal arrive here able to hold the values, and the rows are still unbilled:
    // in the narrowed case because the refused run wrote nothing.
    QCOMPARE(journaledUpdate(updateSql, {requisition}, kFebruaryEnd), 2);
    const Journaled journaled = readJournal();
    QCOMPARE(journaled.keys,
             (QStringList{common + QStringLiteral("1"), common + QStringLiteral("2")}));
    for (const journal::Item &item : journaled.items) {
        QCOMPARE(item.requisition, requisition);
        QCOMPARE(item.periodeIntegre, periode);
        QVERIFY(item.stillCarries());
    }
    const auto yes = [](const journal::Run &, const journal::UndoPreview &) { return true; };
    const std::optional<journal::UndoOutcome> outcome =
        journal::undo(departement, *journal::find(departement), journaled.runs.first().id, yes);
    QVERIFY(outcome);
    QCOMPARE(outcome->restored, 2);
}

// Each row damages the journal or SVendus after the journal was made. Some faults can be seen
// before the run writes anything; the last appears only while its items are being inserted, when
// the new dates and the run's row must be taken back with them.
void TestJournal::journalFaultsWriteNothing_data()
{
    QTest::addColumn<QStringList>("sabotage");
    QTest::addColumn<QString>("message");
    // The item table as the tests rebuild it. The placeholder takes an added constraint, and a
    // case can also remove a column from the text.
    const QString items =
        QStringLiteral("CREATE TABLE CfpJournalItem (RunId integer NOT NULL, Key1 text NOT NULL, "
                       "Key2 text NOT NULL, Key3 text NOT NULL, Key4 text NOT NULL, Requisition "
                       "text, periodeIntegre text, DateWritten date NOT NULL, Restored integer, "
                       "ItemHash varchar(64)%1)");
    QTest::newRow("a journal of a newer version")
        << QStringList{QStringLiteral("UPDATE CfpJournal SET SchemaVersion = %1")
                           .arg(journalschema::kVersion + 1)}
        << QStringLiteral("version plus récente");
    QTest::newRow("an item table without one of its columns")
        << QStringList{QStringLiteral("DROP TABLE CfpJournalItem"),
                       items.arg(QString()).remove(QStringLiteral(", Restored integer"))}
        << QStringLiteral("n'a plus la ou les colonnes Restored");
    // SVendus without its key once the journal names rows by NoVente.
    const QStringList keyless{
        QStringLiteral("CREATE TABLE Old AS SELECT * FROM SVendus"),
        QStringLiteral("DROP TABLE SVendus"),
        QStringLiteral("CREATE TABLE SVendus (NoVente integer, periodeIntegre varchar(20), "
                       "DateFacturation date, Requisition varchar(20))"),
        QStringLiteral("INSERT INTO SVendus SELECT NoVente, periodeIntegre, DateFacturation, "
                       "Requisition FROM Old")};
    // The repeated key is that of D001, NoVente 6, a sale that this run would not date since its
    // request is not closed. The run is refused all the same: the check is on the key of the whole
    // table and not only on the rows to change.
    QTest::newRow("a key value that came to name two rows")
        << keyless + QStringList{QStringLiteral("INSERT INTO SVendus SELECT NoVente, "
                                                "periodeIntegre, DateFacturation, Requisition "
                                                "FROM Old WHERE Requisition = 'D001'")}
        << QStringLiteral("La clé de SVendus (colonne NoVente) n'est pas unique : la valeur 6 "
                          "revient 2 fois");
    // NoVente is left out of the insert, and the rebuilt table neither fills it nor forbids NULL.
    QTest::newRow("a key that came to hold a NULL")
        << keyless + QStringList{QStringLiteral("INSERT INTO SVendus (periodeIntegre, "
                                                "Requisition) VALUES ('012402z', 'A001')")}
        << QStringLiteral("La clé de SVendus (colonne NoVente) contient une valeur NULL (ligne "
                          "de Requisition A001, periodeIntegre 012402z)");
    // The constraint refuses any run number that is not negative, so the first item fails after
    // the run has begun its work. The message has to say that both the dates and the journal were
    // cancelled.
    QTest::newRow("an item table that refuses the rows")
        << QStringList{QStringLiteral("DROP TABLE CfpJournalItem"),
                       items.arg(QStringLiteral(", CHECK (RunId < 0)"))}
        << QStringLiteral("La mise à jour des dates de facturation et son journal ont été "
                          "annulés, rien n'a été écrit : Écriture des lignes du journal "
                          "impossible");
}

void TestJournal::journalFaultsWriteNothing()
{
    QFETCH_GLOBAL(sqldialect::Engine, engine);
    QFETCH(QStringList, sabotage);
    QFETCH(QString, message);
    CorrectionFixture fixture(engine);
    scenario(fixture, kSold);
    TAdsConnection departement;
    departement.AliasName = QStringLiteral("BM");
    for (const QString &sql : sabotage)
        execOn(departement, sql);
    // Closing the session that made the changes ensures that it holds nothing open on these tables
    // while the run works.
    departement.disconnect();
    const QMap<QString, QString> before = billing();
    FakeRunView view;
    try {
        fixture.run().correctBilling(view);
        QFAIL("the run went through");
    } catch (const Error &error) {
        QVERIFY2(error.message().contains(message, Qt::CaseInsensitive),
                 qPrintable(error.message()));
    }
    // Two things are checked after the error: no date has changed, and no row is left in
    // CfpJournalRun. A run recorded without its dates would be as wrong as dates without their
    // run.
    QCOMPARE(billing(), before);
    TAdsQuery runs(departement);
    runs.setSQL(QStringLiteral("SELECT count(*) AS n FROM CfpJournalRun"));
    runs.open();
    QCOMPARE(runs.value(QStringLiteral("n")).toInt(), 0);
}

// The three operations that write digests are tried in turn. `consequence` is the part of the
// message that differs: what was not created, not modified or not written.
void TestJournal::sqlAsciiDatabaseIsRefused_data()
{
    QTest::addColumn<testsupport::CaseEngine>("caseEngine");
    QTest::addColumn<QString>("step");        // create, upgrade or run
    QTest::addColumn<QString>("consequence"); // how the message ends
    QTest::newRow("journal create") << testsupport::kServerCase << QStringLiteral("create")
                                    << QStringLiteral("(le journal n'a pas été créé)");
    QTest::newRow("journal create --upgrade of a schema 2 journal")
        << testsupport::kServerCase << QStringLiteral("upgrade")
        << QStringLiteral(" : rien n'a été modifié");
    QTest::newRow("a journaled run") << testsupport::kServerCase << QStringLiteral("run")
                                     << QStringLiteral("ont été annulés, rien n'a été écrit");
}

// A SQL_ASCII database's texts have no encoding the server knows: its
// digests over convert_to(..., 'UTF8') are the raw bytes', not the
// program's. Nothing is created, upgraded or run there.
void TestJournal::sqlAsciiDatabaseIsRefused()
{
    QFETCH_GLOBAL(sqldialect::Engine, engine);
    CFP_FETCH_CASE_ENGINE();
    QFETCH(QString, step);
    QFETCH(QString, consequence);
    CorrectionFixture fixture(engine);
    // For "create" the site has sold items but no journal, since a journal already there would
    // make the step something else. The two other steps start from the full scenario.
    if (step == QLatin1String("create"))
        fixture.site().addSoldItems(kSold);
    else
        scenario(fixture, kSold);
    const testsupport::TestConnection side =
        testsupport::TestConnection::alias(QStringLiteral("BM"));
    if (step == QLatin1String("upgrade"))
        testsupport::journalAtSchema(side, 2);
    // The catalog's encoding, as a database created with ENCODING
    // 'SQL_ASCII' holds it; given back before the database is dropped.
    const auto encode = [&side](const char *encoding) {
        // Changes the encoding recorded in pg_database for the current database and converts no
        // text. It is enough here because the refusal depends on what the server declares.
        side.exec(QStringLiteral("UPDATE pg_database SET encoding = pg_char_to_encoding('%1') "
                                 "WHERE datname = current_database()")
                      .arg(QLatin1String(encoding)));
    };
    encode("SQL_ASCII");
    // Runs at any exit from the test, a failed check included. It is declared after `side` and
    // `encode`, so it is destroyed first and both are still usable when it runs.
    const auto utf8 = qScopeGuard([&encode] { encode("UTF8"); });
    const QMap<QString, QString> before = billing();
    const QString journalTables = QStringLiteral(
        "SELECT count(*) FROM information_schema.tables WHERE table_name LIKE 'cfpjournal%'");
    // The numbers of tables and columns are taken before the step. Counting columns as well
    // catches an upgrade that would add some to existing tables and then stop.
    const int tables = side.scalar(journalTables).toInt();
    const QString columns = QStringLiteral(
        "SELECT count(*) FROM information_schema.columns WHERE table_name LIKE 'cfpjournal%'");
    const int columnCount = side.scalar(columns).toInt();
    TAdsConnection departement;
    departement.AliasName = QStringLiteral("BM");
    const QString message = testsupport::errorOf([&] {
        if (step == QLatin1String("create")) {
            journal::create(departement);
        } else if (step == QLatin1String("upgrade")) {
            journal::upgrade(departement, true);
        } else {
            FakeRunView view;
            fixture.run().correctBilling(view);
        }
    });
    QVERIFY2(message.contains(QStringLiteral("La base de l'alias « BM » est encodée en "
                                             "SQL_ASCII : ses textes n'ont pas d'encodage connu")),
             qPrintable(message));
    QVERIFY2(message.contains(consequence), qPrintable(message));
    QCOMPARE(billing(), before);
    QCOMPARE(side.scalar(journalTables).toInt(), tables);
    QCOMPARE(side.scalar(columns).toInt(), columnCount);
    // After a refused creation there is no journal table to read, so these checks are for the two
    // other steps. The version must be what it was: 2 for the upgrade, the current one for the
    // run.
    if (step != QLatin1String("create")) {
        QCOMPARE(side.scalar(QStringLiteral("SELECT count(*) FROM CfpJournalRun")).toInt(), 0);
        QCOMPARE(side.scalar(QStringLiteral("SELECT SchemaVersion FROM CfpJournal")).toInt(),
                 step == QLatin1String("upgrade") ? 2 : journalschema::kVersion);
    }
}

// The first case sets two journaled runs against each other, told apart by their dates. The second
// sets a run against an ordinary transaction that has changed and added candidate rows but has not
// yet committed.
void TestJournal::concurrentWritersLeaveExactItems_data()
{
    QTest::addColumn<bool>("handWriter");
    QTest::newRow("two runs at the same moment") << false;
    QTest::newRow("a writer holding candidate rows commits while the run waits") << true;
}

void TestJournal::concurrentWritersLeaveExactItems()
{
    QFETCH_GLOBAL(sqldialect::Engine, engine);
    QFETCH(bool, handWriter);
    const bool sqlite = engine == sqldialect::Engine::Sqlite;
    // On SQLite the test learns that the run is waiting through the connection's wait callback.
    // Without it the writer could not know when to commit, so only the case that needs it is
    // skipped.
    if (handWriter && sqlite && !TAdsConnection::callsBackOnSqlite())
        QSKIP("built without the SQLite wait handlers: the run's lock wait cannot be seen");
    CorrectionFixture fixture(engine);
    createJournal();
    QStringList sold;
    // 200 sales over 20 access numbers, so ten each: sale 1 belongs to A000, sale 21 again to
    // A000. The final counts rest on these figures.
    for (int i = 0; i < 200; ++i)
        sold << QStringLiteral("012402|A%1|").arg(i % 20, 3, 10, QLatin1Char('0'));
    fixture.site().addSoldItems(sold);
    QStringList accessNumbers;
    for (int i = 0; i < 20; ++i)
        accessNumbers << QStringLiteral("A%1").arg(i, 3, 10, QLatin1Char('0'));
    const QString updateSql = fixture.run().QUpdateSVendus.sql();
    const QMap<QString, QString> before = billing();
    // Left empty on SQLite, and used below to tell the engines apart as well as to look for
    // sessions of this database on the server.
    const QString database = engine == sqldialect::Engine::Postgresql
                                 ? testsupport::TestConnection::alias(QStringLiteral("BM"))
                                       .scalar(QStringLiteral("SELECT current_database()"))
                                       .toString()
                                 : QString();

    // `holding` says that the other thread has reached its starting point, and `release` lets the
    // hand writer commit. Between them they fix the order: the rows are held, the run starts and
    // waits, the writer commits, the run goes on.
    QSemaphore holding;
    QSemaphore release;
    std::atomic_bool runWaited = false;
    int otherAdjusted = -1;
    QString otherError;
    // The whole body is in a try, because an exception that left the thread's function would end
    // the program. The message is kept and is read only after the thread has been waited for.
    std::unique_ptr<QThread> other(QThread::create([&] {
        try {
            if (!handWriter) {
                holding.release();
                otherAdjusted = journaledUpdate(updateSql, accessNumbers, QDate(2024, 3, 31));
                return;
            }
            // Bills A000 by hand and adds an unbilled A001 in one transaction
            // that is still open when the run starts.
            TAdsConnection writer;
            writer.AliasName = QStringLiteral("BM");
            execOn(writer, QStringLiteral("BEGIN"));
            execOn(writer, QStringLiteral("UPDATE SVendus SET DateFacturation = '2024-01-15' "
                                          "WHERE Requisition = 'A000'"));
            execOn(writer, QStringLiteral("INSERT INTO SVendus (periodeIntegre, Requisition) "
                                          "VALUES ('012402', 'A001')"));
            holding.release();
            // Commits once the run waits for these rows: the SQLite run calls
            // back from its lock wait, the PostgreSQL run's session waits for
            // a lock. Or once the run has ended without.
            if (database.isEmpty())
                release.tryAcquire(1, testsupport::kLockWaitMs);
            else if (tooltest::waitForSession(database, tooltest::toolSessions() +
                                                            QStringLiteral(" AND ") +
                                                            tooltest::waitingOnALock()) != 0)
                runWaited = true;
            execOn(writer, QStringLiteral("COMMIT"));
        } catch (const Error &error) {
            otherError = error.message();
        }
    }));
    other->start();
    // Blocks until the other thread has signalled. In the hand writer's case its update and insert
    // are then done and uncommitted, so the run is certain to meet them. If the writer fails
    // before it signals, this wait is not released.
    holding.acquire();
    int adjusted = -1;
    QString error;
    // Can be called many times during a single wait. The exchange lets only the first call release
    // the semaphore, and the same flag later proves that the run did wait.
    const auto waiting = [&] {
        if (!runWaited.exchange(true))
            release.release();
    };
    try {
        adjusted = journaledUpdate(updateSql, accessNumbers, kFebruaryEnd,
                                   handWriter && sqlite ? waiting : std::function<void()>());
    } catch (const Error &e) {
        error = e.message();
    }
    // Released once more after the run, in case it ended without having waited: the writer then
    // commits at once instead of staying until its time limit.
    release.release();
    other->wait();
    QVERIFY2(error.isEmpty(), qPrintable(error));
    QVERIFY2(otherError.isEmpty(), qPrintable(otherError));
    if (handWriter)
        QVERIFY2(runWaited, "the run did not wait for the rows the other writer held");

    TAdsConnection departement;
    departement.AliasName = QStringLiteral("BM");
    const journal::Journal trace = *journal::find(departement);
    const QMap<QString, QString> after = billing();
    QStringList written; // by this thread's run
    QStringList byOther; // by the other run
    for (auto it = after.cbegin(); it != after.cend(); ++it) {
        // Keeps the rows that could have been stamped: those without a date before, and those that
        // did not exist. The ten sales that the hand writer billed also pass, but carry its
        // January date and so go into neither list.
        if (before.value(it.key(), QStringLiteral("new")).isEmpty() || !before.contains(it.key())) {
            if (it.value() == dates::toSqlText(kFebruaryEnd))
                written << it.key();
            else if (it.value() == QLatin1String("2024-03-31"))
                byOther << it.key();
        }
    }
    std::sort(written.begin(), written.end());
    std::sort(byOther.begin(), byOther.end());
    const QList<journal::Run> runs = journal::runs(departement, trace);
    QCOMPARE(runs.size(), handWriter ? 1 : 2);
    // Each run's items are compared with the rows that bear its own date. A row recorded by both
    // runs, or dated by one and recorded by the other, would make one of the two lists differ.
    for (const journal::Run &run : runs) {
        QStringList keys;
        for (const journal::Item &item : journal::items(departement, trace, run.id))
            keys << item.key.join(QLatin1Char(','));
        std::sort(keys.begin(), keys.end());
        const bool mine = run.facts.datefin == kFebruaryEnd;
        QCOMPARE(keys, mine ? written : byOther);
        QCOMPARE(run.adjusted, int(keys.size()));
        if (mine)
            QCOMPARE(adjusted, int(keys.size()));
        else
            QCOMPARE(otherAdjusted, int(keys.size()));
    }
    // Every unbilled row of the access numbers was stamped by exactly one run.
    // The writer's new row too on SQLite, where the run begins once the
    // writer is done; PostgreSQL's update began before it was committed and
    // leaves it to the next run.
    QCOMPARE(int(written.size() + byOther.size()),
             handWriter ? 200 - 10 + (database.isEmpty() ? 1 : 0) : 200);
}

// Under READ COMMITTED each statement sees what is committed when it starts.
// Another program commits a candidate X once the run's transaction has
// begun, then, while the run writes its items, bills X by hand and adds a
// candidate Y. Triggers on the journal's tables wait for two advisory locks
// that the test holds: the run stops at its run row, then at its first
// item, and goes on when the test says so.
void TestJournal::outsideCommitsWhileTheRunWritesLeaveExactItems()
{
    // The steps below rest on advisory locks, plpgsql triggers and the server's activity views,
    // none of which SQLite has.
    CFP_SERVER_ONLY();
    QFETCH_GLOBAL(sqldialect::Engine, engine);
    using testsupport::TestConnection;
    CorrectionFixture fixture(engine);
    createJournal();
    QStringList sold;
    // Twenty sales over four access numbers, five each. All are candidates, since the four numbers
    // are given to the run.
    for (int i = 0; i < 20; ++i)
        sold << QStringLiteral("012402|A%1|").arg(i % 4, 3, 10, QLatin1Char('0'));
    fixture.site().addSoldItems(sold);
    const QStringList accessNumbers{QStringLiteral("A000"), QStringLiteral("A001"),
                                    QStringLiteral("A002"), QStringLiteral("A003")};
    const QString updateSql = fixture.run().QUpdateSVendus.sql();

    const TestConnection holder = TestConnection::alias(QStringLiteral("BM"));
    const QString database = holder.scalar(QStringLiteral("SELECT current_database()")).toString();
    constexpr int kRunRow = 4201;
    constexpr int kItems = 4202;
    // The test's session takes each lock in exclusive mode, and each trigger asks for it in shared
    // mode before a row goes in. The run's insert therefore stands still until the test unlocks.
    // Triggers are made before the locks are taken, and nothing inserts in these tables in
    // between.
    for (const auto &[table, lock] :
         {std::pair{"CfpJournalRun", kRunRow}, {"CfpJournalItem", kItems}}) {
        holder.exec(
            QStringLiteral("CREATE FUNCTION Hold%1() RETURNS trigger LANGUAGE plpgsql AS $$ "
                           "BEGIN PERFORM pg_advisory_xact_lock_shared(%2); RETURN NEW; "
                           "END $$")
                .arg(QLatin1String(table))
                .arg(lock));
        holder.exec(QStringLiteral("CREATE TRIGGER Hold%1 BEFORE INSERT ON %1 FOR EACH ROW EXECUTE "
                                   "FUNCTION Hold%1()")
                        .arg(QLatin1String(table)));
        holder.exec(QStringLiteral("SELECT pg_advisory_lock(%1)").arg(lock));
    }
    // Looks for a session whose request for this lock is not granted. It answers true only when
    // the run is really stopped at the trigger, so what the test does next is certain to fall
    // within the run's transaction.
    const auto runWaitsFor = [&](int lock) {
        return tooltest::waitForSession(
                   database, QStringLiteral("pid IN (SELECT pid FROM pg_locks WHERE locktype = "
                                            "'advisory' AND objid = %1 AND NOT granted)")
                                 .arg(lock)) != 0;
    };

    int adjusted = -1;
    QString error;
    std::unique_ptr<QThread> run(QThread::create([&] {
        try {
            adjusted = journaledUpdate(updateSql, accessNumbers, kFebruaryEnd);
        } catch (const Error &e) {
            error = e.message();
        }
    }));
    // Written by the other thread and read by this one while both run, hence atomic. 0 means that
    // the session's number is not known yet, and the loop below does not query until it is.
    std::atomic<int> otherPid = 0;
    std::atomic<bool> otherDone = false;
    std::unique_ptr<QThread> other(QThread::create([&] {
        const TestConnection hand = TestConnection::alias(QStringLiteral("BM"));
        // The number of the server process is asked for before the transaction begins, so that the
        // test can watch this session as soon as one of its statements waits for a lock.
        otherPid = hand.scalar(QStringLiteral("SELECT pg_backend_pid()")).toInt();
        hand.exec(QStringLiteral("BEGIN"));
        // X, the newest row: billed by hand while still unbilled.
        hand.exec(QStringLiteral("UPDATE SVendus SET DateFacturation = '2024-01-15' WHERE NoVente "
                                 "= (SELECT max(NoVente) FROM SVendus) AND DateFacturation IS "
                                 "NULL"));
        hand.exec(QStringLiteral("INSERT INTO SVendus (periodeIntegre, Requisition) VALUES "
                                 "('012402', 'A001')"));
        hand.exec(QStringLiteral("COMMIT"));
        otherDone = true;
    }));
    // Whatever fails, the run is let go before the threads are waited for.
    const auto release = qScopeGuard([&] {
        // Unlocking has to come before the waits, since a run still stopped in a trigger would
        // never end. Waiting for a thread that was not started returns at once, so an early
        // failure passes through here too.
        holder.exec(QStringLiteral("SELECT pg_advisory_unlock_all()"));
        run->wait();
        other->wait();
    });

    run->start();
    // From here the run's transaction is open and stopped at its own row. The sale inserted next
    // is committed at once and becomes the newest row, the X that the other program will try to
    // bill.
    QVERIFY2(runWaitsFor(kRunRow), "the run never reached its run row");
    holder.exec(QStringLiteral("INSERT INTO SVendus (periodeIntegre, Requisition) VALUES "
                               "('012402', 'A000')"));
    holder.exec(QStringLiteral("SELECT pg_advisory_unlock(%1)").arg(kRunRow));
    // The run has passed its first row and is now writing its items. The other program starts only
    // at this point, in the middle of the step under test.
    QVERIFY2(runWaitsFor(kItems), "the run never reached its items");
    other->start();
    // The other program either commits, or waits for a row the run holds.
    const QDeadlineTimer deadline(60000);
    bool otherWaits = false;
    // Both outcomes are right, depending on whether the run already holds X: the other program
    // waits for the row, or it finishes. The loop ends at the first of the two, or after 60
    // seconds, when the check that follows fails.
    while (!otherDone && !otherWaits && !deadline.hasExpired()) {
        otherWaits =
            otherPid != 0 &&
            holder.scalar(QStringLiteral("SELECT count(*) FROM pg_stat_activity WHERE pid = "
                                         "%1 AND wait_event_type = 'Lock'")
                              .arg(otherPid.load()))
                    .toInt() > 0;
        if (!otherWaits)
            QThread::msleep(10);
    }
    QVERIFY2(otherDone || otherWaits, "the other program neither committed nor waited");
    // Lets the items be written and the run commit, which frees any row that the other program was
    // waiting for. Only then can both threads be waited for.
    holder.exec(QStringLiteral("SELECT pg_advisory_unlock(%1)").arg(kItems));
    run->wait();
    other->wait();
    QVERIFY2(error.isEmpty(), qPrintable(error));
    QVERIFY(otherDone);

    // The items are the rows that carry the run's date, no more, no less.
    QStringList stamped;
    // What counts is that the items and the stamped rows agree. The test does not settle
    // beforehand whether X or Y is among them, since that depends on when the update's statement
    // started.
    const QMap<QString, QString> after = billing();
    for (auto it = after.cbegin(); it != after.cend(); ++it) {
        if (it.value() == dates::toSqlText(kFebruaryEnd))
            stamped << it.key();
    }
    stamped.sort();
    const Journaled journaled = readJournal();
    QCOMPARE(journaled.runs.size(), 1);
    QCOMPARE(journaled.keys, stamped);
    QCOMPARE(journaled.runs.first().adjusted, int(stamped.size()));
    QCOMPARE(adjusted, int(stamped.size()));

    // The undo then puts back exactly those rows, and nothing else.
    TAdsConnection departement;
    departement.AliasName = QStringLiteral("BM");
    const journal::Journal trace = *journal::find(departement);
    const auto yes = [](const journal::Run &, const journal::UndoPreview &) { return true; };
    const std::optional<journal::UndoOutcome> outcome =
        journal::undo(departement, trace, journaled.runs.first().id, yes);
    QVERIFY(outcome);
    QCOMPARE(outcome->restored, int(stamped.size()));
    QCOMPARE(outcome->skipped.size(), 0);
    // The expected state is the one after both programs, with the run's rows emptied. A date
    // written by hand, or a row that the run never had, must come through the undo unchanged.
    QMap<QString, QString> expected = after;
    for (const QString &key : std::as_const(stamped))
        expected[key] = QString();
    QCOMPARE(billing(), expected);
}

void TestJournal::runRecordsTheProcessAccount_data()
{
    QTest::addColumn<QByteArray>("user"); // empty: unset; "@": the account's own name
    QTest::addColumn<QByteArray>("logname");
    QTest::addColumn<QString>("beside"); // what follows the account's name
    QTest::newRow("USER naming another account is shown beside the process's own")
        << QByteArray("autre") << QByteArray("@") << QStringLiteral(" (USER=autre)");
    QTest::newRow("USER and LOGNAME each naming another")
        << QByteArray("autre") << QByteArray("tiers")
        << QStringLiteral(" (USER=autre, LOGNAME=tiers)");
    QTest::newRow("USER and LOGNAME naming the account add nothing")
        << QByteArray("@") << QByteArray("@") << QString();
    QTest::newRow("without USER nor LOGNAME, the account still")
        << QByteArray() << QByteArray() << QString();
}

// USER and LOGNAME are whatever started the program: the journal's user is
// the account the process runs as.
void TestJournal::runRecordsTheProcessAccount()
{
    // The account is looked up in the system's user database first, and the rows of the table are
    // completed with it: "@" becomes its name. The same test thus works under any account.
    QFETCH_GLOBAL(sqldialect::Engine, engine);
    QFETCH(QByteArray, user);
    QFETCH(QByteArray, logname);
    QFETCH(QString, beside);
    const QString account = processAccount();
    QVERIFY(!account.isEmpty());
    const QByteArray own = account.toLocal8Bit();
    // Stays in place to the end of the test, so the run sees these variables; the former values
    // come back when it is destroyed, even after a failed check.
    const LoginVariables variables(user == "@" ? own : user, logname == "@" ? own : logname);
    CorrectionFixture fixture(engine);
    scenario(fixture, kSold);
    FakeRunView view;
    fixture.run().correctBilling(view);
    QCOMPARE(readJournal().runs.first().user, account + beside);
}

// An auditor recomputes every digest from the rows and HACKING.md alone.
void TestJournal::digestsAreTheDocumentedBytes()
{
    QFETCH_GLOBAL(sqldialect::Engine, engine);
    CorrectionFixture fixture(engine);
    // Numbers 10 to 12 come before 2 as bytes: the items are chained in
    // another order than the update returns them.
    QStringList sold = kSold;
    // Adds sales 7 to 12, all for A001. Run 1 then has nine items, which in the byte order of
    // their keys are 1, 10, 11, 12, 2, 5, 7, 8, 9.
    for (int i = 0; i < 6; ++i)
        sold << QStringLiteral("012402g|A001|");
    chainedRuns(fixture, sold);
    const journal::Verification verification = verifyNow();
    QVERIFY2(verification.intact, qPrintable(verification.finding));
    // The schema's event, the workstation's key, three runs and an undo.
    QCOMPARE(verification.head.events, 6);

    TAdsConnection departement;
    departement.AliasName = QStringLiteral("BM");
    // Called without a rewrite: it only reads, and computes from the rows what the tool should
    // have stored. The comparisons that follow go column by column, so a difference shows which
    // digest is concerned.
    const AuditedChain audited = auditChain();
    QCOMPARE(audited.events.size(), 6);
    const auto items = tableRows(departement, QStringLiteral("SELECT * FROM CfpJournalItem"));
    QCOMPARE(items.size(), qsizetype(audited.items.size()));
    for (const auto &item : items)
        QCOMPARE(item.value(QStringLiteral("itemhash")).toString(),
                 audited.items.value({item.value(QStringLiteral("runid")).toLongLong(),
                                      item.value(QStringLiteral("key1")).toString()}));
    const auto runs =
        tableRows(departement, QStringLiteral("SELECT * FROM CfpJournalRun ORDER BY RunId"));
    QCOMPARE(runs.size(), 3);
    for (qsizetype row = 0; row < runs.size(); ++row) {
        const qint64 seq = runs[row].value(QStringLiteral("runseq")).toLongLong();
        // Runs start at place 3, after the schema and key events: row 0 is run 1 at place 3, and
        // row 2 is run 3 at place 5.
        QCOMPARE(seq, row + 3);
        QCOMPARE(runs[row].value(QStringLiteral("runhash")).toString(), audited.events[seq]);
        // The run's search counts, which its digest covers.
        QVERIFY(!runs[row].value(QStringLiteral("found1")).isNull());
        QVERIFY(!runs[row].value(QStringLiteral("founddistinct")).isNull());
    }
    // The undo of run 2, the sixth event, marks each item it restored.
    QCOMPARE(runs[1].value(QStringLiteral("undoseq")).toInt(), 6);
    QCOMPARE(runs[1].value(QStringLiteral("undohash")).toString(), audited.events[6]);
    QVERIFY(
        tableRows(departement, QStringLiteral("SELECT * FROM CfpJournalItem WHERE RunId = 2 AND "
                                              "(Restored IS NULL OR Restored <> 1)"))
            .isEmpty());
    const auto events =
        tableRows(departement, QStringLiteral("SELECT * FROM CfpJournalEvent ORDER BY EventSeq"));
    QCOMPARE(events.size(), 2);
    QCOMPARE(events[0].value(QStringLiteral("kind")).toString(), QStringLiteral("schema"));
    QCOMPARE(events[1].value(QStringLiteral("kind")).toString(), QStringLiteral("key"));
    for (const auto &event : events)
        QCOMPARE(event.value(QStringLiteral("eventhash")).toString(),
                 audited.events[event.value(QStringLiteral("eventseq")).toLongLong()]);
    QCOMPARE(verification.head.hash, audited.head);

    // The latest checkpoint is the head's, signed by the registered key.
    const auto checkpoints = tableRows(
        departement, QStringLiteral("SELECT * FROM CfpJournalCheckpoint ORDER BY Events DESC"));
    QVERIFY(!checkpoints.isEmpty());
    const QString journalId =
        tableRows(departement, QStringLiteral("SELECT JournalId FROM CfpJournal"))
            .value(0)
            .value(QStringLiteral("journalid"))
            .toString();
    // Checked here because the id is part of the origin line of the note and of the schema event's
    // digest. An empty id would otherwise go unnoticed on both sides of the comparison.
    QCOMPARE(journalId.size(), 32);
    // The public key comes from the key event of the chain, not from the workstation's files: an
    // auditor who has the tables alone can check the signature.
    const QByteArray publicKey =
        QByteArray::fromBase64(events[1].value(QStringLiteral("publickey")).toString().toLatin1());
    QCOMPARE(publicKey.size(), 32);
    const QByteArray note = checkpoints[0].value(QStringLiteral("note")).toString().toUtf8();
    QCOMPARE(noteFinding(note, journalId, 6, audited.head, publicKey), QString());
    // One byte changed in the note's body, and its signature no longer holds.
    QByteArray forged = note;
    // Index 6 from "time " is the second character of the year, so 20xx becomes 21xx, and a 1
    // there would become a 2: the byte changes in either case. The line still begins with "time ",
    // so the earlier checks pass and the signature is the one that fails.
    forged[forged.indexOf("time ") + 6] = forged[forged.indexOf("time ") + 6] == '1' ? '2' : '1';
    QCOMPARE(noteFinding(forged, journalId, 6, audited.head, publicKey),
             QStringLiteral("signature"));

    // cfp-admin says so, with the head that journal list shows.
    const testsupport::ProgramRun verified =
        cfpAdmin({QStringLiteral("journal"), QStringLiteral("verify")});
    QCOMPARE(verified.exitCode, 0);
    QVERIFY2(verified.out.contains(QStringLiteral("Chaîne du journal intacte : tête %1 (6 "
                                                  "événement(s))")
                                       .arg(verification.head.hash.left(16))),
             qPrintable(verified.describe()));
    const testsupport::ProgramRun listed =
        cfpAdmin({QStringLiteral("journal"), QStringLiteral("list")});
    QCOMPARE(listed.exitCode, 0);
    QVERIFY2(listed.out.contains(QStringLiteral("Tête de la chaîne : %1 (6 événement(s))")
                                     .arg(verification.head.hash.left(16))),
             qPrintable(listed.describe()));
    // What journal checkpoint prints is the stored note.
    const testsupport::ProgramRun printed =
        cfpAdmin({QStringLiteral("journal"), QStringLiteral("checkpoint")});
    QCOMPARE(printed.exitCode, 0);
    // Compared byte for byte with the stored note, since a line ending or a space added on the way
    // out would break the signature of a copy kept in a file.
    QCOMPARE(printed.out.toUtf8(), note);
}

// `caughtBy` lists the checks that must notice the change, and "verify on SQLite" counts for that
// engine only. `finding` can hold several texts separated by a bar, one for each check that words
// it differently; the test accepts any of them.
void TestJournal::tamperingsAreCaught_data()
{
    QTest::addColumn<QString>("who");            // who could do it
    QTest::addColumn<QStringList>("edit");       // on the journal of chainedRuns()
    QTest::addColumn<bool>("rewrite");           // every digest recomputed after the edit
    QTest::addColumn<bool>("foreignCheckpoint"); // a checkpoint signed by an unknown key added
    QTest::addColumn<QStringList>("caughtBy");   // verify, witness, auditor
    QTest::addColumn<QString>("finding");        // what each of them says, in part
    const QString tables = QStringLiteral("write access to the journal's tables");
    const QString itemEdit = QStringLiteral("UPDATE CfpJournalItem SET DateWritten = '2024-03-31' "
                                            "WHERE RunId = 1 AND Key1 = '2'");
    const QStringList verify{QStringLiteral("verify")};
    QTest::newRow("KeyColumns edited")
        << tables << QStringList{QStringLiteral("UPDATE CfpJournal SET KeyColumns = 'Requisition'")}
        << false << false << verify
        << QStringLiteral("La colonne KeyColumns de la table CfpJournal (« Requisition ») n'est "
                          "plus ce que l'événement de schéma n° 1 a enregistré (« ");
    QTest::newRow("schema version lowered to 1")
        << tables << QStringList{QStringLiteral("UPDATE CfpJournal SET SchemaVersion = 1")} << false
        << false << verify
        << QStringLiteral("La table CfpJournal déclare le schéma 1, mais le journal a les tables "
                          "et colonnes du schéma 3 : sa version a été modifiée");
    QTest::newRow("schema version lowered to 2")
        << tables << QStringList{QStringLiteral("UPDATE CfpJournal SET SchemaVersion = 2")} << false
        << false << verify
        << QStringLiteral("La table CfpJournal déclare le schéma 2, mais le journal a les tables "
                          "et colonnes du schéma 3");
    // Takes off events 6 and 5, the undo of run 2 and run 3, and makes run 2 at place 4 the head,
    // so the chain that is left agrees with itself. On SQLite the sequence of run numbers still
    // stands at 3; elsewhere it is the witness, which remembers 6 events, that tells.
    QTest::newRow("the tail truncated, the head copied")
        << tables
        << QStringList{QStringLiteral("UPDATE CfpJournalRun SET UndoneAtUtc = NULL, UndoneBy = "
                                      "NULL, UndoneOn = NULL, Restored = NULL, Skipped = NULL, "
                                      "UndoSeq = NULL, UndoHash = NULL WHERE RunId = 2"),
                       QStringLiteral("UPDATE CfpJournalItem SET Restored = NULL WHERE RunId = 2"),
                       QStringLiteral("DELETE FROM CfpJournalItem WHERE RunId = 3"),
                       QStringLiteral("DELETE FROM CfpJournalRun WHERE RunId = 3"),
                       QStringLiteral("UPDATE CfpJournal SET ChainLength = 4, ChainHead = (SELECT "
                                      "RunHash FROM CfpJournalRun WHERE RunId = 2)"),
                       QStringLiteral("DELETE FROM CfpJournalCheckpoint WHERE Events > 4")}
        << false << false
        << QStringList{QStringLiteral("verify on SQLite"), QStringLiteral("witness")}
        << QStringLiteral("en est au n° 3, la dernière opération du journal est la n° 2|il ne "
                          "compte plus que 4 événement(s), la fin du journal a été supprimée");
    // All digests agree after the rewrite, but the stored checkpoints were signed over the former
    // ones. The changed item belongs to run 1, so event 3 is the first whose digest differs from a
    // signed head.
    QTest::newRow("a full rewrite, its checkpoints left")
        << QStringLiteral("write access and HACKING.md") << QStringList{itemEdit} << true << false
        << verify << QStringLiteral("l'événement n° 3 du journal a l'empreinte");
    // With the checkpoints gone as well, nothing inside the tables contradicts the new chain. Only
    // what is kept elsewhere does: the workstation's witness file, and the note that the auditor
    // saved before the change.
    QTest::newRow("a full rewrite, its checkpoints deleted")
        << QStringLiteral("write access and HACKING.md")
        << QStringList{itemEdit, QStringLiteral("DELETE FROM CfpJournalCheckpoint")} << true
        << false << QStringList{QStringLiteral("witness"), QStringLiteral("auditor")}
        << QStringLiteral("l'historique a été réécrit|le journal a été réécrit depuis");
    // The chain itself is whole with its 6 events. The signed checkpoints now stop at 5, while the
    // witness remembers one for 6, and that difference is what is reported.
    QTest::newRow("a checkpoint deleted")
        << tables
        << QStringList{QStringLiteral("DELETE FROM CfpJournalCheckpoint WHERE Events = 6")} << false
        << false << QStringList{QStringLiteral("witness")}
        << QStringLiteral("son dernier point de contrôle ne compte que 5 événement(s), un point "
                          "de contrôle a été supprimé");
    // Adds an event at place 7 and raises the length to match, but with a digest of zeros that
    // does not follow from the event's fields. It is named by the machine given in the row.
    QTest::newRow("a key registered by hand")
        << tables
        << QStringList{QStringLiteral("INSERT INTO CfpJournalEvent (EventSeq, Kind, AtUtc, OsUser, "
                                      "Machine, ToolVersion, PublicKey, EventHash) VALUES (7, "
                                      "'key', '2024-03-01 08:00:00.000', 'x', 'intrus', '1.0', "
                                      "'%1', '%2')")
                           .arg(QString::fromLatin1(QByteArray(32, '\x07').toBase64()),
                                QString(64, QLatin1Char('0'))),
                       QStringLiteral("UPDATE CfpJournal SET ChainLength = 7")}
        << false << false << verify
        << QStringLiteral("L'enregistrement de la clé du poste intrus (événement n° 7) ne "
                          "correspond plus à son empreinte");
    QTest::newRow("a checkpoint signed by another key")
        << QStringLiteral("the administrator with a key of their own") << QStringList{} << false
        << true << verify
        << QStringLiteral("ligne 6 : la clé « intrus » qui l'a signé n'est pas enregistrée dans "
                          "le journal");
}

// Each tampering is caught by the check the README's table names: verify
// (and then no undo), the workstation's witness (and then no run), or the
// auditor's checkpoint.
void TestJournal::tamperingsAreCaught()
{
    QFETCH_GLOBAL(sqldialect::Engine, engine);
    QFETCH(QString, who);
    QFETCH(QStringList, edit);
    QFETCH(bool, rewrite);
    QFETCH(bool, foreignCheckpoint);
    QFETCH(QStringList, caughtBy);
    QFETCH(QString, finding);
    // Order matters here: the history is made, then the auditor's copy is printed, then the
    // journal is changed. The witness and the copy thus both date from before the change, as they
    // would for someone who finds it later.
    CorrectionFixture fixture(engine);
    chainedRuns(fixture);
    const QTemporaryDir auditor;
    const QString audit = auditor.filePath(QStringLiteral("audit.txt"));
    {
        const testsupport::ProgramRun printed =
            cfpAdmin({QStringLiteral("journal"), QStringLiteral("checkpoint")});
        QVERIFY2(printed.exitCode == 0, qPrintable(printed.describe()));
        QFile file(audit);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(printed.out.toUtf8());
    }
    // A rewrite goes through auditChain(), which applies the edits and then recomputes the
    // digests. Otherwise the statements are run as they are and the digests keep their former
    // values.
    if (rewrite)
        auditChain(true, edit);
    else
        fixture.site().departement().execAll(edit);
    // Builds a note that is right in all but its signer: the journal's id, its present count and
    // head, and a good signature by a key pair made on the spot. The one thing left to refuse is
    // that no key event registers this key.
    if (foreignCheckpoint) {
        TAdsConnection bm;
        bm.AliasName = QStringLiteral("BM");
        const journal::Journal trace = *journal::find(bm);
        const journal::ChainHead now = journal::head(bm, trace);
        unsigned char publicKey[crypto_sign_PUBLICKEYBYTES];
        unsigned char secretKey[crypto_sign_SECRETKEYBYTES];
        crypto_sign_keypair(publicKey, secretKey);
        const QByteArray key(reinterpret_cast<const char *>(publicKey), sizeof publicKey);
        const QByteArray body =
            "cfp-journal/" + trace.id.toLatin1() + '\n' + QByteArray::number(now.events) + '\n' +
            QByteArray::fromHex(now.hash.toLatin1()).toBase64() + "\ntime 2024-03-01T08:00:00Z\n";
        unsigned char signature[crypto_sign_BYTES];
        crypto_sign_detached(signature, nullptr,
                             reinterpret_cast<const unsigned char *>(body.constData()),
                             quint64(body.size()), secretKey);
        // The same derivation as in noteFinding(): four bytes from the name, a separator and the
        // key. Name and id are thus consistent, and the note is not refused for its form.
        const QByteArray keyId =
            QCryptographicHash::hash("intrus\n\x01" + key, QCryptographicHash::Sha256).left(4);
        const QByteArray note =
            body + "\n" + QStringLiteral("\u2014 intrus ").toUtf8() +
            (keyId + QByteArray(reinterpret_cast<const char *>(signature), sizeof signature))
                .toBase64() +
            '\n';
        fixture.site().departement().exec(
            QStringLiteral("INSERT INTO CfpJournalCheckpoint (Events, Head, SignedAtUtc, Machine, "
                           "KeyId, Note) VALUES (?, ?, '2024-03-01T08:00:00Z', 'intrus', ?, ?)"),
            {now.events, now.hash, QString::fromLatin1(keyId.toHex()), QString::fromUtf8(note)});
    }
    // One of the alternatives the row names, as the checks word it.
    const auto says = [&finding](const QString &text) {
        // The alternatives come from one expected text split at the bars. One match is enough,
        // since each check uses its own words for the same change.
        for (const QString &part : finding.split(QLatin1Char('|'))) {
            if (text.contains(part))
                return true;
        }
        return false;
    };
    const QString context = who + QStringLiteral(": ");

    // Verified twice, through the library and through the program, before anything else is tried.
    // The undo and the run attempted further on must not be what made the chain break.
    const journal::Verification verification = verifyNow();
    const testsupport::ProgramRun verified =
        cfpAdmin({QStringLiteral("journal"), QStringLiteral("verify")});
    // PostgreSQL's sequence is not compared: it does not roll back.
    const bool byVerify = caughtBy.contains(QStringLiteral("verify")) ||
                          (engine == sqldialect::Engine::Sqlite &&
                           caughtBy.contains(QStringLiteral("verify on SQLite")));
    if (byVerify) {
        QVERIFY2(!verification.intact && says(verification.finding),
                 qPrintable(context + verification.finding));
        QCOMPARE(verified.exitCode, 4);
        QVERIFY2(verified.out.startsWith(QStringLiteral("Chaîne du journal rompue : ")) &&
                     says(verified.out),
                 qPrintable(verified.describe()));
        const QMap<QString, QString> before = billing();
        TAdsConnection departement;
        departement.AliasName = QStringLiteral("BM");
        // Run 1 could otherwise be undone, and the change may lie elsewhere in the journal. The
        // undo refuses all the same and repeats the finding, because its own event would be
        // appended to a chain that does not hold.
        const QString refused = testsupport::errorOf(
            [&] { journal::undo(departement, *journal::find(departement), 1, yesToAll); });
        QVERIFY2(says(refused), qPrintable(refused));
        QCOMPARE(billing(), before);
    } else {
        // Nothing in the journal itself says so.
        QVERIFY2(verification.intact, qPrintable(context + verification.finding));
    }
    if (caughtBy.contains(QStringLiteral("witness"))) {
        TAdsConnection departement;
        departement.AliasName = QStringLiteral("BM");
        const journal::WitnessCheck check =
            journal::checkWitness(departement, *journal::find(departement));
        // The alarm opens with the checkpoint that this workstation remembers, of 6 events, and
        // then says what no longer agrees. The same text is expected below from the program, the
        // run and the window.
        QVERIFY2(says(check.alarm), qPrintable(context + check.alarm));
        QVERIFY2(check.alarm.startsWith(QStringLiteral("Le journal des opérations ne prolonge pas "
                                                       "le point de contrôle que ce poste a "
                                                       "retenu (6 événement(s), le ")),
                 qPrintable(check.alarm));
        // Every journal command says it first; verify once the chain holds.
        const testsupport::ProgramRun listed =
            cfpAdmin({QStringLiteral("journal"), QStringLiteral("list")});
        QCOMPARE(listed.exitCode, 4);
        QCOMPARE(listed.out, check.alarm + QStringLiteral(".\n"));
        // When the chain itself is broken, verify reports that and not the witness. The alarm is
        // looked for in its output only if the tables agree among themselves.
        if (verification.intact) {
            QCOMPARE(verified.exitCode, 4);
            QVERIFY2(verified.out.contains(check.alarm), qPrintable(verified.describe()));
        }
        // The run stops before any search, with the same text.
        const QMap<QString, QString> before = billing();
        FakeRunView view;
        const QString stopped = testsupport::errorOf([&] { fixture.run().correctBilling(view); });
        QCOMPARE(stopped, check.alarm);
        QCOMPARE(billing(), before);
        // The window says it as it starts, in its error box.
        const QString tablePassword = QStringLiteral("Mot-De-Table");
        fixture.site().writeDeployment(tablePassword, QStringLiteral("Defaut"));
        fixture.site().writeSettingsRecord(tablePassword, {});
        // With dialogs scripted, the error box is recorded instead of waiting for a click. The
        // list is emptied before and after, so the count of one box belongs to this window alone.
        MessageDialogs::setScripted(true);
        MessageDialogs::clearShown();
        {
            // In a block of its own, so the window is destroyed before the scripted mode is turned
            // off again.
            const TFCorrectifFacturePatho window;
            QCOMPARE(MessageDialogs::shown().size(), 1);
            QVERIFY2(MessageDialogs::shown().first().text.startsWith(check.alarm),
                     qPrintable(MessageDialogs::shown().first().text));
        }
        MessageDialogs::clearShown();
        MessageDialogs::setScripted(false);
        QCOMPARE(billing(), before);
    }
    if (caughtBy.contains(QStringLiteral("auditor"))) {
        const testsupport::ProgramRun since =
            cfpAdmin({QStringLiteral("journal"), QStringLiteral("verify"),
                      QStringLiteral("--depuis"), audit});
        QCOMPARE(since.exitCode, 4);
        QVERIFY2(since.out.startsWith(
                     QStringLiteral("Le journal ne prolonge pas le point de contrôle %1 : %1, "
                                    "ligne 3 : l'événement n° 6 du journal a l'empreinte ")
                         .arg(audit)) &&
                     says(since.out),
                 qPrintable(since.describe()));
    }
}

// The history travels as an int and is cast back in the test, since the enumeration is not
// declared to Qt's type system here. `notice` is empty when the witness check must say nothing at
// all.
void TestJournal::honestHistoriesRaiseNoAlarm_data()
{
    QTest::addColumn<int>("history");
    QTest::addColumn<QString>("notice"); // what the next witness check says, in part
    QTest::newRow("runs and an undo") << int(History::RunsAndUndo) << QString();
    QTest::newRow("an upgrade from schema 1") << int(History::UpgradeFromOne) << QString();
    QTest::newRow("an upgrade from schema 2") << int(History::UpgradeFromTwo) << QString();
    QTest::newRow("two workstations") << int(History::TwoWorkstations) << QString();
    QTest::newRow("a program ended between an event and its checkpoint")
        << int(History::EndedBeforeItsCheckpoint)
        << QStringLiteral("n'avait pas de point de contrôle (programme interrompu après son "
                          "enregistrement) : la chaîne vérifiée, ce poste l'a signé.");
}

// What happens to a journal in ordinary use alarms nothing: the chain
// verifies, every workstation's witness holds, and a checkpoint kept by an
// auditor is extended.
void TestJournal::honestHistoriesRaiseNoAlarm()
{
    QFETCH_GLOBAL(sqldialect::Engine, engine);
    QFETCH(int, history);
    QFETCH(QString, notice);
    CorrectionFixture fixture(engine);
    FakeRunView view;
    const testsupport::TestConnection side = fixture.site().departement();
    // A second workstation: its own configuration folder, the same databases.
    const QTemporaryDir other;
    const QString otherConfig = other.filePath(QStringLiteral("config"));
    QVERIFY(QDir().mkpath(otherConfig));
    // Copies client.ini alone. The second folder thus leads to the same databases but has neither
    // a signing key nor a witness, which is what makes it another workstation in the journal's
    // eyes.
    QVERIFY(QFile::copy(fixture.site().config().filePath(QStringLiteral("client.ini")),
                        QDir(otherConfig).filePath(QStringLiteral("client.ini"))));
    // The option for the folder goes before the command, and the rest is the same program. The
    // first workstation uses its default folder, so the two alternate in one test.
    const auto atOther = [&](const QStringList &arguments) {
        return cfpAdmin(QStringList{QStringLiteral("--config-dir"), otherConfig} + arguments);
    };
    switch (History(history)) {
    case History::RunsAndUndo:
        chainedRuns(fixture);
        break;
    case History::UpgradeFromOne:
    case History::UpgradeFromTwo: {
        // The journal is set back to the earlier schema before any run, so run 1 is really written
        // under it. The upgrade comes between two runs, and clearing sale 5 gives the second one a
        // row to date.
        scenario(fixture, kSold);
        testsupport::journalAtSchema(side, History(history) == History::UpgradeFromOne ? 1 : 2);
        fixture.run().correctBilling(view);
        const testsupport::ProgramRun upgraded = cfpAdmin(
            {QStringLiteral("journal"), QStringLiteral("create"), QStringLiteral("--upgrade")});
        QVERIFY2(upgraded.exitCode == 0, qPrintable(upgraded.describe()));
        side.exec(QStringLiteral("UPDATE SVendus SET DateFacturation = NULL WHERE NoVente = 5"));
        fixture.run().correctBilling(view);
        break;
    }
    // The second folder first meets a chain that it has no memory of, which is a notice and not an
    // alarm. It then appends the undo of run 3, and the first workstation has to accept a head
    // signed by a key other than its own before it appends a run.
    case History::TwoWorkstations: {
        chainedRuns(fixture);
        // The second workstation meets the journal, undoes run 3, and the
        // first goes on.
        const testsupport::ProgramRun first =
            atOther({QStringLiteral("journal"), QStringLiteral("verify")});
        QVERIFY2(first.exitCode == 0 &&
                     first.err.contains(QStringLiteral("Premier contact de ce poste avec le "
                                                       "journal ")),
                 qPrintable(first.describe()));
        const testsupport::ProgramRun undone =
            atOther({QStringLiteral("undo"), QStringLiteral("3"), QStringLiteral("--yes")});
        QVERIFY2(undone.exitCode == 0, qPrintable(undone.describe()));
        side.exec(QStringLiteral("UPDATE SVendus SET DateFacturation = NULL WHERE NoVente = 1"));
        fixture.run().correctBilling(view);
        // Each has registered its own key.
        QCOMPARE(side.scalar(QStringLiteral("SELECT count(*) FROM CfpJournalEvent WHERE Kind = "
                                            "'key'"))
                     .toInt(),
                 2);
        const testsupport::ProgramRun again =
            atOther({QStringLiteral("journal"), QStringLiteral("verify")});
        // By now the second workstation has its own witness, and the chain has grown by a run made
        // elsewhere. That is an ordinary extension, so nothing is written to standard error.
        QVERIFY2(again.exitCode == 0 && again.err.isEmpty(), qPrintable(again.describe()));
        break;
    }
    case History::EndedBeforeItsCheckpoint: {
        chainedRuns(fixture);
        // What a kill between the commit and the checkpoint leaves: the
        // event, without its checkpoint, the witness as it was before.
        const QString witnessFile =
            fixture.site().config().filePath(QStringLiteral("journal-witness.txt"));
        // The witness file is read before the last run and put back after it, and the newest
        // checkpoint is deleted. The event itself stays in the chain, one further than both the
        // checkpoints and the witness.
        const QByteArray before = testsupport::readAll(witnessFile);
        side.exec(QStringLiteral("UPDATE SVendus SET DateFacturation = NULL WHERE NoVente = 1"));
        fixture.run().correctBilling(view);
        side.exec(QStringLiteral("DELETE FROM CfpJournalCheckpoint WHERE Events = (SELECT "
                                 "max(Events) FROM CfpJournalCheckpoint)"));
        QFile restored(witnessFile);
        // Truncated on opening, so that no end of a longer newer witness is left after the
        // restored bytes.
        QVERIFY(restored.open(QIODevice::WriteOnly | QIODevice::Truncate));
        restored.write(before);
        restored.close();
        break;
    }
    }
    TAdsConnection departement;
    departement.AliasName = QStringLiteral("BM");
    const journal::Journal trace = *journal::find(departement);
    QCOMPARE(trace.schemaVersion, journalschema::kVersion);
    const journal::Verification verification = journal::verify(departement, trace);
    QVERIFY2(verification.intact, qPrintable(verification.finding));
    // The check can do more than read: after an interrupted program it signs the checkpoint that
    // the last event lacks. The comparison of the latest checkpoint with the head further on
    // counts on its having been called first.
    const journal::WitnessCheck check = journal::checkWitness(departement, trace);
    QVERIFY2(check.alarm.isEmpty(), qPrintable(check.alarm));
    // An empty `notice` is contained in any text, so this line tells nothing for those rows; the
    // else branch below requires that there be no notice at all.
    QCOMPARE(check.notices.join(QLatin1Char('\n')).contains(notice), true);
    if (!notice.isEmpty())
        QCOMPARE(check.notices.size(), 1);
    else
        QVERIFY2(check.notices.isEmpty(), qPrintable(check.notices.join(QLatin1Char('\n'))));
    // The last event has its checkpoint, which an auditor keeps and which
    // the journal extends after one more event.
    QCOMPARE(journal::latestCheckpoint(departement, trace)->events, verification.head.events);
    const QTemporaryDir auditor;
    const QString audit = auditor.filePath(QStringLiteral("audit.txt"));
    const testsupport::ProgramRun printed =
        cfpAdmin({QStringLiteral("journal"), QStringLiteral("checkpoint")});
    QVERIFY2(printed.exitCode == 0, qPrintable(printed.describe()));
    QFile file(audit);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(printed.out.toUtf8());
    file.close();
    // Clears sale 2 so that the next run has a row to date, and appends one event after the
    // auditor's copy. The journal must then be found to extend the count that the copy holds.
    side.exec(QStringLiteral("UPDATE SVendus SET DateFacturation = NULL WHERE NoVente = 2"));
    fixture.run().correctBilling(view);
    const testsupport::ProgramRun since = cfpAdmin(
        {QStringLiteral("journal"), QStringLiteral("verify"), QStringLiteral("--depuis"), audit});
    QVERIFY2(
        since.exitCode == 0 &&
            since.out.contains(QStringLiteral("Le journal prolonge le point de contrôle %1 (%2 "
                                              "événement(s), signé par ")
                                   .arg(audit)
                                   .arg(verification.head.events)),
        qPrintable(since.describe()));
}

// `from` is the schema that both programs find, with 0 for no journal. The two programs are given
// the same command, and which of them does the work is left open.
void TestJournal::concurrentCreatesAndUpgradesChangeItOnce_data()
{
    QTest::addColumn<int>("from"); // 0: no journal yet
    QTest::addColumn<QStringList>("command");
    // Whether the two meet at the lock or run one after the other, they end
    // the same way.
    QTest::addColumn<testsupport::CaseEngine>("caseEngine");
    const QStringList create{QStringLiteral("journal"), QStringLiteral("create")};
    const QStringList upgrade = create + QStringList{QStringLiteral("--upgrade")};
    QTest::newRow("two creates") << 0 << create << testsupport::kEveryEngine;
    QTest::newRow("two upgrades from schema 1") << 1 << upgrade << testsupport::kEveryEngine;
    QTest::newRow("two upgrades from schema 2") << 2 << upgrade << testsupport::kEveryEngine;
}

// Two creates or upgrades at once: the second waits for the first's lock,
// reads the journal under it, and says it is already at schema 3.
void TestJournal::concurrentCreatesAndUpgradesChangeItOnce()
{
    QFETCH_GLOBAL(sqldialect::Engine, engine);
    QFETCH(int, from);
    QFETCH(QStringList, command);
    CFP_FETCH_CASE_ENGINE();
    CorrectionFixture fixture(engine);
    fixture.site().addSoldItems(kSold);
    const testsupport::TestConnection side = fixture.site().departement();
    // An earlier schema is obtained by making a current journal and setting it back; with 0 the
    // site is left without any journal.
    if (from > 0) {
        createJournal();
        testsupport::journalAtSchema(side, from);
    }
    // Both start while the test holds the journal's lock.
    const testsupport::TestConnection holder = fixture.site().departement();
    // The journal's lock is an advisory one on PostgreSQL and the database's write lock on SQLite.
    // The holder has to be a separate connection that stays open, since either lock would go with
    // its session.
    holder.exec(engine == sqldialect::Engine::Postgresql
                    ? QStringLiteral("SELECT pg_advisory_lock(hashtext('CfpJournal'))")
                    : QStringLiteral("BEGIN IMMEDIATE"));
    QList<std::shared_ptr<QProcess>> programs;
    for (int i = 0; i < 2; ++i) {
        // A QProcess cannot be copied, hence the shared pointers in the list. They also end the
        // processes' lives with the test if a check fails.
        auto program = std::make_shared<QProcess>();
        program->start(testsupport::adminProgram(), command);
        QVERIFY(program->waitForStarted());
        programs << program;
    }
    if (engine == sqldialect::Engine::Postgresql) {
        // Both are waiting for the lock before it is let go.
        const QDeadlineTimer deadline(30000);
        // Waiting for two requests that are not granted makes sure that both programs have reached
        // the lock. Had one not started yet, the test would only show two commands run in turn.
        while (side.scalar(QStringLiteral("SELECT count(*) FROM pg_locks WHERE locktype = "
                                          "'advisory' AND NOT granted"))
                   .toInt() < 2) {
            QVERIFY2(!deadline.hasExpired(), "the programs never waited for the lock");
            QThread::msleep(20);
        }
        holder.exec(QStringLiteral("SELECT pg_advisory_unlock(hashtext('CfpJournal'))"));
    } else {
        // SQLite has no view of who is waiting, so the lock is let go without that check; the
        // outcome asked of the programs is the same.
        holder.exec(QStringLiteral("ROLLBACK"));
    }
    QStringList said;
    for (const auto &program : std::as_const(programs)) {
        QVERIFY(program->waitForFinished(60000));
        const QString out = QString::fromUtf8(program->readAllStandardOutput());
        // A crash loses the buffered output: say how it ended.
        QVERIFY2(program->exitStatus() == QProcess::NormalExit && program->exitCode() == 0,
                 qPrintable(QStringLiteral("%1 %2\n")
                                .arg(program->exitStatus() == QProcess::CrashExit
                                         ? QStringLiteral("crashed, signal")
                                         : QStringLiteral("exit code"))
                                .arg(program->exitCode()) +
                            out + QString::fromUtf8(program->readAllStandardError())));
        said << out;
    }
    // Exactly one of them must find the work done. None would mean that it was done twice, and two
    // that it was never done.
    const qsizetype already = std::count_if(said.cbegin(), said.cend(), [](const QString &out) {
        return out.startsWith(QStringLiteral("Le journal des opérations est déjà au schéma 3"));
    });
    QVERIFY2(already == 1, qPrintable(said.join(QStringLiteral("\n---\n"))));
    const journal::Verification verification = verifyNow();
    QVERIFY2(verification.intact, qPrintable(verification.finding));
    // A single schema event is the proof in the tables: a second creation or upgrade would have
    // appended another.
    QCOMPARE(side.scalar(QStringLiteral("SELECT count(*) FROM CfpJournalEvent WHERE Kind = "
                                        "'schema'"))
                 .toInt(),
             1);
}

// The exit code parts the faults: 4 when a real checkpoint does not hold, 1 when a file cannot be
// read or is refused as it is, 0 for a witness that is simply gone, since the workstation then
// starts again as on a first contact.
void TestJournal::badCheckpointsAndWitnessesAreNamed_data()
{
    QTest::addColumn<QString>("fault");
    QTest::addColumn<int>("exitCode");
    // On standard output or error; FILE, WITNESS and KEY stand for their paths.
    QTest::addColumn<QString>("said");
    QTest::newRow("random text") << QStringLiteral("random text") << 1
                                 << QStringLiteral("FILE n'est pas un point de contrôle du journal "
                                                   "(ligne ");
    QTest::newRow("a folder") << QStringLiteral("folder") << 1
                              << QStringLiteral("Le point de contrôle FILE est illisible");
    QTest::newRow("a signature changed")
        << QStringLiteral("signature") << 4 << QStringLiteral("FILE, ligne 6 : la clé « ");
    QTest::newRow("a count changed")
        << QStringLiteral("count") << 4 << QStringLiteral("FILE, ligne 6 : la signature de « ");
    QTest::newRow("another journal's checkpoint")
        << QStringLiteral("origin") << 4
        << QStringLiteral("FILE, ligne 1 : ce point de contrôle est celui du journal "
                          "« cfp-journal/autre »");
    QTest::newRow("the witness edited by hand")
        << QStringLiteral("witness edited") << 1
        << QStringLiteral("Le fichier témoin du journal WITNESS a été modifié hors de l'outil (sa "
                          "signature n'est pas celle de ce poste)");
    QTest::newRow("the witness removed")
        << QStringLiteral("witness removed") << 0
        << QStringLiteral("Premier contact de ce poste avec le journal ");
    QTest::newRow("the signing key readable by others")
        << QStringLiteral("key readable") << 1
        << QStringLiteral("Le fichier de la clé de signature du journal KEY est accessible à "
                          "d'autres utilisateurs que son propriétaire : il est refusé");
}

// A checkpoint that is not one, whose signature or head is wrong, a witness
// edited or gone, a key others can read: each is named, never taken as it is.
void TestJournal::badCheckpointsAndWitnessesAreNamed()
{
    QFETCH_GLOBAL(sqldialect::Engine, engine);
    QFETCH(QString, fault);
    QFETCH(int, exitCode);
    QFETCH(QString, said);
    CorrectionFixture fixture(engine);
    chainedRuns(fixture);
    const QTemporaryDir auditor;
    const QString audit = auditor.filePath(QStringLiteral("audit.txt"));
    const testsupport::ProgramRun printed =
        cfpAdmin({QStringLiteral("journal"), QStringLiteral("checkpoint")});
    QVERIFY2(printed.exitCode == 0, qPrintable(printed.describe()));
    QByteArray note = printed.out.toUtf8();
    const QString witness = fixture.site().config().filePath(QStringLiteral("journal-witness.txt"));
    const QString key = fixture.site().config().filePath(QStringLiteral("journal-signing.key"));
    QList<QByteArray> lines = note.split('\n');
    if (fault == QLatin1String("random text")) {
        note = "pas un point de contrôle\n";
    } else if (fault == QLatin1String("signature")) {
        // The form is right, 68 bytes in base64 after a name, but neither the name nor the key id
        // belongs to a registered key: the message speaks of the key.
        lines[5] = QStringLiteral("\u2014 autre ").toUtf8() + QByteArray(68, '\x01').toBase64();
        note = lines.join('\n');
    } else if (fault == QLatin1String("count")) {
        // The signer and the signature stay, and the signed count goes from 6 to 5. The key is
        // thus recognised, and it is the signature that no longer fits the text.
        lines[1] = "5";
        note = lines.join('\n');
    } else if (fault == QLatin1String("origin")) {
        lines[0] = "cfp-journal/autre";
        note = lines.join('\n');
    } else if (fault == QLatin1String("witness edited")) {
        QByteArray text = testsupport::readAll(witness);
        // Overwrites the character after the first space in place and keeps the length, so the
        // file still has its shape and only its signature can tell.
        text.replace(text.indexOf(' ') + 1, 1, "A");
        QFile file(witness);
        QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(text);
    } else if (fault == QLatin1String("witness removed")) {
        QVERIFY(QFile::remove(witness));
    } else if (fault == QLatin1String("key readable")) {
        // The owner keeps read and write access, so the program could open the key. It has to
        // refuse because of the added rights of the group and the others.
        QVERIFY(QFile::setPermissions(key, QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup |
                                               QFile::ReadOther));
    }
    {
        QFile file(audit);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(note);
    }
    // For the folder, the directory itself is given in place of the file, which cannot be read as
    // a note. For the witness and key faults, the auditor's copy is the good one printed above.
    const QString given = fault == QLatin1String("folder") ? auditor.path() : audit;
    const testsupport::ProgramRun since = cfpAdmin(
        {QStringLiteral("journal"), QStringLiteral("verify"), QStringLiteral("--depuis"), given});
    QCOMPARE(since.exitCode, exitCode);
    QString expected = said;
    expected.replace(QStringLiteral("FILE"), given)
        .replace(QStringLiteral("WITNESS"), witness)
        .replace(QStringLiteral("KEY"), key);
    // Both outputs are searched together, as an error goes to one and a finding to the other. The
    // words standing for paths are replaced first, because the folders are temporary.
    QVERIFY2((since.out + since.err).contains(expected), qPrintable(since.describe()));
    // Nothing was written on the journal's behalf.
    QCOMPARE(fixture.site()
                 .departement()
                 .scalar(QStringLiteral("SELECT ChainLength FROM CfpJournal"))
                 .toInt(),
             6);
}

// The time stamp of a checkpoint, from the query `journal checkpoint
// --tsq` writes to an authority's response that `journal verify` checks.
void TestJournal::timeStampProvesTheCheckpoint()
{
    QFETCH_GLOBAL(sqldialect::Engine, engine);
    const QString openssl = QStandardPaths::findExecutable(QStringLiteral("openssl"));
    // Making the authority and its answer needs the openssl command; where it is not installed the
    // test is skipped, not failed.
    CFP_SKIP_UNLESS(!openssl.isEmpty(),
                    QStringLiteral("needs the openssl command (package openssl)"));
    CorrectionFixture fixture(engine);
    chainedRuns(fixture);
    const QTemporaryDir dir;
    const auto in = [&dir](const char *name) { return dir.filePath(QLatin1String(name)); };
    // One file serves all the openssl commands: the requests, the extensions of the two
    // certificates and the time-stamping section. The path of the serial file is written into it,
    // so it is made for this temporary folder.
    QFile config(in("openssl.cnf"));
    QVERIFY(config.open(QIODevice::WriteOnly));
    config.write(QStringLiteral("[ req ]\ndistinguished_name = dn\nprompt = no\n[ dn ]\nCN = x\n"
                                "[ ca_ext ]\nbasicConstraints = critical, CA:TRUE\n"
                                "keyUsage = critical, keyCertSign\n[ tsa_ext ]\n"
                                "basicConstraints = critical, CA:FALSE\n"
                                "keyUsage = critical, digitalSignature\n"
                                "extendedKeyUsage = critical, timeStamping\n[ tsa ]\n"
                                "default_tsa = t\n[ t ]\nserial = %1\nsigner_digest = sha256\n"
                                "default_policy = 1.3.6.1.4.1.55555.1\ndigests = sha256\n"
                                "ess_cert_id_alg = sha256\n")
                     .arg(in("serial"))
                     .toUtf8());
    config.close();
    QFile serial(in("serial"));
    QVERIFY(serial.open(QIODevice::WriteOnly));
    serial.write("01\n");
    serial.close();
    // Gives an empty text on success and the program's output otherwise. Comparing it with an
    // empty text therefore shows what openssl said when a step fails.
    const auto run = [&](const QStringList &arguments) {
        const testsupport::ProgramRun done = testsupport::runProgram(openssl, arguments);
        return done.exitCode == 0 ? QString() : done.describe();
    };
    // Each request makes a new P-256 key without a passphrase, so no command stops to ask for one.
    // The arguments are inserted in the two requests that need a key.
    const QStringList key{QStringLiteral("-newkey"),  QStringLiteral("ec"),
                          QStringLiteral("-pkeyopt"), QStringLiteral("ec_paramgen_curve:P-256"),
                          QStringLiteral("-nodes"),   QStringLiteral("-config"),
                          in("openssl.cnf")};
    QCOMPARE(run(QStringList{QStringLiteral("req"), QStringLiteral("-x509"), QStringLiteral("-new")}
                 << key
                 << QStringList{QStringLiteral("-keyout"), in("ca.key"), QStringLiteral("-out"),
                                in("ca.pem"), QStringLiteral("-subj"), QStringLiteral("/CN=CA"),
                                QStringLiteral("-extensions"), QStringLiteral("ca_ext")}),
             QString());
    QCOMPARE(run(QStringList{QStringLiteral("req"), QStringLiteral("-new")}
                 << key
                 << QStringList{QStringLiteral("-keyout"), in("tsa.key"), QStringLiteral("-out"),
                                in("tsa.csr"), QStringLiteral("-subj"),
                                QStringLiteral("/CN=Horodatage")}),
             QString());
    // The authority's certificate is signed by the test's own CA with the timeStamping usage
    // marked critical, as a time-stamping certificate must have it. The verification is later
    // given ca.pem as the root to trust.
    QCOMPARE(run({QStringLiteral("x509"), QStringLiteral("-req"), QStringLiteral("-in"),
                  in("tsa.csr"), QStringLiteral("-CA"), in("ca.pem"), QStringLiteral("-CAkey"),
                  in("ca.key"), QStringLiteral("-set_serial"), QStringLiteral("2"),
                  QStringLiteral("-extfile"), in("openssl.cnf"), QStringLiteral("-extensions"),
                  QStringLiteral("tsa_ext"), QStringLiteral("-out"), in("tsa.pem")}),
             QString());

    // Prints the checkpoint and writes the query in the same call, so that the query concerns
    // exactly the note kept in audit.txt.
    const testsupport::ProgramRun printed =
        cfpAdmin({QStringLiteral("journal"), QStringLiteral("checkpoint"), QStringLiteral("--tsq"),
                  in("query.tsq")});
    QVERIFY2(printed.exitCode == 0, qPrintable(printed.describe()));
    QFile audit(in("audit.txt"));
    QVERIFY(audit.open(QIODevice::WriteOnly));
    audit.write(printed.out.toUtf8());
    audit.close();
    QCOMPARE(run({QStringLiteral("ts"), QStringLiteral("-reply"), QStringLiteral("-config"),
                  in("openssl.cnf"), QStringLiteral("-queryfile"), in("query.tsq"),
                  QStringLiteral("-signer"), in("tsa.pem"), QStringLiteral("-inkey"), in("tsa.key"),
                  QStringLiteral("-out"), in("response.tsr")}),
             QString());
    const QStringList stamp{QStringLiteral("--horodatage"), in("response.tsr"),
                            QStringLiteral("--ac"), in("ca.pem")};
    // With the auditor's file, and against the journal's own checkpoints.
    for (const QStringList &since :
         {QStringList{QStringLiteral("--depuis"), in("audit.txt")}, QStringList{}}) {
        const testsupport::ProgramRun verified = cfpAdmin(
            QStringList{QStringLiteral("journal"), QStringLiteral("verify")} + since + stamp);
        QVERIFY2(verified.exitCode == 0 &&
                     verified.out.contains(QStringLiteral("Horodatage vérifié : le point de "
                                                          "contrôle de 6 événement(s)")),
                 qPrintable(verified.describe()));
    }
    // Another note than the one stamped proves nothing.
    QFile other(in("other.txt"));
    QVERIFY(other.open(QIODevice::WriteOnly));
    // One added character after "time " gives another text, which the response does not cover and
    // which its signature does not cover either. The command must end with 4.
    other.write(printed.out.toUtf8().replace("time ", "time 1"));
    other.close();
    const testsupport::ProgramRun refused =
        cfpAdmin(QStringList{QStringLiteral("journal"), QStringLiteral("verify"),
                             QStringLiteral("--depuis"), in("other.txt")} +
                 stamp);
    QCOMPARE(refused.exitCode, 4);
}

// The first value is a prefix, to which the test appends three different endings. The very long,
// NULL, empty and non-ASCII values each show a way in which the engine's own digest could part
// from the program's.
void TestJournal::engineDigestsAreTheProgramDigests_data()
{
    QTest::addColumn<testsupport::CaseEngine>("caseEngine");
    // SQL expressions: each case's two rows share the period and differ by
    // the key's last part.
    QTest::addColumn<QString>("key");
    QTest::addColumn<QString>("periode");
    QTest::addColumn<QString>("requisition");
    const auto every = testsupport::kEveryEngine;
    QTest::newRow("non-ASCII keys and period")
        << every << QStringLiteral("'clé-€-😀-'") << QStringLiteral("'période-ü'")
        << QStringLiteral("A001");
    // Bytes and code points order these differently from most collations.
    QTest::newRow("keys whose byte order is not the collation's")
        << every << QStringLiteral("'Zé'") << QStringLiteral("'012402'") << QStringLiteral("A001");
    QTest::newRow("a very long key and period")
        << every << QStringLiteral("'%1'").arg(QStringLiteral("k").repeated(100000))
        << QStringLiteral("'%1'").arg(QStringLiteral("p").repeated(70000))
        << QStringLiteral("A001");
    // To be read with the next row: NULL and an empty period are different bytes in an item's
    // record, so the engine must not turn one into the other.
    QTest::newRow("a NULL period")
        << every << QStringLiteral("'n-'") << QStringLiteral("NULL") << QStringLiteral("A001");
    QTest::newRow("an empty period, not NULL")
        << every << QStringLiteral("'e-'") << QStringLiteral("''") << QStringLiteral("A001");
    QTest::newRow("a non-ASCII requisition")
        << every << QStringLiteral("'r-'") << QStringLiteral("'012402'") << QStringLiteral("Ré-01");
    // PostgreSQL's text holds neither.
    QTest::newRow("a NUL within the key and the period")
        << testsupport::kSqliteCase << QStringLiteral("CAST(X'610062' AS TEXT)")
        << QStringLiteral("CAST(X'700071' AS TEXT)") << QStringLiteral("A001");
    QTest::newRow("invalid UTF-8 in the key and the period")
        << testsupport::kSqliteCase << QStringLiteral("CAST(X'61FF62C3' AS TEXT)")
        << QStringLiteral("CAST(X'70C328' AS TEXT)") << QStringLiteral("A001");
}

// The digests the engine computes for the rows the update changes are the
// ones the program computes over the same rows as it reads them, and the
// run's digest takes them in the program's key order: verify recomputes
// both from the journal, and each item's digest is recomputed here from
// SVendus with the test's own encoder.
void TestJournal::engineDigestsAreTheProgramDigests()
{
    QFETCH_GLOBAL(sqldialect::Engine, engine);
    CFP_FETCH_CASE_ENGINE();
    QFETCH(QString, key);
    QFETCH(QString, periode);
    QFETCH(QString, requisition);
    CorrectionFixture fixture(engine);
    const QString updateSql = fixture.run().QUpdateSVendus.sql();
    TAdsConnection departement;
    departement.AliasName = QStringLiteral("BM");
    // The columns are plain text and Requisition is wide, so the values of the table go in as they
    // are. The journal is made after this, for its key column has to be the new Ref.
    execOn(departement, QStringLiteral("DROP TABLE SVendus"));
    execOn(departement, QStringLiteral("CREATE TABLE SVendus (Ref text NOT NULL PRIMARY KEY, "
                                       "periodeIntegre text, DateFacturation date, "
                                       "Requisition varchar(40))"));
    // Three keys: the key itself, then a byte below and above its last ones.
    for (const char *last : {"'A'", "'a'", "'~'"}) {
        execOn(departement, QStringLiteral("INSERT INTO SVendus (Ref, periodeIntegre, Requisition) "
                                           "VALUES (%1 || %2, %3, '%4')")
                                .arg(key, QLatin1String(last), periode, requisition));
    }
    journal::create(departement);
    // Counts the events before the run, so that the run is measured by the one event that it adds
    // and not by a fixed number.
    const journal::Verification created = verifyNow();
    QVERIFY2(created.intact, qPrintable(created.finding));
    QCOMPARE(journaledUpdate(updateSql, {requisition}, kFebruaryEnd), 3);

    // The run is one event more, and the chain holds.
    const journal::Verification verification = verifyNow();
    QVERIFY2(verification.intact, qPrintable(verification.finding));
    QCOMPARE(verification.head.events, created.head.events + 1);

    // What the program reads of SVendus, encoded apart from the tool.
    QMap<QString, QString> expected;
    // Read straight from the driver, not through the tool, and encoded with the test's own record.
    // Agreement with the stored digests then cannot come from shared code.
    QSqlQuery sold(departement.database());
    QVERIFY(sold.exec(QStringLiteral("SELECT CAST(Ref AS text), CAST(Requisition AS text), "
                                     "CAST(periodeIntegre AS text) FROM SVendus")));
    while (sold.next()) {
        AuditorRecord record("cfp-journal/item/2");
        record.integer(1).text(sold.value(0));
        // Key2 to Key4 are empty texts and not NULL in the record, though the table's key has one
        // column. Null marks here would give three other bytes and another digest.
        for (int unused = 0; unused < 3; ++unused)
            record.text(QStringLiteral(""));
        expected.insert(
            sold.value(0).toString(),
            record.text(sold.value(1)).text(sold.value(2)).date(QVariant(kFebruaryEnd)).sha256());
    }
    QCOMPARE(expected.size(), 3);
    QMap<QString, QString> stored;
    QSqlQuery items(departement.database());
    QVERIFY(items.exec(QStringLiteral("SELECT Key1, ItemHash FROM CfpJournalItem")));
    while (items.next())
        stored.insert(items.value(0).toString(), items.value(1).toString());
    // Both maps are keyed by the text of the key as the driver reads it, so the comparison covers
    // the keys recorded as well as the digests.
    QCOMPARE(stored, expected);
}

void TestJournal::runDigestTakesTheProgramKeyOrder_data()
{
    QTest::addColumn<testsupport::CaseEngine>("caseEngine");
    QTest::addColumn<QStringList>("keys"); // SQL expressions, in SVendus' order
    QTest::newRow("keys stored against their order")
        << testsupport::kEveryEngine
        << QStringList{QStringLiteral("'k-~'"), QStringLiteral("'k-b'"), QStringLiteral("'k-a'"),
                       QStringLiteral("'k-'"), QStringLiteral("'k-é'")};
    // The stored bytes put FF after U+10000 (F0 90 80 80); read through
    // the driver FF is U+FFFD (EF BF BD), before it.
    QTest::newRow("invalid UTF-8 ordered apart from its bytes")
        << testsupport::kSqliteCase
        << QStringList{QStringLiteral("'o-A'"), QStringLiteral("CAST(X'6F2DFF' AS TEXT)"),
                       QStringLiteral("CAST(X'6F2DF0908080' AS TEXT)")};
}

// The run's digest takes its items' digests in the order of their keys'
// UTF-8 as the program reads them, whatever order the engine stores them
// in: recomputed here from the stored items, sorted by the test.
void TestJournal::runDigestTakesTheProgramKeyOrder()
{
    QFETCH_GLOBAL(sqldialect::Engine, engine);
    CFP_FETCH_CASE_ENGINE();
    QFETCH(QStringList, keys);
    CorrectionFixture fixture(engine);
    const QString updateSql = fixture.run().QUpdateSVendus.sql();
    TAdsConnection departement;
    departement.AliasName = QStringLiteral("BM");
    // The helper replaces SVendus, so the statement had to be taken from the fixture first. A
    // check that fails inside it returns here, hence the look at currentTestFailed() that follows.
    journalRunOverKeys(departement, updateSql, keys);
    if (QTest::currentTestFailed())
        return;

    QList<QPair<QByteArray, QByteArray>> items; // the key's UTF-8, the digest
    QSqlQuery stored(departement.database());
    QVERIFY(stored.exec(QStringLiteral("SELECT Key1, ItemHash FROM CfpJournalItem")));
    while (stored.next()) {
        // The key is turned into UTF-8 from the text that the driver gave, and not taken from the
        // stored bytes. Sorting these pairs gives the program's order, even where the engine
        // stores something that is no valid UTF-8.
        items.append({stored.value(0).toString().toUtf8(),
                      QByteArray::fromHex(stored.value(1).toString().toLatin1())});
    }
    QCOMPARE(items.size(), keys.size());
    std::sort(items.begin(), items.end());
    // The function appends the items to whatever the record already holds, so any beginning will
    // do; a short one keeps the expected bytes simple.
    journal::chain::Record start("test-start");
    QByteArray record = start.bytes();
    for (const auto &item : std::as_const(items)) {
        QCOMPARE(item.second.size(), 32);
        // The five bytes are the tag 'H' and a length of 32, as AuditorRecord::digest writes them,
        // before the 32 raw bytes of each digest.
        record += QByteArray::fromHex("4800000020") + item.second;
    }
    QVERIFY(journal::itemdigest::writesItems(departement));
    // The engine's result over run 1 must be the SHA-256 of the beginning followed by the item
    // records in sorted order. A different order alone would change it.
    QCOMPARE(journal::itemdigest::runDigest(departement, 1, start).toHex(),
             QCryptographicHash::hash(record, QCryptographicHash::Sha256).toHex());
}

void TestJournal::undoDigestTakesTheKeyOrder_data()
{
    QTest::addColumn<testsupport::CaseEngine>("caseEngine");
    QTest::addColumn<QStringList>("keys"); // SQL expressions
    // UTF-16 puts U+1F600 before U+FB00, UTF-8 after.
    QTest::newRow("keys above and below the surrogates, non-ASCII")
        << testsupport::kEveryEngine
        << QStringList{QStringLiteral("'ﬀ'"), QStringLiteral("'😀'"), QStringLiteral("'z'"),
                       QStringLiteral("'é'"), QStringLiteral("'Z'")};
    // Stored, a lone 0xC3 comes before the euro sign's 0xE2; read, as
    // U+FFFD, after.
    QTest::newRow("a key that is no UTF-8, which SQLite orders otherwise than its reading")
        << testsupport::kSqliteCase
        << QStringList{QStringLiteral("CAST(X'C3' AS TEXT)"), QStringLiteral("'€'"),
                       QStringLiteral("'a'")};
}

// The undo's digest takes the items in key order whatever order the engine
// keeps their bytes in: verify, which orders them as the program does,
// finds the undo's event intact.
void TestJournal::undoDigestTakesTheKeyOrder()
{
    QFETCH_GLOBAL(sqldialect::Engine, engine);
    CFP_FETCH_CASE_ENGINE();
    QFETCH(QStringList, keys);
    CorrectionFixture fixture(engine);
    const QString updateSql = fixture.run().QUpdateSVendus.sql();
    TAdsConnection departement;
    departement.AliasName = QStringLiteral("BM");
    // The keys of this test are stored in an order that differs from that of their UTF-8, and all
    // of them are dated by one run so that the undo has the whole set to go through.
    journalRunOverKeys(departement, updateSql, keys);
    if (QTest::currentTestFailed())
        return;
    const auto yes = [](const journal::Run &, const journal::UndoPreview &) { return true; };
    const std::optional<journal::UndoOutcome> outcome =
        journal::undo(departement, *journal::find(departement), readJournal().runs.first().id, yes);
    QVERIFY(outcome);
    // All rows must be restored before the digest means anything: the undo's record holds each
    // item with its mark, and a skipped row would change what is tested.
    QCOMPARE(outcome->restored, int(keys.size()));
    const journal::Verification verification = verifyNow();
    QVERIFY2(verification.intact, qPrintable(verification.finding));
}

// Each row makes one edit by hand, without recomputing digests, and gives the start of the one
// sentence that must name it. The numbers come from chainedRuns(): runs 1 to 3 at places 3 to 5,
// the undo of run 2 at place 6.
void TestJournal::verifyNamesEachEdit_data()
{
    QTest::addColumn<QStringList>("edit"); // of the journal of chainedRuns()
    QTest::addColumn<QString>("finding");  // its start
    const QString zeros(64, QLatin1Char('0'));
    // The fields of a run without its number, its place and its digest. Copying these from run 1
    // gives a row that takes the next number, 4, and whose place in the chain the case then
    // chooses.
    const QString runColumns =
        QStringLiteral("RunAtUtc, OsUser, Machine, ToolVersion, Annee, Datefin, SearchStart, "
                       "SearchEnd, SearchStartYear, Found, Transferred, Adjusted");
    QTest::newRow("an item's date")
        << QStringList{QStringLiteral("UPDATE CfpJournalItem SET DateWritten = '2024-03-31' WHERE "
                                      "RunId = 1 AND Key1 = '2'")}
        << QStringLiteral("La ligne de clé 2 de l'opération n° 1 a été "
                          "modifiée");
    QTest::newRow("an item's Requisition made NULL")
        << QStringList{QStringLiteral("UPDATE CfpJournalItem SET Requisition = NULL WHERE "
                                      "RunId = 1 AND Key1 = '1'")}
        << QStringLiteral("La ligne de clé 1 de l'opération n° 1 a été modifiée");
    // Run 1 recorded three items, 1, 2 and 5. The count is part of the run, so the finding can say
    // that one is gone although the two that are left have good digests.
    QTest::newRow("an item deleted")
        << QStringList{QStringLiteral("DELETE FROM CfpJournalItem WHERE RunId = 1 AND Key1 = '5'")}
        << QStringLiteral("1 ligne(s) de l'opération n° 1 manquent : elle en a inscrit 3, le "
                          "journal en a 2");
    QTest::newRow("an item added")
        << QStringList{QStringLiteral(
               "INSERT INTO CfpJournalItem (RunId, Key1, Key2, Key3, Key4, Requisition, "
               "periodeIntegre, DateWritten) VALUES (3, '6', '', '', '', 'D001', '012402f', "
               "'2024-02-29')")}
        << QStringLiteral("La ligne de clé 6 de l'opération n° 3 a été ajoutée");
    QTest::newRow("an item's digest")
        << QStringList{QStringLiteral("UPDATE CfpJournalItem SET ItemHash = '%1' "
                                      "WHERE RunId = 1 AND Key1 = '1'")
                           .arg(zeros)}
        << QStringLiteral("La ligne de clé 1 de l'opération n° 1 a été "
                          "modifiée");
    // The items go first, then the run, as a tidy deletion would. Place 4 is then empty between
    // run 1 at 3 and run 3 at 5, and the two neighbours are named.
    QTest::newRow("a run deleted in the middle")
        << QStringList{QStringLiteral("DELETE FROM CfpJournalItem WHERE RunId = 2"),
                       QStringLiteral("DELETE FROM CfpJournalRun WHERE RunId = 2")}
        << QStringLiteral("L'événement n° 4 de la chaîne manque, entre l'opération n° 1 et "
                          "l'opération n° 3");
    QTest::newRow("the last run deleted")
        << QStringList{QStringLiteral("DELETE FROM CfpJournalRun WHERE RunId = 3")}
        << QStringLiteral("L'événement n° 5 de la chaîne manque, entre l'opération n° 2 et "
                          "l'annulation de l'opération n° 2");
    // The copy claims place 2, which the key event holds already. It is reported as added run 4,
    // with the place that it claims.
    QTest::newRow("a run inserted in the middle of the chain")
        << QStringList{QStringLiteral("INSERT INTO CfpJournalRun (%1, RunSeq, RunHash) "
                                      "SELECT %1, 2, RunHash FROM CfpJournalRun WHERE RunId "
                                      "= 1")
                           .arg(runColumns)}
        << QStringLiteral("L'opération n° 4 a été ajoutée : sa place n° 2 dans la chaîne");
    QTest::newRow("a run added outside the chain")
        << QStringList{QStringLiteral("INSERT INTO CfpJournalRun (%1) SELECT %1 FROM "
                                      "CfpJournalRun WHERE RunId = 1")
                           .arg(runColumns)}
        << QStringLiteral("L'opération n° 4 a été ajoutée : elle n'a pas de place dans la "
                          "chaîne");
    QTest::newRow("a run's field")
        << QStringList{QStringLiteral("UPDATE CfpJournalRun SET OsUser = 'autre' WHERE RunId "
                                      "= 1")}
        << QStringLiteral("L'opération n° 1 ne correspond plus à son empreinte");
    QTest::newRow("a run's digest")
        << QStringList{QStringLiteral("UPDATE CfpJournalRun SET RunHash = '%1' WHERE RunId = 2")
                           .arg(zeros)}
        << QStringLiteral("L'opération n° 2 ne correspond plus à son empreinte");
    QTest::newRow("an undo's counts")
        << QStringList{QStringLiteral("UPDATE CfpJournalRun SET Restored = 0, Skipped = 1 "
                                      "WHERE RunId = 2")}
        << QStringLiteral("L'annulation de l'opération n° 2 ne correspond plus à son "
                          "empreinte");
    // Run 2 keeps its digest and so does its item, since neither covers the mark; it is the digest
    // of the undo that no longer agrees.
    QTest::newRow("an item's undo mark")
        << QStringList{QStringLiteral("UPDATE CfpJournalItem SET Restored = 0 WHERE RunId = 2")}
        << QStringLiteral("L'annulation de l'opération n° 2 ne correspond plus à son "
                          "empreinte");
    // With the undo's columns emptied, the rows give a chain of 5 events without any gap. Only the
    // length of 6 kept in CfpJournal shows that the last one is gone.
    QTest::newRow("an undo erased")
        << QStringList{QStringLiteral("UPDATE CfpJournalRun SET UndoneAtUtc = NULL, UndoneBy "
                                      "= NULL, UndoneOn = NULL, Restored = NULL, Skipped = "
                                      "NULL, UndoSeq = NULL, UndoHash = NULL WHERE RunId = 2"),
                       QStringLiteral("UPDATE CfpJournalItem SET Restored = NULL WHERE RunId "
                                      "= 2")}
        << QStringLiteral("Le ou les 1 dernier(s) événement(s) de la chaîne manquent (la "
                          "table CfpJournal en compte 6, le journal 5)");
    // The message shows the first 16 characters of the recorded head, here zeros. The events
    // themselves are all in order, so the finding is about CfpJournal alone.
    QTest::newRow("the recorded head")
        << QStringList{QStringLiteral("UPDATE CfpJournal SET ChainHead = '%1'").arg(zeros)}
        << QStringLiteral("La tête de la chaîne enregistrée dans la table CfpJournal (6 "
                          "événement(s), 0000000000000000) n'est pas celle du journal");
}

// A hand edit of the journal is named by verify, by cfp-admin, and an undo
// refuses to append to the broken chain.
void TestJournal::verifyNamesEachEdit()
{
    QFETCH_GLOBAL(sqldialect::Engine, engine);
    QFETCH(QStringList, edit);
    QFETCH(QString, finding);
    CorrectionFixture fixture(engine);
    chainedRuns(fixture);
    // The chain is verified before the edit, so that a finding afterwards is due to the edit and
    // not to the history that came before.
    const journal::Verification intact = verifyNow();
    QVERIFY2(intact.intact, qPrintable(intact.finding));
    fixture.site().departement().execAll(edit);

    const journal::Verification broken = verifyNow();
    QVERIFY(!broken.intact);
    QVERIFY2(broken.finding.startsWith(finding), qPrintable(broken.finding));
    const testsupport::ProgramRun verified =
        cfpAdmin({QStringLiteral("journal"), QStringLiteral("verify")});
    QCOMPARE(verified.exitCode, 4);
    QVERIFY2(verified.out.startsWith(QStringLiteral("Chaîne du journal rompue : ") + finding),
             qPrintable(verified.describe()));

    const QMap<QString, QString> before = billing();
    const QString journalBefore = fixture.site()
                                      .departement()
                                      .scalar(QStringLiteral("SELECT ChainLength FROM CfpJournal"))
                                      .toString();
    TAdsConnection departement;
    departement.AliasName = QStringLiteral("BM");
    // The undo of run 1 is tried whatever part was edited, because it requires the whole chain to
    // hold. Its message contains the finding, so the user learns why at the same moment.
    const QString refused = testsupport::errorOf(
        [&] { journal::undo(departement, *journal::find(departement), 1, yesToAll); });
    QVERIFY2(refused.startsWith(QStringLiteral("L'opération n° 1 ne peut pas être annulée : la "
                                               "chaîne du journal ne se vérifie pas (") +
                                finding),
             qPrintable(refused));
    QCOMPARE(billing(), before);
    // The dates and the length of the chain are both compared with their values before the
    // attempt: a refused undo appends no event.
    QCOMPARE(fixture.site()
                 .departement()
                 .scalar(QStringLiteral("SELECT ChainLength FROM CfpJournal"))
                 .toString(),
             journalBefore);
}

// `atUpgrade` counts the events that had no digest until the upgrade: two runs and an undo for
// schema 1. For schema 2 it is 0, since each event was chained when it was recorded.
void TestJournal::upgradeBringsAnEarlierJournalToSchemaThree_data()
{
    QTest::addColumn<int>("from");
    QTest::addColumn<QString>("said");  // what the upgrade says of the events
    QTest::addColumn<int>("atUpgrade"); // the events it chained at once
    QTest::newRow("schema 1") << 1
                              << QStringLiteral("3 événement(s) (opérations et annulations) "
                                                "enchaînés tels qu'ils sont aujourd'hui")
                              << 3;
    QTest::newRow("schema 2") << 2 << QStringLiteral("la chaîne poursuivie") << 0;
}

// A journal of schema 1 or 2, with runs and an undo, upgraded: what it
// holds is chained as it stands (schema 1) or its chain goes on (schema 2),
// after the schema's event and the workstation's key, and runs go on the
// chain from then on.
void TestJournal::upgradeBringsAnEarlierJournalToSchemaThree()
{
    QFETCH_GLOBAL(sqldialect::Engine, engine);
    QFETCH(int, from);
    QFETCH(QString, said);
    QFETCH(int, atUpgrade);
    CorrectionFixture fixture(engine);
    scenario(fixture, kSold);
    const testsupport::TestConnection side = fixture.site().departement();
    // Done before any run, so that the runs and the undo below are written under the earlier
    // schema by the current program.
    testsupport::journalAtSchema(side, from);
    FakeRunView view;
    fixture.run().correctBilling(view);
    side.exec(QStringLiteral("UPDATE SVendus SET DateFacturation = NULL WHERE NoVente = 5"));
    fixture.run().correctBilling(view);
    TAdsConnection departement;
    departement.AliasName = QStringLiteral("BM");
    QVERIFY(journal::undo(departement, *journal::find(departement), 2, yesToAll));
    const Journaled unchained = readJournal();
    QCOMPARE(unchained.runs.size(), 2);

    // A schema 1 journal has no chain to verify. That is an error with exit code 1 which names the
    // upgrade command, not a broken chain with code 4. A schema 2 journal already verifies.
    if (from == 1) {
        const testsupport::ProgramRun noChain =
            cfpAdmin({QStringLiteral("journal"), QStringLiteral("verify")});
        QCOMPARE(noChain.exitCode, 1);
        QVERIFY2(noChain.err.contains(QStringLiteral("« cfp-admin journal create --upgrade » "
                                                     "l'enchaîne")),
                 qPrintable(noChain.describe()));
    } else {
        QVERIFY2(verifyNow().intact, qPrintable(verifyNow().finding));
    }

    const testsupport::ProgramRun upgraded = cfpAdmin(
        {QStringLiteral("journal"), QStringLiteral("create"), QStringLiteral("--upgrade")});
    QCOMPARE(upgraded.exitCode, 0);
    QVERIFY2(upgraded.out.contains(
                 QStringLiteral("du schéma %1 au schéma 3, en une transaction : %2, identité du "
                                "journal ")
                     .arg(from)
                     .arg(said)),
             qPrintable(upgraded.describe()));
    journal::Verification verification = verifyNow();
    QVERIFY2(verification.intact, qPrintable(verification.finding));
    // The three events, the schema's and the workstation's key.
    QCOMPARE(verification.head.events, 5);
    QCOMPARE(verification.head.chainedAtUpgrade, atUpgrade);
    TAdsConnection bm;
    bm.AliasName = QStringLiteral("BM");
    const std::optional<journal::Checkpoint> signed_ =
        journal::latestCheckpoint(bm, *journal::find(bm));
    QVERIFY(signed_);
    QCOMPARE(signed_->events, 5);
    QCOMPARE(signed_->head, verification.head.hash);
    const Journaled chained = readJournal();
    QCOMPARE(chained.runs.size(), 2);
    // Numbers, counts and undos must come through the upgrade as they were. The digest is checked
    // for its 64 characters, so each run has one afterwards, those of schema 1 included.
    for (qsizetype i = 0; i < chained.runs.size(); ++i) {
        QCOMPARE(chained.runs[i].id, unchained.runs[i].id);
        QCOMPARE(chained.runs[i].adjusted, unchained.runs[i].adjusted);
        QCOMPARE(bool(chained.runs[i].undo), bool(unchained.runs[i].undo));
        QCOMPARE(chained.runs[i].hash.size(), 64);
    }

    // The next run goes on the chain; a second upgrade changes nothing.
    fixture.run().correctBilling(view);
    verification = verifyNow();
    QVERIFY2(verification.intact, qPrintable(verification.finding));
    QCOMPARE(verification.head.events, 6);
    QCOMPARE(journal::latestCheckpoint(bm, *journal::find(bm))->events, 6);
    const testsupport::ProgramRun again = cfpAdmin(
        {QStringLiteral("journal"), QStringLiteral("create"), QStringLiteral("--upgrade")});
    QCOMPARE(again.exitCode, 0);
    QVERIFY2(again.out.contains(QStringLiteral("déjà au schéma 3 : rien n'a été modifié")),
             qPrintable(again.describe()));
    // An equal head proves that the second upgrade wrote no event, which the message alone would
    // not.
    QCOMPARE(verifyNow().head.hash, verification.head.hash);

    // An edit of a run chained by the upgrade is named.
    side.exec(QStringLiteral("UPDATE CfpJournalItem SET DateWritten = '2024-03-31' WHERE RunId = "
                             "1 AND Key1 = '2'"));
    // Run 1 was recorded before the upgrade. That it is named like any other shows that the
    // upgrade's digests cover the earlier items as well.
    QCOMPARE(verifyNow().finding,
             QStringLiteral("La ligne de clé 2 de l'opération n° 1 a été modifiée : elle ne "
                            "correspond plus à ce que l'opération a inscrit"));
}

// The lists are what the catalog must report for each earlier schema. Schema 2 is schema 1 with
// columns added at the end of each table, which is why it is written from the same two texts.
void TestJournal::earlierSchemaTablesUpgradeToTheDescribedOnes_data()
{
    QTest::addColumn<int>("version");
    // Each table's columns as journals of that schema hold them, in order:
    // written out, so that a description changed by mistake fails.
    QTest::addColumn<QStringList>("tables");
    const QString run = QStringLiteral("cfpjournalrun: runid runatutc osuser machine toolversion "
                                       "annee datefin searchstart searchend searchstartyear found "
                                       "transferred adjusted undoneatutc undoneby undoneon "
                                       "restored skipped");
    const QString item = QStringLiteral("cfpjournalitem: runid key1 key2 key3 key4 requisition "
                                        "periodeintegre datewritten restored");
    QTest::newRow("schema 1 made by its own DDL")
        << 1 << QStringList{QStringLiteral("cfpjournal: schemaversion keycolumns"), run, item};
    QTest::newRow("schema 2 made by its own DDL")
        << 2
        << QStringList{QStringLiteral("cfpjournal: schemaversion keycolumns chainlength chainhead "
                                      "chainedatupgrade upgradedatutc"),
                       run + QStringLiteral(" runseq runhash undoseq undohash"),
                       item + QStringLiteral(" itemhash")};
}

// The tables of an earlier schema, made from the journal's description as
// that schema had them: the journal is found at that schema, a run writes
// in it, and the upgrade leaves exactly the columns this schema describes,
// its chain verified.
void TestJournal::earlierSchemaTablesUpgradeToTheDescribedOnes()
{
    QFETCH_GLOBAL(sqldialect::Engine, engine);
    QFETCH(int, version);
    QFETCH(QStringList, tables);
    CorrectionFixture fixture(engine);
    // The scenario without a journal, because the tables are made here from the statements of the
    // earlier schema and the row of CfpJournal is inserted by hand. journal::create would make
    // current tables.
    unjournaledScenario(fixture, kSold);
    const testsupport::TestConnection side = fixture.site().departement();
    for (const QString &statement : journalschema::createTables(engine, version))
        side.exec(statement);
    side.exec(QStringLiteral("INSERT INTO CfpJournal (SchemaVersion, KeyColumns) VALUES (%1, "
                             "'NoVente')")
                  .arg(version));
    TAdsConnection departement;
    departement.AliasName = QStringLiteral("BM");
    QCOMPARE(journalTables(departement, version), tables);
    const std::optional<journal::Journal> found = journal::find(departement);
    QVERIFY(found);
    QCOMPARE(found->schemaVersion, version);
    // A journal that declares an old version and has exactly that version's tables is an honest
    // one. The same field would report a declared version which the tables do not bear out.
    QCOMPARE(found->tampering, QString());

    FakeRunView view;
    fixture.run().correctBilling(view);
    const Journaled written = readJournal();
    QCOMPARE(written.runs.size(), 1);
    QCOMPARE(written.keys,
             QStringList({QStringLiteral("1"), QStringLiteral("2"), QStringLiteral("5")}));

    const journal::Upgrade upgraded = journal::upgrade(departement, true);
    QCOMPARE(upgraded.fromVersion, version);
    QCOMPARE(upgraded.version, journalschema::kVersion);
    // Built from the description of the current schema, then compared with the catalog after the
    // upgrade: names and order of the columns must be the same as in a journal made today.
    QStringList described;
    for (const journalschema::Table table : journalschema::tables(journalschema::kVersion)) {
        described
            << (journalschema::tableName(table) + QStringLiteral(": ") +
                journalschema::columnNames(table, journalschema::kVersion).join(QLatin1Char(' ')))
                   .toLower();
    }
    QCOMPARE(journalTables(departement, journalschema::kVersion), described);
    const journal::Verification verification = verifyNow();
    QVERIFY2(verification.intact, qPrintable(verification.finding));
    // The single run is chained by the upgrade when it was written under schema 1, and was already
    // in the chain under schema 2.
    QCOMPARE(verification.head.chainedAtUpgrade, version == 1 ? 1 : 0);
}

int main(int argc, char **argv)
{
    // Called before the application object exists, so whatever it sets for the process is in place
    // when Qt starts.
    testsupport::prepareProcess();
    // A QApplication and not a plain core one, because one of the tests opens the main window.
    QApplication app(argc, argv);
    TestJournal test;
    // qExec returns the number of failed tests, 0 when all pass, and that becomes the program's
    // exit code for whatever runs it.
    return QTest::qExec(&test, argc, argv);
}

#include "test_journal.moc"
