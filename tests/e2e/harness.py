"""Starting a quorvane of our own on free loopback ports, and the clients that talk to it."""
import base64
import os
import signal
import socket
import ssl
import struct
import subprocess
import tempfile
import time

SERVER = os.environ.get("QUORVANE_BIN", "build/quorvane")
MODULES = os.environ.get("QUORVANE_MODULES", "build/modules")
WAIT = 10  # seconds any single expectation may take before the test fails


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Server:
    """One server process with its own configuration in a temp dir; always stopped by stop() or the with-block."""

    def __init__(self, listens, extra="", modules=("websocket",)):
        self.dir = tempfile.TemporaryDirectory(prefix="quorvane-e2e-")
        self.ports = {}
        blocks = []
        for name, body in listens.items():
            port = free_port()
            self.ports[name] = port
            blocks.append("listen { ip 127.0.0.1; port %d; %s }" % (port, body.replace("@DIR@", self.dir.name)))
        text = 'me { name "irc.e2e.test"; info "e2e"; }\n'
        text += "class clients { sendq 1m; recvq 8k; pingfreq 90; }\n"
        text += "\n".join(blocks) + "\n"
        text += "".join('loadmodule "%s";\n' % m for m in modules)
        text += "set { dns-lookups no; }\n" + extra
        self.conf = self.path("quorvane.conf")
        with open(self.conf, "w") as f:
            f.write(text)
        self.proc = None
        self.log = None

    def path(self, name):
        return os.path.join(self.dir.name, name)

    def __enter__(self):
        self.start()
        return self

    def __exit__(self, *exc):
        self.stop()
        self.dir.cleanup()

    def start(self):
        self.log = open(self.path("stderr.log"), "w+")
        self.proc = subprocess.Popen([SERVER, "-c", self.conf, "-m", MODULES], stderr=self.log)
        deadline = time.time() + WAIT
        for port in self.ports.values():
            while True:
                if self.proc.poll() is not None:
                    raise AssertionError("server exited early:\n" + self.stderr())
                try:
                    socket.create_connection(("127.0.0.1", port), timeout=1).close()
                    break
                except OSError:
                    if time.time() > deadline:
                        raise AssertionError("server does not listen on %d" % port)
                    time.sleep(0.05)

    def stderr(self):
        self.log.flush()
        self.log.seek(0)
        return self.log.read()

    def stop(self):
        """SIGTERM and the exit code, which must be 0 (under ASan a leak makes it nonzero)."""
        if not self.proc or self.proc.poll() is not None:
            return self.proc.returncode if self.proc else None
        self.proc.send_signal(signal.SIGTERM)
        try:
            rc = self.proc.wait(WAIT)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
            raise AssertionError("server did not stop on SIGTERM")
        return rc


class Irc:
    """A line-based IRC client over a plain or TLS socket."""

    def __init__(self, port, tls=False):
        sock = socket.create_connection(("127.0.0.1", port), timeout=WAIT)
        if tls:
            ctx = ssl.create_default_context()
            ctx.check_hostname = False
            ctx.verify_mode = ssl.CERT_NONE
            sock = ctx.wrap_socket(sock)
        self.sock = sock
        self.buf = b""

    def send(self, line):
        self.sock.sendall(line.encode() + b"\r\n" if isinstance(line, str) else line + b"\r\n")

    def raw_line(self):
        """The next line with its CR LF, as bytes."""
        while b"\n" not in self.buf:
            data = self.sock.recv(65536)
            if not data:
                raise AssertionError("connection closed; unread: %r" % self.buf)
            self.buf += data
        line, self.buf = self.buf.split(b"\n", 1)
        return line + b"\n"

    def line(self):
        return self.raw_line().rstrip(b"\r\n").decode("utf-8", "replace")

    def expect(self, pred, what):
        """Reads lines until one satisfies pred; answers server pings on the way."""
        seen = []
        deadline = time.time() + WAIT
        while time.time() < deadline:
            line = self.line()
            seen.append(line)
            if pred(line):
                return line
        raise AssertionError("no %s in %r" % (what, seen))

    def expect_numeric(self, num):
        return self.expect(lambda l: l.split(" ")[1:2] == [num], "numeric " + num)

    def register(self, nick, user="u"):
        self.send("NICK " + nick)
        self.send("USER %s 0 * :Real %s" % (user, nick))
        welcome = self.expect_numeric("001")
        self.expect(lambda l: l.split(" ")[1:2] in (["376"], ["422"]), "end of MOTD")
        return welcome.rsplit(" ", 1)[1]  # nick!user@host

    def close(self):
        self.sock.close()


