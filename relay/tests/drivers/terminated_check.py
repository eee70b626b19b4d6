"""Backends terminated by an operator. A DO block that committed its work
and is then terminated: the client gets the error and the work is done
once. Idle backends terminated in the pool: the next clients never see it.
The fifth argument is a superuser conninfo straight to the server; a sixth,
if given, is added to every client's conninfo (startup settings such as
application_name, as psql sends). Prints "ok"."""

import sys
import threading
import time

import psycopg

host, port, user, database, superuser = sys.argv[1:6]
client_settings = sys.argv[6] if len(sys.argv) > 6 else ""
conninfo = f"host={host} port={port} user={user} dbname={database} sslmode=disable connect_timeout=10 {client_settings}"

with psycopg.connect(conninfo, autocommit=True) as setup:
    setup.execute("DROP TABLE IF EXISTS e2e_terminated")
    setup.execute("CREATE TABLE e2e_terminated (id int)")

admin = psycopg.connect(superuser, autocommit=True)


def terminate_the_do_block():
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline:
        pids = [row[0] for row in admin.execute(
            "SELECT pid FROM pg_stat_activity WHERE query LIKE 'DO %' AND pid <> pg_backend_pid()")]
        if pids:
            time.sleep(0.3)
            admin.execute("SELECT pg_terminate_backend(%s)", (pids[0],))
            return
        time.sleep(0.05)


killer = threading.Thread(target=terminate_the_do_block)
killer.start()
victim = psycopg.connect(conninfo, autocommit=True)
try:
    victim.execute("DO $$ BEGIN INSERT INTO e2e_terminated VALUES (1); COMMIT; PERFORM pg_sleep(20); END $$")
    sys.exit("the terminated DO block reported success")
except psycopg.OperationalError:
    pass
killer.join()
victim.close()
count = admin.execute("SELECT count(*) FROM e2e_terminated").fetchone()[0]
assert count == 1, f"the committed work ran {count} times"

# Warm the pool, then terminate every idle backend of the user.
warm = [psycopg.connect(conninfo, autocommit=True) for _ in range(6)]
for conn in warm:
    conn.execute("SELECT 1")
for conn in warm:
    conn.close()
time.sleep(0.3)
killed = admin.execute(
    "SELECT count(pg_terminate_backend(pid)) FROM pg_stat_activity WHERE usename = %s AND state = 'idle' "
    "AND pid <> pg_backend_pid()", (user,)).fetchone()[0]
assert killed > 0
time.sleep(0.5)
for i in range(20):
    with psycopg.connect(conninfo, autocommit=True) as conn:
        assert conn.execute("SELECT %s::int", (i,)).fetchone()[0] == i
admin.execute("DROP TABLE e2e_terminated")
admin.close()
print("ok")
