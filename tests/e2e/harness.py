"""Starting a quorvane of our own on free loopback ports, and the clients that talk to it."""
import base64
import errno
import fcntl
import hashlib
import itertools
import os
import resource
import signal
import shlex
import socket
import ssl
import statistics
import struct
import subprocess
import sys
import tempfile
import threading
import time

import launch
from ircd import WEBIRC_PASSWORD, Inspircd, Ngircd  # noqa: F401 -- for the tests
from launch import free_port  # noqa: F401 -- for the tests

SERVER = os.environ.get("QUORVANE_BIN", "build/quorvane")
MODULES = os.environ.get("QUORVANE_MODULES", "build/modules")
WAIT = 10  # seconds any single expectation may take before the test fails
# A command line put before the server's own, e.g. "valgrind --error-exitcode=99"; empty: the server alone.
WRAPPER = shlex.split(os.environ.get("QUORVANE_WRAPPER", ""))
# Under a wrapper such as valgrind the server starts and stops many times slower.
START_WAIT = WAIT * (6 if WRAPPER else 1)
# What a sanitizer or valgrind writes when it finds a fault; the server's own log never contains these.
FAULT_MARKS = ("ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "runtime error:", "== Invalid ", "Conditional jump",
               "uninitialised", "are definitely lost", "are indirectly lost", "are possibly lost")
WS_GUID = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11"
# The round trip a PING must keep on a loaded server, judged by the median of many; generous against a 2-core
# machine whose cores run the rest of the suite at the same time, where a single round trip can be delayed by the
# scheduler (or this interpreter's lock) rather than the server.
RTT_MEDIAN_MS = 100
# Any single round trip beyond this is a stalled server, not a busy one.
RTT_MAX_MS = 2000
# PBKDF2 rounds that take a server a good part of a second to check: long beside a round trip, short for a test. The
# sanitizer build's server hashes several times slower, so fewer rounds take it as long.
SLOW_HASH_ROUNDS = 150000 if os.environ.get("QUORVANE_EXPECT_SANITIZE") == "1" else 1000000


def check_build_kind():
    """A build says whether its server carries ASan; a test run that would quietly use another build's server
    fails."""
    want = os.environ.get("QUORVANE_EXPECT_SANITIZE")
    if want not in ("0", "1"):
        return
    with open(SERVER, "rb") as f:
        has = b"__asan_init" in f.read()
    if has != (want == "1"):
        raise AssertionError("%s: want a server %s ASan" % (SERVER, "with" if want == "1" else "without"))


class Server(launch.InTempDir):
    """One server process with its own configuration in a temp dir; always stopped by stop() or the with-block."""

    def __init__(self, listens, extra="", modules=("websocket",), nofile=None, ips=None):
        """listens: name -> the rest of its listen block; ips: name -> its address when not 127.0.0.1."""
        self.dir = tempfile.TemporaryDirectory(prefix="quorvane-e2e-")
        self.listens = listens
        self.extra = extra
        self.modules = modules
        self.ips = ips or {}
        self.conf = self.path("quorvane.conf")
        self.proc = None
        self.nofile = nofile  # (soft, hard) RLIMIT_NOFILE for the server alone, or None to inherit ours
        self.cwd = None
        self.configure()

    def configure(self, ports=None):
        """Picks a free port for each listener (or takes the given ones) and writes the configuration."""
        ips = {name: self.ips.get(name, "127.0.0.1") for name in self.listens}
        self.ports = ports or launch.pick_ports(ips)
        self.probe = {name: launch.probe_host(ip) for name, ip in ips.items()}  # where a client reaches each
        blocks = []
        for name, body in self.listens.items():
            blocks.append("listen { ip %s; port %d; %s }" % (ips[name], self.ports[name],
                                                            body.replace("@DIR@", self.dir.name)))
        text = 'me { name "irc.e2e.test"; info "e2e"; }\n'
        text += "class clients { sendq 1m; recvq 8k; pingfreq 90; }\n"
        text += "\n".join(blocks) + "\n"
        text += "".join('loadmodule "%s";\n' % m for m in self.modules)
        text += "set { dns-lookups no; }\n" + self.extra
        with open(self.conf, "w") as f:
            f.write(text)

    def command(self):
        """The command line that starts the server (run in self.cwd, None: ours)."""
        return WRAPPER + [SERVER, "-c", self.conf, "-m", MODULES]

    def start(self):
        """Starts the server and waits until it listens on every port. A port that another test bound after we
        picked it makes the server exit; it is then started again on other ports."""
        check_build_kind()
        limit = None
        if self.nofile:
            limit = lambda: resource.setrlimit(resource.RLIMIT_NOFILE, self.nofile)  # noqa: E731
        ips = {name: self.ips.get(name, "127.0.0.1") for name in self.listens}
        self.proc, _ = launch.start(self.command(), self.path("stderr.log"), ips, self.configure, START_WAIT,
                                    ports=self.ports, preexec_fn=limit, cwd=self.cwd)

    def stderr(self):
        with open(self.path("stderr.log"), encoding="utf-8", errors="replace") as f:
            return f.read()

    def stop(self, with_clients=False):
        """SIGTERM and the exit code, which must be 0 (under ASan a leak makes it nonzero). First this process's
        own connections to the server end and the server lets go of them, unless with_clients (a test of the
        shutdown itself): at SIGTERM the server waits for each client still connected to close its end."""
        if not self.proc or self.proc.poll() is not None:
            return self.proc.returncode if self.proc else None
        if not with_clients:
            end_our_connections(self.proc.pid)
        self.proc.send_signal(signal.SIGTERM)
        try:
            rc = self.proc.wait(START_WAIT)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
            raise AssertionError("server did not stop on SIGTERM")
        return rc


