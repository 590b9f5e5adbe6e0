// quorvane as a gateway in front of IRC servers from Debian: Chromium, the strict ws client and nginx
// with Forwarded, each against a client connected straight to the upstream server.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { rmSync } from "node:fs";
import {
  startServer, startUpstream, gatewayBlock, startNginx, launchChromium, openWebClient, typeLine, strictClient,
  wsIrcClient, whois, freePort, makeCertificate, tempDir, TcpIrcClient, withCleanup, ircCommand, WAIT_MS,
} from "./harness.mjs";

const TEST_MS = 90000;
const GATEWAY_LISTENERS = [
  { name: "text", ip: "127.0.0.1", gateway: "net", websocket: { type: "text" } },
  { name: "binary", ip: "127.0.0.1", gateway: "net", websocket: { type: "binary" } },
];

// An upstream of `kind` and a gateway in front of it with `listeners`; both stopped by `defer`.
async function gatewayInFront(defer, kind, listeners = GATEWAY_LISTENERS, { tls } = {}) {
  const upstream = await startUpstream(kind, "irc1.e2e.test", { tls });
  defer(() => upstream.stop());
  const port = tls ? upstream.ports.tls : upstream.ports.irc;
  const gateway = await startServer(listeners, { tag: "gateway", extra: [gatewayBlock("net", [{ port, tls: !!tls }])] });
  defer(() => gateway.stop());
  return { upstream, gateway };
}

async function straightClient(defer, upstream, nick, channel) {
  const tcp = await TcpIrcClient.connect({ port: upstream.ports.irc, label: nick });
  defer(() => tcp.close());
  await tcp.register(nick);
  if (channel) await tcp.join(channel);
  return tcp;
}

let browser;
before(async () => {
  browser = await launchChromium();
});
after(async () => {
  if (browser) await browser.close();
});

// Each case: the upstream, the gateway's listener, the subprotocol the page offers, and the frames it must get.
const PAGE_CASES = [
  { name: "ngircd, text.ircv3.net on a text listener", kind: "ngircd", port: "text", offer: "text.ircv3.net", binaryFrames: false },
  { name: "ngircd, binary.ircv3.net on a text listener", kind: "ngircd", port: "text", offer: "binary.ircv3.net", binaryFrames: true },
  { name: "inspircd, no subprotocol on a binary listener", kind: "inspircd", port: "binary", offer: "", binaryFrames: true },
];

for (const [i, c] of PAGE_CASES.entries()) {
  test(`Chromium through the gateway: ${c.name}`, { timeout: TEST_MS }, () =>
    withCleanup(async (defer) => {
      const { upstream, gateway } = await gatewayInFront(defer, c.kind);
      const channel = `#gwpage${i}`;
      const web = await openWebClient(browser, { url: `ws://127.0.0.1:${gateway.ports[c.port]}/`, nick: `page${i}`, subprotocol: c.offer, channel });
      defer(() => web.close());
      const tcp = await straightClient(defer, upstream, `direct${i}`, channel);
      await web.page.waitForSelector(`#log .line.event >> text="direct${i} joined ${channel}"`, { timeout: WAIT_MS });

      const fromTcp = `grüße vom Server ✓ ${i}`;
      tcp.send(`PRIVMSG ${channel} :${fromTcp}`);
      await web.page.waitForSelector(`#log .line.msg:not(.self) >> text="${fromTcp}"`, { timeout: WAIT_MS });
      const fromPage = `héllo durch das Gateway ☃ ${i}`;
      await typeLine(web.page, fromPage);
      const got = await tcp.waitFor((l) => l.text.includes(`PRIVMSG ${channel} :`), "the page's message");
      assert.ok(got.text.startsWith(`:page${i}!`) && got.text.endsWith(`PRIVMSG ${channel} :${fromPage}`), got.text);

      const kinds = new Set(web.frames.map((f) => f.binary));
      assert.deepEqual([...kinds], [c.binaryFrames], `every frame is ${c.binaryFrames ? "binary" : "text"}`);
      for (const f of web.frames) assert.ok(!f.bytes.includes(0x0a) && !f.bytes.includes(0x0d), "no line end in a frame");
      assert.deepEqual(web.pageErrors, []);
    }),
  );
}

const STRICT_CASES = [
  { name: "inspircd, text.ircv3.net on a binary listener", kind: "inspircd", port: "binary", offer: ["text.ircv3.net"], binary: false },
  { name: "inspircd, binary.ircv3.net on a text listener", kind: "inspircd", port: "text", offer: ["binary.ircv3.net"], binary: true },
  { name: "ngircd, binary.ircv3.net on a binary listener", kind: "ngircd", port: "binary", offer: ["binary.ircv3.net"], binary: true },
];

