"""Prints an XLSX workbook as openpyxl reads it, one JSON object: each
sheet's name, frozen pane, autofilter, column widths and cells (type,
value, number format; a date and time to the millisecond), for the suites that check cfp-admin's exports.

    read_xlsx.py FILE
"""
import datetime
import json
import sys

import openpyxl


def cell(c):
    value = c.value
    if isinstance(value, datetime.datetime):
        # A cell holds days as a double: to the millisecond, its precision.
        whole = value.replace(microsecond=0)
        value = whole + datetime.timedelta(milliseconds=round(value.microsecond / 1000))
        value = value.isoformat(timespec="milliseconds")
    elif isinstance(value, datetime.date):
        value = value.isoformat()
    return {"type": c.data_type, "value": value, "format": c.number_format}


def main(path):
    book = openpyxl.load_workbook(path)
    sheets = []
    for sheet in book.worksheets:
        widths = {key: dim.width for key, dim in sheet.column_dimensions.items()}
        sheets.append({
            "name": sheet.title,
            "freeze": sheet.freeze_panes,
            "filter": sheet.auto_filter.ref,
            "widths": widths,
            "rows": [[cell(c) for c in row] for row in sheet.iter_rows()],
        })
    json.dump({"sheets": sheets}, sys.stdout, ensure_ascii=False)


if __name__ == "__main__":
    main(sys.argv[1])
