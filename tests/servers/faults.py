#!/usr/bin/python3
"""Misbehaving HTTP servers for the client's failure-path tests.

Every listener binds 127.0.0.1 on a port the kernel picks; once all of them
listen, the ports are written as JSON to the --ready-file (atomically), which is
how peers.py learns them. The process then serves until it is terminated.

Listeners:
  close_mid_body  declares a Content-Length and closes after part of the body;
                  answers Range requests in full so a resumed download completes
  never_answer    accepts, reads, never writes a byte
  auth_custom     401 with a WWW-Authenticate challenge of an unknown scheme
  redirect_loop   302 back to the very same URL, forever
  auth_redirect   401 with a Basic challenge until a request carries
                  Authorization, then 302 to the URL in its "to" query field
  digest_stale    401 with a Digest challenge marked stale, to every request
  raw_reply       GET /<name> answers with the canned bytes RawReply.REPLIES
                  holds under that name (odd but real framings), then closes
  raw_reply_tls   the same over TLS, agreeing on HTTP/1.1 by ALPN
  h2_reset        TLS, HTTP/2 only: every stream gets a 200 declaring 1000 bytes,
                  100 of them, then RST_STREAM (INTERNAL_ERROR)
  h2_close        TLS, HTTP/2 only: every stream gets a 200 declaring 1000 bytes
                  and 100 of them; the connection then closes without a GOAWAY
  h2_goaway       TLS, HTTP/2 only: a connection serves its first stream (a 200
                  of 100 bytes) after a GOAWAY naming that stream the last it
                  takes, so streams opened beside it are left unprocessed
  connections     kept-alive connections that end after taking a request,
                  a counter of requests, a body dripped slowly
  control         small HTTP API that makes byte-counting listeners on demand
"""

import argparse
import base64
import json
import os
import re
import socket
import socketserver
import ssl
import sys
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

MAX_HEAD = 64 * 1024
EXPECTING = "\0expecting"  # set in parsed headers when the body was never read


def pattern_bytes(start, end):
    """Bytes [start, end) of the endless body whose byte i is i % 251.

    A prime period means a misplaced chunk (wrong offset, duplicated or lost
    piece) never lines up by accident with a power-of-two buffer size."""
    period = bytes(range(251))
    out = bytearray()
    pos = start
    while pos < end:
        off = pos % 251
        take = min(251 - off, end - pos)
        out += period[off:off + take]
        pos += take
    return bytes(out)


class Reader:
    """Reads HTTP/1.1 requests off a socket, bodies included, so that a
    connection can carry the next request after one with a body."""

    def __init__(self, sock):
        self.sock = sock
        self.buf = b""

    def _fill(self):
        chunk = self.sock.recv(65536)
        if not chunk:
            raise EOFError
        self.buf += chunk

    def _line(self):
        while b"\r\n" not in self.buf:
            if len(self.buf) > MAX_HEAD:
                raise EOFError
            self._fill()
        line, self.buf = self.buf.split(b"\r\n", 1)
        return line

    def _skip(self, n):
        """Drops n bytes without holding them all: upload bodies may be large."""
        while n > 0:
            if not self.buf:
                self._fill()
            step = min(n, len(self.buf))
            self.buf = self.buf[step:]
            n -= step

    def request(self):
        """(method, target, headers) with the body read and dropped, or None at
        the end of the connection or on a request we cannot parse."""
        try:
            while b"\r\n\r\n" not in self.buf:
                if len(self.buf) > MAX_HEAD:
                    return None
                self._fill()
            head, self.buf = self.buf.split(b"\r\n\r\n", 1)
            lines = head.decode("latin-1").split("\r\n")
            parts = lines[0].split(" ")
            if len(parts) != 3:
                return None
            headers = {}
            for line in lines[1:]:
                name, sep, value = line.partition(":")
                if sep:
                    headers[name.strip().lower()] = value.strip()
            if headers.get("expect", "").lower() == "100-continue":
                # Answered before the body comes: the client then leaves it
                # out or sends it anyway, so the connection must end after the answer.
                headers[EXPECTING] = True
            elif "chunked" in headers.get("transfer-encoding", "").lower():
                while True:
                    size = int(self._line().split(b";")[0].strip() or b"0", 16)
                    if size == 0:
                        while self._line():  # trailers up to the empty line
                            pass
                        break
                    self._skip(size + 2)
            else:
                self._skip(int(headers.get("content-length", "0")))
            return parts[0], parts[1], headers
        except (EOFError, ValueError, OSError):
            return None


def read_head(sock):
    """One request of a connection that serves only one."""
    return Reader(sock).request()


def send_all_quietly(sock, data):
    try:
        sock.sendall(data)
        return True
    except OSError:
        return False


# Piece sizes of `?pieces=odd`: no two boundaries a fixed distance apart, so
# that cuts fall inside size lines, field lines and coded streams alike.
ODD_PIECES = (1, 2, 3, 5, 1, 7, 11, 1, 13, 4, 17, 1, 1, 23, 6, 29)


def send_in_pieces(sock, data, mode):
    """Sends `data` a piece at a time, each piece on its own segment and most
    of them after a short pause (a longer one now and then), so that a client
    reads them apart: `mode` "1" sends one byte at a time, "odd" cycles
    through ODD_PIECES."""
    sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    sizes = (1,) if mode == "1" else ODD_PIECES
    at = count = 0
    while at < len(data):
        size = sizes[count % len(sizes)]
        if not send_all_quietly(sock, data[at:at + size]):
            return False
        at += size
        count += 1
        time.sleep(0.02 if count % 499 == 0 else 0.0001 if count % 4 == 0 else 0)
    return True