for (const [i, c] of STRICT_CASES.entries()) {
  test(`strict ws through the gateway: ${c.name}`, { timeout: TEST_MS }, () =>
    withCleanup(async (defer) => {
      const { upstream, gateway } = await gatewayInFront(defer, c.kind);
      const channel = `#gwstrict${i}`;
      const ws = await strictClient(gateway.ports[c.port], c.offer, `strict${i}`);
      defer(() => ws.ws.terminate());
      assert.equal(ws.binary, c.binary);
      await ws.register(`strict${i}`);
      await ws.join(channel);
      const tcp = await straightClient(defer, upstream, `direct${i}`, channel);
      await ws.waitFor((l) => l.text.startsWith(`:direct${i}!`) && ircCommand(l.text) === "JOIN", "the direct client's join");

      const fromTcp = `ünïcödé ✓ 😀 ${i}`;
      tcp.send(`PRIVMSG ${channel} :${fromTcp}`);
      const seen = await ws.waitFor((l) => l.text.includes(`PRIVMSG ${channel} :`), "the direct client's message");
      assert.ok(seen.text.startsWith(`:direct${i}!`) && seen.text.endsWith(`:${fromTcp}`), seen.text);
      const fromWs = `ответ через шлюз ${i}`;
      ws.sendLine(`PRIVMSG ${channel} :${fromWs}`);
      const got = await tcp.waitFor((l) => l.text.includes(`PRIVMSG ${channel} :`), "the ws client's message");
      assert.ok(got.text.startsWith(`:strict${i}!`) && got.text.endsWith(`:${fromWs}`), got.text);

      assert.ok(ws.lines.every((l) => l.isBinary === c.binary), `every message is ${c.binary ? "binary" : "text"}`);
      assert.ok(ws.lines.every((l) => !l.raw.includes(0x0a) && !l.raw.includes(0x0d)), "no line end in a message");
      assert.deepEqual(ws.errors, []);
    }),
  );
}

// Distinct loopback addresses, so that the forwarded address can be told from the proxy's and the gateway's.
const CLIENT_IP = "127.0.0.2";
const PROXY_LISTEN_IP = "127.0.0.3";
const PROXY_BIND_IP = "127.0.0.4";

/* nginx in front of the gateway: the upstream sees the client's own address, and its secure status when the
 * client reached nginx over TLS and the gateway relays over TLS (InspIRCd trusts the WebIRC secure flag only
 * over a TLS connection). */
const NGINX_CASES = [
  { name: "wss:// to nginx, https:// to the gateway, TLS to inspircd", kind: "inspircd", scheme: "wss", hop: "tls", upstreamTls: true, secure: true },
  { name: "ws:// to nginx, http:// to the gateway, ngircd", kind: "ngircd", scheme: "ws", hop: "ws", upstreamTls: false, secure: false },
];

for (const [i, c] of NGINX_CASES.entries()) {
  test(`nginx with Forwarded in front of the gateway: ${c.name}`, { timeout: TEST_MS }, () =>
    withCleanup(async (defer) => {
      const certDir = tempDir("gateway-cert");
      defer(() => rmSync(certDir, { recursive: true, force: true }));
      const certs = makeCertificate(certDir);
      const listeners = [
        { name: "ws", ip: "127.0.0.1", gateway: "net", websocket: { type: "text", forward: PROXY_BIND_IP } },
        { name: "tls", ip: "127.0.0.1", gateway: "net", tls: true, websocket: { type: "text", forward: PROXY_BIND_IP } },
      ];
      const { upstream, gateway } = await gatewayInFront(defer, c.kind, listeners, { tls: c.upstreamTls ? certs : undefined });
      const vars = {
        LISTEN_ADDR: PROXY_LISTEN_IP,
        TLS_PORT: await freePort(PROXY_LISTEN_IP),
        PLAIN_PORT: await freePort(PROXY_LISTEN_IP),
        CERT: certs.cert,
        KEY: certs.key,
        UPSTREAM: c.hop === "tls" ? `https://127.0.0.1:${gateway.ports.tls}` : `http://127.0.0.1:${gateway.ports.ws}`,
        PROXY_BIND: PROXY_BIND_IP,
      };
      const nginx = await startNginx(vars);
      defer(() => nginx.stop());
      const observer = await straightClient(defer, upstream, `observer${i}`);
      const port = c.scheme === "wss" ? vars.TLS_PORT : vars.PLAIN_PORT;
      // A Forwarded header of the client's own must not survive the proxy.
      const client = await wsIrcClient(`${c.scheme}://${PROXY_LISTEN_IP}:${port}/`, `proxied${i}`, { headers: { Forwarded: "for=192.0.2.66;proto=https" }, localAddress: CLIENT_IP });
      defer(() => client.ws.terminate());
      await client.register(`proxied${i}`);
      const w = await whois(observer, `proxied${i}`);
      assert.equal(w.host, CLIENT_IP, `${w.lines.join("\n")}\n${nginx.log()}`);
      assert.ok(!w.lines.some((l) => l.includes(PROXY_BIND_IP) || l.includes("192.0.2.66")), "neither the proxy's address nor the spoofed one shows");
      assert.equal(w.secure, c.secure, w.lines.join("\n"));
    }),
  );
}
