// Shared pieces of the client end-to-end tests: a fresh server per test, free loopback ports, a
// self-signed certificate, a plain IRC client over TCP, and waiting on lines with a deadline.
import { spawn, execFileSync } from "node:child_process";
import { mkdtempSync, writeFileSync, readFileSync, rmSync, existsSync, accessSync, constants } from "node:fs";
import net from "node:net";
import tls from "node:tls";
import WebSocket from "ws";
import os from "node:os";
import path from "node:path";
import { fileURLToPath, pathToFileURL } from "node:url";

export const SOURCE_DIR = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "../..");
export const PAGE_URL = pathToFileURL(path.join(SOURCE_DIR, "web/index.html")).href;

// Long enough for a sanitizer build on a busy two-core machine; a healthy run needs a fraction.
export const WAIT_MS = 15000;

export function serverBinary() {
  const bin = process.env.QUORVANE_BIN || path.join(SOURCE_DIR, "build/quorvane");
  checkSanitized(bin);
  return bin;
}

// A build says whether its server carries ASan; a test run that would quietly use another build's server fails.
function checkSanitized(bin) {
  const want = process.env.QUORVANE_EXPECT_SANITIZE;
  if (want !== "0" && want !== "1") return;
  const has = readFileSync(bin).includes("__asan_init");
  if (has !== (want === "1")) throw new Error(`${bin}: want a server ${want === "1" ? "with" : "without"} ASan`);
}

// The modules that belong to that binary: a sanitizer build's server loads its own build's modules.
export function moduleDir() {
  return process.env.QUORVANE_MODULES || path.join(path.dirname(serverBinary()), "modules");
}

// Finds an executable on PATH, for chromium and nginx.
export function onPath(name) {
  for (const dir of (process.env.PATH || "").split(":")) {
    const p = path.join(dir || ".", name);
    try {
      accessSync(p, constants.X_OK);
      return p;
    } catch {
      /* not in this directory */
    }
  }
  return null;
}

export function tempDir(tag) {
  return mkdtempSync(path.join(os.tmpdir(), `qrvn-${tag}-`));
}

function ephemeralRange() {
  try {
    const [low, high] = readFileSync("/proc/sys/net/ipv4/ip_local_port_range", "utf8").trim().split(/\s+/).map(Number);
    if (low > 0 && high >= low) return [low, high];
  } catch {
    // no procfs: Linux's default range
  }
  return [32768, 60999];
}

function tryListen(host, port) {
  return new Promise((resolve) => {
    const srv = net.createServer();
    srv.once("error", () => resolve(null));
    srv.listen({ host, port, exclusive: true }, () => {
      const got = srv.address().port;
      srv.close(() => resolve(got));
    });
  });
}

/* A port nothing is bound to, picked at random outside the kernel's ephemeral range: a port from
 * listen(0) is an ephemeral one, which the client socket of a test running beside this one may be
 * given as its local port before our server binds it. */
export async function freePort(host = "127.0.0.1") {
  const [low, high] = ephemeralRange();
  const [from, to] = low > 11000 ? [10000, low - 1] : [high + 1, 65535];
  for (let i = 0; i < 100; i++) {
    const port = await tryListen(host, from + Math.floor(Math.random() * (to - from + 1)));
    if (port) return port;
  }
  const port = await tryListen(host, 0);
  if (!port) throw new Error(`no free port on ${host}`);
  return port;
}

export function sleep(ms) {
  return new Promise((r) => setTimeout(r, ms));
}

export async function withDeadline(promise, ms, what) {
  let timer;
  const limit = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(`timed out after ${ms} ms waiting for ${what}`)), ms);
  });
  try {
    return await Promise.race([promise, limit]);
  } finally {
    clearTimeout(timer);
  }
}

// The first event of that name from an emitter that pred accepts.
export function once(emitter, event, pred = () => true) {
  return new Promise((resolve) => {
    const h = (e) => {
      if (!pred(e)) return;
      emitter.removeListener(event, h);
      resolve(e);
    };
    emitter.on(event, h);
  });
}

