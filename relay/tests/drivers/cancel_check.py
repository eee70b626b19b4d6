"""A pg_sleep(30) cancelled by the client ends within a second with SQLSTATE
57014, and the next query on the same connection works. Prints "ok"."""

import sys
import threading
import time

import psycopg

host, port, user, database = sys.argv[1:5]
conn = psycopg.connect(f"host={host} port={port} user={user} dbname={database} sslmode=disable", autocommit=True)


def cancel_soon():
    time.sleep(1.0)
    conn.cancel()


canceller = threading.Thread(target=cancel_soon)
started = time.monotonic()
canceller.start()
try:
    conn.execute("SELECT pg_sleep(30)")
    sys.exit("the sleep was not cancelled")
except psycopg.errors.QueryCanceled as error:
    assert error.sqlstate == "57014", error.sqlstate
canceller.join()
after_cancel = time.monotonic() - started - 1.0
assert after_cancel < 1.0, f"the cancel took {after_cancel:.2f}s"
assert conn.execute("SELECT 5").fetchone()[0] == 5
conn.close()
print("ok")
