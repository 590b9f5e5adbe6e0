"""Starting the IRC servers from Debian that stand as the network behind a gateway (ngircd, InspIRCd), each only
as that network: a configuration of its own in a temp dir, free loopback ports, WebIRC for 127.0.0.1, server links.
Imported by the Python harness; run as a program by the other harnesses and the load benchmark:

  ircd.py KIND NAME [--webirc PASSWORD] [--tls CERTIFICATE KEY] [--wait SECONDS]

KIND is ngircd or inspircd, NAME its server name; --tls (inspircd only) adds a TLS client port. Once it accepts
clients it prints one line on stdout, "ready pid=PID irc=PORT [servers=PORT] [tls=PORT]", then passes SIGTERM
and SIGINT on to the server, removes its temp dir and exits with the server's exit status. A start that fails
prints why on stderr and exits with 3."""
import argparse
import itertools
import os
import resource
import socket
import subprocess
import sys
import tempfile
import time

import launch

NGIRCD = os.environ.get("NGIRCD_BIN", "/usr/sbin/ngircd")
INSPIRCD = os.environ.get("INSPIRCD_BIN", "/usr/sbin/inspircd")
WEBIRC_PASSWORD = "webirc-e2e"  # the WebIRC password every upstream started here accepts from 127.0.0.1
START_WAIT = 10  # seconds a start may take


class Upstream(launch.InTempDir):
    """One upstream IRC server in the foreground; the servers joined by link() are one network, the one that starts
    second connecting to the one already running. Always stopped by stop() or the with-block."""

    def __init__(self, name, webirc=WEBIRC_PASSWORD, tls=None, password=None):
        self.name = name  # its server name, e.g. "irc1.e2e.test"
        self.webirc = webirc  # None: no WebIRC at all
        self.password = password  # the server password every client must send with PASS, or None
        self.tls = tls  # (certificate, key): a TLS client port "tls" beside the plain one
        self.dir = tempfile.TemporaryDirectory(prefix="upstream-e2e-")
        self.links = []  # (peer, whether this one connects out to it)
        self.pick_ports()
        self.proc = None

    def link(self, peer):
        """Joins this server and a peer that is not started yet: the peer connects to this one when it starts."""
        self.links.append((peer, False))
        peer.links.append((self, True))

    def pick_ports(self):
        kinds = self.port_kinds + (("tls",) if self.tls else ())
        self.ports = {kind: launch.free_port() for kind in kinds}

    def start(self, wait=START_WAIT, preexec_fn=None):
        """Starts it and waits until it accepts clients, on other ports again while one it picked was taken;
        preexec_fn runs in the child before the server does."""
        for attempt in range(launch.START_ATTEMPTS):
            if attempt:
                self.pick_ports()
            with open(self.conf_path, "w") as f:
                f.write(self.config())
            if self.launch(wait, preexec_fn):
                return
        raise launch.StartFailed("%s: no free ports after %d attempts:\n%s"
                                 % (self.name, launch.START_ATTEMPTS, self.output()))

    def launch(self, wait, preexec_fn=None):
        """One start: True once it accepts clients; False when one of its ports was taken."""
        def child():
            # InspIRCd 3.15 with its TLS module can crash on its way out at SIGTERM: no core file in the tree.
            resource.setrlimit(resource.RLIMIT_CORE, (0, 0))
            if preexec_fn:
                preexec_fn()

        with open(self.path("output.log"), "wb") as log:
            self.proc = subprocess.Popen(self.command(), stdout=log, stderr=subprocess.STDOUT,
                                         stdin=subprocess.DEVNULL, preexec_fn=child)
        deadline = time.time() + wait
        while not self.started(self.output()):
            if "Address already in use" in self.output():
                self.stop()
                return False
            if self.proc.poll() is not None:
                raise launch.StartFailed("%s exited early:\n%s" % (self.name, self.output()))
            if time.time() > deadline:
                self.stop()
                raise launch.StartFailed("%s does not start:\n%s" % (self.name, self.output()))
            time.sleep(0.02)
        for port in self.ports.values():
            socket.create_connection(("127.0.0.1", port), timeout=wait).close()
        return True

    def output(self):
        return launch.read_log(self.path("output.log"))

    def stop(self):
        """SIGTERM, then SIGKILL if it does not go; its clients' connections end with it. The exit status."""
        return launch.stop(self.proc, START_WAIT) if self.proc else None