def response_head(status, reason, headers):
    lines = ["HTTP/1.1 %d %s" % (status, reason)]
    lines += ["%s: %s" % kv for kv in headers]
    return ("\r\n".join(lines) + "\r\n\r\n").encode("latin-1")


class Server(socketserver.ThreadingTCPServer):
    daemon_threads = True
    allow_reuse_address = True
    request_queue_size = 128


class CloseMidBody(socketserver.BaseRequestHandler):
    """GET /<sent>/<length>: 200 declaring <length> bytes, <sent> of them, then close.

    With "Range: bytes=a-" (and an If-Range that matches, if present) the
    remaining bytes are sent as a complete 206, so a download that lost its
    connection can be resumed against the same URL; "?cap=N" cuts that 206 to
    its first N bytes (a part that ends short of the file), "?cut=N" closes
    the connection after N bytes of it, and "?bare=1" leaves its validators
    (ETag, Last-Modified) out."""

    ETAG = '"mid-body-v1"'
    LAST_MODIFIED = "Mon, 01 Jan 2024 00:00:00 GMT"

    def handle(self):
        req = read_head(self.request)
        if req is None:
            return
        _method, target, headers = req
        m = re.match(r"^/(\d+)/(\d+)(?:\?.*)?$", target)
        sent, length = (int(m.group(1)), int(m.group(2))) if m else (1024, 65536)
        # A length past 32 bits is fine (a resume far into a file sends only
        # the rest); what is sent at once stays bounded.
        if sent >= length or length >= (1 << 63) or sent > (1 << 31):
            body = b"need /<sent>/<length> with sent < length\n"
            self.request.sendall(response_head(400, "Bad Request", [
                ("Content-Type", "text/plain"), ("Content-Length", len(body)),
                ("Connection", "close")]) + body)
            return
        common = [("ETag", self.ETAG), ("Last-Modified", self.LAST_MODIFIED),
                  ("Accept-Ranges", "bytes"), ("Content-Type", "application/octet-stream"),
                  ("Connection", "close")]
        start = self.range_start(headers, length)
        if start is not None:
            # "?cap=N": the 206 holds at most N bytes, a part short of the end.
            query = urllib.parse.parse_qs(urllib.parse.urlsplit(target).query)
            end = min(length, start + int(query["cap"][0])) if "cap" in query else length
            fields = [f for f in common if f[0] not in ("ETag", "Last-Modified")] if "bare" in query else common
            head = response_head(206, "Partial Content", fields + [
                ("Content-Range", "bytes %d-%d/%d" % (start, end - 1, length)),
                ("Content-Length", end - start)])
            if send_all_quietly(self.request, head):
                self.send_pattern(start, min(end, start + int(query["cut"][0])) if "cut" in query else end)
            if "cut" in query:
                try:
                    self.request.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass
            return
        head = response_head(200, "OK", common + [("Content-Length", length)])
        if send_all_quietly(self.request, head):
            self.send_pattern(0, sent)
        # Leave no doubt for the client: the connection ends here, short of the body.
        try:
            self.request.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass

    def range_start(self, headers, length):
        m = re.match(r"^bytes=(\d+)-$", headers.get("range", ""))
        if not m:
            return None
        if_range = headers.get("if-range")
        if if_range is not None and if_range not in (self.ETAG, self.LAST_MODIFIED):
            return None
        start = int(m.group(1))
        return start if start < length else None

    def send_pattern(self, start, end):
        pos = start
        while pos < end:
            step = min(end - pos, 256 * 1024)
            if not send_all_quietly(self.request, pattern_bytes(pos, pos + step)):
                return
            pos += step


class NeverAnswer(socketserver.BaseRequestHandler):
    def handle(self):
        try:
            while self.request.recv(65536):
                pass
        except OSError:
            pass


class KeepAlive(socketserver.BaseRequestHandler):
    """Answers every request of a connection with answer(method, target,
    headers) -> (status, reason, headers, body); a request sent with
    "Expect: 100-continue" is answered before its body and ends the connection."""

    def handle(self):
        reader = Reader(self.request)
        while True:
            req = reader.request()
            if req is None:
                return
            method, target, headers = req
            expecting = EXPECTING in headers
            status, reason, fields, body = self.answer(method, target, headers)
            head = response_head(status, reason, fields + [("Content-Length", len(body))]
                                 + ([("Connection", "close")] if expecting else []))
            if not send_all_quietly(self.request, head + body) or expecting:
                return


class AuthCustom(KeepAlive):
    def answer(self, _method, _target, _headers):
        return (401, "Unauthorized", [("WWW-Authenticate", 'Custom realm="peers", token68="abc"'),
                                      ("Content-Type", "text/plain")],
                b"this resource wants the Custom scheme\n")


class RedirectLoop(KeepAlive):
    def answer(self, _method, target, _headers):
        return 302, "Found", [("Location", target)], b""


