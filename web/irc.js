// The IRC side of the web client: line parsing and one WebSocket connection carrying IRC lines.
"use strict";

(function (global) {
  const SUBPROTOCOL_BINARY = "binary.ircv3.net";
  const SUBPROTOCOL_TEXT = "text.ircv3.net";

  // Splits one IRC line into tags, prefix, command and parameters (the trailing one included).
  function parseLine(line) {
    const msg = { tags: {}, prefix: "", nick: "", command: "", params: [] };
    let rest = line;
    if (rest.startsWith("@")) {
      const sp = rest.indexOf(" ");
      const raw = sp < 0 ? rest.slice(1) : rest.slice(1, sp);
      for (const tag of raw.split(";")) {
        const eq = tag.indexOf("=");
        if (eq < 0) msg.tags[tag] = "";
        else msg.tags[tag.slice(0, eq)] = tag.slice(eq + 1);
      }
      rest = sp < 0 ? "" : rest.slice(sp + 1).replace(/^ +/, "");
    }
    if (rest.startsWith(":")) {
      const sp = rest.indexOf(" ");
      msg.prefix = sp < 0 ? rest.slice(1) : rest.slice(1, sp);
      const bang = msg.prefix.indexOf("!");
      msg.nick = bang < 0 ? msg.prefix : msg.prefix.slice(0, bang);
      rest = sp < 0 ? "" : rest.slice(sp + 1).replace(/^ +/, "");
    }
    while (rest.length > 0) {
      if (rest.startsWith(":")) {
        msg.params.push(rest.slice(1));
        break;
      }
      const sp = rest.indexOf(" ");
      const word = sp < 0 ? rest : rest.slice(0, sp);
      if (msg.command === "") msg.command = word.toUpperCase();
      else msg.params.push(word);
      rest = sp < 0 ? "" : rest.slice(sp + 1).replace(/^ +/, "");
    }
    return msg;
  }

  // The user modes a person reads more easily by name.
  const USER_MODE_NAMES = { i: "invisible", o: "IRC operator", z: "secure connection" };

  // A MODE line in words: "op sets +v bob on #chan" for a channel, "your modes: +z (secure connection)"
  // for the client's own user modes.
  function describeMode(msg) {
    const target = msg.params[0] || "";
    const changes = msg.params.slice(1).join(" ");
    if (/^[#&]/.test(target)) return msg.nick + " sets " + changes + " on " + target;
    const names = [...(msg.params[1] || "")].filter((c) => USER_MODE_NAMES[c]).map((c) => USER_MODE_NAMES[c]);
    return "your modes: " + changes + (names.length ? " (" + names.join(", ") + ")" : "");
  }

  // One connection. With the binary subprotocol the server sends binary frames and expects them back,
  // so lines go out as UTF-8 bytes; whatever kind of frame arrives is read, since without a
  // subprotocol the listener's own type decides.
  class IrcSocket {
    constructor(url, subprotocol, handlers) {
      this.handlers = handlers;
      this.decoder = new TextDecoder("utf-8");
      this.encoder = new TextEncoder();
      this.ws = subprotocol ? new WebSocket(url, [subprotocol]) : new WebSocket(url);
      this.ws.binaryType = "arraybuffer";
      this.ws.onopen = () => handlers.open(this.ws.protocol);
      this.ws.onclose = (ev) => handlers.close(ev.code, ev.reason, ev.wasClean);
      this.ws.onerror = () => handlers.error();
      this.ws.onmessage = (ev) => this.receive(ev.data);
    }

    receive(data) {
      const text = typeof data === "string" ? data : this.decoder.decode(new Uint8Array(data));
      for (const line of text.split(/\r?\n/)) {
        if (line !== "") this.handlers.line(line);
      }
    }

    send(line) {
      if (this.ws.readyState !== WebSocket.OPEN) return false;
      if (this.ws.protocol === SUBPROTOCOL_BINARY) this.ws.send(this.encoder.encode(line));
      else this.ws.send(line);
      return true;
    }

    close() {
      this.ws.close(1000);
    }
  }

  global.QrvnIrc = { parseLine, describeMode, IrcSocket, SUBPROTOCOL_BINARY, SUBPROTOCOL_TEXT };
})(window);