// Retries a TCP connect until the port accepts, so that a test starts only once a daemon listens.
export async function waitForPort(host, port, ms = WAIT_MS, alive = () => true) {
  const end = Date.now() + ms;
  for (;;) {
    const ok = await new Promise((resolve) => {
      const s = net.connect({ host, port });
      s.once("connect", () => {
        s.destroy();
        resolve(true);
      });
      s.once("error", () => resolve(false));
    });
    if (ok) return;
    if (!alive()) throw new Error(`the process that should listen on ${host}:${port} has exited`);
    if (Date.now() > end) throw new Error(`nothing listens on ${host}:${port} after ${ms} ms`);
    await sleep(50);
  }
}

// A self-signed certificate for "localhost" and the loopback addresses, made with openssl.
export function makeCertificate(dir) {
  const cert = path.join(dir, "server.crt");
  const key = path.join(dir, "server.key");
  execFileSync(
    "openssl",
    ["req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-days", "2",
     "-subj", "/CN=localhost", "-addext", "subjectAltName=DNS:localhost,IP:127.0.0.1,IP:127.0.0.3",
     "-keyout", key, "-out", cert],
    { stdio: "ignore" },
  );
  return { cert, key };
}

// Stops a child: SIGTERM, then SIGKILL if it has not gone after a while. Resolves with its exit.
export async function stopProcess(child, graceMs = 5000) {
  if (child.exitCode !== null || child.signalCode !== null) return { code: child.exitCode, signal: child.signalCode };
  const gone = new Promise((resolve) => child.once("exit", (code, signal) => resolve({ code, signal })));
  child.kill("SIGTERM");
  const timer = setTimeout(() => child.kill("SIGKILL"), graceMs);
  try {
    return await gone;
  } finally {
    clearTimeout(timer);
  }
}

function listenBlock(l) {
  const opts = [];
  if (l.tls) opts.push("tls;");
  if (l.websocket) {
    const ws = [`type ${l.websocket.type};`];
    if (l.websocket.forward) ws.push(`forward ${l.websocket.forward};`);
    opts.push(`websocket { ${ws.join(" ")} }`);
  }
  const optText = opts.length ? ` options { ${opts.join(" ")} }` : "";
  const tlsText = l.tls ? ` tls-options { certificate "${l.cert}"; key "${l.key}"; }` : "";
  const gatewayText = l.gateway ? ` gateway ${l.gateway};` : "";
  return `listen { ip ${l.ip}; port ${l.port};${gatewayText}${optText}${tlsText} }`;
}

// Signs of a memory or undefined-behaviour fault in a sanitizer build's output.
const SANITIZER_REPORT = /ERROR: (AddressSanitizer|LeakSanitizer)|runtime error:/;

// The one launcher of test servers: free ports, the configuration, the wait for the listeners, a restart
// on other ports when one was taken. It prints "ready pid=PID NAME=PORT..." and passes SIGTERM on.
const LAUNCHER = path.join(SOURCE_DIR, "tests/e2e/launch.py");
// Debian's python3 first, as the CMake side finds it.
const PYTHON = existsSync("/usr/bin/python3") ? "/usr/bin/python3" : "python3";
// Attempts the launcher makes; the wait for its ready line covers them all.
const START_ATTEMPTS = 5;

/* What a launcher (launch.py, ircd.py) says: `ports` settles with { NAME: PORT } from its line
 * "ready pid=PID NAME=PORT...", or null when it exits or says nothing else in time; err() is its stderr. */
function launcherOutput(child) {
  let out = "";
  let err = "";
  child.stderr.on("data", (d) => (err += d));
  const ready = new Promise((resolve) => {
    child.stdout.on("data", (d) => {
      out += d;
      if (out.includes("\n")) resolve(out.split("\n")[0]);
    });
    child.once("exit", () => resolve(null));
  });
  const ports = withDeadline(ready, 2 * START_ATTEMPTS * WAIT_MS, "the launcher's ready line").then(
    (line) => {
      if (!line || !line.startsWith("ready ")) return null;
      const got = {};
      for (const [name, value] of line.split(" ").slice(1).map((kv) => kv.split("="))) {
        if (name !== "pid") got[name] = Number(value);
      }
      return got;
    },
    () => null,
  );
  return { ports, err: () => err };
}

