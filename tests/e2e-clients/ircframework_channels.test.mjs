// irc-framework as a channel operator over WebSocket: it reads the server's PREFIX and CHANMODES, and parses
// its modes, names, bans, WHO, WHOIS and LIST the way they are sent.
import { test } from "node:test";
import assert from "node:assert/strict";
import { createRequire } from "node:module";
import WebSocket from "ws";
import { once, startServer, TcpIrcClient, withCleanup, withDeadline, WAIT_MS } from "./harness.mjs";

const require = createRequire(import.meta.url);
const IRC = require("irc-framework");
const websocketTransport = require("irc-framework/src/transports/websocket");

// Node 20 has no WebSocket of its own; the transport expects the browser's global one.
globalThis.WebSocket = WebSocket;

// A callback-taking irc-framework query as a promise with a deadline.
function ask(what, start) {
  return withDeadline(new Promise((resolve) => start(resolve)), WAIT_MS, what);
}

function modesOf(users) {
  return Object.fromEntries(users.map((u) => [u.nick, u.modes ?? u.channel_modes]));
}

test("irc-framework: channel modes, names, bans, WHO, WHOIS and LIST", { timeout: 60000 }, () =>
  withCleanup(async (defer) => {
    const server = await startServer(
      [
        { name: "plain", ip: "127.0.0.1" },
        { name: "text", ip: "127.0.0.1", websocket: { type: "text" } },
      ],
      { tag: "ircfwchan" },
    );
    defer(() => server.stop());

    const bot = new IRC.Client();
    defer(() => bot.quit("test over"));
    const registered = once(bot, "registered");
    bot.connect({
      host: "127.0.0.1",
      port: server.ports.text,
      nick: "fwop",
      username: "fwop",
      gecos: "irc-framework",
      transport: websocketTransport,
      auto_reconnect: false,
      ping_interval: 0,
    });
    await withDeadline(registered, WAIT_MS, "irc-framework registration");
    assert.deepEqual(bot.network.options.PREFIX, [
      { symbol: "@", mode: "o" },
      { symbol: "+", mode: "v" },
    ]);
    assert.deepEqual(bot.network.options.CHANMODES, ["beI", "k", "l", "Cimnst"]);

    const joined = once(bot, "join", (e) => e.nick === "fwop" && e.channel === "#ops");
    bot.join("#ops");
    await withDeadline(joined, WAIT_MS, "irc-framework's own JOIN");

    const pal = await TcpIrcClient.connect({ port: server.ports.plain, label: "pal" });
    defer(() => pal.close());
    await pal.register("pal");
    await pal.join("#ops");

    // Parameters go with the right letters only if CHANMODES and PREFIX say which letters take one.
    const changed = once(bot, "mode", (e) => e.target === "#ops" && e.nick === "fwop");
    bot.mode("#ops", "+kv-t+l", ["sesame", "pal", "9"]);
    const mode = await withDeadline(changed, WAIT_MS, "the MODE irc-framework set");
    assert.deepEqual(mode.modes.map((m) => [m.mode, m.param]), [
      ["+k", "sesame"],
      ["+v", "pal"],
      ["-t", null],
      ["+l", "9"],
    ]);
    await pal.waitFor((l) => l.text.startsWith(":fwop!") && l.text.endsWith(" MODE #ops +kv-t+l sesame pal 9"), "the MODE");

    const names = once(bot, "userlist", (e) => e.channel === "#ops");
    bot.raw("NAMES #ops");
    assert.deepEqual(modesOf((await withDeadline(names, WAIT_MS, "NAMES")).users), { fwop: ["o"], pal: ["v"] });

    bot.ban("#ops", "spam*");
    const bans = await ask("the ban list", (cb) => bot.banlist("#ops", cb));
    assert.deepEqual(bans.bans.map((b) => [b.banned, b.banned_by]), [["spam*!*@*", "fwop"]]);

    pal.send("AWAY :out for lunch");
    await pal.waitFor((l) => l.text.includes(" 306 pal "), "306");
    const who = await ask("WHO #ops", (cb) => bot.who("#ops", cb));
    const byNick = Object.fromEntries(who.users.map((u) => [u.nick, u]));
    assert.deepEqual(modesOf(who.users), { fwop: ["o"], pal: ["v"] });
    assert.equal(byNick.fwop.away, false);
    assert.equal(byNick.pal.away, true);
    const whois = await ask("WHOIS pal", (cb) => bot.whois("pal", cb));
    assert.equal(whois.away, "out for lunch");
    assert.equal(whois.channels, "+#ops");

    bot.setTopic("#ops", "ops only");
    await pal.waitFor((l) => l.text.endsWith(" TOPIC #ops :ops only"), "the TOPIC");
    const listed = once(bot, "channel list");
    bot.list();
    assert.deepEqual((await withDeadline(listed, WAIT_MS, "LIST")).map((c) => [c.channel, c.num_users, c.topic]), [
      ["#ops", 2, "ops only"],
    ]);

    const kicked = once(bot, "kick", (e) => e.kicked === "pal");
    bot.raw("KICK #ops pal :enough");
    const kick = await withDeadline(kicked, WAIT_MS, "irc-framework's KICK event");
    assert.equal(kick.message, "enough");
    await pal.waitFor((l) => l.text.startsWith(":fwop!") && l.text.endsWith(" KICK #ops pal :enough"), "the KICK");
  }),
);