class AuthRedirect(KeepAlive):
    """Any Authorization passes, or with ?user=U only Basic U:pw; the challenge
    names ?realm= (default "peers"). Passing goes on to ?to=, or ends in a 200."""

    def answer(self, _method, target, headers):
        query = urllib.parse.parse_qs(urllib.parse.urlsplit(target).query)
        given = headers.get("authorization")
        user = query.get("user", [None])[0]
        if given is None or (user and given != "Basic " + base64.b64encode(f"{user}:pw".encode()).decode()):
            realm = query.get("realm", ["peers"])[0]
            return 401, "Unauthorized", [("WWW-Authenticate", f'Basic realm="{realm}"')], b""
        if "to" not in query:
            return 200, "OK", [("Content-Type", "text/plain")], b"passed\n"
        return 302, "Found", [("Location", query["to"][0])], b""


class DigestStale(KeepAlive):
    """401 with a Digest challenge calling the last nonce stale, to every
    request, credentials or not: a client that trusts "stale" never stops."""

    count = 0

    def answer(self, _method, _target, _headers):
        DigestStale.count += 1
        challenge = 'Digest realm="stale", qop="auth", nonce="n%d", stale=true' % DigestStale.count
        return 401, "Unauthorized", [("WWW-Authenticate", challenge)], b""


# The text the coded replies carry, and a 200 (or other status) whose body is
# `body` in `coding`: "raw-deflate" is DEFLATE without the zlib wrapper (sent
# as "deflate"), "bad-crc" a gzip stream whose checksum is wrong (sent as
# "gzip"); a coding no encoder here knows goes out with the body as it is.
CODED_TEXT = b"".join(b"line %05d of the coded text\n" % i for i in range(2000))

ZSTD_CODED = bytes.fromhex("28b52ffd04587900007a7374642d636f64656420626f647925c53747")  # "zstd-coded body"


# Numbered lines, so that a body delivered out of order or with a gap shows.
NUMBERED_LINES = b"".join(b"line %07d of the numbered text\n" % i for i in range(320000))


