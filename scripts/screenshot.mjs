// Starts a server, has the web client and a plain IRC client talk in a channel, and saves a screenshot.
import path from "node:path";
import { startServer, launchChromium, openWebClient, typeLine, TcpIrcClient, withCleanup, SOURCE_DIR, WAIT_MS } from "../tests/e2e-clients/harness.mjs";

const out = path.resolve(process.argv[2] || path.join(SOURCE_DIR, "docs/web-client.png"));

await withCleanup(async (defer) => {
  const server = await startServer(
    [
      { name: "plain", ip: "127.0.0.1" },
      { name: "ws", ip: "127.0.0.1", websocket: { type: "text" } },
    ],
    { tag: "screenshot" },
  );
  defer(() => server.stop());
  const browser = await launchChromium();
  defer(() => browser.close());
  const web = await openWebClient(browser, {
    url: `ws://127.0.0.1:${server.ports.ws}/`,
    nick: "alice",
    subprotocol: "text.ircv3.net",
    channel: "#quorvane",
  });
  defer(() => web.close());

  const bob = await TcpIrcClient.connect({ port: server.ports.plain, label: "bob" });
  defer(() => bob.close());
  await bob.register("bob");
  await bob.join("#quorvane");
  await web.page.waitForSelector('#log .line.event >> text="bob joined #quorvane"', { timeout: WAIT_MS });
  bob.send("PRIVMSG #quorvane :hi alice, I am on a plain TCP connection");
  await web.page.waitForSelector("#log >> text=I am on a plain TCP connection", { timeout: WAIT_MS });
  await typeLine(web.page, "hello bob! Chromium here, over text.ircv3.net ✓");
  await bob.waitFor("Chromium here");
  bob.send("PRIVMSG #quorvane :grüße zurück ☃");
  await web.page.waitForSelector("#log >> text=grüße zurück", { timeout: WAIT_MS });
  await web.page.fill("#input", "/WHOIS bob");
  await web.page.screenshot({ path: out });
  console.log(`saved ${out}`);
});
