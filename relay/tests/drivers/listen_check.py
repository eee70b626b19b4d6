"""LISTEN through tyrn in Smart mode: the listening client keeps its backend
and gets its notifications; other clients, on the pool's other backends
and on the listener's backend after it left, never see them. Prints "ok"."""

import sys
import time

import psycopg

host, port, user, database = sys.argv[1:5]
conninfo = f"host={host} port={port} user={user} dbname={database} sslmode=disable connect_timeout=10"

listener = psycopg.connect(conninfo, autocommit=True)
got = []
listener.add_notify_handler(lambda notify: got.append(notify.payload))
listener.execute("LISTEN e2e_channel")
with psycopg.connect(conninfo, autocommit=True) as sender:
    for i in range(5):
        sender.execute("SELECT pg_notify('e2e_channel', %s)", (f"n{i}",))
deadline = time.monotonic() + 5
while len(got) < 5 and time.monotonic() < deadline:
    listener.execute("SELECT 1")
    time.sleep(0.05)
assert got == [f"n{i}" for i in range(5)], got
listener.close()

# The listener's backend serves the next clients: none of them hears the
# channel any more.
others = [psycopg.connect(conninfo, autocommit=True) for _ in range(3)]
heard = []
for other in others:
    other.add_notify_handler(lambda notify: heard.append(notify.payload))
with psycopg.connect(conninfo, autocommit=True) as sender:
    sender.execute("SELECT pg_notify('e2e_channel', 'late')")
time.sleep(0.5)
for other in others:
    assert other.execute("SELECT 1").fetchone()[0] == 1
    other.close()
assert heard == [], heard
print("ok")