/* Starts a fresh server in its own temporary directory. `listeners` are
 * { name, ip, tls?, gateway?, websocket?: { type, forward? } }; each gets a free port, returned in `ports`.
 * A port that another test bound after we picked it makes the server exit; it is then started
 * again on other ports. */
export async function startServer(listeners, { tag = "srv", extra = [] } = {}) {
  const dir = tempDir(tag);
  const needTls = listeners.some((l) => l.tls);
  const certs = needTls ? makeCertificate(dir) : null;
  const all = listeners.map((l) => ({ ...l, port: `@PORT:${l.name}@`, ...(l.tls ? certs : {}) }));
  const template = [
    `me { name "irc.e2e.test"; info "client end-to-end tests"; }`,
    ...all.map(listenBlock),
    `set { dns-lookups no; }`,
    ...extra,
    `loadmodule "websocket";`,
    "",
  ].join("\n");
  const templatePath = path.join(dir, "quorvane.conf.in");
  const confPath = path.join(dir, "quorvane.conf");
  const logPath = path.join(dir, "stderr.log");
  writeFileSync(templatePath, template);
  const args = [LAUNCHER, "--server", serverBinary(), "--modules", moduleDir(), "--template", templatePath,
    "--config", confPath, "--log", logPath, "--wait", String(WAIT_MS / 1000),
    ...listeners.flatMap((l) => ["--port", `${l.name}=${l.ip}`])];
  const child = spawn(PYTHON, args, { cwd: dir, stdio: ["ignore", "pipe", "pipe"] });
  const launched = launcherOutput(child);
  const exited = new Promise((resolve) => child.once("exit", (code, signal) => resolve({ code, signal })));
  const readLog = () => (existsSync(logPath) ? readFileSync(logPath, "utf8") : "") + launched.err();
  const ports = await launched.ports;
  if (!ports) {
    await stopProcess(child);
    const why = readLog();
    rmSync(dir, { recursive: true, force: true });
    throw new Error(`the server did not start\nconfiguration:\n${template}\nserver output:\n${why}`);
  }
  return {
    dir,
    conf: readFileSync(confPath, "utf8"),
    ports,
    certs,
    child,
    log: readLog,
    exited,
    async stop() {
      const wasRunning = child.exitCode === null && child.signalCode === null;
      const res = await stopProcess(child);
      const log = readLog();
      rmSync(dir, { recursive: true, force: true });
      if (!wasRunning) throw new Error(`the server exited during the test (${JSON.stringify(res)}):\n${log}`);
      // A clean SIGTERM exit is 0; a sanitizer build exits otherwise when it found a leak or a fault.
      if (res.code !== 0) throw new Error(`the server exited with ${JSON.stringify(res)} on SIGTERM:\n${log}`);
      if (SANITIZER_REPORT.test(log)) throw new Error(`the server reported a sanitizer fault:\n${log}`);
    },
  };
}

/* Lines received in order, with a cursor: waitFor returns the first line after the cursor that
 * matches, and moves the cursor past it. `closed` settles when the peer is gone. */
export class LineQueue {
  constructor(label) {
    this.label = label;
    this.lines = [];
    this.cursor = 0;
    this.waiters = [];
    this.ended = false;
    this.closed = new Promise((r) => (this.onClosed = r));
  }

  push(line) {
    this.lines.push(line);
    this.wake();
  }

  end(why) {
    this.ended = true;
    this.endReason = why;
    this.onClosed(why);
    this.wake();
  }

  wake() {
    for (const w of [...this.waiters]) w();
  }

