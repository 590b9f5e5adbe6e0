"""Tables of IRC exchanges for the channel modes beside those of channels.py (exceptions, invite exceptions, mutes,
no CTCP): python3 channel_modes.py CASE (the names are the test_ functions). The tables run as in channels.py."""
import sys

from channels import MIXED, each, joined, run

ALL = ("alice", "bob", "carol")


def test_exceptions():
    """A ban exception (+e) lets the clients it matches join and speak past the bans; its list answers with 348
    and 349, and only an operator changes it."""
    run(MIXED, [
        ("alice", "JOIN #x", joined("alice", "#x", "@alice")),
        ("alice", "MODE #x +b carol", {"alice": [":{alice} MODE #x +b carol!*@*"]}),
        ("carol", "JOIN #x", {"carol": [":{me} 474 carol #x :Cannot join channel (+b)"]}),
        ("alice", "MODE #x +e c*", {"alice": [":{alice} MODE #x +e c*!*@*"]}),
        ("carol", "JOIN #x", joined("carol", "#x", "@alice carol", ["alice"])),
        ("alice", "MODE #x +b *!*@127.0.0.1", each(":{alice} MODE #x +b *!*@127.0.0.1", ("alice", "carol"))),
        ("carol", "PRIVMSG #x :excepted", {"alice": [":{carol} PRIVMSG #x :excepted"]}),
        ("bob", "JOIN #x", {"bob": [":{me} 474 bob #x :Cannot join channel (+b)"]}),
        ("alice", "MODE #x e", {"alice": [":{me} 348 alice #x c*!*@* alice {ts}",
                                          ":{me} 349 alice #x :End of channel exception list"]}),
        ("bob", "MODE #x +e", {"bob": [":{me} 348 bob #x c*!*@* alice {ts}",
                                       ":{me} 349 bob #x :End of channel exception list"]}),
        ("carol", "MODE #x -e c*!*@*", {"carol": [":{me} 482 carol #x :You're not channel operator"]}),
        ("alice", "MODE #x +e c*!*@*", {}),
        ("alice", "MODE #x -e C*", each(":{alice} MODE #x -e c*!*@*", ("alice", "carol"))),
        ("carol", "PRIVMSG #x :banned now", {"carol": [":{me} 404 carol #x :Cannot send to channel"]}),
        ("alice", "MODE #x e", {"alice": [":{me} 349 alice #x :End of channel exception list"]}),
    ])


def test_invite_exceptions():
    """An invite exception (+I) lets the clients it matches into a +i channel; its list answers with 346 and
    347."""
    run(MIXED, [
        ("alice", "JOIN #i", joined("alice", "#i", "@alice")),
        ("alice", "MODE #i +iI b*", {"alice": [":{alice} MODE #i +iI b*!*@*"]}),
        ("bob", "JOIN #i", joined("bob", "#i", "@alice bob", ["alice"])),
        ("carol", "JOIN #i", {"carol": [":{me} 473 carol #i :Cannot join channel (+i)"]}),
        ("carol", "MODE #i I", {"carol": [":{me} 346 carol #i b*!*@* alice {ts}",
                                          ":{me} 347 carol #i :End of Channel Invite Exception List"]}),
        ("bob", "MODE #i +I carol", {"bob": [":{me} 482 bob #i :You're not channel operator"]}),
        ("alice", "MODE #i -I b*!*@*", each(":{alice} MODE #i -I b*!*@*")),
        ("bob", "PART #i", each(":{bob} PART #i")),
        ("bob", "JOIN #i", {"bob": [":{me} 473 bob #i :Cannot join channel (+i)"]}),
    ])


