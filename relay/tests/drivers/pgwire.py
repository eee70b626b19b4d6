"""A minimal PostgreSQL client over asyncio for the end-to-end checks:
start-up with trust authentication, simple queries, cancel requests,
terminate. It speaks
only the simple query protocol, so that a pooler in Smart mode may hand its
server connection to other clients between transactions."""

import asyncio
import struct


class ServerError(Exception):
    def __init__(self, fields):
        super().__init__(fields.get("M", "error"))
        self.fields = fields


class Client:
    def __init__(self, reader, writer, encoding="utf-8"):
        self.reader = reader
        self.writer = writer
        # Text of rows and parameters, in the client encoding asked for.
        self.encoding = encoding
        # The ParameterStatus values of the start-up.
        self.parameters = {}
        # The BackendKeyData of the start-up: (process id, secret key).
        self.key = None

    @classmethod
    async def connect(cls, host, port, user, database, application_name="pgwire", extra=(), encoding="utf-8"):
        """`extra`: further start-up parameters as (name, value) pairs."""
        reader, writer = await asyncio.open_connection(host, port)
        client = cls(reader, writer, encoding)
        pairs = (("user", user), ("database", database), ("application_name", application_name)) + tuple(extra)
        params = b"".join(
            key.encode(encoding) + b"\0" + value.encode(encoding) + b"\0" for key, value in pairs
        ) + b"\0"
        body = struct.pack("!i", 196608) + params
        writer.write(struct.pack("!i", len(body) + 4) + body)
        await writer.drain()
        while True:
            kind, payload = await client._message()
            if kind == b"R":
                code = struct.unpack("!i", payload[:4])[0]
                if code != 0:
                    raise RuntimeError(f"authentication {code} asked; only trust is supported here")
            elif kind == b"S":
                name, value = payload.split(b"\0")[:2]
                client.parameters[name.decode()] = value.decode(encoding)
            elif kind == b"K":
                client.key = struct.unpack("!ii", payload[:8])
            elif kind == b"E":
                raise ServerError(_fields(payload))
            elif kind == b"Z":
                return client

    async def _message(self):
        header = await self.reader.readexactly(5)
        length = struct.unpack("!i", header[1:])[0]
        payload = await self.reader.readexactly(length - 4)
        return header[:1], payload

    async def query(self, sql):
        """The rows of every statement (lists of text values or None), and
        the status of the final ReadyForQuery."""
        body = sql.encode(self.encoding) + b"\0"
        self.writer.write(b"Q" + struct.pack("!i", len(body) + 4) + body)
        await self.writer.drain()
        rows, error = [], None
        while True:
            kind, payload = await self._message()
            if kind == b"D":
                count = struct.unpack("!h", payload[:2])[0]
                at, row = 2, []
                for _ in range(count):
                    size = struct.unpack("!i", payload[at:at + 4])[0]
                    at += 4
                    if size < 0:
                        row.append(None)
                    else:
                        row.append(payload[at:at + size].decode(self.encoding))
                        at += size
                rows.append(row)
            elif kind == b"E":
                error = ServerError(_fields(payload))
            elif kind == b"Z":
                if error is not None:
                    raise error
                return rows, payload[:1].decode()

    async def close(self):
        self.writer.write(b"X" + struct.pack("!i", 4))
        await self.writer.drain()
        self.writer.close()
        try:
            await self.writer.wait_closed()
        except (ConnectionError, OSError):
            pass


async def cancel(host, port, key):
    """Sends a CancelRequest with `key` (a client's `key`) on a connection of its own."""
    reader, writer = await asyncio.open_connection(host, port)
    writer.write(struct.pack("!iiii", 16, 80877102, key[0], key[1]))
    await writer.drain()
    await reader.read()  # the pooler closes it
    writer.close()


def _fields(payload):
    fields = {}
    for part in payload.split(b"\0"):
        if part:
            fields[chr(part[0])] = part[1:].decode(errors="replace")
    return fields
