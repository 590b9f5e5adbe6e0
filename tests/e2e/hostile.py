"""Hostile input over real sockets: python3 hostile.py CASE (handshakes, frames or slow_sender).

Each table row is sent on its own connection to one server; all rows run at once, while a plain IRC client on the
same server keeps measuring the round trip of its PINGs."""
import socket
import sys
import time
from concurrent.futures import ThreadPoolExecutor

from harness import WAIT, Irc, Pinger, Server, check_rtt, parse_frame, stop_cleanly, ws_accept, ws_frame

WS_TEXT = "options { websocket { type text; } }"
# The pinging client must not be slowed by its own fake lag.
EXTRA = "class bulk { sendq 1m; recvq 8k; pingfreq 90; flood-control no; }\n"
KEY = "dGhlIHNhbXBsZSBub25jZQ=="  # the sample nonce of RFC 6455 1.3
GAP = 0.4  # seconds between two chunks, so that even a busy server reads each on its own
QUIET = 0.6  # seconds of silence that show a request was not answered
CASE_THREADS = 24


def request(*headers, key=KEY, target="/"):
    """An upgrade request with the given extra header lines; key None leaves the key out."""
    lines = ["GET %s HTTP/1.1" % target, "Host: 127.0.0.1", "Upgrade: websocket", "Connection: Upgrade"]
    if key is not None:
        lines.append("Sec-WebSocket-Key: " + key)
    lines += ["Sec-WebSocket-Version: 13", *headers]
    return ("\r\n".join(lines) + "\r\n\r\n").encode()


def masked(first, payload=b"", **kw):
    """A client frame with a fresh masking key, as every client frame must have (RFC 6455 5.3)."""
    return ws_frame(first, payload, **kw)


class Conn:
    """One hostile connection: raw bytes out, raw bytes or frames in."""

    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=WAIT)
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.buf = b""
        self.eof = False

    def send(self, data):
        try:
            self.sock.sendall(data)
        except (BrokenPipeError, ConnectionResetError):
            pass  # the server has ended the connection already; what it said first is still to be read

    def fill(self, timeout=WAIT):
        """Reads once; False at EOF or timeout."""
        if self.eof:
            return False
        self.sock.settimeout(timeout)
        try:
            data = self.sock.recv(65536)
        except socket.timeout:
            return False
        except ConnectionResetError:
            data = b""
        if not data:
            self.eof = True
            return False
        self.buf += data
        return True

    def until_eof(self):
        deadline = time.time() + WAIT
        while not self.eof and time.time() < deadline:
            self.fill(max(0.01, deadline - time.time()))
        if not self.eof:
            raise AssertionError("the connection stays open; got %r" % self.buf[:200])
        return self.buf

    def response(self):
        """The HTTP response head, consumed from the buffer."""
        deadline = time.time() + WAIT
        while b"\r\n\r\n" not in self.buf:
            if not self.fill(max(0.01, deadline - time.time())):
                raise AssertionError("no complete HTTP response: %r" % self.buf[:300])
        head, self.buf = self.buf.split(b"\r\n\r\n", 1)
        return head.decode("latin-1")

    def frame(self):
        """(first byte, payload) of the next server frame, or None at EOF."""
        deadline = time.time() + WAIT
        while True:
            f = parse_frame(self.buf)
            if f:
                first, payload, size = f
                self.buf = self.buf[size:]
                return first, payload
            if not self.fill(max(0.01, deadline - time.time())):
                return None

    def close(self):
        self.sock.close()


def closing(reason):
    return "ERROR :Closing Link: *[127.0.0.1] (%s)" % reason


# Expectations: each takes the connection after the chunks were sent and raises when the server got it wrong.

def status(code, text=b""):
    """The payload of a closing frame: the status code, then the reason (RFC 6455 5.5.1)."""
    return code.to_bytes(2, "big") + text