  waitFor(match, what = String(match), ms = WAIT_MS) {
    const test = typeof match === "function" ? match : (l) => l.text.includes(match);
    return withDeadline(
      new Promise((resolve, reject) => {
        const check = () => {
          for (let i = this.cursor; i < this.lines.length; i++) {
            if (test(this.lines[i])) {
              this.cursor = i + 1;
              this.waiters.splice(this.waiters.indexOf(check), 1);
              resolve(this.lines[i]);
              return;
            }
          }
          if (this.ended) {
            this.waiters.splice(this.waiters.indexOf(check), 1);
            reject(new Error(`${this.label}: connection ended (${this.endReason}) before ${what}`));
          }
        };
        this.waiters.push(check);
        check();
      }),
      ms,
      `${this.label}: ${what}; last lines:\n  ${this.lines.slice(-8).map((l) => l.text).join("\n  ")}`,
    );
  }
}

// Splits a byte stream into IRC lines at LF, dropping the CR before it.
function lineSplitter(onLine) {
  let buf = Buffer.alloc(0);
  return (chunk) => {
    buf = Buffer.concat([buf, chunk]);
    let nl;
    while ((nl = buf.indexOf(0x0a)) >= 0) {
      let raw = buf.subarray(0, nl);
      if (raw.length && raw[raw.length - 1] === 0x0d) raw = raw.subarray(0, raw.length - 1);
      buf = buf.subarray(nl + 1);
      onLine(Buffer.from(raw));
    }
  };
}

/* A ws client whose socket is tapped: ws itself rejects masked frames, set RSV bits and invalid
 * UTF-8, and the tap keeps the raw bytes for the checks ws does not make. */
export async function strictClient(port, protocols, label) {
  const tap = [];
  const ws = new WebSocket(`ws://127.0.0.1:${port}/`, protocols, {
    perMessageDeflate: false,
    handshakeTimeout: WAIT_MS,
    createConnection: (opts) => {
      const sock = net.connect({ host: opts.host, port: opts.port });
      sock.on("data", (d) => tap.push(Buffer.from(d)));
      return sock;
    },
  });
  const q = new LineQueue(label);
  q.ws = ws;
  q.tap = tap;
  q.errors = [];
  q.pongs = [];
  ws.on("error", (e) => q.errors.push(e.message));
  ws.on("pong", (d) => q.pongs.push(Buffer.from(d)));
  ws.on("message", (data, isBinary) => {
    const raw = Buffer.isBuffer(data) ? data : Buffer.concat(data);
    const text = raw.toString("utf8");
    if (/^PING /.test(text)) q.sendLine("PONG " + text.slice(5));
    q.push({ raw, text, isBinary });
  });
  ws.on("close", (code, reason) => {
    q.closeCode = code;
    q.closeReason = reason.toString("utf8");
    q.end(`close ${code}`);
  });
  await withDeadline(new Promise((resolve, reject) => {
    ws.once("open", resolve);
    ws.once("error", reject);
  }), WAIT_MS, `${label}: WebSocket handshake`);
  q.binary = ws.protocol === "binary.ircv3.net";
  q.sendLine = (line) => (q.binary ? ws.send(Buffer.from(line, "utf8"), { binary: true }) : ws.send(line));
  q.register = async (nick) => {
    q.sendLine(`NICK ${nick}`);
    q.sendLine(`USER ${nick} 0 * :strict ws client`);
    await q.waitFor((l) => ircCommand(l.text) === "001", "001 welcome");
  };
  q.join = async (channel) => {
    q.sendLine(`JOIN ${channel}`);
    await q.waitFor((l) => ircCommand(l.text) === "366", `366 for ${channel}`);
  };
  return q;
}

/* A WebSocket IRC client (npm ws) offering text.ircv3.net, from `localAddress` when given, sending
 * `headers` with its handshake; it answers PING by itself. */
export async function wsIrcClient(url, label, { headers = {}, localAddress } = {}) {
  const ws = new WebSocket(url, ["text.ircv3.net"], { perMessageDeflate: false, localAddress, rejectUnauthorized: false, headers, handshakeTimeout: WAIT_MS });
  const q = new LineQueue(label);
  q.ws = ws;
  ws.on("message", (data) => {
    const text = data.toString("utf8");
    if (/^PING /.test(text)) ws.send("PONG " + text.slice(5));
    q.push({ raw: data, text });
  });
  ws.on("close", (code) => q.end(`close ${code}`));
  ws.on("error", (e) => q.end(e.message));
  await withDeadline(new Promise((resolve, reject) => {
    ws.once("open", resolve);
    ws.once("error", reject);
  }), WAIT_MS, `${label}: WebSocket handshake with ${url}`);
  q.send = (line) => ws.send(line);
  q.register = async (nick) => {
    ws.send(`NICK ${nick}`);
    ws.send(`USER ${nick} 0 * :WebSocket client`);
    await q.waitFor((l) => ircCommand(l.text) === "001", "001 welcome");
  };
  return q;
}

