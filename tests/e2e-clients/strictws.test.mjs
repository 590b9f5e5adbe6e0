// npm ws as a strict client, with every byte the server sends checked against RFC 6455 section 5.
import { test } from "node:test";
import assert from "node:assert/strict";
import WebSocket from "ws";
import { startServer, strictClient, TcpIrcClient, withCleanup, withDeadline, ircCommand, WAIT_MS } from "./harness.mjs";

const TEXT = "text.ircv3.net";
const BINARY = "binary.ircv3.net";
const OPCODE = { text: 1, binary: 2, close: 8, ping: 9, pong: 10 };

// Splits the tapped stream into the HTTP response head and the frames after it.
function parseServerStream(buf) {
  const headEnd = buf.indexOf("\r\n\r\n");
  assert.ok(headEnd > 0, "an HTTP response head ends with an empty line");
  const head = buf.subarray(0, headEnd).toString("latin1");
  const frames = [];
  let off = headEnd + 4;
  while (off < buf.length) {
    assert.ok(buf.length - off >= 2, `a frame header is cut at offset ${off}`);
    const b0 = buf[off];
    const b1 = buf[off + 1];
    let len = b1 & 0x7f;
    let form = 7;
    let hdr = 2;
    if (len === 126) {
      len = buf.readUInt16BE(off + 2);
      form = 16;
      hdr = 4;
    } else if (len === 127) {
      len = Number(buf.readBigUInt64BE(off + 2));
      form = 64;
      hdr = 10;
    }
    const masked = (b1 & 0x80) !== 0;
    if (masked) hdr += 4;
    assert.ok(off + hdr + len <= buf.length, `frame at offset ${off} is cut: ${len} payload bytes announced`);
    frames.push({ offset: off, fin: (b0 & 0x80) !== 0, rsv: b0 & 0x70, opcode: b0 & 0x0f, masked, len, form, payload: buf.subarray(off + hdr, off + hdr + len) });
    off += hdr + len;
  }
  return { head, frames };
}

const IRC_LINE = /^(@\S+ )?(:\S+ )?[A-Za-z0-9]+( .*)?$/s;

// The checks of RFC 6455 section 5.2 for frames from a server, and one IRC line in each data frame.
function checkFrames(frames, dataOpcode) {
  const strictUtf8 = new TextDecoder("utf-8", { fatal: true });
  for (const f of frames) {
    const where = `frame at offset ${f.offset} (opcode ${f.opcode}, ${f.len} bytes)`;
    assert.equal(f.fin, true, `${where}: FIN set`);
    assert.equal(f.rsv, 0, `${where}: RSV1-3 clear`);
    assert.equal(f.masked, false, `${where}: a server never masks`);
    if (f.form === 16) assert.ok(f.len >= 126, `${where}: 16-bit length only from 126 bytes`);
    if (f.form === 64) assert.ok(f.len > 0xffff, `${where}: 64-bit length only above 65535 bytes`);
    if (f.opcode >= 8) {
      assert.ok([OPCODE.close, OPCODE.ping, OPCODE.pong].includes(f.opcode), `${where}: known control opcode`);
      assert.ok(f.len <= 125, `${where}: control payload at most 125 bytes`);
      continue;
    }
    assert.equal(f.opcode, dataOpcode, `${where}: data frames are all of the negotiated kind`);
    assert.ok(f.len > 0, `${where}: not empty`);
    assert.ok(!f.payload.includes(0x0d) && !f.payload.includes(0x0a), `${where}: no CR or LF`);
    if (dataOpcode === OPCODE.text) assert.doesNotThrow(() => strictUtf8.decode(f.payload), `${where}: valid UTF-8`);
    assert.match(f.payload.toString("latin1"), IRC_LINE, `${where}: one IRC line`);
  }
}

function header(head, name) {
  const m = head.match(new RegExp(`^${name}:[ \\t]*(.*)$`, "mi"));
  return m ? m[1].trim() : null;
}

const SERVER_LISTENERS = [
  { name: "plain", ip: "127.0.0.1" },
  { name: "text", ip: "127.0.0.1", websocket: { type: "text" } },
  { name: "binary", ip: "127.0.0.1", websocket: { type: "binary" } },
];

// Both subprotocols offered, in the order that makes the server pick the one named first.
const MODES = [
  { name: "text", listener: "binary", offer: [TEXT, BINARY], opcode: OPCODE.text },
  { name: "binary", listener: "text", offer: [BINARY, TEXT], opcode: OPCODE.binary },
];