def killed(reason, close=None):
    """The connection ends with the ERROR line; once upgraded, that is followed by the closing frame whose
    payload is close, and by nothing else."""
    def check(c, upgraded):
        data = c.until_eof()
        if upgraded:
            frames = []
            while True:
                f = parse_frame(data)
                if not f:
                    break
                frames.append(f[:2])
                data = data[f[2]:]
            if data or len(frames) < 2 or frames[-1] != (0x88, close) or frames[-2][0] != 0x81:
                raise AssertionError("want ERROR, then a closing frame %r and the end; got %r, then %r"
                                     % (close, frames[-3:], data[:50]))
            texts = [f[1].decode("utf-8", "replace") for f in frames[:-1]]
            errors = [t for t in texts if t.startswith("ERROR ")]
        else:
            errors = [line.rstrip("\r") for line in data.decode("utf-8", "replace").split("\n")
                      if line.startswith("ERROR ")]
        if errors != [closing(reason)]:
            raise AssertionError("want %r, got %r (all: %r)" % (closing(reason), errors, data[:300]))
    return check


def upgraded_with(key=KEY):
    def check(c, upgraded):
        head = c.response()
        if not head.startswith("HTTP/1.1 101 ") or ("Sec-WebSocket-Accept: " + ws_accept(key)) not in head:
            raise AssertionError("no 101 with the accept value of %r: %r" % (key, head))
        alive(c, True)
    return check


def silent(c, upgraded):
    """The request is not answered and the connection stays open."""
    if c.fill(QUIET):
        raise AssertionError("unexpected answer %r" % c.buf[:200])
    if c.eof:
        raise AssertionError("connection closed")


def silent_then(more, then):
    def check(c, upgraded):
        silent(c, upgraded)
        c.send(more)
        then(c, upgraded)
    return check


def alive(c, upgraded, token="alive"):
    """A PING in a text frame is answered by its PONG."""
    c.send(masked(0x81, b"PING :" + token.encode()))
    reply_frame(lambda p: b" PONG " in p and p.endswith(b":" + token.encode()), "PONG " + token)(c, upgraded)


def reply_frame(pred, what):
    def check(c, upgraded):
        seen = []
        while True:
            f = c.frame()
            if f is None:
                raise AssertionError("no %s before the end; frames %r" % (what, seen[:10]))
            seen.append(f)
            if pred(f[1]):
                return
    return check


def pong(payload):
    def check(c, upgraded):
        f = c.frame()
        if f != (0x8A, payload):
            raise AssertionError("want a pong of %d bytes, got %r" % (len(payload), f and (f[0], len(f[1]))))
        alive(c, upgraded)
    return check


def replies(*parts):
    """Each part is found in order among the reply frames, then the connection still answers."""
    def check(c, upgraded):
        for part in parts:
            reply_frame(lambda p, part=part: part in p, repr(part))(c, upgraded)
        alive(c, upgraded)
    return check


def raw_reply(part):
    def check(c, upgraded):
        deadline = time.time() + WAIT
        while part not in c.buf:
            if not c.fill(max(0.01, deadline - time.time())):
                raise AssertionError("no %r in %r" % (part, c.buf[:300]))
    return check


def dropped_then_alive(c, upgraded):
    """A frame sent in the same chunk as the end of the request is dropped: the next PING is the first answered."""
    head = c.response()
    if not head.startswith("HTTP/1.1 101 "):
        raise AssertionError("no 101: %r" % head)
    c.send(masked(0x81, b"PING :next"))
    f = c.frame()
    if not f or not f[1].endswith(b" PONG irc.e2e.test :next"):
        raise AssertionError("want only the PONG of the next PING, got %r" % (f,))


def valid_utf8_pong(c, upgraded):
    f = c.frame()
    if not f or f[0] != 0x81 or b" PONG " not in f[1]:
        raise AssertionError("want a PONG text frame, got %r" % (f,))
    f[1].decode("utf-8")


def split(data, *cuts):
    """data cut into chunks at the given offsets."""
    points = [0, *cuts, len(data)]
    return [data[a:b] for a, b in zip(points, points[1:])]