// What another user's WHOIS says: the host of 311 RPL_WHOISUSER and whether 671 (secure) came.
export async function whois(observer, nick) {
  observer.send(`WHOIS ${nick}`);
  const user = await observer.waitFor((l) => ircCommand(l.text) === "311", `311 for ${nick}`);
  await observer.waitFor((l) => ircCommand(l.text) === "318", `318 end of WHOIS for ${nick}`);
  const between = observer.lines.slice(observer.lines.indexOf(user), observer.cursor);
  return { host: ircWords(user.text)[4], secure: between.some((l) => ircCommand(l.text) === "671"), lines: between.map((l) => l.text) };
}

/* A plain IRC client on a TCP (or TLS) socket, the way any terminal client talks to the server.
 * It answers PING by itself. Each line is { raw: Buffer, text: string }. */
export class TcpIrcClient extends LineQueue {
  static async connect({ host = "127.0.0.1", port, localAddress, useTls = false, label = "tcp" }) {
    const c = new TcpIrcClient(label);
    await withDeadline(
      new Promise((resolve, reject) => {
        const opts = { host, port, localAddress };
        c.sock = useTls ? tls.connect({ ...opts, rejectUnauthorized: false }, resolve) : net.connect(opts, resolve);
        c.sock.once("error", reject);
      }),
      WAIT_MS,
      `${label}: connect to ${host}:${port}`,
    );
    c.sock.on("error", (e) => c.end(e.message));
    c.sock.on("close", () => c.end("closed"));
    c.sock.on(
      "data",
      lineSplitter((raw) => {
        const text = raw.toString("utf8");
        if (/^PING /.test(text)) c.send("PONG " + text.slice(5));
        c.push({ raw, text });
      }),
    );
    return c;
  }

  send(line) {
    const bytes = Buffer.isBuffer(line) ? Buffer.concat([line, Buffer.from("\r\n")]) : Buffer.from(line + "\r\n", "utf8");
    this.sock.write(bytes);
  }

  async register(nick) {
    this.nick = nick;
    this.send(`NICK ${nick}`);
    this.send(`USER ${nick} 0 * :plain TCP client`);
    await this.waitFor((l) => ircCommand(l.text) === "001", "001 welcome");
  }

  async join(channel) {
    this.send(`JOIN ${channel}`);
    await this.waitFor((l) => ircCommand(l.text) === "366", `366 end of NAMES for ${channel}`);
  }

  close() {
    this.sock.destroy();
  }
}

// The command (or numeric) of an IRC line, past any tags and prefix.
export function ircCommand(text) {
  return ircWords(text)[0] || "";
}

// The words of an IRC line after tags and prefix: the command first, then its parameters.
export function ircWords(text) {
  let rest = text;
  if (rest.startsWith("@")) rest = rest.slice(rest.indexOf(" ") + 1);
  if (rest.startsWith(":")) rest = rest.slice(rest.indexOf(" ") + 1);
  const trailing = rest.indexOf(" :");
  const head = trailing >= 0 ? rest.slice(0, trailing) : rest;
  const words = head.split(" ").filter((w) => w !== "");
  if (trailing >= 0) words.push(rest.slice(trailing + 2));
  return words;
}

// Runs the body, then the clean-ups in reverse order, each once, even when the body throws.
export async function withCleanup(body) {
  const cleanups = [];
  const defer = (fn) => cleanups.push(fn);
  let failure = null;
  try {
    await body(defer);
  } catch (e) {
    failure = e;
  }
  for (const fn of cleanups.reverse()) {
    try {
      await fn();
    } catch (e) {
      failure = failure || e;
    }
  }
  if (failure) throw failure;
}

