"""Refused logins through tyrn, checked by their SQLSTATE: a wrong MD5
password (28P01), an unknown user and an unknown database (28000); a wrong
SCRAM password is refused (asyncpg fails on the server-final message that
carries "e=invalid-proof" before the 28P01, so only the refusal is checked);
the right passwords then log in. Prints "ok"."""

import asyncio
import sys

import asyncpg

host, port, _trust_user, database, md5_user, scram_user, password = sys.argv[1:8]


async def refused(user, dbname, secret):
    try:
        conn = await asyncpg.connect(host=host, port=int(port), user=user, database=dbname, password=secret,
                                     ssl=False, timeout=10)
    except asyncpg.PostgresError as error:
        return error.sqlstate, str(error)
    await conn.close()
    sys.exit(f"{user}@{dbname} was let in")


async def main():
    code, text = await refused(md5_user, database, "wrong")
    assert code == "28P01", (code, text)
    try:
        await refused(scram_user, database, "wrong")
    except Exception:  # noqa: BLE001 - any failure is the refusal
        pass
    for user, dbname in (("nobody", database), (md5_user, "elsewhere")):
        code, text = await refused(user, dbname, password)
        assert code == "28000", (user, dbname, code, text)
        assert "Unknown user name, database name" in text, text
    for user in (md5_user, scram_user):
        conn = await asyncpg.connect(host=host, port=int(port), user=user, database=database, password=password,
                                     ssl=False, timeout=10)
        assert await conn.fetchval("SELECT current_user") == user
        await conn.close()
    print("ok")


asyncio.run(main())
