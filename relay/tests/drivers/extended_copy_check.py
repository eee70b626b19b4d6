"""COPY FROM STDIN over the extended protocol, as libpq's PQexecParams sends
it (Parse, Bind, Describe, Execute, Sync, then CopyData, CopyDone, Sync),
through tyrn, then a query on the same connection and on a new one.
Prints "ok"."""

import ctypes
import sys

host, port, user, database = sys.argv[1:5]
conninfo = f"host={host} port={port} user={user} dbname={database} sslmode=disable connect_timeout=10".encode()

pq = ctypes.CDLL("libpq.so.5")
pq.PQconnectdb.restype = ctypes.c_void_p
pq.PQconnectdb.argtypes = [ctypes.c_char_p]
pq.PQstatus.argtypes = [ctypes.c_void_p]
pq.PQerrorMessage.restype = ctypes.c_char_p
pq.PQerrorMessage.argtypes = [ctypes.c_void_p]
pq.PQexec.restype = ctypes.c_void_p
pq.PQexec.argtypes = [ctypes.c_void_p, ctypes.c_char_p]
pq.PQexecParams.restype = ctypes.c_void_p
pq.PQexecParams.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int, ctypes.c_void_p, ctypes.c_void_p,
                            ctypes.c_void_p, ctypes.c_void_p, ctypes.c_int]
pq.PQresultStatus.argtypes = [ctypes.c_void_p]
pq.PQcmdTuples.restype = ctypes.c_char_p
pq.PQcmdTuples.argtypes = [ctypes.c_void_p]
pq.PQgetvalue.restype = ctypes.c_char_p
pq.PQgetvalue.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_int]
pq.PQclear.argtypes = [ctypes.c_void_p]
pq.PQputCopyData.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
pq.PQputCopyEnd.argtypes = [ctypes.c_void_p, ctypes.c_char_p]
pq.PQgetResult.restype = ctypes.c_void_p
pq.PQgetResult.argtypes = [ctypes.c_void_p]
pq.PQfinish.argtypes = [ctypes.c_void_p]
PGRES_COMMAND_OK, PGRES_TUPLES_OK, PGRES_COPY_IN = 1, 2, 4


def connect():
    conn = pq.PQconnectdb(conninfo)
    if pq.PQstatus(conn) != 0:
        sys.exit(pq.PQerrorMessage(conn).decode())
    return conn


def command(conn, sql):
    result = pq.PQexec(conn, sql)
    status = pq.PQresultStatus(result)
    value = pq.PQgetvalue(result, 0, 0) if status == PGRES_TUPLES_OK else None
    pq.PQclear(result)
    if status not in (PGRES_COMMAND_OK, PGRES_TUPLES_OK):
        sys.exit(f"{sql.decode()}: {pq.PQerrorMessage(conn).decode()}")
    return value


conn = connect()
command(conn, b"SET client_min_messages TO warning")
command(conn, b"DROP TABLE IF EXISTS e2e_extended_copy")
command(conn, b"CREATE TABLE e2e_extended_copy (id int)")
for _ in range(3):
    result = pq.PQexecParams(conn, b"COPY e2e_extended_copy FROM STDIN", 0, None, None, None, None, 0)
    status = pq.PQresultStatus(result)
    pq.PQclear(result)
    if status != PGRES_COPY_IN:
        sys.exit(f"COPY did not start: {status} {pq.PQerrorMessage(conn).decode()}")
    data = b"1\n2\n"
    assert pq.PQputCopyData(conn, data, len(data)) == 1
    assert pq.PQputCopyEnd(conn, None) == 1
    result = pq.PQgetResult(conn)
    status = pq.PQresultStatus(result)
    tuples = pq.PQcmdTuples(result)
    pq.PQclear(result)
    if status != PGRES_COMMAND_OK or tuples != b"2":
        sys.exit(f"COPY did not end: {status} {pq.PQerrorMessage(conn).decode()}")
    while (rest := pq.PQgetResult(conn)) is not None:
        pq.PQclear(rest)
assert command(conn, b"SELECT count(*) FROM e2e_extended_copy") == b"6"
pq.PQfinish(conn)
again = connect()
assert command(again, b"SELECT count(*) FROM e2e_extended_copy") == b"6"
command(again, b"DROP TABLE e2e_extended_copy")
pq.PQfinish(again)
print("ok")
