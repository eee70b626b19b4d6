"""asyncpg through tyrn: queries, prepared statements, a transaction with
executemany, and a connection pool. Prints "ok"."""

import asyncio
import sys

import asyncpg

host, port, user, database = sys.argv[1:5]


async def main():
    conn = await asyncpg.connect(host=host, port=int(port), user=user, database=database, ssl=False)
    assert await conn.fetchval("SELECT 1") == 1
    statement = await conn.prepare("SELECT $1::int * 3")
    for i in range(20):
        assert await statement.fetchval(i) == i * 3
    async with conn.transaction():
        await conn.execute("CREATE TEMP TABLE e2e_asyncpg (a int)")
        await conn.executemany("INSERT INTO e2e_asyncpg VALUES ($1)", [(i,) for i in range(100)])
        assert await conn.fetchval("SELECT sum(a) FROM e2e_asyncpg") == 4950
    rows = await conn.fetch("SELECT g FROM generate_series(1, 1000) AS g")
    assert [r["g"] for r in rows] == list(range(1, 1001))
    await conn.close()

    pool = await asyncpg.create_pool(host=host, port=int(port), user=user, database=database, ssl=False,
                                     min_size=2, max_size=5)
    results = await asyncio.gather(*[pool.fetchval("SELECT $1::int", i) for i in range(200)])
    assert results == list(range(200))
    await pool.close()
    print("ok")


asyncio.run(main())
