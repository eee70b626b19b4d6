"""Clients over few backends, each checking its own answers, while tyrn is
told to stop (SIGINT to the pid given): no client gets another's answer,
and every one of them ends soon after, its last query answered or its
connection ended, none left waiting. Arguments after the connection:
tyrn's pid and the number of clients. Prints "ok"."""

import asyncio
import os
import signal
import sys

import pgwire

host, port, user, database = sys.argv[1:5]
pid, clients = int(sys.argv[5]), int(sys.argv[6])
answered = 0


async def client(number):
    global answered
    try:
        conn = await pgwire.Client.connect(host, int(port), user, database, f"load-{number}")
    except (OSError, asyncio.IncompleteReadError, pgwire.ServerError):
        return  # came after the listener closed
    i = 0
    while True:
        token = f"c{number}-{i}"
        try:
            rows, _ = await conn.query(f"SELECT '{token}'")
        except (OSError, asyncio.IncompleteReadError, pgwire.ServerError):
            return  # ended by the shutdown
        assert rows == [[token]], (token, rows)
        answered += 1
        i += 1


async def main():
    running = [asyncio.ensure_future(client(n)) for n in range(clients)]
    await asyncio.sleep(2.0)
    assert answered > 0, "nothing was answered before the shutdown"
    os.kill(pid, signal.SIGINT)
    done, pending = await asyncio.wait(running, timeout=30)
    assert not pending, f"{len(pending)} clients still wait after the shutdown"
    for task in done:
        task.result()  # a wrong answer fails here
    print("ok")


asyncio.run(main())
