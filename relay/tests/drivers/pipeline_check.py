"""psycopg 3 pipelines through tyrn: one of 10,000 statements, and one with
an error in the middle (the server skips the rest up to the Sync). Then
more clients than the pool has backends, one after another: none of them
waits, so no backend stayed pinned. Prints "ok"."""

import sys

import psycopg

host, port, user, database, clients = sys.argv[1:6]
conninfo = f"host={host} port={port} user={user} dbname={database} sslmode=disable connect_timeout=10"

with psycopg.connect(conninfo, autocommit=True) as conn:
    with conn.pipeline() as pipeline:
        cursors = [conn.execute("SELECT %s::int", (i,)) for i in range(10000)]
        pipeline.sync()
        values = [cursor.fetchone()[0] for cursor in cursors]
    assert values == list(range(10000)), values[:5]

for _ in range(int(clients)):
    with psycopg.connect(conninfo, autocommit=True) as conn:
        failed = False
        try:
            with conn.pipeline() as pipeline:
                first = conn.execute("SELECT 1")
                conn.execute("SELECT 1/0")
                conn.execute("SELECT 3")
                pipeline.sync()
        except psycopg.errors.DivisionByZero:
            failed = True
        assert failed
        assert first.fetchone()[0] == 1
        assert conn.execute("SELECT 4").fetchone()[0] == 4
print("ok")