for (const mode of MODES) {
  test(`strict ws (${mode.name}): every server frame is well-formed and holds one IRC line`, { timeout: 60000 }, () =>
    withCleanup(async (defer) => {
      const server = await startServer(SERVER_LISTENERS, { tag: "strictws" });
      defer(() => server.stop());
      const ws = await strictClient(server.ports[mode.listener], mode.offer, `ws-${mode.name}`);
      defer(() => ws.ws.terminate());
      assert.equal(ws.ws.protocol, mode.offer[0]);
      await ws.register(`strict${mode.name}`);
      await ws.join("#strict");

      const tcp = await TcpIrcClient.connect({ port: server.ports.plain, label: "tcp" });
      defer(() => tcp.close());
      await tcp.register("feeder");
      await tcp.join("#strict");

      // Lines of exactly 125 and 126 bytes sit on both sides of the 7-bit length limit; the prefix the
      // server puts before a message is measured on a first one.
      tcp.send("PRIVMSG #strict :short");
      const first = await ws.waitFor((l) => l.text.endsWith("PRIVMSG #strict :short"), "the first message");
      const fixed = first.raw.length - "short".length;
      const bodies = ["x".repeat(125 - fixed), "y".repeat(126 - fixed), "ü".repeat(90), "z".repeat(400)];
      for (const b of bodies) tcp.send(`PRIVMSG #strict :${b}`);
      for (const b of bodies) await ws.waitFor((l) => l.text.endsWith(`PRIVMSG #strict :${b}`), `the ${b.length}-character message`);

      ws.ws.ping(Buffer.from("strict-ping"));
      ws.sendLine("PING :still-there");
      await ws.waitFor((l) => ircCommand(l.text) === "PONG" && l.text.endsWith("still-there"), "PONG");
      await withDeadline((async () => { while (ws.pongs.length === 0) await new Promise((r) => setTimeout(r, 20)); })(), WAIT_MS, "the server's pong frame");
      assert.equal(ws.pongs[0].toString(), "strict-ping", "a pong carries the ping's payload");

      // One message in three fragments, a ping between them and "ü" (C3 BC) cut between two: one line for the feeder.
      const opts = { binary: mode.opcode === OPCODE.binary };
      ws.ws.send(Buffer.from("PRIVMSG #strict :fr"), { ...opts, fin: false });
      ws.ws.ping(Buffer.from("between"));
      ws.ws.send(Buffer.from([0x61, 0x67, 0xc3]), { ...opts, fin: false });
      ws.ws.send(Buffer.from([0xbc, 0x21]), { ...opts, fin: true });
      await tcp.waitFor((l) => l.text.endsWith("PRIVMSG #strict :frag\u00fc!"), "the fragmented message as one line");

      ws.sendLine("QUIT :done");
      await withDeadline(ws.closed, WAIT_MS, "the server closing after QUIT");
      assert.deepEqual([ws.closeCode, ws.closeReason], [1000, "Quit: done"], "a QUIT ends with 1000 and the reason");

      const { head, frames } = parseServerStream(Buffer.concat(ws.tap));
      assert.match(head, /^HTTP\/1\.1 101 /);
      assert.equal(header(head, "Sec-WebSocket-Protocol"), mode.offer[0]);
      checkFrames(frames, mode.opcode);
      const data = frames.filter((f) => f.opcode < 8);
      assert.deepEqual(data.map((f) => f.payload.toString("latin1")), ws.lines.map((l) => l.raw.toString("latin1")), "ws delivered exactly the frames on the wire");
      assert.ok(data.some((f) => f.len === 125 && f.form === 7), "a 125-byte line has the 7-bit length");
      assert.ok(data.some((f) => f.len === 126 && f.form === 16), "a 126-byte line has the 16-bit length");
      assert.ok(frames.some((f) => f.opcode === OPCODE.pong), "the pong is on the wire");
      assert.ok(ws.lines.some((l) => ircCommand(l.text) === "ERROR"), "the server said goodbye with ERROR");
      assert.ok(ws.lines.every((l) => l.isBinary === (mode.opcode === OPCODE.binary)));
      assert.deepEqual(ws.errors, []);
    }),
  );
}

