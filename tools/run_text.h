#pragma once

#include "correction/journal.h"

#include <QDate>
#include <QDateTime>
#include <QString>
#include <QStringList>
#include <QVariantList>

// How a journaled run is told, the same on the terminal (journal list,
// journal show, undo), in the exports and in the printed report: its
// moments in UTC, its undo, the table of its items.
namespace runtext {

// "2026-12-18 19:58:18 UTC": the journal's stamps are UTC, shown as such.
QString utc(const QDateTime &utc);

// "non", or "oui, le … UTC par … sur … : N ligne(s) remise(s) à vide, M
// ignorée(s)".
QString undone(const journal::Run &run);

// The undo in a listing's column: "non", or "oui, le … UTC par …".
QString undoneBriefly(const journal::Run &run);

// The columns of the item table: the key's, then Requisition,
// periodeIntegre, the date written and whether the row still carries it.
QStringList itemHeader(const QStringList &keyColumns);

// One item under itemHeader(keyColumns), the key padded to its columns (a
// journal row may hold fewer values), the date written as a QDate.
QVariantList itemCells(const journal::Item &item, const QStringList &keyColumns);

// The same cells as texts, the date in `dateText`'s form.
QStringList itemTexts(const journal::Item &item, const QStringList &keyColumns,
                      QString (*dateText)(const QDate &));

} // namespace runtext
