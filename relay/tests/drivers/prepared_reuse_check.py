"""Clients one after another over the same few backends, each preparing
its statements under the names every new psycopg connection uses: none may
meet a statement, cursor, temporary table or setting left by an earlier
client. Prints "ok"."""

import sys

import psycopg

host, port, user, database, clients = sys.argv[1:6]
conninfo = f"host={host} port={port} user={user} dbname={database} sslmode=disable"

for i in range(int(clients)):
    with psycopg.connect(conninfo, autocommit=True) as conn:
        for j in range(3):
            assert conn.execute("SELECT %s::int + %s::int", (i, j), prepare=True).fetchone()[0] == i + j
        assert conn.execute("SELECT count(*) FROM pg_prepared_statements").fetchone()[0] >= 1
        # Session state made inside a transaction, which keeps the backend.
        with conn.transaction():
            conn.execute("CREATE TEMP TABLE e2e_left_behind (a int)")
            conn.execute("SET application_name TO 'left-behind'")
            conn.execute("DECLARE e2e_cursor CURSOR WITH HOLD FOR SELECT 1")
    with psycopg.connect(conninfo, autocommit=True) as conn:
        with conn.transaction():
            left = conn.execute(
                "SELECT (SELECT count(*) FROM pg_prepared_statements), (SELECT count(*) FROM pg_cursors), "
                "to_regclass('pg_temp.e2e_left_behind') IS NOT NULL, current_setting('application_name')"
            ).fetchone()
        assert left[:3] == (0, 0, False) and left[3] != "left-behind", (i, left)
print("ok")