def run_table(cases, upgrade):
    """Runs every case at once against one server while a plain client measures PING round trips."""
    with Server({"irc": "class bulk;", "ws": WS_TEXT}, extra=EXTRA) as s:
        pinger = Pinger(s.ports["irc"], "watcher")
        pinger.start()

        def one(case):
            name, chunks, expect = case
            c = Conn(s.ports["ws"])
            try:
                if upgrade:
                    c.send(request())
                    head = c.response()
                    if not head.startswith("HTTP/1.1 101 "):
                        raise AssertionError("no 101: %r" % head)
                for i, chunk in enumerate(chunks):
                    if i:
                        time.sleep(GAP)
                    c.send(chunk)
                expect(c, upgrade)
                return None
            except Exception as e:  # noqa: BLE001 -- collected per case
                return "%s: %s" % (name, e)
            finally:
                c.close()

        with ThreadPoolExecutor(CASE_THREADS) as pool:
            failures = [f for f in pool.map(one, cases) if f]
        if failures:
            raise AssertionError("%d of %d cases failed:\n  %s\n%s" % (len(failures), len(cases),
                                                                     "\n  ".join(failures), s.stderr()[-3000:]))
        check_rtt(pinger, "%d cases" % len(cases))
        stop_cleanly(s)


def handshake_cases():
    full = request()
    long_line = b"X-Long: " + b"a" * (2047 - len("X-Long: \r\n")) + b"\r\n"
    head = b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n"
    rest = b"Sec-WebSocket-Key: " + KEY.encode() + b"\r\nSec-WebSocket-Version: 13\r\n\r\n"
    line_2047 = b"GET /" + b"t" * (2047 - len("GET / HTTP/1.1\r\n")) + b" HTTP/1.1\r\n"
    tiny = [head + b"A: b\r\n" * 330] + [b"A: b\r\n" * 340] * 4 + [b"A: b\r\n" * 310 + rest]  # 2,000 headers in chunks under 2,047 bytes
    cases = [
        ("whole request in one chunk", [full], upgraded_with()),
        ("request split inside a header", split(full, 60), upgraded_with()),
        ("request split between CR and LF of the blank line", split(full, len(full) - 1), upgraded_with()),
        ("request one line per chunk", [line + b"\n" for line in full.split(b"\n")[:-1]], upgraded_with()),
        # The rest of a request line whose LF came later is no header line: the request is not seen whole.
        ("request line split across reads", split(full, 9), silent),
        ("request line split, then the headers again", split(full, 9),
         silent_then(head + rest, upgraded_with())),
        ("bare LF line ends", [full.replace(b"\r\n", b"\n")], upgraded_with()),
        ("header names in lower case", [full.replace(b"Sec-WebSocket-Key", b"sec-websocket-key")], upgraded_with()),
        ("two keys: the second counts", [request("Sec-WebSocket-Key: c2Vjb25kIGtleSBoZXJlIQ==")],
         upgraded_with("c2Vjb25kIGtleSBoZXJlIQ==")),
        ("an empty key is a key", [request(key="")], upgraded_with("")),
        ("no key", [request(key=None)], killed("Invalid WebSocket request")),
        ("no key, bare request", [b"GET / HTTP/1.1\r\n\r\n"], killed("Invalid WebSocket request")),
        ("key with a colon", [request(key="abc:def")], killed("Invalid characters in Sec-WebSocket-Key")),
        ("key with a colon before a good key", [request("Sec-WebSocket-Key: " + KEY, key="a:b")],
         killed("Invalid characters in Sec-WebSocket-Key")),
        ("request line of 2047 bytes", [line_2047, head[len(b"GET / HTTP/1.1\r\n"):] + rest], upgraded_with()),
        # Only the request line's LF falls beyond the room; a request line is never carried over.
        ("request line of 2048 bytes", [line_2047[:5] + b"t" + line_2047[5:], head[len(b"GET / HTTP/1.1\r\n"):] + rest],
         upgraded_with()),
        ("header line of 2047 bytes", [head, long_line, rest], upgraded_with()),
        ("header line of 2048 bytes", [head, b"X" + long_line, rest], killed("Oversized line")),
        ("header growing over three chunks", [head, b"X-Grow: " + b"g" * 1000, b"g" * 1000, b"g" * 1000, rest],
         killed("Oversized line")),
        ("NUL byte ends the chunk's text", [head + b"Host: a\0" + rest], silent),
        ("NUL byte, then the line goes on", [head + b"X-Nul: a\0" + rest],
         silent_then(b"\r\n" + rest, upgraded_with())),
        ("2,000 tiny headers", tiny, upgraded_with()),
        ("ill-formed header hides the rest", [head + b"Broken\r\n" + rest], silent),
        ("colon without a space hides the rest", [head + b"X-A:b\r\n" + rest], silent),
        ("a frame right behind the request is dropped",
         [full + masked(0x81, b"PING :dropped")], dropped_then_alive),
        ("fewer than 9 bytes first is plain IRC", [b"GET /", b" HTTP/1.1\r\n"],
         raw_reply(b" 451 * :You have not registered")),
        ("plain IRC on a WebSocket listener", [b"PING :plainws\r\n"], raw_reply(b" PONG irc.e2e.test :plainws")),
        ("binary subprotocol on a text listener", [request("Sec-WebSocket-Protocol: binary.ircv3.net")],
         binary_framing),
    ]
    # A browser's URL with a long query string: the whole request in one write, request lines measured with CR LF.
    for size in (1000, 1024, 1025, 1100, 1600, 2000, 2047):
        cases.append(("request line of %d bytes in one write" % size, [request(target=long_target(size))],
                      upgraded_then_burst))
    # Longer than a line: never taken for a request, whatever its headers say.
    for size in (2100,):
        cases.append(("request line of %d bytes in one write" % size, [request(target=long_target(size))], silent))
    return cases


