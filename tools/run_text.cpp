/*
 * Turns a journaled run into French text and table cells. itemTexts goes through itemCells, so
 * both match itemHeader column for column when given the same keyColumns.
 */
#include "tools/run_text.h"

namespace runtext {

QString utc(const QDateTime &utc)
{
    return utc.toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")) + QStringLiteral(" UTC");
}

QString undone(const journal::Run &run)
{
    if (!run.undo)
        return QStringLiteral("non");
    return QStringLiteral("oui, le %1 par %2 sur %3 : %4 ligne(s) remise(s) à vide, %5 "
                          "ignorée(s)")
        .arg(utc(run.undo->atUtc), run.undo->user, run.undo->machine)
        .arg(run.undo->restored)
        .arg(run.undo->skipped);
}

QString undoneBriefly(const journal::Run &run)
{
    if (!run.undo)
        return QStringLiteral("non");
    // Both texts go in through one arg call, so a user name holding something like %1 is printed
    // as it is.
    return QStringLiteral("oui, le %1 par %2").arg(utc(run.undo->atUtc), run.undo->user);
}

QStringList itemHeader(const QStringList &keyColumns)
{
    return keyColumns + QStringList{QStringLiteral("Requisition"), QStringLiteral("periodeIntegre"),
                                    QStringLiteral("Date écrite"),
                                    QStringLiteral("La porte encore")};
}

QVariantList itemCells(const journal::Item &item, const QStringList &keyColumns)
{
    QVariantList cells;
    // Counted on the columns, not on the stored key: with two columns and a key of one value,
    // value(1) gives an empty cell and the row still has 2 + 4 = 6 cells.
    for (qsizetype c = 0; c < keyColumns.size(); ++c)
        cells << item.key.value(c);
    cells << item.requisition << item.periodeIntegre << item.written
          << (item.stillCarries() ? QStringLiteral("oui") : QStringLiteral("non"));
    return cells;
}

QStringList itemTexts(const journal::Item &item, const QStringList &keyColumns,
                      QString (*dateText)(const QDate &))
{
    QStringList texts;
    // The test is on the type, so an invalid date goes to dateText as well.
    for (const QVariant &cell : itemCells(item, keyColumns))
        texts << (cell.typeId() == QMetaType::QDate ? dateText(cell.toDate()) : cell.toString());
    return texts;
}

} // namespace runtext