export function fileExists(p) {
  return existsSync(p);
}

// Flags that keep a headless Chromium from reaching out or doing work the tests do not need.
export const CHROMIUM_FLAGS = [
  "--disable-gpu",
  "--disable-quic",
  "--no-first-run",
  "--disable-background-networking",
  "--disable-component-update",
  "--disable-sync",
];

export function chromiumPath() {
  const p = process.env.CHROMIUM || onPath("chromium") || onPath("chromium-browser");
  if (!p) throw new Error("no chromium on PATH; set CHROMIUM or run scripts/setup.sh");
  return p;
}

// Debian's chromium, driven by playwright-core; the browser is never downloaded.
export async function launchChromium() {
  const { chromium } = await import("playwright-core");
  return chromium.launch({ executablePath: chromiumPath(), headless: true, args: CHROMIUM_FLAGS, timeout: 60000 });
}

// Playwright hands a text frame's payload over as a string and a binary frame's as a Buffer.
function asFrame(payload) {
  return typeof payload === "string" ? { binary: false, bytes: Buffer.from(payload, "utf8") } : { binary: true, bytes: Buffer.from(payload) };
}

/* Opens the web client in a new page (from pageUrl: the file on disk, or a server that serves it), connects
 * it and waits until it is registered and in the channel. Without a url the page's own default address is
 * used. Records every WebSocket frame the page receives as { binary, bytes }; `response` is the page's;
 * closes() gives the close events of its sockets as { code, reason, wasClean }. */
export async function openWebClient(browser, { url, pageUrl = PAGE_URL, nick, subprotocol, channel, ignoreHTTPSErrors = false }) {
  const context = await browser.newContext({ ignoreHTTPSErrors, viewport: { width: 900, height: 560 } });
  // Every close event of the page's sockets, as the page itself gets it.
  await context.addInitScript(() => {
    window.__wsCloses = [];
    const Native = window.WebSocket;
    window.WebSocket = class extends Native {
      constructor(...args) {
        super(...args);
        this.addEventListener("close", (ev) => window.__wsCloses.push({ code: ev.code, reason: ev.reason, wasClean: ev.wasClean }));
      }
    };
  });
  const page = await context.newPage();
  const frames = [];
  const sentFrames = [];
  const pageErrors = [];
  page.on("pageerror", (e) => pageErrors.push(String(e)));
  page.on("websocket", (ws) => {
    ws.on("framereceived", ({ payload }) => {
      frames.push(asFrame(payload));
    });
    ws.on("framesent", ({ payload }) => sentFrames.push(asFrame(payload)));
  });
  const response = await page.goto(pageUrl);
  if (url) await page.fill("#url", url);
  await page.fill("#nick", nick);
  await page.selectOption("#subprotocol", subprotocol);
  await page.fill("#channel", channel);
  await page.click("#connect");
  const closes = () => page.evaluate(() => window.__wsCloses);
  const client = { context, page, response, frames, sentFrames, pageErrors, closes, close: () => context.close() };
  try {
    await page.waitForSelector('#status[data-state="registered"]', { timeout: WAIT_MS });
    await page.waitForSelector(`#log .line.event >> text="you joined ${channel}"`, { timeout: WAIT_MS });
  } catch (e) {
    const log = await page.locator("#log").innerText().catch(() => "");
    const status = await page.locator("#status").innerText().catch(() => "");
    throw new Error(`${e.message}\nstatus: ${status}\npage log:\n${log}`);
  }
  return client;
}

// Types a line into the page's input and sends it, as a person would.
export async function typeLine(page, text) {
  await page.fill("#input", text);
  await page.press("#input", "Enter");
}

// Polls a condition until it holds, or fails after the deadline.
export async function waitUntil(cond, what, ms = WAIT_MS) {
  const end = Date.now() + ms;
  while (!(await cond())) {
    if (Date.now() > end) throw new Error(`timed out after ${ms} ms waiting for ${what}`);
    await sleep(25);
  }
}

