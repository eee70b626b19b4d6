"""Smart mode with a pool of two backends: three clients that speak the
simple protocol share them between transactions; a transaction keeps its
backend; so does a session after Parse. Prints "ok"."""

import asyncio
import sys

import asyncpg

import pgwire

host, port, user, database = sys.argv[1:5]


async def pid(client):
    rows, _ = await client.query("SELECT pg_backend_pid()")
    return rows[0][0]


async def main():
    clients = [await pgwire.Client.connect(host, int(port), user, database, f"smart-{n}") for n in range(3)]
    # Three clients, two backends: each one is given back after every query.
    for _ in range(5):
        for client in clients:
            await pid(client)
    # Inside a transaction the backend stays the same.
    first = clients[0]
    rows, status = await first.query("BEGIN; SELECT pg_backend_pid()")
    assert status == "T"
    inside = rows[0][0]
    for _ in range(3):
        assert await pid(first) == inside
    await first.query("COMMIT")
    # After Parse (asyncpg prepares every statement) the backend stays too.
    for client in clients:
        await client.close()
    conn = await asyncpg.connect(host=host, port=int(port), user=user, database=database, ssl=False)
    pids = {await conn.fetchval("SELECT pg_backend_pid()") for _ in range(10)}
    assert len(pids) == 1, pids
    await conn.close()
    print("ok")


asyncio.run(main())
