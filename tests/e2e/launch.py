"""Starting a test server: free ports outside the ephemeral range, its configuration, the wait for its listeners,
and a fresh start on other ports when one was taken. Imported by the Python harness; run as a program by the
other harnesses and the load benchmark:

  launch.py --server BIN --modules DIR --template FILE --config FILE --log FILE [--port NAME[=IP]]...
            [--wait SECONDS] [--attempts N] [-- WRAPPER...]

The template is the configuration with @PORT:NAME@ where each listener's port goes (a listener on IP binds
there; 127.0.0.1 when none is given). Once every port is open it prints one line on stdout,
"ready pid=PID NAME=PORT...", then passes SIGTERM, SIGINT and SIGHUP on to the server and exits with its exit
status (128 + the signal when a signal ended it). A start that fails prints why on stderr and exits with 3."""
import argparse
import ctypes
import os
import random
import re
import signal
import socket
import subprocess
import sys
import time

# Starts on freshly picked ports before a caller gives up on finding free ones.
START_ATTEMPTS = 5
# The exit status of a start that failed, beside any status of the server's own.
START_FAILED = 3
PR_SET_PDEATHSIG = 1  # prctl(2)


def ephemeral_range():
    try:
        with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
            low, high = (int(x) for x in f.read().split())
            return low, high
    except (OSError, ValueError):
        return 32768, 60999


def free_port(host="127.0.0.1", taken=()):
    """A port nothing is bound to and not in taken, picked at random outside the kernel's ephemeral range: a port
    from bind(0) is an ephemeral one, which the client socket of a test running beside this one may be given as
    its local port before our server binds it."""
    low, high = ephemeral_range()
    pool = range(10000, low) if low > 11000 else range(high + 1, 65536)
    family = socket.AF_INET6 if ":" in host else socket.AF_INET
    for _ in range(100):
        port = random.choice(pool)
        if port in taken:
            continue
        with socket.socket(family) as s:
            try:
                s.bind((host, port))
                return port
            except OSError:
                continue
    with socket.socket(family) as s:
        s.bind((host, 0))
        return s.getsockname()[1]


# States of a TCP socket in /proc/net/tcp: listening; its descriptor closed, waiting out the last segments.
TCP_LISTEN = 0x0A
TCP_TIME_WAIT = 6


def tcp_sockets():
    """(inode, local port, remote port, state) of every TCP socket of this network namespace."""
    found = []
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            with open(table) as f:
                rows = f.read().splitlines()[1:]
        except OSError:
            continue
        for row in rows:
            cols = row.split()
            found.append((int(cols[9]), int(cols[1].rsplit(":", 1)[1], 16), int(cols[2].rsplit(":", 1)[1], 16),
                          int(cols[3], 16)))
    return found


def bind_host(ip):
    """The address a listener on ip binds, for the check that its port is free."""
    return {"*": "::"}.get(ip, ip)


def probe_host(ip):
    """The address a client reaches a listener on ip at: a wildcard listener on the IPv4 loopback."""
    return "127.0.0.1" if ip in ("*", "::", "0.0.0.0") else ip


def pick_ports(ips):
    """A distinct free port for each listener: name -> its IP. Two listeners on one port would be refused as a
    listener defined twice, not reported as a port in use."""
    ports = {}
    for name, ip in ips.items():
        ports[name] = free_port(bind_host(ip), set(ports.values()))
    return ports


def read_log(path):
    with open(path, encoding="utf-8", errors="replace") as f:
        return f.read()


class InTempDir:
    """A server process with a temp dir of its own (self.dir): path() names a file there; the with-block starts
    it, then stops it and removes the dir."""

    def path(self, name):
        return os.path.join(self.dir.name, name)

    def __enter__(self):
        self.start()
        return self

    def __exit__(self, *exc):
        self.stop()
        self.dir.cleanup()


class StartFailed(AssertionError):
    """The server did not come up; the message holds its log."""


