"""Starting Debian's HAProxy as the load balancer in front of test servers: its configuration of its own in a temp
dir, free loopback ports for its frontends, in the foreground. Imported by the Python harness; run as a program by
the load benchmark:

  haproxy.py --template FILE --port NAME... [--wait SECONDS] [-- WRAPPER...]

The template is the configuration after the global and defaults sections that every balancer started here shares,
with @PORT:NAME@ where each frontend's port goes (HAProxy binds those); @DIR@ names the temp dir. Once every port
listens it prints one line on stdout, "ready pid=PID NAME=PORT...", then passes SIGTERM and SIGINT on to HAProxy,
removes its temp dir and exits with HAProxy's exit status. A start that fails prints why on stderr and exits
with 3."""
import argparse
import os
import re
import subprocess
import sys
import tempfile
import time

import launch

HAPROXY = os.environ.get("HAPROXY_BIN", "/usr/sbin/haproxy")
START_WAIT = 10  # seconds a start may take
# One thread, so that its CPU is one core's and a pinned balancer stays on its core; its connection limit follows
# the descriptor limit it is given. The connect timeout is also
# the pause before a retry: a refused connection to a stopped server is tried again (on another server, with
# redispatch) at once rather than after HAProxy's default second. Relayed IRC connections stay open for as long as
# a test or a benchmark runs.
HEAD = """global
    nbthread 1
defaults
    mode tcp
    timeout connect 200ms
    timeout client 1h
    timeout server 1h
    timeout tunnel 1h
    retries 3
    option redispatch 1
"""


def listening(port):
    """True when a socket listens on port (any address), from the kernel's tables: a probe connection through a
    TCP frontend would open a connection to a server behind it."""
    return any(state == launch.TCP_LISTEN and local == port for _, local, _, state in launch.tcp_sockets())


class Haproxy(launch.InTempDir):
    """One HAProxy with the frontends of a template; always stopped by stop() or the with-block."""

    def __init__(self, template, port_names):
        """template: the configuration's sections after the shared head, with @PORT:NAME@ and @DIR@; port_names:
        the NAMEs, each a free loopback port."""
        self.dir = tempfile.TemporaryDirectory(prefix="haproxy-e2e-")
        self.template = template
        self.port_names = port_names
        self.conf = self.path("haproxy.cfg")
        self.proc = None
        self.ports = {}

    def config(self):
        text = re.sub(r"@PORT:([^@]+)@", lambda m: str(self.ports[m.group(1)]), self.template)
        return HEAD + text.replace("@DIR@", self.dir.name)

    def start(self, wait=START_WAIT, preexec_fn=None, wrapper=()):
        """Starts it (under wrapper, e.g. taskset) and waits until every frontend listens, on other ports again
        while one it picked was taken; preexec_fn runs in the child before HAProxy does."""
        for _ in range(launch.START_ATTEMPTS):
            self.ports = launch.pick_ports({name: "127.0.0.1" for name in self.port_names})
            with open(self.conf, "w") as f:
                f.write(self.config())
            if self.launch(wait, preexec_fn, wrapper):
                return
        raise launch.StartFailed("haproxy: no free ports after %d attempts:\n%s" % (launch.START_ATTEMPTS,
                                                                                    self.output()))

    def launch(self, wait, preexec_fn, wrapper):
        """One start: True once every frontend listens; False when one of its ports was taken."""
        with open(self.path("output.log"), "wb") as log:
            self.proc = subprocess.Popen(list(wrapper) + [HAPROXY, "-db", "-f", self.conf], stdout=log,
                                         stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL, preexec_fn=preexec_fn)
        deadline = time.time() + wait
        while not all(listening(port) for port in self.ports.values()):
            if self.proc.poll() is not None:
                if "cannot bind socket" in self.output() or "Address already in use" in self.output():
                    return False
                raise launch.StartFailed("haproxy exited early:\n" + self.output())
            if time.time() > deadline:
                self.stop()
                raise launch.StartFailed("haproxy does not listen on %s:\n%s" % (sorted(self.ports.values()),
                                                                                self.output()))
            time.sleep(0.02)
        return True

    def output(self):
        return launch.read_log(self.path("output.log"))

    def stop(self):
        """SIGTERM (HAProxy's hard stop: its connections end with it), then SIGKILL if it does not go. The exit
        status."""
        return launch.stop(self.proc, START_WAIT) if self.proc else None


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--template", required=True)
    ap.add_argument("--port", action="append", default=[])
    ap.add_argument("--wait", type=float, default=START_WAIT)
    ap.add_argument("wrapper", nargs="*")
    args = ap.parse_args()
    with open(args.template) as f:
        balancer = Haproxy(f.read(), args.port)
    return launch.serve(balancer, lambda: balancer.start(args.wait, launch.die_with_parent, args.wrapper))


if __name__ == "__main__":
    sys.exit(main())
