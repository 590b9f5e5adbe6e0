// The web client in headless Chromium against a real server, over each subprotocol and over wss://.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { startServer, launchChromium, openWebClient, typeLine, TcpIrcClient, withCleanup, waitUntil, WAIT_MS } from "./harness.mjs";

const TEST_MS = 90000;
// A class whose clients the server pings within seconds, so that the page's PONG can be seen.
const PING_SOON = "class clients { pingfreq 2; }";

let browser;
before(async () => {
  browser = await launchChromium();
});
after(async () => {
  if (browser) await browser.close();
});

const LISTENERS = [
  { name: "plain", ip: "127.0.0.1" },
  { name: "text", ip: "127.0.0.1", websocket: { type: "text" } },
  { name: "binary", ip: "127.0.0.1", websocket: { type: "binary" } },
  { name: "tls", ip: "127.0.0.1", tls: true, websocket: { type: "binary" } },
];

/* Each case: which listener, what the page offers, and what the server must settle on. The client's
 * choice of subprotocol wins over the listener's type; without one the listener decides. */
const CASES = [
  { name: "text.ircv3.net on a binary listener", port: "binary", offer: "text.ircv3.net", protocol: "text.ircv3.net", binaryFrames: false },
  { name: "binary.ircv3.net on a text listener", port: "text", offer: "binary.ircv3.net", protocol: "binary.ircv3.net", binaryFrames: true },
  { name: "no subprotocol on a text listener", port: "text", offer: "", protocol: "", binaryFrames: false },
  { name: "no subprotocol on a binary listener", port: "binary", offer: "", protocol: "", binaryFrames: true },
  { name: "wss:// with text.ircv3.net on a TLS binary listener", port: "tls", scheme: "wss", offer: "text.ircv3.net", protocol: "text.ircv3.net", binaryFrames: false },
];

for (const [i, c] of CASES.entries()) {
  test(`Chromium: ${c.name}`, { timeout: TEST_MS }, () =>
    withCleanup(async (defer) => {
      const server = await startServer(LISTENERS, { tag: "browser" });
      defer(() => server.stop());
      const channel = `#web${i}`;
      const webNick = `page${i}`;
      const scheme = c.scheme || "ws";
      const web = await openWebClient(browser, {
        url: `${scheme}://127.0.0.1:${server.ports[c.port]}/`,
        nick: webNick,
        subprotocol: c.offer,
        channel,
        ignoreHTTPSErrors: scheme === "wss",
      });
      defer(() => web.close());
      const status = await web.page.locator("#status").innerText();
      assert.match(status, new RegExp(`subprotocol: ${c.protocol || "none"}\\)`));

      const tcp = await TcpIrcClient.connect({ port: server.ports.plain, label: "tcp" });
      defer(() => tcp.close());
      await tcp.register(`tcp${i}`);
      await tcp.join(channel);
      await web.page.waitForSelector(`#log .line.event >> text="tcp${i} joined ${channel}"`, { timeout: WAIT_MS });

      // Non-ASCII text both ways shows that UTF-8 survives either framing.
      const fromTcp = `grüße aus TCP ✓ ${i}`;
      tcp.send(`PRIVMSG ${channel} :${fromTcp}`);
      await web.page.waitForSelector(`#log .line.msg:not(.self) >> text="${fromTcp}"`, { timeout: WAIT_MS });

      const fromPage = `héllo from Chromium ☃ ${i}`;
      await typeLine(web.page, fromPage);
      const got = await tcp.waitFor((l) => l.text.includes(`PRIVMSG ${channel} :`), "the page's message");
      assert.ok(got.text.startsWith(`:${webNick}!`), got.text);
      assert.ok(got.text.endsWith(`PRIVMSG ${channel} :${fromPage}`), got.text);

      // A raw command typed with a slash reaches the server as the command.
      await typeLine(web.page, `/NOTICE ${tcp.nick} :raw notice ${i}`);
      await tcp.waitFor(`NOTICE ${tcp.nick} :raw notice ${i}`);

      // Modes read as words: the page's own (+z on TLS) and a channel's.
      if (scheme === "wss") await web.page.waitForSelector(`#log .line.event >> text="your modes: +z (secure connection)"`, { timeout: WAIT_MS });
      await typeLine(web.page, `/MODE ${channel} +v tcp${i}`);
      await web.page.waitForSelector(`#log .line.event >> text="${webNick} sets +v tcp${i} on ${channel}"`, { timeout: WAIT_MS });

      // Kicked, the page is off the channel: it says so and no longer sends there.
      await typeLine(web.page, `/MODE ${channel} +o tcp${i}`);
      await tcp.waitFor(`MODE ${channel} +o tcp${i}`);
      tcp.send(`KICK ${channel} ${webNick} :out you go`);
      await web.page.waitForSelector(`#log .line.event >> text="tcp${i} kicked ${webNick} from ${channel} (out you go)"`, { timeout: WAIT_MS });
      assert.equal(await web.page.locator("#target").innerText(), "(no channel)");

      assert.ok(web.frames.length > 0, "the page received frames");
      const kinds = new Set(web.frames.map((f) => f.binary));
      assert.deepEqual([...kinds], [c.binaryFrames], `every frame is ${c.binaryFrames ? "binary" : "text"}`);
      for (const f of web.frames) assert.ok(!f.bytes.includes(0x0a) && !f.bytes.includes(0x0d), "no line end in a frame");
      const sendsBinary = c.protocol === "binary.ircv3.net";
      assert.ok(web.sentFrames.every((f) => f.binary === sendsBinary), `the page sends ${sendsBinary ? "binary" : "text"} frames`);
      assert.deepEqual(web.pageErrors, []);
    }),
  );
}

