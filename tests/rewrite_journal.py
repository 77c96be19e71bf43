#!/usr/bin/python3
"""Rewrites a SQLite run journal as someone with write access to its tables
who reads HACKING.md can: one item's date changed, then every digest of the
chain recomputed from the documented bytes, the head recorded again and the
signed checkpoints deleted. What no check inside the database can see; the
workstations' witnesses and an auditor's checkpoint can.

Usage: rewrite_journal.py DATABASE
"""

import datetime
import hashlib
import sqlite3
import sys


def field(tag, value=None):
    if tag == "N":
        return b"N"
    return tag.encode() + len(value).to_bytes(4, "big") + value


def text(value):
    return field("N") if value is None else field("T", str(value).encode())


def integer(value):
    return field("N") if value is None else field("I", str(int(value)).encode())


def moment(value):
    stamp = datetime.datetime.fromisoformat(str(value).strip().replace(" ", "T").rstrip("Z"))
    return stamp.strftime("%Y-%m-%dT%H:%M:%S.") + "%03d" % (stamp.microsecond // 1000)


def date(value):
    return field("D", str(value).strip()[:10].encode())


def utc(value):
    return field("U", (moment(value) + "Z").encode())


def local(value):
    return field("L", moment(value).encode())


def digest(hexdigest):
    return field("N") if not hexdigest else field("H", bytes.fromhex(hexdigest))


def sha(record):
    return hashlib.sha256(record).hexdigest()


def main(path):
    db = sqlite3.connect(path)
    db.row_factory = sqlite3.Row
    # The change: the date an item was written, as if the run had written it.
    db.execute("UPDATE CfpJournalItem SET DateWritten = '2008-04-30' WHERE rowid = "
               "(SELECT min(rowid) FROM CfpJournalItem)")
    items = {}
    for item in db.execute("SELECT rowid, * FROM CfpJournalItem"):
        record = field("K", b"cfp-journal/item/2") + integer(item["RunId"])
        for key in ("Key1", "Key2", "Key3", "Key4"):
            record += text(item[key])
        record += text(item["Requisition"]) + text(item["periodeIntegre"])
        record += date(item["DateWritten"])
        hexdigest = sha(record)
        db.execute("UPDATE CfpJournalItem SET ItemHash = ? WHERE rowid = ?",
                   (hexdigest, item["rowid"]))
        order = b"".join(str(item[k]).encode() + b"\0" for k in ("Key1", "Key2", "Key3", "Key4"))
        items.setdefault(item["RunId"], []).append((order, hexdigest, item["Restored"]))
    events = {}
    for run in db.execute("SELECT * FROM CfpJournalRun"):
        events[run["RunSeq"]] = ("run", run)
        if run["UndoSeq"] is not None:
            events[run["UndoSeq"]] = ("undo", run)
    for event in db.execute("SELECT * FROM CfpJournalEvent"):
        events[event["EventSeq"]] = (event["Kind"], event)
    previous, after_schema = None, False
    for seq in sorted(events):
        kind, row = events[seq]
        own = sorted(items.get(row["RunId"], [])) if kind in ("run", "undo") else []
        if kind in ("schema", "key"):
            record = field("K", ("cfp-journal/%s/3" % kind).encode()) + digest(previous)
            record += integer(seq) + utc(row["AtUtc"])
            record += text(row["OsUser"]) + text(row["Machine"]) + text(row["ToolVersion"])
            if kind == "schema":
                record += integer(row["SchemaVersion"]) + integer(row["FromVersion"])
                record += text(row["JournalId"]) + text(row["KeyColumns"])
                record += integer(row["ChainedAtUpgrade"])
                after_schema = True
            else:
                record += text(row["PublicKey"])
            previous = sha(record)
            db.execute("UPDATE CfpJournalEvent SET EventHash = ? WHERE EventSeq = ?",
                       (previous, seq))
        elif kind == "run":
            name = b"cfp-journal/run/3" if after_schema else b"cfp-journal/run/2"
            record = field("K", name) + digest(previous) + integer(seq) + integer(row["RunId"])
            record += utc(row["RunAtUtc"])
            for column in ("OsUser", "Machine", "ToolVersion", "Annee"):
                record += text(row[column])
            record += date(row["Datefin"]) + date(row["SearchStart"])
            record += local(row["SearchEnd"]) + date(row["SearchStartYear"])
            for column in ("Found", "Transferred", "Adjusted"):
                record += integer(row[column])
            if after_schema:
                for column in ("Found1", "Found2", "FoundDistinct"):
                    record += integer(row[column])
            record += integer(len(own))
            for _, hexdigest, _ in own:
                record += digest(hexdigest)
            previous = sha(record)
            db.execute("UPDATE CfpJournalRun SET RunHash = ? WHERE RunId = ?",
                       (previous, row["RunId"]))
        else:
            record = field("K", b"cfp-journal/undo/2") + digest(previous) + integer(seq)
            record += integer(row["RunId"]) + utc(row["UndoneAtUtc"])
            record += text(row["UndoneBy"]) + text(row["UndoneOn"])
            record += integer(row["Restored"]) + integer(row["Skipped"]) + integer(len(own))
            for _, hexdigest, restored in own:
                record += digest(hexdigest) + integer(restored)
            previous = sha(record)
            db.execute("UPDATE CfpJournalRun SET UndoHash = ? WHERE RunId = ?",
                       (previous, row["RunId"]))
    db.execute("UPDATE CfpJournal SET ChainLength = ?, ChainHead = ?", (len(events), previous))
    db.execute("DELETE FROM CfpJournalCheckpoint")
    db.commit()
    print("%d événement(s) réécrits" % len(events))


if __name__ == "__main__":
    main(sys.argv[1])
