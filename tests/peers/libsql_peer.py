#!/usr/bin/env python3
"""A libSQL server's HTTP pipeline ("Hrana over HTTP", POST /v2/pipeline) over a real SQLite
database: streams held open by batons, typed values (integers as strings, floats as numbers, blobs
as unpadded Base64), errors inside the results, and 401 for a wrong token. A statement with the
comment "/* peer: columns_N */" answers N integer columns and one row.

    libsql_peer.py DATABASE TOKEN CERT KEY
"""
import base64
import re
import sqlite3
import sys
import threading
import uuid

import cloud_peer

database, token, cert, key = sys.argv[1:5]
streams = {}  # baton -> connection
lock = threading.Lock()


def value_object(value):
    if value is None:
        return {"type": "null"}
    if isinstance(value, int):
        return {"type": "integer", "value": str(value)}
    if isinstance(value, float):
        return {"type": "float", "value": value}
    if isinstance(value, bytes):
        return {"type": "blob", "base64": base64.b64encode(value).decode().rstrip("=")}
    return {"type": "text", "value": value}


def execute(connection, stmt):
    # "/* peer: columns_N */": N integer columns c1..cN and one row of 1..N, wider than SQLite allows.
    wide = re.search(r"/\*\s*peer:\s*columns_(\d+)\s*\*/", stmt.get("sql", ""))
    if wide:
        width = int(wide.group(1))
        return {"type": "ok", "response": {"type": "execute", "result": {
            "cols": [{"name": "c%d" % i, "decltype": "INTEGER"} for i in range(1, width + 1)],
            "rows": [[value_object(i) for i in range(1, width + 1)]],
            "affected_row_count": 0, "last_insert_rowid": None}}}
    cursor = connection.cursor()
    try:
        cursor.execute(stmt["sql"])
        rows = cursor.fetchall() if cursor.description else []
    except sqlite3.Error as error:
        code = getattr(error, "sqlite_errorname", "SQLITE_ERROR")
        return {"type": "error", "error": {"message": str(error), "code": code}}
    types = declared_types(connection, stmt["sql"])
    cols = [{"name": c[0], "decltype": types.get(c[0])} for c in cursor.description or []]
    return {"type": "ok", "response": {"type": "execute", "result": {
        "cols": cols,
        "rows": [[value_object(v) for v in row] for row in rows] if stmt.get("want_rows", True) else [],
        "affected_row_count": max(cursor.rowcount, 0) if not cursor.description else 0,
        "last_insert_rowid": str(cursor.lastrowid) if cursor.lastrowid else None,
    }}}


def declared_types(connection, sql):
    # Python's sqlite3 gives no declared type: the columns of the table named after FROM keep
    # the type of their declaration, every other column has none (as for an expression).
    match = re.search(r"\bFROM\s+(\w+)", sql, re.IGNORECASE)
    if not match:
        return {}
    rows = connection.execute("SELECT name, type FROM pragma_table_info(?)", (match.group(1),)).fetchall()
    return {name: kind for name, kind in rows if kind}


def handle(request):
    if request.path != "/v2/pipeline" or request.method != "POST":
        return 404, {"error": "not found"}
    if request.bearer() != token:
        return 401, "Unauthorized: invalid token " + (request.bearer() or "")
    body = request.json() or {}
    baton = body.get("baton")
    with lock:
        if baton is not None:
            connection = streams.pop(baton, None)
            if connection is None:
                return 400, {"error": "Stream expired"}
        else:
            connection = sqlite3.connect(database, isolation_level=None, check_same_thread=False)
    results = []
    closed = False
    for item in body.get("requests", []):
        if item.get("type") == "execute":
            results.append(execute(connection, item.get("stmt", {})))
        elif item.get("type") == "close":
            closed = True
            results.append({"type": "ok", "response": {"type": "close"}})
        else:
            results.append({"type": "error", "error": {"message": "unknown request", "code": "UNKNOWN"}})
    next_baton = None
    if closed:
        connection.close()
    else:
        next_baton = uuid.uuid4().hex
        with lock:
            streams[next_baton] = connection
    return 200, {"baton": next_baton, "base_url": None, "results": results}


cloud_peer.serve(handle, cert, key)