def as_root_of_own_network():
    """For a test that needs a port below 1024 (a name server's 53): when this process is not root, it runs its
    command line again as root of a user namespace with a network of its own, where it brings up the loopback.
    True: this process is the one to run the test; False: the run in the namespace has passed."""
    if os.geteuid() == 0:
        if os.environ.get("QUORVANE_OWN_NETWORK") == "1":
            bring_up_loopback()
        return True
    env = dict(os.environ, QUORVANE_OWN_NETWORK="1")
    subprocess.run(["unshare", "-rn", sys.executable] + sys.argv, env=env, check=True, timeout=WAIT * 6)
    return False


def bring_up_loopback():
    """lo up in a new network namespace, where it starts down: SIOCGIFFLAGS, then SIOCSIFFLAGS with IFF_UP."""
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        request = struct.pack("16sH", b"lo", 0)
        flags = struct.unpack("16sH", fcntl.ioctl(s, 0x8913, request)[:18])[1]
        fcntl.ioctl(s, 0x8914, struct.pack("16sH", b"lo", flags | 1))


class LateResolver(threading.Thread):
    """A name server on a loopback address of its own that answers every query "no such name" only after delay
    seconds, so that a client's reverse lookup stays pending meanwhile. command() runs a server in a mount
    namespace of its own where /etc/resolv.conf names it, and an empty hosts file hides the loopback names. It
    needs root (as_root_of_own_network gives a test that)."""

    def __init__(self, dir, delay):
        super().__init__(daemon=True)
        self.delay = delay
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        for last in range(2, 250):
            try:
                self.sock.bind(("127.0.53.%d" % last, 53))
                break
            except OSError as e:
                if e.errno != errno.EADDRINUSE:
                    raise
        else:
            raise AssertionError("no loopback address is free for a name server on port 53")
        self.resolv = os.path.join(dir, "resolv.conf")
        self.hosts = os.path.join(dir, "hosts")
        with open(self.resolv, "w") as f:
            f.write("nameserver %s\n" % self.sock.getsockname()[0])
        open(self.hosts, "w").close()
        self.sock.settimeout(0.1)
        self.done = threading.Event()
        self.start()

    def run(self):
        while not self.done.is_set():
            try:
                query, peer = self.sock.recvfrom(512)
            except OSError:
                continue
            if len(query) < 12:
                continue
            # The query itself turned into its answer: the response bit set, the rcode 3 (no such name).
            answer = query[:2] + bytes([query[2] | 0x80, (query[3] & 0xF0) | 3]) + query[4:]
            threading.Timer(self.delay, self.answer, (answer, peer)).start()

    def answer(self, answer, peer):
        if not self.done.is_set():
            self.sock.sendto(answer, peer)

    def command(self, command):
        """command run where the server's resolver asks this one."""
        mounts = 'mount --bind "$1" /etc/resolv.conf && mount --bind "$2" /etc/hosts && shift 2 && exec "$@"'
        return ["unshare", "-m", "sh", "-c", mounts, "sh", self.resolv, self.hosts] + command

    def close(self):
        self.done.set()
        self.join()
        self.sock.close()


