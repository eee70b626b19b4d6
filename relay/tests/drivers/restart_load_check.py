"""Clients that keep querying while the server restarts under them: each
reconnects after an error. Arguments after the connection: how long to run
(seconds) and the number of clients. Prints "ok" with the counts when every
client got answers again after its last error."""

import asyncio
import sys
import time

import pgwire

host, port, user, database = sys.argv[1:5]
duration, count = float(sys.argv[5]), int(sys.argv[6])


async def client(number, deadline, stats):
    last_error_at, answered_after_error, connection = None, 0, None
    while time.monotonic() < deadline:
        try:
            if connection is None:
                connection = await pgwire.Client.connect(host, int(port), user, database, f"restart-{number}")
            rows, _ = await connection.query(f"SELECT {number}")
            assert rows == [[str(number)]], rows
            stats["answers"] += 1
            answered_after_error += 1
        except (pgwire.ServerError, ConnectionError, OSError, asyncio.IncompleteReadError) as error:
            stats["errors"] += 1
            last_error_at, answered_after_error = time.monotonic(), 0
            connection = None
            await asyncio.sleep(0.2)
        await asyncio.sleep(0.02)
    if connection is not None:
        await connection.close()
    return last_error_at, answered_after_error


async def main():
    stats = {"answers": 0, "errors": 0}
    deadline = time.monotonic() + duration
    results = await asyncio.gather(*[client(n, deadline, stats) for n in range(count)])
    recovered = all(after > 0 for _, after in results)
    print("ok" if recovered else "not recovered", stats["answers"], stats["errors"])


asyncio.run(main())