test("invalid UTF-8 from a plain client: repaired for a text client, unchanged for a binary one", { timeout: 60000 }, () =>
  withCleanup(async (defer) => {
    const server = await startServer(SERVER_LISTENERS, { tag: "strictws-utf8" });
    defer(() => server.stop());
    const textWs = await strictClient(server.ports.binary, [TEXT, BINARY], "ws-text");
    defer(() => textWs.ws.terminate());
    const binWs = await strictClient(server.ports.text, [BINARY, TEXT], "ws-binary");
    defer(() => binWs.ws.terminate());
    await textWs.register("utftext");
    await binWs.register("utfbin");
    await textWs.join("#utf");
    await binWs.join("#utf");
    const tcp = await TcpIrcClient.connect({ port: server.ports.plain, label: "tcp" });
    defer(() => tcp.close());
    await tcp.register("latin");
    await tcp.join("#utf");

    // Latin-1 é, two bytes that never occur in UTF-8, and a three-byte sequence cut after two bytes.
    const body = Buffer.concat([
      Buffer.from("caf"), Buffer.from([0xe9]), Buffer.from(" bad "), Buffer.from([0xff, 0xfe]),
      Buffer.from(" half "), Buffer.from([0xe2, 0x82]), Buffer.from(" end"),
    ]);
    tcp.send(Buffer.concat([Buffer.from("PRIVMSG #utf :"), body]));

    const bin = await binWs.waitFor((l) => l.text.includes("PRIVMSG #utf :"), "the binary client's copy");
    const binBody = bin.raw.subarray(bin.raw.indexOf("PRIVMSG #utf :") + "PRIVMSG #utf :".length);
    assert.ok(binBody.equals(body), `binary client got the bytes unchanged: ${binBody.toString("hex")}`);
    assert.equal(bin.isBinary, true);

    const txt = await textWs.waitFor((l) => l.text.includes("PRIVMSG #utf :"), "the text client's copy");
    assert.equal(txt.isBinary, false);
    const got = txt.text.slice(txt.text.indexOf("PRIVMSG #utf :") + "PRIVMSG #utf :".length);
    // How many U+FFFD stand for one bad sequence is the repairer's choice; where they stand is not.
    const oneMark = (s) => s.replace(/\uFFFD+/g, "\uFFFD");
    assert.equal(oneMark(got), oneMark(new TextDecoder("utf-8").decode(body)));

    for (const c of [textWs, binWs]) {
      c.sendLine("PING :after-bad-bytes");
      await c.waitFor((l) => ircCommand(l.text) === "PONG" && l.text.endsWith("after-bad-bytes"), "PONG after the bad bytes");
      assert.deepEqual(c.errors, [], `${c.label} saw no protocol error`);
      assert.equal(c.ws.readyState, WebSocket.OPEN, `${c.label} is still connected`);
    }
    const textFrames = parseServerStream(Buffer.concat(textWs.tap)).frames;
    checkFrames(textFrames, OPCODE.text);
    checkFrames(parseServerStream(Buffer.concat(binWs.tap)).frames, OPCODE.binary);
  }),
);

/* Every end of a connection after its handshake, as ws reports it and as it is on the wire: the ERROR line,
 * then one closing frame, then nothing. */
const ENDS = [
  { name: "QUIT", end: (ws) => ws.sendLine("QUIT :see you"), code: 1000, reason: "Quit: see you", error: "Quit: see you" },
  { name: "client closes with 4000", end: (ws) => ws.ws.close(4000, "bye"), code: 4000, reason: "", error: "Connection closed" },
  { name: "client closes without a status", end: (ws) => ws.ws.close(), code: 1005, reason: "", error: "Connection closed" },
  { name: "message over the frame limit", end: (ws) => ws.sendLine("PRIVMSG #x :" + "m".repeat(5000)), code: 1009, reason: "Illegal buffer stacking/Excess flood", error: "Illegal buffer stacking/Excess flood" },
  { name: "flood", end: (ws) => { for (let i = 0; i < 6000; i++) ws.sendLine("x"); }, code: 1008, reason: "Excess Flood", error: "Excess Flood" },
];

test("strict ws: every end is an ERROR line, then a closing frame with the status and reason ws reports", { timeout: 60000 }, () =>
  withCleanup(async (defer) => {
    const server = await startServer(SERVER_LISTENERS, { tag: "strictws-close" });
    defer(() => server.stop());
    for (const [i, e] of ENDS.entries()) {
      for (const mode of MODES) {
        const where = `${e.name}, ${mode.name}`;
        const ws = await strictClient(server.ports[mode.listener], mode.offer, `ws-close-${i}-${mode.name}`);
        defer(() => ws.ws.terminate());
        await ws.register(`ender${i}${mode.name}`);
        e.end(ws);
        await withDeadline(ws.closed, WAIT_MS, `${where}: the close`);
        const tail = () => parseServerStream(Buffer.concat(ws.tap)).frames.slice(-2).map((f) => `${f.opcode}:${f.payload.toString("latin1")}`).join(" | ");
        assert.deepEqual([ws.closeCode, ws.closeReason], [e.code, e.reason], `${where}: status and reason; errors ${ws.errors}; last frames ${tail()}`);
        assert.deepEqual(ws.errors, [], `${where}: ws saw no protocol error`);
        const { frames } = parseServerStream(Buffer.concat(ws.tap));
        checkFrames(frames, mode.opcode);
        const last = frames.at(-1);
        assert.equal(last.opcode, OPCODE.close, `${where}: the closing frame is the last frame`);
        const payload = e.code === 1005 ? Buffer.alloc(0) : Buffer.concat([Buffer.from([e.code >> 8, e.code & 0xff]), Buffer.from(e.reason)]);
        assert.ok(last.payload.equals(payload), `${where}: closing frame ${last.payload.toString("hex")}`);
        const error = frames.at(-2).payload.toString("utf8");
        assert.match(error, /^ERROR :Closing Link: /, `${where}: ERROR right before the closing frame`);
        assert.ok(error.endsWith(`(${e.error})`), `${where}: ${error}`);
        assert.equal(frames.filter((f) => f.opcode === OPCODE.close).length, 1, `${where}: one closing frame`);
      }
    }
  }),
);
