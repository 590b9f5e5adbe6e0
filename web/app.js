// The web client's page: the connect form, the message log and the input line.
"use strict";

(function () {
  const $ = (id) => document.getElementById(id);
  const form = $("connect-form");
  const logEl = $("log");
  const statusEl = $("status");
  const input = $("input");
  const sendButton = $("send");
  const targetEl = $("target");
  const connectButton = $("connect");
  const disconnectButton = $("disconnect");

  // The log keeps this many lines so that a long session does not grow the page without bound.
  const MAX_LOG_LINES = 2000;

  // Served by the server itself, the page connects back to where it came from, over TLS when it came over TLS;
  // opened from disk it keeps the address written in the form.
  if (location.protocol === "http:" || location.protocol === "https:") {
    $("url").value = (location.protocol === "https:" ? "wss://" : "ws://") + location.host + "/";
  }

  // A browser refuses a self-signed certificate on a WebSocket without asking; it asks when the same address
  // is opened as a page, so that is where the user accepts it.
  function certificateAdvice(url) {
    if (!url.startsWith("wss://")) return "";
    const page = "https://" + url.slice("wss://".length);
    return "If the server's certificate is self-signed, open " + page + " in this browser, accept the certificate, and connect again.";
  }

  let sock = null;
  let nick = "";
  let registered = false;
  // Set once the page has sent QUIT: the server's ERROR line that follows is its goodbye, not a fault.
  let quitting = false;
  let target = "";
  const channels = [];

  function two(n) {
    return String(n).padStart(2, "0");
  }

  function addLine(kind, text, who) {
    const div = document.createElement("div");
    div.className = "line " + kind;
    const time = document.createElement("span");
    const now = new Date();
    time.className = "time";
    time.textContent = two(now.getHours()) + ":" + two(now.getMinutes());
    div.appendChild(time);
    if (who !== undefined) {
      const w = document.createElement("span");
      w.className = "who";
      w.textContent = who;
      div.appendChild(w);
      div.appendChild(document.createTextNode(" "));
    }
    const body = document.createElement("span");
    body.className = "text";
    body.textContent = text;
    div.appendChild(body);
    const atBottom = logEl.scrollTop + logEl.clientHeight >= logEl.scrollHeight - 4;
    logEl.appendChild(div);
    while (logEl.childElementCount > MAX_LOG_LINES) logEl.removeChild(logEl.firstElementChild);
    if (atBottom) logEl.scrollTop = logEl.scrollHeight;
  }

  function setStatus(state, text) {
    statusEl.dataset.state = state;
    statusEl.textContent = text;
  }

  function setTarget(t) {
    target = t;
    targetEl.textContent = t || "(no channel)";
  }

  function setConnected(on) {
    connectButton.disabled = on;
    disconnectButton.disabled = !on;
    input.disabled = !on;
    sendButton.disabled = !on;
    for (const el of form.querySelectorAll("input, select")) el.disabled = on;
  }

  function send(line) {
    if (!sock || !sock.send(line)) {
      addLine("error", "not connected");
      return;
    }
    addLine("out", "\u2192 " + line);
    if (/^quit(\s|$)/i.test(line)) quitting = true;
  }

  function sameNick(a) {
    return a.toLowerCase() === nick.toLowerCase();
  }

  // The page is off a channel (parted or kicked): messages go to the channel joined last, if any.
  function leftChannel(chan) {
    const at = channels.indexOf(chan);
    if (at >= 0) channels.splice(at, 1);
    setTarget(channels.length ? channels[channels.length - 1] : "");
  }

  function onLine(line) {
    const m = QrvnIrc.parseLine(line);
    const last = m.params.length ? m.params[m.params.length - 1] : "";
    switch (m.command) {
      case "PING":
        sock.send("PONG :" + last);
        return;
      case "001":
        registered = true;
        nick = m.params[0];
        setStatus("registered", "Registered as " + nick + " (subprotocol: " + (sock.ws.protocol || "none") + ")");
        addLine("server", last);
        if ($("channel").value.trim() !== "") send("JOIN " + $("channel").value.trim());
        return;
      case "433":
        addLine("error", last + ": " + m.params[1]);
        if (!registered) {
          nick = m.params[1] + "_";
          send("NICK " + nick);
        }
        return;
      case "JOIN": {
        const chan = m.params[0];
        if (sameNick(m.nick)) {
          if (!channels.includes(chan)) channels.push(chan);
          setTarget(chan);
          addLine("event", "you joined " + chan);
        } else {
          addLine("event", m.nick + " joined " + chan);
        }
        return;
      }
      case "PART": {
        const chan = m.params[0];
        if (sameNick(m.nick)) leftChannel(chan);
        addLine("event", m.nick + " left " + chan + (m.params.length > 1 ? " (" + last + ")" : ""));
        return;
      }
      case "KICK": {
        const [chan, victim] = m.params;
        if (sameNick(victim)) leftChannel(chan);
        addLine("event", m.nick + " kicked " + victim + " from " + chan + (m.params.length > 2 ? " (" + last + ")" : ""));
        return;
      }
      case "QUIT":
        addLine("event", m.nick + " quit (" + last + ")");
        return;
      case "MODE":
        addLine("event", QrvnIrc.describeMode(m));
        return;
      case "NICK":
        if (sameNick(m.nick)) nick = m.params[0];
        addLine("event", m.nick + " is now known as " + m.params[0]);
        return;
      case "PRIVMSG":
      case "NOTICE": {
        const to = m.params[0];
        const where = to.startsWith("#") || to.startsWith("&") ? to + " " : "";
        const who = m.command === "NOTICE" ? "-" + (m.nick || "server") + "-" : "<" + m.nick + ">";
        addLine("msg", last, where + who);
        return;
      }
      case "ERROR":
        addLine(quitting ? "info" : "error", "ERROR: " + last);
        return;
      default:
        if (/^\d{3}$/.test(m.command)) {
          const shown = m.params.slice(1);
          addLine("server", shown.join(" "));
          return;
        }
        addLine("server", line);
    }
  }

  // "/JOIN #a" and every other "/COMMAND ..." go out as the raw line; "/msg" is spelled out, and
  // "//text" sends text that starts with a slash.
  function onInput(text) {
    if (text === "") return;
    if (text.startsWith("/") && !text.startsWith("//")) {
      const sp = text.indexOf(" ");
      const cmd = (sp < 0 ? text.slice(1) : text.slice(1, sp)).toUpperCase();
      const rest = sp < 0 ? "" : text.slice(sp + 1);
      if (cmd === "MSG") {
        const s2 = rest.indexOf(" ");
        if (s2 < 0) {
          addLine("error", "usage: /msg target text");
          return;
        }
        const to = rest.slice(0, s2);
        send("PRIVMSG " + to + " :" + rest.slice(s2 + 1));
        return;
      }
      if (cmd === "PART" && rest === "" && target) {
        send("PART " + target);
        return;
      }
      send(rest === "" ? cmd : cmd + " " + rest);
      return;
    }
    const msg = text.startsWith("//") ? text.slice(1) : text;
    if (!target) {
      addLine("error", "join a channel first: /join #channel");
      return;
    }
    if (sock && sock.send("PRIVMSG " + target + " :" + msg)) addLine("msg self", msg, target + " <" + nick + ">");
  }

  form.addEventListener("submit", (ev) => {
    ev.preventDefault();
    const url = $("url").value.trim();
    nick = $("nick").value.trim();
    const subprotocol = $("subprotocol").value;
    registered = false;
    quitting = false;
    channels.length = 0;
    setTarget("");
    setStatus("connecting", "Connecting to " + url + " ...");
    addLine("info", "connecting to " + url + (subprotocol ? " offering " + subprotocol : " without a subprotocol"));
    try {
      sock = new QrvnIrc.IrcSocket(url, subprotocol, {
        open(protocol) {
          setStatus("open", "Connected (subprotocol: " + (protocol || "none") + "), registering ...");
          addLine("info", "connected, subprotocol " + (protocol || "none"));
          send("NICK " + nick);
          send("USER " + nick + " 0 * :Quorvane web client");
        },
        line: onLine,
        error() {
          addLine("error", "WebSocket error");
          const advice = certificateAdvice(url);
          if (advice) addLine("error", advice);
        },
        close(code, reason, wasClean) {
          const why = code + (reason ? ", " + reason : "");
          // Without the closing handshake the connection was lost, not ended: that is an error to show.
          if (!wasClean) {
            setStatus("error", "Connection lost (" + why + ")");
            addLine("error", "connection lost, code " + code);
          } else {
            setStatus(statusEl.dataset.state === "connecting" ? "error" : "closed", "Disconnected (" + why + ")");
            addLine("info", "connection closed, code " + code + (reason ? ": " + reason : ""));
          }
          setConnected(false);
          sock = null;
        },
      });
    } catch (e) {
      setStatus("error", String(e.message || e));
      addLine("error", String(e.message || e));
      return;
    }
    setConnected(true);
    input.focus();
  });

  disconnectButton.addEventListener("click", () => {
    if (!sock) return;
    send("QUIT :page closed the connection");
    sock.close();
  });

  $("input-form").addEventListener("submit", (ev) => {
    ev.preventDefault();
    onInput(input.value);
    input.value = "";
  });

  setConnected(false);
})();