test("Chromium: the page answers the server's PING in the frame kind of its subprotocol", { timeout: TEST_MS }, () =>
  withCleanup(async (defer) => {
    const server = await startServer(LISTENERS, { tag: "browser-ping", extra: [PING_SOON] });
    defer(() => server.stop());
    const web = await openWebClient(browser, {
      url: `ws://127.0.0.1:${server.ports.text}/`,
      nick: "pinged",
      subprotocol: "binary.ircv3.net",
      channel: "#ping",
    });
    defer(() => web.close());
    const isPing = (f) => /^(:\S+ )?PING /.test(f.bytes.toString("utf8"));
    const isPong = (f) => /^PONG /.test(f.bytes.toString("utf8"));
    await waitUntil(() => web.frames.some(isPing), "a PING from the server");
    await waitUntil(() => web.sentFrames.some(isPong), "the page's PONG");
    const ping = web.frames.find(isPing).bytes.toString("utf8");
    const pong = web.sentFrames.find(isPong);
    assert.equal(pong.binary, true, "binary.ircv3.net: the page sends binary frames");
    assert.equal(pong.bytes.toString("utf8").split(" ").pop(), ping.split(" ").pop().replace(/^:?/, ":"));
    assert.ok(web.sentFrames.every((f) => f.binary), "every frame the page sent is binary");
    assert.equal(await web.page.locator("#status").getAttribute("data-state"), "registered");
  }),
);

/* The ways a person ends the session in the page: each is a closing handshake, code 1000 and the QUIT's
 * reason, and the page says "Disconnected" with no error. */
const ENDS = [
  { name: "/quit typed, text.ircv3.net", offer: "text.ircv3.net", end: (page) => typeLine(page, "/quit"), reason: "Quit" },
  { name: "/quit with a reason, binary.ircv3.net", offer: "binary.ircv3.net", end: (page) => typeLine(page, "/quit :bis bald ☃"), reason: "Quit: bis bald ☃" },
  { name: "the Disconnect button", offer: "text.ircv3.net", end: (page) => page.click("#disconnect"), reason: "Quit: page closed the connection" },
];

