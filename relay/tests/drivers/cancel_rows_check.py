"""A cancel request after the reply has begun (a NOTICE, then rows of a long
query): it still reaches the server. Prints "ok"."""

import sys
import threading
import time

import psycopg

host, port, user, database = sys.argv[1:5]
conninfo = f"host={host} port={port} user={user} dbname={database} sslmode=disable connect_timeout=10"

with psycopg.connect(conninfo, autocommit=True) as conn:
    started = threading.Event()
    conn.add_notice_handler(lambda notice: started.set())

    def cancel_when_started():
        if started.wait(10):
            time.sleep(0.5)
            conn.cancel()

    canceller = threading.Thread(target=cancel_when_started)
    canceller.start()
    begin = time.monotonic()
    try:
        conn.execute("DO $$ BEGIN RAISE NOTICE 'started'; PERFORM pg_sleep(30); END $$")
        sys.exit("the query was not cancelled")
    except psycopg.errors.QueryCanceled:
        pass
    canceller.join()
    assert time.monotonic() - begin < 15
    assert conn.execute("SELECT 5").fetchone()[0] == 5

    # Rows (some 100 kB of them) have reached the client when the cancel
    # comes; the query then sleeps.
    timer = threading.Timer(2.0, conn.cancel)
    timer.start()
    begin = time.monotonic()
    try:
        conn.execute("SELECT g, pg_sleep(CASE WHEN g > 5000 THEN 30 ELSE 0 END) FROM generate_series(1, 5001) g")
        sys.exit("the query was not cancelled")
    except psycopg.errors.QueryCanceled:
        pass
    timer.join()
    assert time.monotonic() - begin < 15
    assert conn.execute("SELECT 6").fetchone()[0] == 6
print("ok")