def socket_inodes(pid):
    """The inode of each socket of process pid ("self": this one) -> its descriptor there."""
    inodes = {}
    fds = "/proc/%s/fd" % pid
    try:
        names = os.listdir(fds)
    except OSError:
        return inodes
    for fd in names:
        try:
            target = os.readlink(os.path.join(fds, fd))
        except OSError:
            continue
        if target.startswith("socket:["):
            inodes[int(target[8:-1])] = int(fd)
    return inodes


def end_our_connections(pid):
    """Shuts both ways every connection of this process to a socket of process pid (a client's to its listener,
    an upstream's to its outgoing connection), whoever made it and whatever wraps it, then waits (at most WAIT)
    until that process has closed its side of each. The objects of the tests keep their descriptors: a read on one
    after this sees the end of the stream."""
    theirs = socket_inodes(pid)
    table = launch.tcp_sockets()
    their_ports = {local for inode, local, _, _ in table if inode in theirs}
    mine = socket_inodes("self")
    ours = set()  # (our port, their port) of each connection shut
    for inode, local, remote, _ in table:
        if inode in mine and remote in their_ports:
            try:
                with socket.socket(fileno=os.dup(mine[inode])) as s:
                    s.shutdown(socket.SHUT_RDWR)
            except OSError:
                continue
            ours.add((local, remote))
    deadline = time.time() + WAIT
    while ours and time.time() < deadline:
        table = launch.tcp_sockets()
        if not any(state != launch.TCP_TIME_WAIT and (remote, local) in ours for _, local, remote, state in table):
            return
        time.sleep(0.01)


def wait_log(server, text):
    """Waits, within WAIT, until the server's log holds text: a line logged after the listeners opened may come
    after a client's first connection."""
    deadline = time.time() + WAIT
    while text not in server.stderr():
        if time.time() >= deadline:
            raise AssertionError("no %s in\n%s" % (text, server.stderr()))
        time.sleep(0.01)


def stop_cleanly(server, with_clients=False):
    """SIGTERM (server.stop() takes with_clients); the exit code must be 0 and stderr must hold no sanitizer or
    valgrind report."""
    rc = server.stop(with_clients)
    err = server.stderr()
    if rc != 0:
        raise AssertionError("server exit code %r\n%s" % (rc, err))
    found = [m for m in FAULT_MARKS if m in err]
    if "valgrind" in " ".join(WRAPPER) and "ERROR SUMMARY: 0 errors" not in err:
        found.append("no clean valgrind summary")
    if found:
        raise AssertionError("fault report %r in the server's stderr:\n%s" % (found, err))


