"""A small HTTP server for /metrics: one event loop, a bounded number of open
connections, a deadline for every request, and a fast 404 for any other path."""

import asyncio
import logging

from prometheus_client.exposition import CONTENT_TYPE_LATEST

from libquorvel_exporter.metrics import exposition

LOG = logging.getLogger("libquorvel_exporter")
HEAD_LIMIT = 16 * 1024


def response(status, body, content_type="text/plain; charset=utf-8", head_only=False):
    head = (f"HTTP/1.1 {status}\r\nContent-Type: {content_type}\r\n"
            f"Content-Length: {len(body)}\r\nConnection: close\r\n\r\n").encode()
    return head if head_only else head + body


class MetricsServer:
    def __init__(self, sampler, state, max_connections, request_timeout):
        self.sampler = sampler
        self.state = state
        self.max_connections = max_connections
        self.request_timeout = request_timeout
        self.open = 0

    async def handle(self, reader, writer):
        self.open += 1
        try:
            if self.open > self.max_connections:
                return  # closed at once: the limit protects the scrapes already in
            try:
                head = await asyncio.wait_for(reader.readuntil(b"\r\n\r\n"),
                                              self.request_timeout)
            except (TimeoutError, asyncio.IncompleteReadError, asyncio.LimitOverrunError,
                    ConnectionError):
                return
            writer.write(await self.reply(head))
            await asyncio.wait_for(writer.drain(), self.request_timeout)
        except (TimeoutError, ConnectionError):
            pass
        finally:
            self.open -= 1
            writer.close()

    async def reply(self, head):
        request_line = head.split(b"\r\n", 1)[0].decode("latin-1").split()
        if len(request_line) != 3:
            return response("400 Bad Request", b"bad request\n")
        method, target, _ = request_line
        if method not in ("GET", "HEAD"):
            return response("405 Method Not Allowed", b"GET /metrics only\n")
        if target.split("?", 1)[0] != "/metrics":
            return response("404 Not Found", b"not found: try /metrics\n")
        snapshot, status = await self.sampler.current()
        body = exposition(snapshot, self.state, status)
        return response("200 OK", body, CONTENT_TYPE_LATEST, head_only=method == "HEAD")

    async def serve(self, host, port):
        server = await asyncio.start_server(self.handle, host, port, limit=HEAD_LIMIT,
                                            backlog=1024)
        for sock in server.sockets:
            address = sock.getsockname()
            LOG.info("serving GPU metrics on http://%s:%d/metrics", address[0], address[1])
        async with server:
            await server.serve_forever()