def long_target(size):
    """A request target that makes the request line size bytes long with its CR LF, as a long query string does."""
    return "/?q=" + "u" * (size - len("GET /?q= HTTP/1.1\r\n"))


def upgraded_then_burst(c, upgraded):
    """After the 101, a burst of small frames far beyond the largest frame in one write is read frame by frame."""
    upgraded_with()(c, upgraded)
    c.send(masked(0x81, b"\n") * 1169 + masked(0x89, b"burst"))
    pong(b"burst")(c, upgraded)


def binary_framing(c, upgraded):
    """The client's binary subprotocol wins over the listener's text type: the PONG comes in a binary frame."""
    head = c.response()
    if "Sec-WebSocket-Protocol: binary.ircv3.net" not in head:
        raise AssertionError("no binary.ircv3.net in %r" % head)
    c.send(masked(0x81, b"PING :bin"))
    f = c.frame()
    if not f or f[0] != 0x82 or not f[1].endswith(b":bin"):
        raise AssertionError("want the PONG in a binary frame, got %r" % (f,))


TOO_SHORT = "WebSocket protocol violation (extended payload length too short)"
UNKNOWN = "WebSocket: Unknown opcode"
STACKING = "Illegal buffer stacking/Excess flood"
NO_MESSAGE = "WebSocket protocol violation (continuation without a message)"
INSIDE = "WebSocket protocol violation (new message inside a fragmented one)"


