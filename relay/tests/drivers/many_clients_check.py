"""Thousands of clients connected at the same time: every one logs in, gets
its own answer to a simple query and leaves. Argument after the connection:
the number of clients. Prints "ok"."""

import asyncio
import resource
import sys

import pgwire

host, port, user, database = sys.argv[1:5]
count = int(sys.argv[5])

soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, max(soft, count * 2 + 100)), hard))


async def main():
    clients = await asyncio.gather(*[pgwire.Client.connect(host, int(port), user, database, f"many-{n}")
                                     for n in range(count)])

    async def ask(number, client):
        rows, _ = await client.query(f"SELECT 'client-{number}'")
        assert rows == [[f"client-{number}"]], rows

    await asyncio.gather(*[ask(n, c) for n, c in enumerate(clients)])
    await asyncio.gather(*[c.close() for c in clients])
    print("ok")


asyncio.run(main())
