#!/usr/bin/env python3
"""Cloudflare D1's raw query operation (POST /client/v4/accounts/{account}/d1/database/{id}/raw)
over a real SQLite database. The text may hold several statements; each gets one entry with
"results" {"columns", "rows"} and "meta". A failing statement undoes the whole text and answers 400
with D1's error envelope; a wrong token answers 403 with two error messages; the database id
"html500" stands for an outage answered by an HTML page with status 500. A text with the comment
"/* peer: columns_N */" is answered with one entry of N columns and one row.

    d1_peer.py DATABASE ACCOUNT TOKEN CERT KEY
"""
import re
import sqlite3
import sys
import threading

import cloud_peer

database, account, token, cert, key = sys.argv[1:6]
lock = threading.Lock()


def statements(text):
    pending = ""
    for char in text:
        pending += char
        if char == ";" and sqlite3.complete_statement(pending):
            if pending.strip(" \n\t;"):
                yield pending
            pending = ""
    if pending.strip(" \n\t;"):
        yield pending


def envelope(result, errors=(), success=True):
    return {"result": result, "errors": list(errors), "messages": [], "success": success}


def handle(request):
    parts = request.path.strip("/").split("/")
    if (request.method != "POST" or len(parts) != 8 or parts[:3] != ["client", "v4", "accounts"]
            or parts[4:6] != ["d1", "database"] or parts[7] != "raw"):
        return 404, envelope([], [{"code": 7000, "message": "No route for that URI"}], False)
    if request.bearer() != token:
        return 403, envelope(None, [{"code": 10000, "message": "Authentication error"},
                                    {"code": 9109, "message": "Invalid access token"}], False)
    if parts[3] != account:
        return 404, envelope(None, [{"code": 7003, "message": "Could not route to account"}], False)
    if parts[6] == "html500":
        return 500, "<html><body><h1>500 Internal Server Error</h1></body></html>"
    sql = (request.json() or {}).get("sql", "")
    # "/* peer: columns_N */": one entry of N columns c1..cN and a row of 1..N, wider than SQLite allows.
    wide = re.search(r"/\*\s*peer:\s*columns_(\d+)\s*\*/", sql)
    if wide:
        width = int(wide.group(1))
        return 200, envelope([{"results": {"columns": ["c%d" % i for i in range(1, width + 1)],
                                           "rows": [list(range(1, width + 1))]},
                               "success": True, "meta": {"changed_db": False, "changes": 0}}])
    entries = []
    with lock:
        connection = sqlite3.connect(database, isolation_level=None)
        try:
            connection.execute("BEGIN")
            for text in statements(sql):
                cursor = connection.execute(text)
                rows = cursor.fetchall() if cursor.description else []
                columns = [c[0] for c in cursor.description or []]
                entries.append({
                    "results": {"columns": columns, "rows": [[list(v) if isinstance(v, bytes) else v for v in row] for row in rows]},
                    "success": True,
                    "meta": {"changed_db": not cursor.description, "changes": connection.total_changes,
                             "duration": 0.1, "rows_read": len(rows), "rows_written": 0},
                })
                # "changes" counts this statement only.
                entries[-1]["meta"]["changes"] = max(cursor.rowcount, 0) if not cursor.description else 0
            connection.execute("COMMIT")
        except sqlite3.Error as error:
            connection.execute("ROLLBACK") if connection.in_transaction else None
            return 400, envelope([], [{"code": 7500, "message": "%s: SQLITE_ERROR" % error}], False)
        finally:
            connection.close()
    return 200, envelope(entries)


cloud_peer.serve(handle, cert, key)
