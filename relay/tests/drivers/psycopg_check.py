"""psycopg 3 through tyrn: pipeline mode, prepared statements, a
server-side cursor and COPY in both directions. Prints "ok"."""

import sys

import psycopg

host, port, user, database = sys.argv[1:5]
conninfo = f"host={host} port={port} user={user} dbname={database} sslmode=disable"

with psycopg.connect(conninfo, autocommit=True) as conn:
    # Pipeline mode: results are fetched before the pipeline's Sync, so the
    # driver asks for them with Flush.
    with conn.pipeline():
        cursors = [conn.execute("SELECT %s::int + 1", (i,)) for i in range(50)]
        values = [cursor.fetchone()[0] for cursor in cursors]
    assert values == [i + 1 for i in range(50)], values
    with conn.pipeline() as pipeline:
        cursors = [conn.execute("SELECT %s::text", (f"p{i}",)) for i in range(20)]
        pipeline.sync()
        assert [c.fetchone()[0] for c in cursors] == [f"p{i}" for i in range(20)]

    # Prepared statements, prepared on the server after the first use.
    for i in range(10):
        assert conn.execute("SELECT %s::int * 2", (i,), prepare=True).fetchone()[0] == i * 2

    conn.execute("DROP TABLE IF EXISTS e2e_psycopg")
    conn.execute("CREATE TABLE e2e_psycopg (id int, label text)")
    with conn.cursor() as cursor:
        with cursor.copy("COPY e2e_psycopg (id, label) FROM STDIN") as copy:
            for i in range(5000):
                copy.write_row((i, f"label {i}"))
    with conn.cursor() as cursor:
        with cursor.copy("COPY (SELECT id, label FROM e2e_psycopg ORDER BY id) TO STDOUT") as copy:
            rows = [row for row in copy.rows()]
    assert len(rows) == 5000 and rows[1234] == ("1234", "label 1234"), rows[:3]

with psycopg.connect(conninfo) as conn:
    # A server-side cursor lives inside a transaction.
    with conn.transaction():
        with conn.cursor(name="e2e_cursor") as cursor:
            cursor.itersize = 100
            cursor.execute("SELECT id FROM e2e_psycopg")
            assert sum(row[0] for row in cursor) == sum(range(5000))
    conn.execute("DROP TABLE e2e_psycopg")
    conn.commit()

print("ok")
