"""Many simple-protocol clients over few backends, so that most of them wait
and are handed their backend by another client's session: each reads only
its own answers, and a cancel sent for a client that waited reaches the
query it runs then. Arguments after the connection: the number of clients
and of queries per client. Prints "ok"."""

import asyncio
import sys
import time

import pgwire

host, port, user, database = sys.argv[1:5]
clients, queries = int(sys.argv[5]), int(sys.argv[6])


async def client(number):
    conn = await pgwire.Client.connect(host, int(port), user, database, f"handed-{number}")
    for i in range(queries):
        token = f"c{number}-{i}"
        rows, _ = await conn.query(f"SELECT '{token}', {number} * 100000 + {i}")
        assert rows == [[token, str(number * 100000 + i)]], (token, rows)
    await conn.close()


async def cancelled_while_others_run(done):
    """Waits in line with the others, then runs a long sleep that a cancel
    request ends; the connection goes on afterwards."""
    conn = await pgwire.Client.connect(host, int(port), user, database, "handed-cancelled")
    for _ in range(3):
        sleeping = asyncio.ensure_future(conn.query("SELECT pg_sleep(30)"))
        await asyncio.sleep(1.0)
        started = time.monotonic()
        await pgwire.cancel(host, int(port), conn.key)
        try:
            await asyncio.wait_for(sleeping, 10)
            raise AssertionError("the sleep was not cancelled")
        except pgwire.ServerError as error:
            assert error.fields.get("C") == "57014", error.fields
        assert time.monotonic() - started < 5, "the cancel took too long"
        rows, _ = await conn.query("SELECT 'after-cancel'")
        assert rows == [["after-cancel"]], rows
        if done.is_set():
            break
    await conn.close()


async def main():
    done = asyncio.Event()

    async def everyone():
        await asyncio.gather(*(client(n) for n in range(clients)))
        done.set()

    await asyncio.wait_for(asyncio.gather(everyone(), cancelled_while_others_run(done)), 120)
    print("ok")


asyncio.run(main())