class Ngircd(Upstream):
    """ngircd: clients and linking servers share its one port; WebIRC needs only its password."""

    port_kinds = ("irc",)

    @property
    def conf_path(self):
        return self.path("ngircd.conf")

    def command(self):
        return [NGIRCD, "-n", "-f", self.conf_path]

    def started(self, out):
        return "Now listening on [127.0.0.1]:%d" % self.ports["irc"] in out

    def config(self):
        # It reads every *.conf of its include dir and, started as root, runs as nobody: an empty dir of its own
        # for the first, one anyone may write for its PID file.
        os.chmod(self.dir.name, 0o711)
        for sub, mode in (("include", 0o755), ("run", 0o1777)):
            os.makedirs(self.path(sub), exist_ok=True)
            os.chmod(self.path(sub), mode)
        text = ("[Global]\nName = %s\nInfo = e2e upstream\nListen = 127.0.0.1\nPorts = %d\nMotdPhrase = e2e\n"
                "PidFile = %s\nAdminInfo1 = e2e\nAdminInfo2 = e2e\nAdminEMail = e2e@localhost\n"
                % (self.name, self.ports["irc"], self.path("run/ngircd.pid")))
        if self.password:
            text += "Password = %s\n" % self.password
        # No penalties and no per-address limit: every test client comes from 127.0.0.1 and sends at once.
        if self.tls:
            raise ValueError("the ngircd launcher has no TLS port")
        text += "[Limits]\nMaxNickLength = 30\nMaxConnectionsIP = 0\nMaxPenaltyTime = 0\nConnectRetry = 5\n"
        text += "[Options]\nDNS = no\nIdent = no\nPAM = no\nIncludeDir = %s\n" % self.path("include")
        if self.webirc:
            text += "WebircPassword = %s\n" % self.webirc
        for peer, active in self.links:
            text += "[Server]\nName = %s\nHost = 127.0.0.1\n" % peer.name
            if active:
                text += "Port = %d\n" % peer.ports["irc"]
            text += "MyPassword = %s\nPeerPassword = %s\n" % link_passwords(self, peer)
        return text


class Inspircd(Upstream):
    """InspIRCd: clients and linking servers on ports of their own; WebIRC through its cgiirc module, links
    through spanningtree."""

    port_kinds = ("irc", "servers")
    sids = itertools.count(1)

    @property
    def conf_path(self):
        return self.path("inspircd.conf")

    def command(self):
        return [INSPIRCD, "--nofork", "--runasroot", "--nopid", "--config", self.conf_path]

    def started(self, out):
        return "InspIRCd is now running as" in out

    def config(self):
        sid = "%03d" % (next(Inspircd.sids) % 1000)  # each server of a network needs its own id
        text = ('<server name="%s" description="e2e upstream" network="e2enet" id="%s">\n' % (self.name, sid) +
                '<admin name="e2e" nick="e2e" email="e2e@localhost">\n'
                '<bind address="127.0.0.1" port="%d" type="clients">\n' % self.ports["irc"] +
                '<bind address="127.0.0.1" port="%d" type="servers">\n' % self.ports["servers"] +
                '<path configdir="%s" datadir="%s" logdir="%s">\n' % ((self.dir.name,) * 3))
        # Every test client comes from 127.0.0.1 and sends at once: no per-address limit, no fake lag.
        password = ' password="%s"' % self.password if self.password else ""
        text += ('<connect allow="*"' + password + ' timeout="60" pingfreq="120" hardsendq="1048576" '
                 'softsendq="65536" recvq="65536" localmax="100000" globalmax="100000" maxconnwarn="no" fakelag="no" '
                 'commandrate="1000000" threshold="1000000" resolvehostnames="no" useident="no">\n')
        text += '<module name="cgiirc">\n<module name="spanningtree">\n'
        if self.tls:
            # A WebIRC client is secure only while its gateway's own connection is TLS, as sslinfo has it.
            text += ('<module name="ssl_gnutls">\n<module name="sslinfo">\n'
                     '<sslprofile name="e2e" provider="gnutls" certfile="%s" keyfile="%s">\n' % self.tls +
                     '<bind address="127.0.0.1" port="%d" type="clients" sslprofile="e2e">\n' % self.ports["tls"])
        if self.webirc:
            text += '<cgihost type="webirc" password="%s" hash="plaintext" mask="127.0.0.1">\n' % self.webirc
        for peer, active in self.links:
            sendpass, recvpass = link_passwords(self, peer)
            text += ('<link name="%s" ipaddr="127.0.0.1" port="%d" allowmask="127.0.0.0/8" sendpass="%s" '
                     'recvpass="%s" timeout="5s">\n' % (peer.name, peer.ports["servers"], sendpass, recvpass))
            if active:
                text += '<autoconnect period="1s" server="%s">\n' % peer.name
        return text


KINDS = {"ngircd": Ngircd, "inspircd": Inspircd}


def link_passwords(server, peer):
    """(the password server sends, the one it wants from peer) on their link."""
    return "link-" + server.name, "link-" + peer.name


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("kind", choices=sorted(KINDS))
    ap.add_argument("name")
    ap.add_argument("--webirc", default=WEBIRC_PASSWORD)
    ap.add_argument("--tls", nargs=2, metavar=("CERTIFICATE", "KEY"))
    ap.add_argument("--wait", type=float, default=START_WAIT)
    args = ap.parse_args()
    server = KINDS[args.kind](args.name, args.webirc or None, tuple(args.tls) if args.tls else None)
    return launch.serve(server, lambda: server.start(args.wait, launch.die_with_parent))


if __name__ == "__main__":
    sys.exit(main())
