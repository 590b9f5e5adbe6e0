"""Tables of IRC exchanges for the channel commands beside membership and modes (INVITE, LIST): python3
channel_commands.py CASE (the names are the test_ functions). The tables run as in channels.py."""
import sys

from channels import MIXED, each, joined, run

END_INVITES = ":{me} 337 bob :End of /INVITE list"


def test_invites():
    """An invite is good for one JOIN: any invite passes +i, an operator's passes +l and +b too, the key never.
    INVITE alone lists the invites a client holds (336, 337); they end with the channel, and members with
    invite-notify hear of each."""
    run(MIXED, [
        ("alice", "JOIN #v", joined("alice", "#v", "@alice")),
        ("carol", "JOIN #v", joined("carol", "#v", "@alice carol", ["alice"])),
        ("carol", "CAP REQ :invite-notify", {"carol": [":{me} CAP carol ACK :invite-notify"]}),
        ("alice", "MODE #v +il 2", each(":{alice} MODE #v +il 2", ("alice", "carol"))),
        ("bob", "INVITE", {"bob": [END_INVITES]}),
        ("alice", "INVITE bob #v", {"alice": [":{me} 341 alice bob #v"], "bob": [":{alice} INVITE bob :#v"],
                                    "carol": [":{alice} INVITE bob :#v"]}),
        ("alice", "INVITE bob #v", {"alice": [":{me} 341 alice bob #v"], "bob": [":{alice} INVITE bob :#v"],
                                    "carol": [":{alice} INVITE bob :#v"]}),
        ("bob", "INVITE", {"bob": [":{me} 336 bob #v", END_INVITES]}),
        ("bob", "JOIN #v", joined("bob", "#v", "@alice carol bob", ["alice", "carol"])),
        ("bob", "INVITE", {"bob": [END_INVITES]}),
        ("bob", "PART #v", each(":{bob} PART #v", ("alice", "bob", "carol"))),
        ("alice", "MODE #v -il+bk bob sesame", each(":{alice} MODE #v -il+bk bob!*@* sesame", ("alice", "carol"))),
        ("carol", "INVITE bob #v", {"carol": [":{me} 341 carol bob #v"], "bob": [":{carol} INVITE bob :#v"]}),
        ("bob", "JOIN #v sesame", {"bob": [":{me} 474 bob #v :Cannot join channel (+b)"]}),
        ("alice", "INVITE bob #v", {"alice": [":{me} 341 alice bob #v"], "bob": [":{alice} INVITE bob :#v"],
                                    "carol": [":{alice} INVITE bob :#v"]}),
        ("bob", "JOIN #v", {"bob": [":{me} 475 bob #v :Cannot join channel (+k)"]}),
        ("bob", "JOIN #v sesame", joined("bob", "#v", "@alice carol bob", ["alice", "carol"])),
        ("carol", "JOIN #w", joined("carol", "#w", "@carol")),
        ("carol", "INVITE alice #w", {"carol": [":{me} 341 carol alice #w"], "alice": [":{carol} INVITE alice :#w"]}),
        ("carol", "INVITE bob #w", {"carol": [":{me} 341 carol bob #w"], "bob": [":{carol} INVITE bob :#w"]}),
        ("bob", "INVITE", {"bob": [":{me} 336 bob #w", END_INVITES]}),
        ("carol", "PART #w", {"carol": [":{carol} PART #w"]}),
        ("bob", "INVITE", {"bob": [END_INVITES]}),
        ("carol", "JOIN #w", joined("carol", "#w", "@carol")),
        ("carol", "INVITE bob #w", {"carol": [":{me} 341 carol bob #w"], "bob": [":{carol} INVITE bob :#w"]}),
        ("bob", "QUIT", {"bob": ["ERROR :Closing Link: bob[127.0.0.1] (Quit)"],
                         "alice": [":{bob} QUIT :Quit"], "carol": [":{bob} QUIT :Quit"]}),
        ("carol", "PART #w", {"carol": [":{carol} PART #w"]}),
        ("alice", "INVITE", {"alice": [":{me} 337 alice :End of /INVITE list"]}),
    ])


if __name__ == "__main__":
    name = sys.argv[1]
    globals()["test_" + name]()
    print("ok", name)
