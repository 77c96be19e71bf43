#pragma once

#include <QString>
#include <QVariantMap>

class TAdsConnection;

// The last check of a run, in its transaction before the commit: the
// connection's "#PathoClose" is this run's own, and every row the update
// changed bears one of its access numbers. Whatever a connection pooler, a
// table left by another run or a trigger did, a run never stamps what its
// own searches did not find.
namespace runguard {

// Throws Error (the caller then rolls back) unless "#PathoClose" holds the
// `transferred` rows the run appended and each `Requisition` that
// `changedRows` selects (a SELECT with that column, `parameters` its values
// by name) is among them. Without `changedRows`, the count alone.
void requireOwnTransfer(TAdsConnection &departement, int transferred,
                        const QString &changedRows = {}, const QVariantMap &parameters = {});

} // namespace runguard