def frame_cases():
    pad_4095 = b"PING :" + b"a" * (4095 - 8 - 8) + b"\r\n"  # 8 header bytes in the 16-bit form
    text = masked(0x81, b"PING :t")
    reserved = [3, 4, 5, 6, 7, 0xB, 0xC, 0xD, 0xE, 0xF]
    cases = [
        # 0x81 0x05 "hello": a text frame without a masking key
        ("unmasked text frame", [bytes.fromhex("810568656c6c6f")],
         killed("WebSocket packet not masked", status(1002, b"WebSocket packet not masked"))),
        ("unmasked ping", [masked(0x89, b"pp", mask=False)],
         killed("WebSocket packet not masked", status(1002, b"WebSocket packet not masked"))),
        # 0x81 0xFF and a 64-bit length of 5, then a key
        ("64-bit length", [bytes.fromhex("81ff0000000000000005") + b"kkkk" + b"x" * 5],
         killed("WebSocket packet with insane size", status(1009, b"WebSocket packet with insane size"))),
        ("16-bit length 125", [masked(0x81, b"y" * 125, length16=125)],
         killed(TOO_SHORT, status(1002, TOO_SHORT.encode()))),
        ("16-bit length 0", [masked(0x81, b"y" * 130, length16=0)],
         killed(TOO_SHORT, status(1002, TOO_SHORT.encode()))),
        ("16-bit length 126 is valid", [masked(0x81, b"PING :" + b"s" * 118 + b"\r\n")], replies(b" PONG ")),
        ("RSV1 set", [masked(0xC1, b"PING :r")], killed(UNKNOWN, status(1002, UNKNOWN.encode()))),
        ("RSV2 set", [masked(0xA1, b"PING :r")], killed(UNKNOWN, status(1002, UNKNOWN.encode()))),
        ("RSV3 set", [masked(0x91, b"PING :r")], killed(UNKNOWN, status(1002, UNKNOWN.encode()))),
        ("RSV1 on an empty ping", [masked(0xC9)], killed(UNKNOWN, status(1002, UNKNOWN.encode()))),
        # A client's close is answered with its status alone, or with an empty close when it gave none.
        ("close without payload", [masked(0x88)], killed("Connection closed", b"")),
        ("close with status 1000", [masked(0x88, bytes.fromhex("03e8"))], killed("Connection closed", status(1000))),
        ("close with status and reason", [masked(0x88, bytes.fromhex("03e9") + b"going away")],
         killed("Connection closed", status(1001))),
        ("close with a status no endpoint sends", [masked(0x88, bytes.fromhex("03ed"))],
         killed("Connection closed", status(1002))),
        ("ping of 0 bytes", [masked(0x89)], pong(b"")),
        ("ping of 125 bytes", [masked(0x89, b"p" * 125)], pong(b"p" * 125)),
        ("ping of 126 bytes", [masked(0x89, bytes(range(126)))], pong(bytes(range(126)))),
        ("ping of 500 bytes", [masked(0x89, bytes(i % 251 for i in range(500)))],
         pong(bytes(i % 251 for i in range(500)))),
        ("ping of 501 bytes", [masked(0x89, b"q" * 501)], killed("WebSocket: oversized PING request", status(1009, b"WebSocket: oversized PING request"))),
        ("pong from the client is ignored", [masked(0x8A, b"unasked"), masked(0x8A)], alive),
        ("4095 bytes carried", [masked(0x81, pad_4095)], replies(b" PONG ")),
        ("4096 bytes carried", [masked(0x81, pad_4095[:-2] + b"a\r\n")],
         killed(STACKING, status(1009, STACKING.encode()))),
        ("4000 bytes kept, then 96 more", split(masked(0x81, pad_4095[:-2] + b"a\r\n"), 4000),
         killed(STACKING, status(1009, STACKING.encode()))),
        # 100, 4000 and 200 bytes in one write: the largest frames are taken wherever the server's pieces of a
        # read cut them.
        ("a 4000-byte frame between others in one write",
         [masked(0x81, b"PING :first\r\n" + b"\n" * 81) + masked(0x81, b"PING :big\r\n" + b"\n" * 3981)
          + masked(0x81, b"PING :after\r\n" + b"\n" * 179)],
         replies(b":first", b":big", b":after")),
        # The server hands a WebSocket connection's reads to the module in pieces, so a burst of small frames
        # far beyond the largest frame is taken frame by frame.
        ("small frames of 8190 bytes in one chunk", [masked(0x81, b"\n") * 1169 + masked(0x89, b"p")], pong(b"p")),
        # Each frame is a command; past the fake lag allowance they wait, and past the receive queue limit the
        # flood protection ends the connection.
        ("flood of one-byte frames", [masked(0x81, b"x") * 6000], killed("Excess Flood", status(1008, b"Excess Flood"))),
        # The one-byte ping at the end shows when the chunk has been read: its pong comes back.
        ("585 one-byte frames in one chunk", [masked(0x81, b"\n") * 584 + masked(0x89, b"p")], pong(b"p")),
        ("frame in three chunks", split(text, 1, 4), replies(b":t")),
        ("two frames in one chunk", [masked(0x81, b"PING :one") + masked(0x81, b"PING :two")],
         replies(b":one", b":two")),
        ("two lines in one frame", [masked(0x81, b"PING :l1\r\nPING :l2\r\n")], replies(b":l1", b":l2")),
        # The fragments of a message are one line, a ping between them answered on its own.
        ("fragmented text message", [masked(0x01, b"PING :fr"), masked(0x89, b"mid"), masked(0x80, b"ag")],
         replies(b"mid", b":frag")),
        ("continuation without a message", [masked(0x80, b"PING :c")],
         killed(NO_MESSAGE, status(1002, NO_MESSAGE.encode()))),
        ("new message inside a fragmented one", [masked(0x01, b"PING :a"), masked(0x81, b"PING :b")],
         killed(INSIDE, status(1002, INSIDE.encode()))),
        # Text frames take any bytes, as a plain client's lines do: a Latin-1 e-acute, and the first byte of a
        # UTF-8 e-acute ending a fragmented message, reach the server, whose PONG repairs them to U+FFFD.
        ("text frame not UTF-8", [masked(0x81, b"PING :caf\xe9")], replies(b":caf\xef\xbf\xbd")),
        ("text message ending inside a character", [masked(0x01, b"PING :caf\xc3"), masked(0x80)],
         replies(b":caf\xef\xbf\xbd")),
        ("character cut between fragments", [masked(0x01, b"PING :caf\xc3"), masked(0x80, b"\xa9")],
         replies(b":caf\xc3\xa9")),
        ("binary frame on a text connection", [masked(0x82, b"PING :b")], replies(b":b")),
        ("empty text frame", [masked(0x81), masked(0x81, b"PING :after")], replies(b":after")),
        ("CR alone gets its LF", [masked(0x81, b"PING :cr\r")], replies(b":cr")),
        ("invalid UTF-8 is repaired on the way out", [masked(0x82, b"PING :\xff\xfe")],
         valid_utf8_pong),
    ]
    for op in reserved:
        cases.append(("reserved opcode %X" % op, [masked(0x80 | op, b"z")], killed(UNKNOWN, status(1002, UNKNOWN.encode()))))
        cases.append(("reserved opcode %X, empty, FIN clear" % op, [masked(op)], killed(UNKNOWN, status(1002, UNKNOWN.encode()))))
    return cases