def coded_reply(coding, status, body):
    import brotli
    import gzip
    import zlib
    encoders = {
        "gzip": lambda b: gzip.compress(b, mtime=0, compresslevel=1),
        "deflate": zlib.compress,
        "raw-deflate": lambda b: zlib.compress(b)[2:-4],
        "br": brotli.compress,
        "gzip, br": lambda b: brotli.compress(gzip.compress(b, mtime=0)),
        "zstd": lambda b: ZSTD_CODED,
        # Streams cut before their ends, sent under their codings' names.
        "gzip-cut-trailer": lambda b: gzip.compress(b, mtime=0)[:-8],
        "gzip-cut-half": lambda b: gzip.compress(b, mtime=0)[:len(gzip.compress(b, mtime=0)) // 2],
        "deflate-cut": lambda b: zlib.compress(b)[:-4],
        "br-cut": lambda b: brotli.compress(b)[:-3],
        "zstd-cut": lambda b: ZSTD_CODED[:-4],
        "gzip-cut, br": lambda b: brotli.compress(gzip.compress(b, mtime=0)[:-8]),
        # Whole streams with bytes after their ends that belong to none.
        "gzip-trailing": lambda b: gzip.compress(b, mtime=0) + b"\r\n\r\nnot part of the body",
        "br-trailing": lambda b: brotli.compress(b) + b"\r\n\r\nnot part of the body",
        # One gzip body as two members in a row.
        "gzip-members": lambda b: gzip.compress(b[:len(b) // 2], mtime=0) + gzip.compress(b[len(b) // 2:], mtime=0),
    }
    coded = encoders.get(coding.lower(), lambda b: b)(body)
    if coding == "bad-crc":
        coded = gzip.compress(body, mtime=0)
        coded = coded[:-8] + bytes([coded[-8] ^ 0xFF]) + coded[-7:]
    sent = {"raw-deflate": "deflate", "bad-crc": "gzip", "gzip-cut-trailer": "gzip", "gzip-cut-half": "gzip",
            "deflate-cut": "deflate", "br-cut": "br", "zstd-cut": "zstd", "gzip-cut, br": "gzip, br",
            "gzip-members": "gzip", "gzip-trailing": "gzip", "br-trailing": "br"}.get(coding, coding)
    reason = {200: "OK", 204: "No Content"}[status]
    head = b"HTTP/1.1 %d %s\r\nContent-Encoding: %s\r\n" % (status, reason.encode(), sent.encode())
    if status == 204:
        return head + b"\r\n"
    return head + b"Content-Length: %d\r\n\r\n" % len(coded) + coded


def gzip_coded(body):
    import gzip
    return gzip.compress(body, mtime=0)


def transfer_coded_reply(transfer, content, body):
    """A 200 whose body is in the transfer codings `transfer` (applied after
    the content coding `content`, if any), chunked in pieces of 1000 bytes."""
    import brotli
    import gzip
    coders = {"gzip": lambda b: gzip.compress(b, mtime=0), "br": brotli.compress, "x-foo": lambda b: b}
    coded = coders[content](body) if content else body
    for coding in transfer:
        coded = coders[coding](coded)
    chunks = b"".join(b"%x\r\n%s\r\n" % (len(coded[i:i + 1000]), coded[i:i + 1000])
                      for i in range(0, len(coded), 1000))
    head = b"HTTP/1.1 200 OK\r\nTransfer-Encoding: %s\r\n" % ", ".join(transfer + ["chunked"]).encode()
    if content:
        head += b"Content-Encoding: %s\r\n" % content.encode()
    return head + b"\r\n" + chunks + b"0\r\n\r\n"


# Text with characters of two, three and four bytes in UTF-8 on every line.
UTF8_TEXT = "".join("r\u00e9ponse %04d: 20 \u20ac, \U0001d11e clef, \u00fc\u00df\n" % i
                    for i in range(300)).encode("utf-8")


def chunked_reply(fields, body, trailers=b""):
    """A 200 with `fields` whose body is `body` in chunks of varied sizes, their
    size lines spelled every way the framing allows (upper and lower case,
    leading zeros, extensions), then the last chunk and `trailers`."""
    sizes = (1, 700, 2, 1500, 9, 4096, 3, 300)
    spellings = (b"%x", b"%X", b"%06x", b"%x;ext=1", b"%x;name=\"a value\"")
    out = b"HTTP/1.1 200 OK\r\n" + fields + b"Transfer-Encoding: chunked\r\n\r\n"
    at = count = 0
    while at < len(body):
        piece = body[at:at + sizes[count % len(sizes)]]
        out += spellings[count % len(spellings)] % len(piece) + b"\r\n" + piece + b"\r\n"
        at += len(piece)
        count += 1
    return out + b"0\r\n" + trailers + b"\r\n"


class RawReply(socketserver.BaseRequestHandler):
    """GET /<name>: the bytes REPLIES[name], exactly as written, then close."""

    REPLIES = {
        # No HTTP at all: no status line.
        "not-http": b"hello there\r\n\r\n",
        # A field continued on the next line (obs-fold), and values with
        # whitespace before their line ends.
        "folded": b"HTTP/1.1 200 OK\r\nContent-Type: text/plain;\r\n charset=UTF-8\r\n"
                  b"X-Folded: one\r\n\ttwo: three\r\nX-Spaced: value \t \r\n"
                  b"Content-Length: 2\r\n\r\nok",
        # A folded line after a repeated field, spelled otherwise the second time.
        "folded-repeat": b"HTTP/1.1 200 OK\r\nX-Repeated: one\r\nx-repeated: two\r\n three\r\n"
                         b"Content-Length: 2\r\n\r\nok",
        # A chunked body with trailer fields after its last chunk; "empty"
        # has no body bytes before them.
        "trailers": b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nTrailer: X-Trailer\r\n\r\n"
                    b"2\r\nok\r\n0\r\nX-Trailer: late\r\nSet-Cookie: late=1\r\n\r\n",
        "empty-trailers": b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nTrailer: X-Trailer\r\n\r\n"
                          b"0\r\nX-Trailer: late\r\nSet-Cookie: late=1\r\n\r\n",
        # A part whose range runs to the largest byte number there is.
        "range-past-any-file": b"HTTP/1.1 206 Partial Content\r\n"
                               b"Content-Range: bytes 4000-9223372036854775807/9223372036854775807\r\n"
                               b"Content-Length: 2\r\n\r\nok",
        # Answers to a request for the rest of a file that give none of it:
        # a server too busy (with a body of its own) and a file gone.
        "busy": b"HTTP/1.1 503 Service Unavailable\r\nRetry-After: 1\r\nContent-Length: 9\r\n\r\ntry later",
        "gone": b"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n",
        "locked": b"HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Basic realm=\"files\"\r\n"
                  b"Content-Length: 0\r\n\r\n",
        # A part of a file of untold length whose own length is the largest number.
        "range-of-untold-total": b"HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 4000-9999/*\r\n"
                                 b"Content-Length: 9223372036854775807\r\n\r\nok",
        # Lifetimes for the cache to judge, without a Date field or with odd ones.
        "max-age-no-date": b"HTTP/1.1 200 OK\r\nCache-Control: max-age=3600\r\nContent-Length: 2\r\n\r\nok",
        # Cache directives that only look like max-age or no-cache, and a real
        # max-age spelled in capitals among others.
        "other-max-age": b"HTTP/1.1 200 OK\r\nCache-Control: x-max-age=3600, ext=\"max-age=3600\"\r\n"
                         b"Content-Length: 2\r\n\r\nok",
        "other-no-cache": b"HTTP/1.1 200 OK\r\nCache-Control: x-no-cache, ext=\"a, no-cache\", max-age=3600\r\n"
                          b"Content-Length: 2\r\n\r\nok",
        "capital-max-age": b"HTTP/1.1 200 OK\r\nCache-Control: public , MAX-AGE = 3600\r\nContent-Length: 2\r\n\r\nok",
        "expires-no-date": b"HTTP/1.1 200 OK\r\nExpires: Fri, 01 Jan 2100 00:00:00 GMT\r\n"
                           b"Content-Length: 2\r\n\r\nok",
        "expires-zero": b"HTTP/1.1 200 OK\r\nExpires: 0\r\nContent-Length: 2\r\n\r\nok",
        "aged-past-max-age": b"HTTP/1.1 200 OK\r\nCache-Control: max-age=60\r\nAge: 120\r\n"
                             b"Content-Length: 2\r\n\r\nok",
        "aged-within-max-age": b"HTTP/1.1 200 OK\r\nCache-Control: max-age=3600\r\nAge: 120\r\n"
                               b"Content-Length: 2\r\n\r\nok",
        "huge-age": b"HTTP/1.1 200 OK\r\nCache-Control: max-age=3600\r\nAge: 99999999999999999999\r\n"
                    b"Content-Length: 2\r\n\r\nok",
        "future-date": b"HTTP/1.1 200 OK\r\nDate: Fri, 01 Jan 2100 00:00:00 GMT\r\n"
                       b"Cache-Control: max-age=1\r\nContent-Length: 2\r\n\r\nok",
        "bad-date": b"HTTP/1.1 200 OK\r\nDate: yesterday\r\nCache-Control: max-age=3600\r\n"
                    b"Content-Length: 2\r\n\r\nok",
        # Locations written with a raw space or raw UTF-8 bytes, and where they lead.
        "moved-space": b"HTTP/1.1 302 Found\r\nLocation: /moved here\r\nContent-Length: 0\r\n\r\n",
        "moved-utf8": b"HTTP/1.1 302 Found\r\nLocation: /caf\xc3\xa9\r\nContent-Length: 0\r\n\r\n",
        "moved-pipe": b"HTTP/1.1 302 Found\r\nLocation: /a|b{1}\r\nContent-Length: 0\r\n\r\n",
        "moved%20here": b"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nspace",
        "a%7Cb%7B1%7D": b"HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\npipe",
        # Field values holding bytes past ASCII, in Latin-1 and in UTF-8.
        "fields-past-ascii": b"HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=\"ISO-8859-1\"\r\n"
                             b"X-Name: M\xfcller\r\nX-Utf8: caf\xc3\xa9 \r\n"
                             b"Content-Disposition: attachment; filename=\"r\xe9sum\xe9.txt\"\r\n"
                             b"Content-Length: 2\r\n\r\nok",
        "caf%C3%A9": b"HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nutf8",
        # Interim answers before the final one, and a status line without a reason.
        "interim": b"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early Hints\r\nLink: </a.css>\r\n\r\n"
                   b"HTTP/1.1 200\r\nContent-Length: 2\r\n\r\nok",
        # A switch to another protocol nobody asked for, and what that protocol sends.
        "switching-unasked": b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: other\r\nConnection: Upgrade\r\n\r\n"
                             b"bytes of another protocol",
        # A status line with more than one space before its code.
        "wide-status": b"HTTP/1.1  200 OK\r\nContent-Length: 2\r\n\r\nok",
        # A redirect and a challenge whose bodies are larger than a client
        # would keep while it waits for the decision on them.
        "big-redirect": b"HTTP/1.1 302 Found\r\nLocation: /moved%20here\r\n"
                        b"Content-Length: 1572864\r\n\r\n" + bytes(pattern_bytes(0, 1572864)),
        "big-challenge": b"HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Basic realm=\"big\"\r\n"
                         b"Content-Length: 1572864\r\n\r\n" + bytes(pattern_bytes(0, 1572864)),
        # A status line claiming HTTP/2 on a plain HTTP/1.1 connection.
        "claims-http2": b"HTTP/2.0 200 OK\r\nContent-Length: 2\r\n\r\nok",
        # A body that is not in the encoding it names.
        "bad-gzip": b"HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: 16\r\n\r\n"
                    b"this is not gzip",
        # Bodies in each coding a client may decode, stacked ones, ones it
        # cannot know and broken ones (see coded_reply); "coded-bomb" inflates
        # a thousand-fold.
        **{name: coded_reply(*args) for name, args in {
            "coded-gzip": ("gzip", 200, CODED_TEXT),
            "coded-GZIP": ("GZIP", 200, CODED_TEXT),
            "coded-deflate": ("deflate", 200, CODED_TEXT),
            "coded-raw-deflate": ("raw-deflate", 200, CODED_TEXT),
            "coded-br": ("br", 200, CODED_TEXT),
            "coded-zstd": ("zstd", 200, CODED_TEXT),
            "coded-gzip-br": ("gzip, br", 200, CODED_TEXT),
            "coded-identity": ("identity", 200, CODED_TEXT),
            "coded-x-foo": ("x-foo", 200, CODED_TEXT),
            "coded-compress": ("compress", 200, CODED_TEXT),
            "coded-empty": ("gzip", 200, b""),
            "coded-204": ("gzip", 204, b""),
            "coded-bad-crc": ("bad-crc", 200, CODED_TEXT),
            "coded-bomb": ("gzip", 200, bytes(8 * 1024 * 1024)),
            "coded-gzip-lines": ("gzip", 200, NUMBERED_LINES),
            "coded-gzip-cut-trailer": ("gzip-cut-trailer", 200, CODED_TEXT),
            "coded-gzip-cut-half": ("gzip-cut-half", 200, CODED_TEXT),
            "coded-deflate-cut": ("deflate-cut", 200, CODED_TEXT),
            "coded-br-cut": ("br-cut", 200, CODED_TEXT),
            "coded-zstd-cut": ("zstd-cut", 200, CODED_TEXT),
            "coded-gzip-cut-br": ("gzip-cut, br", 200, CODED_TEXT),
            "coded-gzip-members": ("gzip-members", 200, CODED_TEXT),
            "coded-gzip-trailing": ("gzip-trailing", 200, CODED_TEXT),
            "coded-br-trailing": ("br-trailing", 200, CODED_TEXT),
        }.items()},
        "coded-nothing": b"HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: 0\r\n\r\n",
        # Chunked bodies whose size lines vary in spelling, with trailers, for
        # a client that gets them in small pieces (?pieces=): a coded one, a
        # text of multi-byte characters, and a text that ends inside one.
        "chunked-gzip": chunked_reply(b"Content-Encoding: gzip\r\n", gzip_coded(CODED_TEXT),
                                      b"X-Trailer: late\r\nX-Other: two\r\n"),
        "chunked-gzip-br": chunked_reply(b"Content-Encoding: gzip, br\r\n", coded_reply("gzip, br", 200, CODED_TEXT)
                                         .partition(b"\r\n\r\n")[2], b"X-Trailer: late\r\n"),
        "chunked-utf8": chunked_reply(b"Content-Type: text/plain; charset=utf-8\r\n", UTF8_TEXT,
                                      b"X-Trailer: late\r\n"),
        # Chunked bodies whose connection closes before their framing ends:
        # after a whole chunk, inside a size line, inside the trailers.
        "chunked-cut-after-chunk": b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n",
        "chunked-cut-in-size": b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n1",
        "chunked-cut-in-trailers": b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n"
                                   b"0\r\nX-Trailer: la",
        "chunked-gzip-cut": chunked_reply(b"Content-Encoding: gzip\r\n", gzip_coded(CODED_TEXT))[:-5],
        "utf8-cut-at-end": b"HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\n"
                           b"Content-Length: 8\r\n\r\nclef \xf0\x9d\x84",
        # Bodies in transfer codings besides chunked, over a content coding or not.
        "transfer-gzip": transfer_coded_reply(["gzip"], None, CODED_TEXT),
        "transfer-gzip-over-br": transfer_coded_reply(["gzip"], "br", CODED_TEXT),
        "transfer-x-foo": transfer_coded_reply(["x-foo"], None, CODED_TEXT),
        # Status codes past 599 and codes of other than three digits.
        **{"status-" + code: b"HTTP/1.1 " + code.encode() + b" Odd\r\nContent-Length: 2\r\n\r\nok"
           for code in ("600", "999", "2000", "099", "000", "20", "-200")},
        # Lengths past 31, 32 and 63 bits, with leading zeros or a sign; two bytes of each arrive.
        **{"length-" + n: b"HTTP/1.1 200 OK\r\nContent-Length: " + n.encode() + b"\r\n\r\nok"
           for n in ("2147483648", "4294967298", "9223372036854775807", "9223372036854775808",
                     "18446744073709551618", "0000000000000000000000002", "+2", "-2")},
        # A head far larger than any real one, and one setting cookies by the thousand.
        "header-flood": b"HTTP/1.1 200 OK\r\n" + b"".join(b"X-Filler-%06d: %s\r\n" % (i, b"x" * 100)
                                                          for i in range(20000))
                        + b"Content-Length: 2\r\n\r\nok",
        "cookie-flood": b"HTTP/1.1 200 OK\r\n" + b"".join(b"Set-Cookie: c%05d=v\r\n" % i for i in range(10000))
                        + b"Content-Length: 2\r\n\r\nok",
    }

    def handle(self):
        req = read_head(self.request)
        if req is None:
            return
        name, _, query = req[1].lstrip("/").partition("?")
        reply = self.REPLIES.get(name)
        if reply is None:
            reply = response_head(404, "Not Found", [("Content-Length", 0), ("Connection", "close")])
        pieces = urllib.parse.parse_qs(query).get("pieces")
        if pieces:
            send_in_pieces(self.request, reply, pieces[0])
        else:
            send_all_quietly(self.request, reply)
        try:
            self.request.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass


class RawReplyTLS(RawReply):
    """RawReply over TLS, agreeing on HTTP/1.1 by ALPN."""

    tls_context = None

    def handle(self):
        try:
            self.request = self.tls_context.wrap_socket(self.request, server_side=True)
        except (ssl.SSLError, OSError):
            return
        super().handle()


class Connections(socketserver.BaseRequestHandler):
    """Kept-alive connections that end or stall as real servers' do.

    /drop-later/<key>: counts the request under <key> and answers 200 with the
        count so far, the first on a connection only: a later request on it is
        counted and the connection ends without an answer (a server that timed
        the connection out just as the request came).
    /count/<key>: the count under <key>, itself not counted.
    /drip/<n>/<ms>: 200 declaring n bytes, one every <ms> milliseconds."""

    counts = {}
    lock = threading.Lock()

    def handle(self):
        reader = Reader(self.request)
        served = 0
        while True:
            req = reader.request()
            if req is None:
                return
            parts = req[1].split("?")[0].strip("/").split("/")
            served += 1
            if len(parts) == 3 and parts[0] == "drip":
                n, gap = int(parts[1]), int(parts[2]) / 1000.0
                if not send_all_quietly(self.request, response_head(200, "OK", [("Content-Length", n)])):
                    return
                for _ in range(n):
                    time.sleep(gap)
                    if not send_all_quietly(self.request, b"x"):
                        return
                continue
            if len(parts) != 2 or parts[0] not in ("drop-later", "count"):
                send_all_quietly(self.request, response_head(404, "Not Found", [("Content-Length", 0)]))
                continue
            mode, key = parts
            with Connections.lock:
                if mode != "count":
                    Connections.counts[key] = Connections.counts.get(key, 0) + 1
                body = str(Connections.counts.get(key, 0)).encode()
            if mode == "drop-later" and served > 1:
                return
            if not send_all_quietly(self.request, response_head(200, "OK", [("Content-Length", len(body))]) + body):
                return


class Counter:
    """A listener that only counts what clients send it.

    kind "tls": performs a real TLS handshake with the given certificate and
    counts raw bytes, completed/failed handshakes and decrypted request bytes;
    a request that gets through is answered 200 "ok".
    kind "tls_h2": the same, agreeing on HTTP/2 by ALPN (only the counts are
    of use: what it answers is HTTP/1.1).
    kind "tcp": counts the bytes of one request head (or whatever arrives in
    two idle seconds) and closes without answering."""

    def __init__(self, kind, tls_context):
        self.kind = kind
        self.tls_context = tls_context
        self.lock = threading.Lock()
        self.stats = {"connections": 0, "handshakes_completed": 0,
                      "handshakes_failed": 0, "raw_bytes": 0, "request_bytes": 0}
        self.listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(64)
        self.port = self.listener.getsockname()[1]
        threading.Thread(target=self.accept_loop, daemon=True).start()

    def url(self):
        return "%s://127.0.0.1:%d" % ("http" if self.kind == "tcp" else "https", self.port)

    def add(self, key, n=1):
        with self.lock:
            self.stats[key] += n

    def snapshot(self):
        with self.lock:
            return dict(self.stats)

    def accept_loop(self):
        while True:
            conn, _ = self.listener.accept()
            self.add("connections")
            target = self.serve_tcp if self.kind == "tcp" else self.serve_tls
            threading.Thread(target=self.closing(target), args=(conn,), daemon=True).start()

    @staticmethod
    def closing(fn):
        def run(conn):
            try:
                conn.settimeout(10)
                fn(conn)
            except OSError:
                pass
            finally:
                conn.close()
        return run

    def serve_tcp(self, conn):
        conn.settimeout(2)
        data = b""
        try:
            while b"\r\n\r\n" not in data:
                chunk = conn.recv(65536)
                if not chunk:
                    break
                self.add("raw_bytes", len(chunk))
                self.add("request_bytes", len(chunk))
                data += chunk
        except socket.timeout:
            pass

    def serve_tls(self, conn):
        incoming, outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
        tls = self.tls_context.wrap_bio(incoming, outgoing, server_side=True)

        def flush():
            pending = outgoing.read()
            if pending:
                conn.sendall(pending)

        def pull():
            chunk = conn.recv(65536)
            if not chunk:
                incoming.write_eof()
                return False
            self.add("raw_bytes", len(chunk))
            incoming.write(chunk)
            return True

        while True:
            try:
                tls.do_handshake()
                break
            except ssl.SSLWantReadError:
                flush()
                if not pull():
                    self.add("handshakes_failed")
                    return
            except (ssl.SSLError, ssl.SSLEOFError):
                self.add("handshakes_failed")
                try:
                    flush()
                except OSError:
                    pass
                return
        self.add("handshakes_completed")
        flush()
        data = b""
        while b"\r\n\r\n" not in data:
            try:
                chunk = tls.read(65536)
                if not chunk:
                    return
                self.add("request_bytes", len(chunk))
                data += chunk
            except ssl.SSLWantReadError:
                flush()
                if not pull():
                    return
            except (ssl.SSLZeroReturnError, ssl.SSLError):
                return
        tls.write(response_head(200, "OK", [
            ("Content-Type", "text/plain"), ("Content-Length", 3),
            ("Connection", "close")]) + b"ok\n")
        flush()


class H2Reset(socketserver.BaseRequestHandler):
    """Speaks just enough HTTP/2 (by hand: no library is at hand) to answer
    each stream with a head and part of its body, then reset the stream."""

    tls_context = None
    # Once a stream was answered, a client quiet for this long has the
    # connection closed; None keeps it until the client closes it.
    quiet_close = None

    @staticmethod
    def frame(kind, flags, stream, payload=b""):
        return (len(payload).to_bytes(3, "big") + bytes([kind, flags]) +
                stream.to_bytes(4, "big") + payload)

    @staticmethod
    def literal(name, value):
        # Literal field without indexing, new name, no Huffman coding.
        name, value = name.encode(), value.encode()
        return b"\x00" + bytes([len(name)]) + name + bytes([len(value)]) + value

    @classmethod
    def head(cls, length):
        return (cls.literal(":status", "200") + cls.literal("content-length", str(length)) +
                cls.literal("content-type", "application/octet-stream"))

    def handle(self):
        try:
            conn = self.tls_context.wrap_socket(self.request, server_side=True)
        except (ssl.SSLError, OSError):
            return
        with conn:
            try:
                self.serve(conn)
            except (ssl.SSLError, OSError, ConnectionError):
                pass

    def serve(self, conn):
        buf = b""
        answered = 0

        def need(n):
            nonlocal buf
            while len(buf) < n:
                chunk = conn.recv(65536)
                if not chunk:
                    raise ConnectionError("closed")
                buf += chunk
            out, buf = buf[:n], buf[n:]
            return out

        need(24)  # the client's preface
        conn.sendall(self.frame(4, 0, 0))  # our SETTINGS, all defaults
        while True:
            if answered and self.quiet_close is not None:
                conn.settimeout(self.quiet_close)
            try:
                head = need(9)
            except socket.timeout:
                return
            length = int.from_bytes(head[:3], "big")
            kind, flags = head[3], head[4]
            stream = int.from_bytes(head[5:9], "big") & 0x7FFFFFFF
            need(length)
            if kind == 4 and not flags & 1:
                conn.sendall(self.frame(4, 1, 0))  # SETTINGS ack
            elif kind == 6 and not flags & 1:
                conn.sendall(self.frame(6, 1, 0, b"\x00" * 8))  # PING ack
            elif kind == 1 and flags & 4:  # a whole request head
                reply = self.answer(stream, answered)
                if reply:
                    conn.sendall(reply)
                    answered += 1

    def answer(self, stream, answered):
        """The frames that answer a stream (nothing: left unanswered)."""
        return (self.frame(1, 4, stream, self.head(1000)) +
                self.frame(0, 0, stream, pattern_bytes(0, 100)) +
                self.frame(3, 0, stream, (2).to_bytes(4, "big")))


class H2Close(H2Reset):
    """Each stream gets a 200 declaring 1000 bytes and the first 100 of them;
    once the client has been quiet for a moment the connection closes
    without a GOAWAY, every stream on it cut short."""

    quiet_close = 0.3

    def answer(self, stream, answered):
        return self.frame(1, 4, stream, self.head(1000)) + self.frame(0, 0, stream, pattern_bytes(0, 100))


class H2GoAway(H2Reset):
    """Each connection takes one stream: GOAWAY (NO_ERROR) naming the first
    stream opened, then that stream's whole answer. Streams the client opened
    after it were never processed and may be sent again on a new connection;
    the connection closes once the client has gone quiet for a moment."""

    quiet_close = 1.0

    def answer(self, stream, answered):
        if answered:
            return b""
        return (self.frame(7, 0, 0, stream.to_bytes(4, "big") + (0).to_bytes(4, "big")) +
                self.frame(1, 4, stream, self.head(100)) +
                self.frame(0, 1, stream, pattern_bytes(0, 100)))


class Control(BaseHTTPRequestHandler):
    """POST /counters/tls, /counters/tls_h2 or /counters/tcp -> {"id", "url"};
    GET /counters/<id> -> the counts so far."""

    counters = {}
    counters_lock = threading.Lock()
    tls_context = None
    h2_tls_context = None  # agrees on HTTP/2 by ALPN
    protocol_version = "HTTP/1.1"

    def log_message(self, *_args):
        pass

    def reply(self, status, obj):
        body = (json.dumps(obj) + "\n").encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_POST(self):
        length = int(self.headers.get("Content-Length") or 0)
        if length:
            self.rfile.read(length)
        m = re.match(r"^/counters/(tls|tls_h2|tcp)$", self.path)
        if not m:
            return self.reply(404, {"error": "POST /counters/tls, /counters/tls_h2 or /counters/tcp"})
        kind = m.group(1)
        counter = Counter(kind, self.h2_tls_context if kind == "tls_h2" else self.tls_context)
        with self.counters_lock:
            cid = str(counter.port)
            self.counters[cid] = counter
        return self.reply(200, {"id": cid, "url": counter.url()})

    def do_GET(self):
        m = re.match(r"^/counters/(\d+)$", self.path)
        with self.counters_lock:
            counter = self.counters.get(m.group(1)) if m else None
        if counter is None:
            return self.reply(404, {"error": "no such counter"})
        return self.reply(200, counter.snapshot())


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--ready-file", required=True)
    ap.add_argument("--cert", required=True)
    ap.add_argument("--key", required=True)
    args = ap.parse_args()

    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(args.cert, args.key)
    Control.tls_context = ctx
    h2 = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    h2.load_cert_chain(args.cert, args.key)
    h2.set_alpn_protocols(["h2"])
    H2Reset.tls_context = h2
    Control.h2_tls_context = h2
    h1 = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    h1.load_cert_chain(args.cert, args.key)
    h1.set_alpn_protocols(["http/1.1"])
    RawReplyTLS.tls_context = h1

    servers = {
        "close_mid_body": Server(("127.0.0.1", 0), CloseMidBody),
        "never_answer": Server(("127.0.0.1", 0), NeverAnswer),
        "auth_custom": Server(("127.0.0.1", 0), AuthCustom),
        "redirect_loop": Server(("127.0.0.1", 0), RedirectLoop),
        "auth_redirect": Server(("127.0.0.1", 0), AuthRedirect),
        "digest_stale": Server(("127.0.0.1", 0), DigestStale),
        "raw_reply": Server(("127.0.0.1", 0), RawReply),
        "raw_reply_tls": Server(("127.0.0.1", 0), RawReplyTLS),
        "h2_reset": Server(("127.0.0.1", 0), H2Reset),
        "h2_goaway": Server(("127.0.0.1", 0), H2GoAway),
        "h2_close": Server(("127.0.0.1", 0), H2Close),
        "connections": Server(("127.0.0.1", 0), Connections),
    }
    control = ThreadingHTTPServer(("127.0.0.1", 0), Control)
    control.daemon_threads = True
    servers["control"] = control
    for srv in servers.values():
        threading.Thread(target=srv.serve_forever, daemon=True).start()

    ports = {name: srv.server_address[1] for name, srv in servers.items()}
    tmp = args.ready_file + ".tmp"
    with open(tmp, "w") as f:
        json.dump(ports, f)
    os.replace(tmp, args.ready_file)
    threading.Event().wait()


if __name__ == "__main__":
    try:
        main()
    except KeyboardInterrupt:
        sys.exit(0)
