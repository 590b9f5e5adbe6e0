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


def listed(nick, *channels):
    """The LIST reply to nick: 321, a 322 for each (channel, members, topic), 323."""
    return {nick: [":{me} 321 %s Channel :Users  Name" % nick] +
            [":{me} 322 %s %s %d :%s" % (nick, name, count, topic) for name, count, topic in channels] +
            [":{me} 323 %s :End of /LIST" % nick]}


APPLE, BANANA, CHERRY = ("#apple", 1, "red"), ("#banana", 2, ""), ("#cherry", 1, "")


def test_list_filters():
    """LIST takes names, masks, !masks and the bounds >n and <n on members, C>n and C<n on the minutes since the
    channel was made, T>n and T<n on the minutes since its topic was set; a channel shown meets them all and
    matches one of the names or masks. A +s channel stays hidden from those not on it."""
    run(MIXED, [
        ("alice", "JOIN #apple", joined("alice", "#apple", "@alice")),
        ("alice", "TOPIC #apple :red", {"alice": [":{alice} TOPIC #apple :red"]}),
        ("bob", "JOIN #banana", joined("bob", "#banana", "@bob")),
        ("carol", "JOIN #banana", joined("carol", "#banana", "@bob carol", ["bob"])),
        ("carol", "JOIN #cherry", joined("carol", "#cherry", "@carol")),
        ("carol", "MODE #cherry +s", {"carol": [":{carol} MODE #cherry +s"]}),
        ("alice", "LIST", listed("alice", APPLE, BANANA)),
        ("alice", "LIST >1", listed("alice", BANANA)),
        ("alice", "LIST <2", listed("alice", APPLE)),
        ("carol", "LIST <2", listed("carol", APPLE, CHERRY)),
        ("alice", "LIST >0,<2", listed("alice", APPLE)),
        ("alice", "LIST *AN*", listed("alice", BANANA)),
        ("alice", "LIST !*an*", listed("alice", APPLE)),
        ("carol", "LIST !#apple,!#b*", listed("carol", CHERRY)),
        ("alice", "LIST #a*,#b?nana", listed("alice", APPLE, BANANA)),
        ("alice", "LIST #banana,#apple,#cherry", listed("alice", BANANA, APPLE)),
        ("alice", "LIST #b*,<2", listed("alice")),
        ("alice", "LIST C<1", listed("alice", APPLE, BANANA)),
        ("alice", "LIST C>1", listed("alice")),
        ("alice", "LIST T<1", listed("alice", APPLE)),
        ("alice", "LIST T>1", listed("alice")),
        ("alice", "LIST >x,C>", listed("alice")),
        ("alice", "LIST :>1 #b*", listed("alice")),
    ])


if __name__ == "__main__":
    name = sys.argv[1]
    globals()["test_" + name]()
    print("ok", name)