for (const [i, e] of ENDS.entries()) {
  test(`Chromium: ${e.name} closes the connection cleanly`, { timeout: TEST_MS }, () =>
    withCleanup(async (defer) => {
      const server = await startServer(LISTENERS, { tag: "browser-quit" });
      defer(() => server.stop());
      const web = await openWebClient(browser, {
        url: `ws://127.0.0.1:${server.ports.binary}/`,
        nick: `leaver${i}`,
        subprotocol: e.offer,
        channel: `#bye${i}`,
      });
      defer(() => web.close());
      await e.end(web.page);
      await web.page.waitForSelector('#status:not([data-state="registered"])', { timeout: WAIT_MS });
      await waitUntil(async () => (await web.closes()).length > 0, "the close event");
      assert.deepEqual(await web.closes(), [{ code: 1000, reason: e.reason, wasClean: true }]);
      assert.equal(await web.page.locator("#status").getAttribute("data-state"), "closed");
      assert.equal(await web.page.locator("#status").innerText(), `Disconnected (1000, ${e.reason})`);
      assert.equal(await web.page.locator("#log .line.error").count(), 0, "no error in the page's log");
      assert.deepEqual(web.pageErrors, []);
    }),
  );
}

// The page as the server serves it with set { web-client yes; }: it connects back to where it came from.
const WEB_CLIENT = [`loadmodule "webredir";`, `set { web-client yes; }`];
const SERVED = [
  { name: "over http:// from a WebSocket listener", scheme: "http", port: "text", socket: "ws" },
  { name: "over https:// from a TLS listener", scheme: "https", port: "tls", socket: "wss" },
];

for (const [i, c] of SERVED.entries()) {
  test(`Chromium: the page served ${c.name} connects back and chats`, { timeout: TEST_MS }, () =>
    withCleanup(async (defer) => {
      const server = await startServer(LISTENERS, { tag: "browser-served", extra: WEB_CLIENT });
      defer(() => server.stop());
      const origin = `127.0.0.1:${server.ports[c.port]}`;
      const channel = `#served${i}`;
      const web = await openWebClient(browser, {
        pageUrl: `${c.scheme}://${origin}/`,
        nick: `served${i}`,
        subprotocol: "text.ircv3.net",
        channel,
        ignoreHTTPSErrors: c.scheme === "https",
      });
      defer(() => web.close());
      assert.equal(await web.page.inputValue("#url"), `${c.socket}://${origin}/`);
      const headers = web.response.headers();
      assert.equal(web.response.status(), 200);
      assert.equal(headers["content-type"], "text/html; charset=utf-8");
      assert.equal(headers["cache-control"], "no-cache");

      const tcp = await TcpIrcClient.connect({ port: server.ports.plain, label: "tcp" });
      defer(() => tcp.close());
      await tcp.register(`servedtcp${i}`);
      await tcp.join(channel);
      const fromTcp = `to the served page ✓ ${i}`;
      tcp.send(`PRIVMSG ${channel} :${fromTcp}`);
      await web.page.waitForSelector(`#log .line.msg:not(.self) >> text="${fromTcp}"`, { timeout: WAIT_MS });
      const fromPage = `from the served page ☃ ${i}`;
      await typeLine(web.page, fromPage);
      const got = await tcp.waitFor((l) => l.text.includes(`PRIVMSG ${channel} :`), "the page's message");
      assert.ok(got.text.endsWith(`PRIVMSG ${channel} :${fromPage}`), got.text);
      assert.deepEqual(web.pageErrors, []);
    }),
  );
}

test("Chromium: a refused certificate on wss:// is explained with the address where to accept it", { timeout: TEST_MS }, () =>
  withCleanup(async (defer) => {
    const server = await startServer(LISTENERS, { tag: "browser-cert", extra: WEB_CLIENT });
    defer(() => server.stop());
    // Served over http://, so the browser has not been asked about the TLS listener's certificate.
    const context = await browser.newContext();
    defer(() => context.close());
    const page = await context.newPage();
    await page.goto(`http://127.0.0.1:${server.ports.text}/`);
    const tlsAddress = `127.0.0.1:${server.ports.tls}/`;
    await page.fill("#url", `wss://${tlsAddress}`);
    await page.click("#connect");
    await page.waitForSelector(`#log .line.error >> text="WebSocket error"`, { timeout: WAIT_MS });
    const advice = `If the server's certificate is self-signed, open https://${tlsAddress} in this browser, accept the certificate, and connect again.`;
    await page.waitForSelector(`#log .line.error >> text="${advice}"`, { timeout: WAIT_MS });
  }),
);
