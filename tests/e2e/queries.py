"""Tables of IRC exchanges for the queries and user commands of quorvane: python3 queries.py CASE (the names are the
test_ functions). Registered tables run as in channels.py; a table of a client before its registration lists, per
case, the lines one fresh connection sends and exactly the lines it must receive, the PING round trip closing each
case as there."""
import sys

from channels import EXTRA, LISTENS, SERVER_NAME, compare, connect, received, run, until_error
from harness import Server, stop_cleanly


def unregistered(cases, listens=None, extra=""):
    """cases: (name, [lines sent], [lines received]); a received ERROR ends the case with the connection."""
    with Server(listens or LISTENS, extra=EXTRA + extra) as server:
        transports = list((listens or LISTENS).keys())
        for i, (name, lines, want) in enumerate(cases):
            client = connect(server, transports[i % len(transports)])
            for line in lines:
                client.send(line)
            got = until_error(client) if want and want[-1].startswith("ERROR ") else received(client)
            compare(name, "*", want, got, {})
            client.close()
        stop_cleanly(server)


def test_registration_errors():
    """USER with too few parameters or an empty real name is refused with 461 and leaves the client unregistered
    (451 to a command of registered clients)."""
    refused = [":{me} 461 ann USER :Not enough parameters", ":{me} 451 ann :You have not registered"]
    unregistered([
        ("empty real name", ["NICK ann", "USER u 0 * :", "LUSERS"], refused),
        ("three parameters", ["NICK ann", "USER u 0 *", "LUSERS"], refused),
        ("empty user name", ["NICK ann", "USER : 0 * :Real", "LUSERS"], refused),
    ])


if __name__ == "__main__":
    name = sys.argv[1]
    globals()["test_" + name]()
    print("ok", name)
