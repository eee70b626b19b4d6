"""Many clients at once, each checking that every answer it gets is its own:
half speak the simple protocol, half the extended one. Arguments after the
connection: the number of clients and of queries per client. Prints "ok"."""

import asyncio
import sys

import asyncpg

import pgwire

host, port, user, database = sys.argv[1:5]
clients, queries = int(sys.argv[5]), int(sys.argv[6])


async def simple_client(number):
    client = await pgwire.Client.connect(host, int(port), user, database, f"own-{number}")
    for i in range(queries):
        token = f"simple-{number}-{i}"
        rows, _ = await client.query(f"SELECT '{token}', {i} + 1")
        assert rows == [[token, str(i + 1)]], (token, rows)
    # A transaction of two statements keeps its backend.
    rows, status = await client.query(f"BEGIN; SELECT 'tx-{number}'")
    assert rows == [[f"tx-{number}"]] and status == "T", rows
    rows, status = await client.query("COMMIT")
    assert status == "I"
    await client.close()


async def extended_client(number):
    conn = await asyncpg.connect(host=host, port=int(port), user=user, database=database, ssl=False)
    for i in range(queries):
        token = f"extended-{number}-{i}"
        row = await conn.fetchrow("SELECT $1::text AS token, $2::int + 1 AS n", token, i)
        assert (row["token"], row["n"]) == (token, i + 1), (token, row)
    await conn.close()


async def main():
    jobs = [simple_client(n) if n % 2 == 0 else extended_client(n) for n in range(clients)]
    await asyncio.gather(*jobs)
    print("ok")


asyncio.run(main())
