// nginx as a TLS-terminating reverse proxy in front of a WebSocket listener that trusts its Forwarded header.
import { test } from "node:test";
import assert from "node:assert/strict";
import net from "node:net";
import { startServer, startNginx, freePort, makeCertificate, tempDir, TcpIrcClient, wsIrcClient, whois, withCleanup, withDeadline, ircCommand, ircWords, WAIT_MS } from "./harness.mjs";
import { rmSync } from "node:fs";

// Distinct loopback addresses, so that the forwarded address can be told from the proxy's.
const SERVER_IP = "127.0.0.1";
const CLIENT_IP = "127.0.0.2";
const PROXY_LISTEN_IP = "127.0.0.3";
const PROXY_BIND_IP = "127.0.0.4";

// A WebSocket IRC client (npm ws) that connects from CLIENT_IP.
const wsClient = (url, label, headers = {}) => wsIrcClient(url, label, { headers, localAddress: CLIENT_IP });

// The user modes the server reports to the client itself (221 RPL_UMODEIS).
async function ownModes(client, nick) {
  client.send(`MODE ${nick}`);
  const line = await client.waitFor((l) => ircCommand(l.text) === "221", "221 user modes");
  return ircWords(line.text)[2] || "";
}

/* A server with a plain listener for the observer and WebSocket listeners that trust the proxy,
 * one plain and one TLS, and nginx in front sending to `upstream` ("ws" or "tls"). */
async function proxiedSetup(defer, upstream) {
  const server = await startServer(
    [
      { name: "plain", ip: SERVER_IP },
      { name: "ws", ip: SERVER_IP, websocket: { type: "text", forward: PROXY_BIND_IP } },
      { name: "tls", ip: SERVER_IP, tls: true, websocket: { type: "text", forward: PROXY_BIND_IP } },
    ],
    { tag: "nginx-srv" },
  );
  defer(() => server.stop());
  const certDir = tempDir("nginx-cert");
  defer(() => rmSync(certDir, { recursive: true, force: true }));
  const { cert, key } = makeCertificate(certDir);
  const vars = {
    LISTEN_ADDR: PROXY_LISTEN_IP,
    TLS_PORT: await freePort(PROXY_LISTEN_IP),
    PLAIN_PORT: await freePort(PROXY_LISTEN_IP),
    CERT: cert,
    KEY: key,
    UPSTREAM: upstream === "tls" ? `https://${SERVER_IP}:${server.ports.tls}` : `http://${SERVER_IP}:${server.ports.ws}`,
    PROXY_BIND: PROXY_BIND_IP,
  };
  const nginx = await startNginx(vars);
  defer(() => nginx.stop());
  const observer = await TcpIrcClient.connect({ port: server.ports.plain, label: "observer" });
  defer(() => observer.close());
  await observer.register("observer");
  return { server, nginx, vars, observer };
}

test("nginx: WHOIS shows the address that the proxy put in Forwarded, not the client's own header", { timeout: 60000 }, () =>
  withCleanup(async (defer) => {
    const { vars, observer, nginx } = await proxiedSetup(defer, "ws");
    // A Forwarded header of the client's own must not survive the proxy.
    const client = await wsClient(`wss://${PROXY_LISTEN_IP}:${vars.TLS_PORT}/`, "proxied", { Forwarded: "for=192.0.2.66;proto=https" });
    defer(() => client.ws.terminate());
    assert.equal(client.ws.protocol, "text.ircv3.net", "the subprotocol passes through nginx");
    await client.register("proxied");
    const w = await whois(observer, "proxied");
    assert.equal(w.host, CLIENT_IP, `${w.lines.join("\n")}\n${nginx.log()}`);
    assert.ok(!w.lines.some((l) => l.includes(PROXY_BIND_IP) || l.includes("192.0.2.66")), "neither the proxy's address nor the spoofed one shows");
    // The upstream leg is plain, so there is no secure mode to keep whatever nginx says.
    assert.ok(!(await ownModes(client, "proxied")).includes("z"));

    client.send("JOIN #behind");
    await client.waitFor((l) => ircCommand(l.text) === "366", "366");
    observer.send("JOIN #behind");
    await observer.waitFor((l) => ircCommand(l.text) === "366", "366");
    observer.send("PRIVMSG #behind :through the proxy");
    await client.waitFor("PRIVMSG #behind :through the proxy");
  }),
);

const SECURE_CASES = [
  { name: "a client on TLS to nginx (proto=https) keeps +z", scheme: "wss", port: "TLS_PORT", secure: true },
  { name: "a client on plain ws to nginx (proto=http) loses +z", scheme: "ws", port: "PLAIN_PORT", secure: false },
];

for (const c of SECURE_CASES) {
  test(`nginx with proxy_pass https://: ${c.name}`, { timeout: 60000 }, () =>
    withCleanup(async (defer) => {
      const { vars, observer } = await proxiedSetup(defer, "tls");
      const nick = c.secure ? "viahttps" : "viahttp";
      const client = await wsClient(`${c.scheme}://${PROXY_LISTEN_IP}:${vars[c.port]}/`, nick);
      defer(() => client.ws.terminate());
      await client.register(nick);
      const modes = await ownModes(client, nick);
      assert.equal(modes.includes("z"), c.secure, `user modes ${modes}`);
      const w = await whois(observer, nick);
      assert.equal(w.host, CLIENT_IP);
      assert.equal(w.secure, c.secure, w.lines.join("\n"));
    }),
  );
}

// A raw opening handshake from CLIENT_IP; resolves with everything the server sent before it closed.
function rawHandshake(port, extraHeaders) {
  return new Promise((resolve, reject) => {
    const sock = net.connect({ host: SERVER_IP, port, localAddress: CLIENT_IP });
    const chunks = [];
    sock.on("data", (d) => chunks.push(d));
    sock.on("error", reject);
    sock.on("close", () => resolve(Buffer.concat(chunks).toString("latin1")));
    sock.on("connect", () =>
      sock.write(
        [
          "GET / HTTP/1.1",
          `Host: ${SERVER_IP}:${port}`,
          "Upgrade: websocket",
          "Connection: Upgrade",
          "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==",
          "Sec-WebSocket-Version: 13",
          "Sec-WebSocket-Protocol: text.ircv3.net",
          ...extraHeaders,
          "",
          "",
        ].join("\r\n"),
      ),
    );
  });
}

test("the Forwarded header straight from a client that is not the proxy is refused", { timeout: 60000 }, () =>
  withCleanup(async (defer) => {
    const { server, observer } = await proxiedSetup(defer, "ws");
    // The header that nginx sends for this client, but sent by the client itself.
    const got = await withDeadline(rawHandshake(server.ports.ws, [`Forwarded: for=${CLIENT_IP};proto=https`]), WAIT_MS, "the server closing the connection");
    assert.ok(!got.startsWith("HTTP/1.1 101"), `no upgrade: ${got}`);
    assert.match(got, /^ERROR :.*\(Forwarded: no access\)\r\n$/);

    // Without the header the same client is welcome and keeps its own address.
    const direct = await wsClient(`ws://${SERVER_IP}:${server.ports.ws}/`, "direct");
    defer(() => direct.ws.terminate());
    await direct.register("direct");
    assert.equal((await whois(observer, "direct")).host, CLIENT_IP);
  }),
);