class RawWebSocket:
    """A WebSocket client that sees every frame as it comes: header bits, opcode and payload."""

    def __init__(self, port, protocol=None, headers="", tls=False):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=WAIT)
        if tls:
            ctx = ssl.create_default_context()
            ctx.check_hostname = False
            ctx.verify_mode = ssl.CERT_NONE
            self.sock = ctx.wrap_socket(self.sock)
        key = base64.b64encode(os.urandom(16)).decode()
        req = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        req += "Sec-WebSocket-Key: %s\r\nSec-WebSocket-Version: 13\r\n" % key
        if protocol:
            req += "Sec-WebSocket-Protocol: %s\r\n" % protocol
        self.sock.sendall((req + headers + "\r\n").encode())
        self.buf = b""
        while b"\r\n\r\n" not in self.buf:
            data = self.sock.recv(4096)
            if not data:
                raise AssertionError("closed during the handshake: %r" % self.buf)
            self.buf += data
        head, self.buf = self.buf.split(b"\r\n\r\n", 1)
        self.response = head.decode()
        if not self.response.startswith("HTTP/1.1 101"):
            raise AssertionError("no 101: " + self.response)

    @staticmethod
    def masked_frame(text):
        """One masked text frame (RFC 6455 5.3: a client masks every frame)."""
        payload = text.encode()
        mask = os.urandom(4)
        masked = bytes(b ^ mask[i % 4] for i, b in enumerate(payload))
        n = len(payload)
        head = bytes([0x81]) + (bytes([0x80 | n]) if n < 126 else bytes([0x80 | 126]) + struct.pack(">H", n))
        return head + mask + masked

    def send(self, text):
        self.sock.sendall(self.masked_frame(text))

    def _need(self, n):
        while len(self.buf) < n:
            data = self.sock.recv(65536)
            if not data:
                raise AssertionError("connection closed")
            self.buf += data

    def frame(self):
        """(fin, opcode, payload) of the next frame."""
        self._need(2)
        b0, b1 = self.buf[0], self.buf[1]
        if b1 & 0x80:
            raise AssertionError("server frame is masked")
        n, off = b1 & 0x7F, 2
        if n == 126:
            self._need(4)
            n, off = struct.unpack(">H", self.buf[2:4])[0], 4
        elif n == 127:
            self._need(10)
            n, off = struct.unpack(">Q", self.buf[2:10])[0], 10
        self._need(off + n)
        payload, self.buf = self.buf[off:off + n], self.buf[off + n:]
        return bool(b0 & 0x80), b0 & 0x0F, payload

    def expect(self, pred, what):
        seen = []
        deadline = time.time() + WAIT
        while time.time() < deadline:
            fin, opcode, payload = self.frame()
            seen.append(payload)
            if pred(fin, opcode, payload):
                return fin, opcode, payload
        raise AssertionError("no %s in %r" % (what, seen))

    def register(self, nick):
        self.send("NICK " + nick)
        self.send("USER w 0 * :Web " + nick)
        _, _, welcome = self.expect(lambda f, o, p: p.split(b" ")[1:2] == [b"001"], "welcome")
        self.expect(lambda f, o, p: p.split(b" ")[1:2] in ([b"376"], [b"422"]), "end of MOTD")
        return welcome

    def close(self):
        self.sock.close()


def make_certificate(server):
    """A throwaway self-signed certificate and key in the server's temp dir."""
    crt, key = server.path("server.crt"), server.path("server.key")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                    "-days", "2", "-subj", "/CN=localhost", "-keyout", key, "-out", crt],
                   check=True, capture_output=True)
    return crt, key
