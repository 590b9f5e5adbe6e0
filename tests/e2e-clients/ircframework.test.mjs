// irc-framework, a client library written elsewhere, over its WebSocket transport, with the capabilities it asks
// for: its messages carry the server's time, a message id and the sender's client-only tags, echo-message returns
// its own, and the replies to its labelled commands come back labelled, several in one batch that it takes apart.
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

// The capabilities irc-framework asks for among those the server offers, echo-message by its option and
// labeled-response as an extra one.
const WANTED_CAPS = [
  "server-time", "message-tags", "echo-message", "multi-prefix", "away-notify", "invite-notify", "batch",
  "labeled-response", "userhost-in-names", "cap-notify",
];
// A time tag within this of the test's clock is the server's own time; both run on the same machine.
const CLOCK_SLACK_MS = 5 * 60 * 1000;

const CASES = [
  { name: "text.ircv3.net on a binary listener", listener: "binary", protocol: "text.ircv3.net" },
  { name: "no subprotocol on a text listener", listener: "text", protocol: undefined },
];

for (const c of CASES) {
  test(`irc-framework: ${c.name}`, { timeout: 60000 }, () =>
    withCleanup(async (defer) => {
      const server = await startServer(
        [
          { name: "plain", ip: "127.0.0.1" },
          { name: "text", ip: "127.0.0.1", websocket: { type: "text" } },
          { name: "binary", ip: "127.0.0.1", websocket: { type: "binary" } },
        ],
        { tag: "ircfw" },
      );
      defer(() => server.stop());

      const bot = new IRC.Client();
      const raw = [];
      bot.on("raw", (e) => raw.push(e));
      defer(() => bot.quit("test over"));
      bot.requestCap("labeled-response");
      const registered = once(bot, "registered");
      bot.connect({
        host: "127.0.0.1",
        port: server.ports[c.listener],
        nick: "fwbot",
        username: "fwbot",
        gecos: "irc-framework",
        transport: websocketTransport,
        websocket_protocol: c.protocol,
        auto_reconnect: false,
        ping_interval: 0,
        enable_echomessage: true,
      });
      const closed = once(bot, "close");
      await withDeadline(Promise.race([registered, closed.then(() => Promise.reject(new Error("closed before registering")))]), WAIT_MS, "irc-framework registration");
      assert.equal(bot.user.nick, "fwbot");
      for (const cap of WANTED_CAPS) assert.ok(bot.network.cap.isEnabled(cap), `irc-framework has ${cap} on`);

      const joined = once(bot, "join", (e) => e.nick === "fwbot" && e.channel === "#fw");
      bot.join("#fw");
      await withDeadline(joined, WAIT_MS, "irc-framework's own JOIN");

      const tcp = await TcpIrcClient.connect({ port: server.ports.plain, label: "tcp" });
      defer(() => tcp.close());
      await tcp.register("plainpal");
      await tcp.join("#fw");

      const text = "to irc-framework: ça marche ✓";
      const message = once(bot, "message", (e) => e.target === "#fw");
      tcp.send(`@+draft/react=👍;+example.com/n=1 PRIVMSG #fw :${text}`);
      const got = await withDeadline(message, WAIT_MS, "irc-framework receiving the channel message");
      assert.equal(got.nick, "plainpal");
      assert.equal(got.message, text);
      assert.equal(got.type, "privmsg");
      assert.equal(got.tags["+draft/react"], "👍");
      assert.equal(got.tags["+example.com/n"], "1");
      assert.equal(typeof got.time, "number", "the message carries server-time");
      assert.match(got.tags.msgid, /^[0-9a-v]{20}\d+$/, "the message carries its id");
      assert.ok(Math.abs(got.time - Date.now()) < CLOCK_SLACK_MS, `server-time ${got.time} is now`);

      const echoed = once(bot, "message", (e) => e.nick === "fwbot" && e.target === "#fw");
      bot.say("#fw", "and back from irc-framework");
      await tcp.waitFor((l) => l.text === ":fwbot!~fwbot@127.0.0.1 PRIVMSG #fw :and back from irc-framework", "irc-framework's message");
      const echo = await withDeadline(echoed, WAIT_MS, "irc-framework's own message echoed");
      assert.equal(echo.message, "and back from irc-framework");
      assert.equal(typeof echo.time, "number", "the echo carries server-time");

      // One labelled line: the echo of a labelled message carries the label.
      const labelledEcho = once(bot, "message", (e) => e.nick === "fwbot" && e.message === "labelled");
      bot.raw("@label=fw1 PRIVMSG #fw :labelled");
      // The whole line: the others' copy carries no label.
      await tcp.waitFor((l) => l.text === ":fwbot!~fwbot@127.0.0.1 PRIVMSG #fw :labelled", "the labelled message");
      const mine = await withDeadline(labelledEcho, WAIT_MS, "irc-framework's labelled message echoed");
      assert.equal(mine.tags.label, "fw1");

      // Several: WHOIS in one labeled-response batch, which irc-framework unpacks into its whois event.
      const batch = once(bot, "batch start labeled-response");
      const whois = once(bot, "whois", (e) => e.nick === "plainpal");
      bot.raw("@label=fw2 WHOIS plainpal");
      const opened = await withDeadline(batch, WAIT_MS, "the labeled-response batch");
      assert.deepEqual(opened.commands.map((cmd) => cmd.command), ["311", "319", "312", "317", "318"]);
      const start = raw.find((e) => e.from_server && new RegExp(`^@label=fw2(;\\S+)? \\S+ BATCH \\+${opened.id} labeled-response$`).test(e.line));
      assert.ok(start, "the batch's start carries the label");
      const info = await withDeadline(whois, WAIT_MS, "irc-framework's whois from the batch");
      assert.equal(info.ident, "~plainpal");
      assert.equal(info.channels, "#fw");

      // None: a labelled command without a reply is acknowledged.
      const acked = new Promise((resolve) => bot.on("raw", (e) => e.from_server && /^@label=fw3(;\S+)? \S+ ACK$/.test(e.line) && resolve()));
      bot.raw("@label=fw3 PONG :nothing");
      await withDeadline(acked, WAIT_MS, "the ACK of a labelled PONG");

      const away = once(bot, "away", (e) => e.nick === "plainpal");
      tcp.send("AWAY :out for lunch");
      const told = await withDeadline(away, WAIT_MS, "irc-framework told of the AWAY");
      assert.equal(told.message, "out for lunch");
      assert.ok(raw.every((e) => !e.line.includes("\r") && !e.line.includes("\n")), "no line end inside a received line");
    }),
  );
}
