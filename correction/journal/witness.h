#pragma once

#include "correction/journal/checkpoint.h"

#include <QByteArray>
#include <QMap>
#include <QString>

// The workstation's witness: the last checkpoint it wrote or verified for
// each journal, in its configuration folder ("journal-witness.txt"). The
// file is signed with the workstation's own key, so that an edit by hand
// is seen rather than taken for a first contact.
namespace journal::witness {

QString file();

struct Held {
    bool fileExists = false;
    QMap<QString, QByteArray> notes; // checkpoint notes, by journal identity
};

// Throws Error naming the file when it is unreadable, not a witness file,
// or no longer carries this workstation's signature.
Held read(const checkpoint::SigningKey &key);
// Replaces the file (written beside it, then renamed). Throws Error.
void write(const QMap<QString, QByteArray> &notes, const checkpoint::SigningKey &key);

} // namespace journal::witness