def raise_nofile(want):
    """Raises our soft RLIMIT_NOFILE to want (bounded by the hard limit), which a server we start inherits;
    returns the limit now in force."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    target = want if hard == resource.RLIM_INFINITY else min(want, hard)
    if soft < target:
        resource.setrlimit(resource.RLIMIT_NOFILE, (target, hard))
    return resource.getrlimit(resource.RLIMIT_NOFILE)[0]


# The segment size a client with a small receive buffer announces. On loopback segments are 64 KB, and the kernel
# sizes a socket's send buffer by its segments: to a peer of small segments the server's kernel takes little.
SMALL_MSS = 536


def connect(host, port, rcvbuf=None, source=None):
    """A TCP connection from source (an address of ours; None: any); rcvbuf: our receive buffer in bytes, set with
    small segments before connecting so that the server's kernel holds little of what it sends us from the first
    byte on."""
    if rcvbuf is None:
        return socket.create_connection((host, port), timeout=WAIT, source_address=(source, 0) if source else None)
    sock = socket.socket(socket.AF_INET6 if ":" in host else socket.AF_INET)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
    sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_MAXSEG, SMALL_MSS)
    sock.settimeout(WAIT)
    if source:
        sock.bind((source, 0))
    sock.connect((host, port))
    return sock


def ws_accept(key):
    """The Sec-WebSocket-Accept value for a key (RFC 6455 4.2.2)."""
    return base64.b64encode(hashlib.sha1((key + WS_GUID).encode()).digest()).decode()


def masked_payload(payload, key):
    """payload XOR the 4-byte masking key, repeated (RFC 6455 5.3), a whole payload at a time."""
    n = len(payload)
    k = (key * (n // 4 + 1))[:n]
    return (int.from_bytes(payload, "big") ^ int.from_bytes(k, "big")).to_bytes(n, "big")


def ws_frame(first, payload=b"", mask=True, length16=None):
    """A client frame: first is the FIN/RSV/opcode byte; length16 forces the 16-bit length form with that value."""
    key = os.urandom(4) if mask else b""
    bit = 0x80 if mask else 0
    n = len(payload)
    if length16 is not None:
        head = bytes([first, bit | 126]) + struct.pack(">H", length16)
    elif n < 126:
        head = bytes([first, bit | n])
    elif n < 65536:
        head = bytes([first, bit | 126]) + struct.pack(">H", n)
    else:
        head = bytes([first, bit | 127]) + struct.pack(">Q", n)
    return head + key + (masked_payload(payload, key) if mask else payload)


def parse_frame(buf, pos=0):
    """The server frame at buf[pos:]: (first byte, payload, its size with the header), or None while incomplete.
    A server never masks its frames (RFC 6455 5.1)."""
    if len(buf) - pos < 2:
        return None
    n, off = buf[pos + 1] & 0x7F, 2
    if buf[pos + 1] & 0x80:
        raise AssertionError("server frames are never masked: %r" % buf[pos:pos + 16])
    if n == 126:
        if len(buf) - pos < 4:
            return None
        n, off = int.from_bytes(buf[pos + 2:pos + 4], "big"), 4
    elif n == 127:
        if len(buf) - pos < 10:
            return None
        n, off = int.from_bytes(buf[pos + 2:pos + 10], "big"), 10
    if len(buf) - pos < off + n:
        return None
    return buf[pos], buf[pos + off:pos + off + n], off + n


class Pinger(threading.Thread):
    """A plain IRC client that sends PING every interval and keeps the round trip of each PONG. The server is
    judged by the median: one slow round trip can be the test machine's scheduler, a slow median is the server."""

    def __init__(self, port, nick, interval=0.02):
        super().__init__(daemon=True)
        self.irc = Irc(port)
        self.irc.register(nick)
        self.irc.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.interval = interval
        self.rtts = []
        self.error = None
        self.halt = threading.Event()

    def run(self):
        try:
            n = 0
            while not self.halt.is_set():
                n += 1
                token = "rtt%d" % n
                start = time.monotonic()
                self.irc.send("PING :" + token)
                self.irc.expect(lambda l, t=token: " PONG " in l and l.endswith(":" + t), "PONG " + token)
                self.rtts.append(time.monotonic() - start)
                self.halt.wait(self.interval)
        except Exception as e:  # noqa: BLE001 -- reported by finish()
            self.error = e

    def finish(self):
        """Stops pinging; returns (count, median, max) in milliseconds."""
        self.halt.set()
        self.join(WAIT)
        if self.error:
            raise AssertionError("the pinging client failed: %r" % self.error)
        if not self.rtts:
            raise AssertionError("no PING was answered")
        ms = [r * 1000 for r in self.rtts]
        return len(ms), statistics.median(ms), max(ms)


def check_rtt(pinger, what):
    """Stops the pinger and holds its round trips to the bounds above; prints them for the record."""
    count, median, worst = pinger.finish()
    print("%s: %d PINGs, median %.1f ms, max %.1f ms" % (what, count, median, worst))
    if median >= RTT_MEDIAN_MS or worst >= RTT_MAX_MS:
        raise AssertionError("%s: PING round trips median %.1f ms, max %.1f ms" % (what, median, worst))


class LineClient:
    """What every IRC client of the tests does with the lines it reads; send() and line() come from its transport."""

    def expect(self, pred, what):
        """Reads lines until one satisfies pred."""
        seen = []
        deadline = time.time() + WAIT
        while time.time() < deadline:
            line = self.line()
            seen.append(line)
            if pred(line):
                return line
        raise AssertionError("no %s in %r" % (what, seen))

    def expect_numeric(self, num):
        """The next line of this numeric, whether or not tags come before it."""
        return self.expect(lambda l: untagged(l).split(" ")[1:2] == [num], "numeric " + num)

    def register(self, nick, user="u"):
        self.send("NICK " + nick)
        self.send("USER %s 0 * :Real %s" % (user, nick))
        welcome = self.expect_numeric("001")
        self.expect(lambda l: untagged(l).split(" ")[1:2] in (["376"], ["422"]), "end of MOTD")
        return welcome.rsplit(" ", 1)[1]  # nick!user@host