def test_mute():
    """The extended ban m:mask silences the members it matches, and outsiders, while they are not voiced; it keeps
    no one out, an operator is never silenced, and an exception m:mask lifts it."""
    run(MIXED, [
        ("alice", "JOIN #m", joined("alice", "#m", "@alice")),
        ("bob", "JOIN #m", joined("bob", "#m", "@alice bob", ["alice"])),
        ("alice", "MODE #m +b m:bob", each(":{alice} MODE #m +b m:bob!*@*")),
        ("bob", "PRIVMSG #m :muted", {"bob": [":{me} 404 bob #m :Cannot send to channel"]}),
        ("bob", "NOTICE #m :muted", {}),
        ("bob", "NICK bobby", {"bob": [":{me} 435 bob bobby #m :Cannot change nickname while banned on channel"]}),
        ("carol", "JOIN #m", joined("carol", "#m", "@alice bob carol", ["alice", "bob"])),
        ("carol", "PRIVMSG #m :not me", each(":{carol} PRIVMSG #m :not me")),
        ("alice", "MODE #m +v bob", each(":{alice} MODE #m +v bob", ALL)),
        ("bob", "PRIVMSG #m :voiced", each(":{bob} PRIVMSG #m :voiced", ("alice", "carol"))),
        ("alice", "MODE #m +bb m:*!*@* m:", each(":{alice} MODE #m +b m:*!*@*", ALL)),
        ("alice", "PRIVMSG #m :operator", each(":{alice} PRIVMSG #m :operator", ("bob", "carol"))),
        ("carol", "PRIVMSG #m :muted", {"carol": [":{me} 404 carol #m :Cannot send to channel"]}),
        ("alice", "MODE #m +e carol", each(":{alice} MODE #m +e carol!*@*", ALL)),
        ("carol", "PRIVMSG #m :a ban exception", {"carol": [":{me} 404 carol #m :Cannot send to channel"]}),
        ("alice", "MODE #m +e m:CAROL", each(":{alice} MODE #m +e m:CAROL!*@*", ALL)),
        ("carol", "PRIVMSG #m :a mute exception", each(":{carol} PRIVMSG #m :a mute exception", ("alice", "bob"))),
        ("alice", "MODE #m b", {"alice": [":{me} 367 alice #m m:bob!*@* alice {ts}",
                                          ":{me} 367 alice #m m:*!*@* alice {ts}",
                                          ":{me} 368 alice #m :End of channel ban list"]}),
        ("alice", "MODE #m -bb m:BOB!*@* m:*", each(":{alice} MODE #m -bb m:bob!*@* m:*!*@*", ALL)),
        ("alice", "MODE #m -v bob", each(":{alice} MODE #m -v bob", ALL)),
        ("bob", "PRIVMSG #m :free", each(":{bob} PRIVMSG #m :free", ("alice", "carol"))),
    ])


def test_no_ctcp():
    """+C keeps every CTCP but ACTION out of the channel, from operators too; messages to users and plain text
    pass."""
    run(MIXED, [
        ("alice", "JOIN #n", joined("alice", "#n", "@alice")),
        ("bob", "JOIN #n", joined("bob", "#n", "@alice bob", ["alice"])),
        ("alice", "MODE #n +C", each(":{alice} MODE #n +C")),
        ("alice", "MODE #n", {"alice": [":{me} 324 alice #n +Cnt", ":{me} 329 alice #n {ts}"]}),
        ("bob", "PRIVMSG #n :\x01ACTION waves\x01", {"alice": [":{bob} PRIVMSG #n :\x01ACTION waves\x01"]}),
        ("bob", "PRIVMSG #n :\x01VERSION\x01", {"bob": [":{me} 404 bob #n :Cannot send to channel"]}),
        ("bob", "PRIVMSG #n :\x01ACTIONS\x01", {"bob": [":{me} 404 bob #n :Cannot send to channel"]}),
        ("alice", "PRIVMSG #n :\x01PING 1\x01", {"alice": [":{me} 404 alice #n :Cannot send to channel"]}),
        ("bob", "NOTICE #n :\x01VERSION one\x01", {}),
        ("bob", "PRIVMSG #n :text \x01inside", {"alice": [":{bob} PRIVMSG #n :text \x01inside"]}),
        ("bob", "PRIVMSG alice :\x01VERSION\x01", {"alice": [":{bob} PRIVMSG alice :\x01VERSION\x01"]}),
        ("alice", "MODE #n -C", each(":{alice} MODE #n -C")),
        ("bob", "PRIVMSG #n :\x01VERSION\x01", {"alice": [":{bob} PRIVMSG #n :\x01VERSION\x01"]}),
    ])


if __name__ == "__main__":
    name = sys.argv[1]
    globals()["test_" + name]()
    print("ok", name)
