#!/usr/bin/env python3
"""A slow home link for one VNC connection, on loopback: forwards 127.0.0.1:LISTEN to
127.0.0.1:TARGET at RATE bits a second each way, each byte arriving DELAY seconds after it was
sent. It counts the bytes the server sent and the client's FramebufferUpdateRequests (it follows
the client's messages, which have fixed sizes), and prints them when the client leaves:

    link_proxy.py LISTEN TARGET [RATE] [DELAY]  ->  "requests N bytes B seconds S"

Continuous updates and fences are taken out of the client's SetEncodings, so that every client
asks for each update it gets and the requests count its frames alike."""
import asyncio
import struct
import sys
import time

CONTINUOUS_UPDATES = -313
FENCE = -312


class Link:
    """One direction: bytes leave at the rate, in order, and arrive after the delay."""

    def __init__(self, writer, rate, delay):
        self.writer, self.rate, self.delay = writer, rate, delay
        self.free_at = 0.0  # when the link has sent everything before
        self.queue = asyncio.Queue()
        self.task = asyncio.ensure_future(self.run())

    def send(self, data):
        now = time.monotonic()
        self.free_at = max(self.free_at, now) + len(data) * 8 / self.rate
        self.queue.put_nowait((self.free_at + self.delay, data))

    async def run(self):
        try:
            while True:
                due, data = await self.queue.get()
                if data is None:
                    break
                wait = due - time.monotonic()
                if wait > 0:
                    await asyncio.sleep(wait)
                self.writer.write(data)
                await self.writer.drain()
        except ConnectionError:
            pass  # the far end has gone, and what was still on the way goes with it
        self.writer.close()

    async def backlog(self):
        """Waits while more than 50 ms of bytes wait to leave: the sender feels the link."""
        while self.free_at - time.monotonic() > 0.05:
            await asyncio.sleep(0.005)

    def close(self):
        self.queue.put_nowait((0, None))


class ClientMessages:
    """Follows what the client sends after the handshake (security None: 12 + 1 + 1 bytes)."""

    def __init__(self):
        self.buffer = b""
        self.handshake = 14
        self.requests = 0

    def feed(self, data):
        """Returns the bytes to forward (SetEncodings rewritten)."""
        self.buffer += data
        out = b""
        if self.handshake:
            take = min(self.handshake, len(self.buffer))
            out, self.buffer = self.buffer[:take], self.buffer[take:]
            self.handshake -= take
            if self.handshake:
                return out
        while self.buffer:
            kind = self.buffer[0]
            size = {0: 20, 3: 10, 4: 8, 5: 6, 150: 10}.get(kind)
            if kind == 2:
                if len(self.buffer) < 4:
                    break
                count = struct.unpack(">H", self.buffer[2:4])[0]
                size = 4 + 4 * count
                if len(self.buffer) < size:
                    break
                codes = struct.unpack(">%di" % count, self.buffer[4:size])
                codes = [0 if c in (CONTINUOUS_UPDATES, FENCE) else c for c in codes]
                message = self.buffer[:4] + struct.pack(">%di" % count, *codes)
                out += message
                self.buffer = self.buffer[size:]
                continue
            if kind == 6:
                if len(self.buffer) < 8:
                    break
                # A negative length is the extended clipboard's: that many bytes follow.
                size = 8 + abs(struct.unpack(">i", self.buffer[4:8])[0])
            if kind == 251:  # SetDesktopSize: 8 bytes and 16 a screen
                if len(self.buffer) < 8:
                    break
                size = 8 + 16 * self.buffer[6]
            if kind == 248:  # a fence answered anyway: 9 bytes and its payload
                if len(self.buffer) < 9:
                    break
                size = 9 + self.buffer[8]
            if size is None:
                raise RuntimeError("unknown client message %d" % kind)
            if len(self.buffer) < size:
                break
            if kind == 3:
                self.requests += 1
            out += self.buffer[:size]
            self.buffer = self.buffer[size:]
        return out


async def main():
    listen, target = int(sys.argv[1]), int(sys.argv[2])
    rate = float(sys.argv[3]) if len(sys.argv) > 3 else 20e6
    delay = float(sys.argv[4]) if len(sys.argv) > 4 else 0.020
    done = asyncio.get_running_loop().create_future()

    async def serve(client_reader, client_writer):
        server_reader, server_writer = await asyncio.open_connection("127.0.0.1", target)
        to_server, to_client = Link(server_writer, rate, delay), Link(client_writer, rate, delay)
        messages = ClientMessages()
        received = 0
        started = time.monotonic()

        async def pump(reader, link, take):
            """Carries one direction until its sender leaves. A viewer stopped by a signal may
            reset its connection rather than close it: that is its leaving all the same."""
            try:
                while data := await reader.read(65536):
                    link.send(take(data))
                    await link.backlog()
            except ConnectionError:
                pass
            link.close()

        def count(data):
            nonlocal received
            received += len(data)
            return data

        up = asyncio.ensure_future(pump(client_reader, to_server, messages.feed))
        down = asyncio.ensure_future(pump(server_reader, to_client, count))
        await up
        down.cancel()
        print("requests %d bytes %d seconds %.1f" % (messages.requests, received,
                                                      time.monotonic() - started), flush=True)
        if not done.done():
            done.set_result(None)

    server = await asyncio.start_server(serve, "127.0.0.1", listen)
    async with server:
        await done


asyncio.run(main())