export function nginxPath() {
  const p = process.env.NGINX || onPath("nginx") || ["/usr/sbin/nginx"].find((c) => existsSync(c));
  if (!p) throw new Error("no nginx; set NGINX or run scripts/setup.sh");
  return p;
}

export const NGINX_TEMPLATE = path.join(SOURCE_DIR, "examples/nginx-websocket.conf.template");

/* Runs nginx in the foreground from the committed template with `vars` filled in (PREFIX is its own
 * temporary directory), and waits until it listens on TLS_PORT and PLAIN_PORT of LISTEN_ADDR. */
export async function startNginx(vars) {
  const dir = tempDir("nginx");
  const all = { PREFIX: dir, ...vars };
  let conf = readFileSync(NGINX_TEMPLATE, "utf8").replace(/\$\{([A-Z_]+)\}/g, (m, name) => {
    if (!(name in all)) throw new Error(`the nginx template needs ${name}`);
    return String(all[name]);
  });
  const confPath = path.join(dir, "nginx.conf");
  writeFileSync(confPath, conf);
  const child = spawn(nginxPath(), ["-p", dir, "-c", confPath, "-e", path.join(dir, "error.log")], { cwd: dir, stdio: ["ignore", "pipe", "pipe"] });
  let out = "";
  child.stdout.on("data", (d) => (out += d));
  child.stderr.on("data", (d) => (out += d));
  const log = () => out + (existsSync(path.join(dir, "error.log")) ? readFileSync(path.join(dir, "error.log"), "utf8") : "");
  const alive = () => child.exitCode === null && child.signalCode === null;
  const nginx = {
    dir,
    conf,
    log,
    async stop() {
      await stopProcess(child);
      rmSync(dir, { recursive: true, force: true });
    },
  };
  try {
    await waitForPort(all.LISTEN_ADDR, all.TLS_PORT, WAIT_MS, alive);
    await waitForPort(all.LISTEN_ADDR, all.PLAIN_PORT, WAIT_MS, alive);
  } catch (e) {
    const text = log();
    await nginx.stop();
    throw new Error(`${e.message}\nnginx output:\n${text}\nconfiguration:\n${conf}`);
  }
  return nginx;
}

// The upstream launcher: an IRC server from Debian (ngircd, inspircd) as the network behind a gateway.
const UPSTREAM_LAUNCHER = path.join(SOURCE_DIR, "tests/e2e/ircd.py");
// The WebIRC password of every upstream the launcher starts, for the gateway's configuration.
export const UPSTREAM_WEBIRC = "webirc-e2e";

/* Starts `kind` ("ngircd" or "inspircd") named `name` on free loopback ports: `ports.irc` for clients,
 * `ports.tls` too when `tls` ({ cert, key }, inspircd only) is given. stop() ends it and its clients. */
export async function startUpstream(kind, name, { tls } = {}) {
  const args = [UPSTREAM_LAUNCHER, kind, name, "--wait", String(WAIT_MS / 1000)];
  if (tls) args.push("--tls", tls.cert, tls.key);
  const child = spawn(PYTHON, args, { stdio: ["ignore", "pipe", "pipe"] });
  const launched = launcherOutput(child);
  const ports = await launched.ports;
  if (!ports) {
    await stopProcess(child);
    throw new Error(`${kind} ${name} did not start:\n${launched.err()}`);
  }
  return { name, ports, stop: () => stopProcess(child) };
}

/* The configuration block of gateway `name` relaying to `upstreams` in order, each { port, tls? }
 * on 127.0.0.1, with the upstreams' WebIRC password. */
export function gatewayBlock(name, upstreams, extra = "") {
  const ups = upstreams.map((u) => `upstream { host 127.0.0.1; port ${u.port};${u.tls ? " tls;" : ""} }`).join(" ");
  const verify = upstreams.some((u) => u.tls) ? " verify-certificate no;" : ""; // a self-signed test certificate
  return `gateway ${name} { ${ups} webirc-password "${UPSTREAM_WEBIRC}";${verify} ${extra}}`;
}