def untagged(line):
    """The line without the IRCv3 tags before it."""
    return line.split(" ", 1)[1] if line.startswith("@") and " " in line else line


def client_socket(port, tls=False, host="127.0.0.1", rcvbuf=None, preamble=b"", source=None):
    """A client's socket to port (connect() takes host, rcvbuf and source), with the preamble sent first (a load
    balancer's PROXY header), then TLS when asked."""
    sock = connect(host, port, rcvbuf, source)
    if preamble:
        sock.sendall(preamble)
    if tls:
        ctx = ssl.create_default_context()
        ctx.check_hostname = False
        ctx.verify_mode = ssl.CERT_NONE
        sock = ctx.wrap_socket(sock)
    return sock


class Irc(LineClient):
    """A line-based IRC client over a plain or TLS socket (client_socket() takes the rest of the arguments)."""

    def __init__(self, port, tls=False, **how):
        self.sock = client_socket(port, tls, **how)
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

    def unread(self):
        """What the server has sent that no line() has read yet, without waiting for more."""
        self.sock.setblocking(False)
        try:
            self.buf += self.sock.recv(65536)
        except BlockingIOError:
            pass
        finally:
            self.sock.settimeout(WAIT)
        return self.buf

    def close(self):
        self.sock.close()


class RawWebSocket:
    """A WebSocket client that sees every frame as it comes: header bits, opcode and payload."""

    def __init__(self, port, protocol=None, headers="", tls=False, **how):
        self.sock = client_socket(port, tls, **how)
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
        return ws_frame(0x81, text.encode())

    def send(self, text):
        self.sock.sendall(self.masked_frame(text))

    def frame(self):
        """(fin, opcode, payload) of the next frame."""
        while True:
            f = parse_frame(self.buf)
            if f:
                first, payload, size = f
                self.buf = self.buf[size:]
                return bool(first & 0x80), first & 0x0F, payload
            data = self.sock.recv(65536)
            if not data:
                raise AssertionError("connection closed")
            self.buf += data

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


def wait_linked(server, peer):
    """Waits until a client on server sees peer in LINKS: the two are one network."""
    probe = Irc(server.ports["irc"])
    probe.register("linkprobe")
    deadline = time.time() + WAIT
    try:
        while time.time() < deadline:
            probe.send("LINKS")
            line = probe.expect(lambda l: l.split(" ")[1:2] == ["365"] or (" 364 " in l and peer.name in l), "LINKS")
            if " 364 " in line:
                return
            time.sleep(0.05)
        raise AssertionError("%s never linked with %s:\n%s" % (server.name, peer.name, server.output()))
    finally:
        probe.send("QUIT")
        probe.close()


def whois_user_host(client, nick):
    """(user, host) of nick in the WHOIS reply (311) that client asks for."""
    client.send("WHOIS " + nick)
    words = client.expect(lambda l: l.split(" ")[1:2] == ["311"], "WHOIS of " + nick).split(" ")
    client.expect_numeric("318")
    return words[4], words[5]


class WsIrc(LineClient):
    """An IRC client over a WebSocket, read line by line as Irc is: every frame must be one whole line of the
    framing the listener and subprotocol give (opcode 1 text, 2 binary), without its line end."""

    def __init__(self, port, protocol, opcode, headers="", **how):
        self.ws = RawWebSocket(port, protocol, headers, **how)
        self.opcode = opcode

    def send(self, line):
        self.ws.send(line)

    def line(self):
        fin, opcode, payload = self.ws.frame()
        if not fin or opcode != self.opcode or payload.endswith(b"\n"):
            raise AssertionError("frame fin=%s opcode=%d %r: want one line in opcode %d" % (fin, opcode, payload,
                                                                                          self.opcode))
        return payload.decode("utf-8", "replace")

    def close(self):
        self.ws.close()