def launch_once(cmd, log_path, ips, ports, wait, preexec_fn=None, cwd=None):
    """One start in cwd (None: ours): the process once it has logged every listener open and each accepts a
    connection; None when a port was taken, after the process has exited."""
    # Read through handles of its own: a seek on the server's shared offset would move where it writes.
    with open(log_path, "wb") as log:
        proc = subprocess.Popen(cmd, stderr=log, preexec_fn=preexec_fn, cwd=cwd)
    deadline = time.time() + wait
    while True:
        err = read_log(log_path)
        if "LISTEN_FAILED" in err:
            proc.wait(wait)
            if "Address already in use" in err:
                return None
            raise StartFailed("the server could not listen:\n" + err)
        opened = [line for line in err.splitlines() if " LISTEN_OPEN " in line]
        if all(any(re.search(r":%d( |$)" % port, line) for line in opened) for port in ports.values()):
            break
        if proc.poll() is not None:
            raise StartFailed("server exited early:\n" + err)
        if time.time() > deadline:
            stop(proc, wait)
            raise StartFailed("server does not listen on %s:\n%s" % (sorted(ports.values()), err))
        time.sleep(0.02)
    # Logged open is bound and listening; a connect on each shows the loop accepts.
    for name, port in ports.items():
        socket.create_connection((probe_host(ips[name]), port), timeout=wait).close()
    return proc


def start(cmd, log_path, ips, configure, wait, ports=None, attempts=START_ATTEMPTS, preexec_fn=None, cwd=None):
    """Starts the server of cmd with its stderr in log_path; ips: listener name -> IP. configure(ports) writes the
    configuration for those ports; ports, when given, are the first attempt's (already configured). The process
    and the ports it listens on; raises StartFailed."""
    for attempt in range(attempts):
        if ports is None:
            ports = pick_ports(ips)
            configure(ports)
        proc = launch_once(cmd, log_path, ips, ports, wait, preexec_fn, cwd)
        if proc:
            return proc, ports
        ports = None
    raise StartFailed("no free ports after %d attempts:\n%s" % (attempts, read_log(log_path)))


def stop(proc, wait):
    """SIGTERM, then SIGKILL after wait seconds; the exit status."""
    if proc.poll() is not None:
        return proc.returncode
    proc.send_signal(signal.SIGTERM)
    try:
        return proc.wait(wait)
    except subprocess.TimeoutExpired:
        proc.kill()
        return proc.wait()


def die_with_parent():
    """In the server before it runs: a launcher killed outright takes its server with it (PR_SET_PDEATHSIG)."""
    ctypes.CDLL(None, use_errno=True).prctl(PR_SET_PDEATHSIG, signal.SIGKILL)


def serve(server, start):
    """The program of a launcher of servers in temp dirs (an InTempDir with proc and ports): start() brings server
    up, then one line on stdout says "ready pid=PID NAME=PORT...", SIGTERM and SIGINT pass on to it, and its temp
    dir goes when it has ended. Its exit status (128 + the signal when a signal ended it), or START_FAILED after
    the reason on stderr."""
    with server.dir:
        try:
            start()
        except (StartFailed, OSError) as e:
            print(e, file=sys.stderr)
            return START_FAILED
        for sig in (signal.SIGTERM, signal.SIGINT):
            signal.signal(sig, lambda s, _f: server.proc.send_signal(s))
        print("ready pid=%d %s" % (server.proc.pid, " ".join("%s=%d" % kv for kv in server.ports.items())),
              flush=True)
        rc = server.proc.wait()
    return 128 - rc if rc < 0 else rc


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--server", required=True)
    ap.add_argument("--modules", required=True)
    ap.add_argument("--template", required=True)
    ap.add_argument("--config", required=True)
    ap.add_argument("--log", required=True)
    ap.add_argument("--port", action="append", default=[], help="NAME or NAME=IP")
    ap.add_argument("--wait", type=float, default=10)
    ap.add_argument("--attempts", type=int, default=START_ATTEMPTS)
    ap.add_argument("wrapper", nargs="*")
    args = ap.parse_args()
    ips = dict((p.split("=", 1) + ["127.0.0.1"])[:2] for p in args.port)
    with open(args.template) as f:
        template = f.read()

    def configure(ports):
        text = re.sub(r"@PORT:([^@]+)@", lambda m: str(ports[m.group(1)]), template)
        with open(args.config, "w") as f:
            f.write(text)

    cmd = args.wrapper + [args.server, "-c", args.config, "-m", args.modules]
    try:
        proc, ports = start(cmd, args.log, ips, configure, args.wait, attempts=args.attempts,
                            preexec_fn=die_with_parent)
    except (StartFailed, OSError, KeyError) as e:
        print(e, file=sys.stderr)
        return START_FAILED
    for sig in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
        signal.signal(sig, lambda s, _f: proc.send_signal(s))
    print("ready pid=%d %s" % (proc.pid, " ".join("%s=%d" % kv for kv in ports.items())), flush=True)
    rc = proc.wait()
    return 128 - rc if rc < 0 else rc


if __name__ == "__main__":
    sys.exit(main())
