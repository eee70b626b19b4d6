"""A backend killed in the middle of a transaction: its client gets an
error, and a new client works. The last argument is a superuser conninfo
straight to the server. Prints "ok"."""

import sys

import psycopg

host, port, user, database, superuser = sys.argv[1:6]
conninfo = f"host={host} port={port} user={user} dbname={database} sslmode=disable"

victim = psycopg.connect(conninfo)
backend_pid = victim.execute("SELECT pg_backend_pid()").fetchone()[0]
with psycopg.connect(superuser, autocommit=True) as admin:
    assert admin.execute("SELECT pg_terminate_backend(%s)", (backend_pid,)).fetchone()[0]
try:
    victim.execute("SELECT 1").fetchone()
    sys.exit("the killed backend's client got no error")
except psycopg.OperationalError:
    pass
victim.close()

with psycopg.connect(conninfo, autocommit=True) as fresh:
    assert fresh.execute("SELECT 3").fetchone()[0] == 3
print("ok")