def test_handshakes():
    run_table(handshake_cases(), upgrade=False)


def test_frames():
    run_table(frame_cases(), upgrade=True)


def test_slow_sender():
    """Senders of one byte a second do not hold up others, and the registration timeout ends them."""
    extra = EXTRA + "set { registration-timeout 3; }\n"
    with Server({"irc": "class bulk;", "ws": WS_TEXT}, extra=extra) as s:
        pinger = Pinger(s.ports["irc"], "watcher")
        pinger.start()
        # A first read shorter than nine bytes is plain IRC; the second one is a WebSocket request that never ends.
        slow = [socket.create_connection(("127.0.0.1", s.ports["ws"]), timeout=WAIT) for _ in range(2)]
        for c in slow:
            c.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        slow[1].sendall(b"GET / HTTP/1.1\r\nHost: x\r\n")
        got = [b"", b""]
        for i in range(4):
            for c in slow:
                try:
                    c.sendall(b"GET X-Slow: abcdefgh"[i:i + 1])
                except OSError:
                    pass
            time.sleep(1)
            other = Irc(s.ports["irc"])
            other.register("other%d" % i)
            other.close()
        for k, c in enumerate(slow):
            c.settimeout(WAIT)
            while True:
                try:
                    data = c.recv(4096)
                except ConnectionResetError:
                    data = b""
                if not data:
                    break
                got[k] += data
        for k in range(2):
            if not got[k].endswith(closing("Registration timeout").encode() + b"\r\n"):
                raise AssertionError("slow sender %d got %r" % (k, got[k]))
        check_rtt(pinger, "slow senders")
        stop_cleanly(s)


if __name__ == "__main__":
    name = sys.argv[1]
    globals()["test_" + name]()
    print("ok", name)
