"""A client's start-up settings, through the pooler and straight to the
server: every client reads what it reads direct. Arguments: host, port,
user, database of the pooler, then the server's port and a part:
  each       one client per kind of setting (start-up parameters, options
             with escapes, asyncpg's server_settings, LATIN1, refusals,
             quotes and semicolons), each compared with a direct client
  alternate  two clients with different settings take turns on one
             backend; SET by clients does not reach later ones
Prints "ok"."""

import asyncio
import sys

import asyncpg

import pgwire

host, port, user, database, direct_port, part = sys.argv[1:7]
port, direct_port = int(port), int(direct_port)

# (start-up parameters, the query, the client encoding)
CASES = [
    ([("options", "-c search_path=s1")], "SELECT v FROM which; SHOW search_path", "utf-8"),
    ([("options", "--search-path=s1 -c work_mem=7MB")], "SELECT v FROM which; SHOW work_mem", "utf-8"),
    ([("statement_timeout", "123ms")], "SHOW statement_timeout", "utf-8"),
    ([("statement_timeout", "100ms")], "SELECT pg_sleep(2)", "utf-8"),
    ([("TimeZone", "Asia/Tokyo")], "SHOW TimeZone; SELECT '2020-01-01 00:00Z'::timestamptz::text", "utf-8"),
    ([("DateStyle", "SQL, DMY")], "SELECT '2020-02-01'::date::text", "utf-8"),
    ([("application_name", "psql-app")], "SELECT current_setting('application_name')", "utf-8"),
    ([("client_encoding", "LATIN1")], "SELECT t FROM latin; SHOW client_encoding", "latin-1"),
    # A backslash keeps a space inside a value of options.
    ([("options", r"-c search_path=two\ words\\x")], "SHOW search_path", "utf-8"),
    # A named parameter wins over options, as on the server.
    ([("options", "-c application_name=from-options")], "SHOW application_name", "utf-8"),
    # Quotes, semicolons and backslashes are set as they are.
    ([("application_name", "x'; SELECT 1; --\\")], "SHOW application_name", "utf-8"),
    ([("options", "-c search_path=\"s1\";drop\\ table\\ which")], "SHOW search_path; SELECT v FROM which", "utf-8"),
    ([("my.opt'; x", "v")], "SELECT current_setting('my.opt''; x', true)", "utf-8"),
    # Refused at the start-up, with the server's error.
    ([("no_such_setting", "1")], "SELECT 1", "utf-8"),
    ([("statement_timeout", "soon")], "SELECT 1", "utf-8"),
    ([("options", "-c search_path=s1 -c work_mem=lots")], "SELECT 1", "utf-8"),
]

REPORTED = ["client_encoding", "application_name", "TimeZone", "DateStyle", "IntervalStyle",
            "standard_conforming_strings"]


async def outcome(at_port, params, sql, encoding):
    """What a client with these start-up parameters gets: the reported
    parameters and rows, or the error's severity, code and message."""
    try:
        client = await pgwire.Client.connect(host, at_port, user, database, "settings-check", params, encoding)
    except pgwire.ServerError as error:
        return ("login refused", error.fields.get("S"), error.fields.get("C"), error.fields.get("M"))
    try:
        # What the server reports of the settings asked for, and the encoding.
        asked = {name.lower() for name, _ in params} | {"client_encoding"}
        reported = {name: client.parameters.get(name) for name in REPORTED if name.lower() in asked}
        try:
            rows, _ = await client.query(sql)
        except pgwire.ServerError as error:
            rows = ("error", error.fields.get("C"), error.fields.get("M"))
        return (reported, rows)
    finally:
        await client.close()


async def asyncpg_outcome(at_port):
    conn = await asyncpg.connect(host=host, port=at_port, user=user, database=database, ssl=False,
                                 server_settings={"search_path": "s1", "application_name": "apg",
                                                  "TimeZone": "Asia/Tokyo"})
    try:
        return (await conn.fetchval("SELECT v FROM which"), await conn.fetchval("SHOW application_name"),
                await conn.fetchval("SHOW TimeZone"), conn.get_settings().application_name)
    finally:
        await conn.close()


async def each():
    for params, sql, encoding in CASES:
        direct = await outcome(direct_port, params, sql, encoding)
        pooled = await outcome(port, params, sql, encoding)
        assert pooled == direct, (params, pooled, direct)
    direct = await asyncpg_outcome(direct_port)
    pooled = await asyncpg_outcome(port)
    assert pooled == direct == ("s1", "apg", "Asia/Tokyo", "apg"), (pooled, direct)
    # The refused ones came to the client as the server's FATAL.
    refused = await outcome(port, [("no_such_setting", "1")], "SELECT 1", "utf-8")
    assert refused[:3] == ("login refused", "FATAL", "42704"), refused


async def connect(params):
    return await pgwire.Client.connect(host, port, user, database, "settings-check", params)


async def one(client, sql):
    rows, _ = await client.query(sql)
    return rows


async def alternate():
    fresh = await pgwire.Client.connect(host, direct_port, user, database, "settings-check")
    zone = (await one(fresh, "SHOW TimeZone"))[0][0]
    await fresh.close()
    tokyo = await connect([("options", "-c search_path=s1"), ("TimeZone", "Asia/Tokyo")])
    plain = await connect([])
    lima = await connect([("TimeZone", "America/Lima"), ("application_name", "lima")])
    for _ in range(10):
        assert await one(tokyo, "SELECT v FROM which; SHOW TimeZone; SHOW application_name") == [
            ["s1"], ["Asia/Tokyo"], ["settings-check"]]
        assert await one(plain, "SELECT v FROM which; SHOW TimeZone; SHOW application_name") == [
            ["public"], [zone], ["settings-check"]]
        assert await one(lima, "SELECT v FROM which; SHOW TimeZone; SHOW application_name") == [
            ["public"], ["America/Lima"], ["lima"]]
    for client in (tokyo, plain, lima):
        await client.close()
    # Clients that SET (or set_config) their own search path leave nothing
    # behind for later clients on the same backend.
    for statement in ("SET search_path TO s1", "SET SESSION search_path = s1",
                      "SELECT set_config('search_path', 's1', false); SET work_mem = '1MB'",
                      "RESET TimeZone; SET search_path TO s1",
                      "SELECT Set_Config('search_path', 's1', false)"):
        client = await connect([])
        await one(client, statement)
        assert await one(client, "SELECT v FROM which") == [["s1"]]
        await client.close()
    seen = []
    for _ in range(10):
        client = await connect([])
        seen += await one(client, "SELECT v FROM which")
        await client.close()
    assert seen == [["public"]] * 10, seen
    # A client that leaves inside a transaction has its backend reset
    # (DISCARD ALL): the next client with the same settings still gets them.
    for _ in range(3):
        client = await connect([("options", "-c search_path=s1")])
        assert await one(client, "BEGIN; SELECT v FROM which") == [["s1"]]
        await client.close()
    client = await connect([("options", "-c search_path=s1")])
    assert await one(client, "SELECT v FROM which") == [["s1"]]
    await client.close()


asyncio.run(each() if part == "each" else alternate())
print("ok")
