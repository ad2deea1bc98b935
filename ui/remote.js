// The terminal page of the remote host: lists the workstation's terminals
// and shows one at a time over its terminal socket (snapshot, then live
// output; keyboard input and size changes go back).
import { Terminal } from "/assets/xterm.mjs";
import { FitAddon } from "/assets/addon-fit.mjs";

const kRefreshIntervalMs = 5000;

const byId = (id) => document.getElementById(id);
const brandDot = byId("brandDot");
const hostInfo = byId("hostInfo");
const mobileSelect = byId("mobileSelect");
const refreshBtn = byId("refreshBtn");
const terminalList = byId("terminalList");
const termTitle = byId("termTitle");
const termSep = byId("termSep");
const termPath = byId("termPath");
const connBadge = byId("connBadge");

let terminals = [];
let attachedId = null;
let socket = null;

const term = new Terminal({
  fontFamily: "'Cascadia Code', 'JetBrains Mono', Consolas, monospace",
  fontSize: 13,
  cursorBlink: true,
  scrollback: 10000,
  allowProposedApi: true,
  theme: {
    background: "#1e1e2e",
    foreground: "#cdd6f4",
    cursor: "#f5e0dc",
    selectionBackground: "#45475a",
    black: "#45475a",
    red: "#f38ba8",
    green: "#a6e3a1",
    yellow: "#f9e2af",
    blue: "#89b4fa",
    magenta: "#cba6f7",
    cyan: "#94e2d5",
    white: "#bac2de",
    brightBlack: "#585b70",
    brightRed: "#f38ba8",
    brightGreen: "#a6e3a1",
    brightYellow: "#f9e2af",
    brightBlue: "#89b4fa",
    brightMagenta: "#cba6f7",
    brightCyan: "#94e2d5",
    brightWhite: "#a6adc8",
  },
});
const fitAddon = new FitAddon();
term.loadAddon(fitAddon);
term.open(byId("terminal"));
fitAddon.fit();

function decodeBase64(text) {
  const binary = atob(text);
  const bytes = new Uint8Array(binary.length);
  for (let i = 0; i < binary.length; i++) bytes[i] = binary.charCodeAt(i);
  return bytes;
}

// The UTF-8 bytes of the typed text, in standard base64 with padding.
function encodeBase64(text) {
  const bytes = new TextEncoder().encode(text);
  let binary = "";
  for (let i = 0; i < bytes.length; i += 0x8000) {
    binary += String.fromCharCode.apply(null, bytes.subarray(i, i + 0x8000));
  }
  return btoa(binary);
}

function showConnection(text, mode) {
  connBadge.textContent = text;
  connBadge.className = "conn-badge" + (mode ? " " + mode : "");
  brandDot.className = "brand-dot" + (mode === "ok" ? " connected" : mode ? " error" : "");
}

function socketOpen() {
  return socket !== null && socket.readyState === WebSocket.OPEN;
}

function send(message) {
  if (socketOpen()) socket.send(JSON.stringify(message));
}

function sendSize() {
  if (socketOpen() && term.rows && term.cols) send({ type: "resize", rows: term.rows, cols: term.cols });
}

function emptyLine(text) {
  const line = document.createElement("div");
  line.className = "empty-state";
  line.textContent = text;
  return line;
}

function option(value, text, selected) {
  const item = document.createElement("option");
  item.value = value;
  item.textContent = text;
  item.selected = selected;
  return item;
}

function renderList() {
  terminalList.replaceChildren();
  mobileSelect.replaceChildren();
  if (terminals.length === 0) {
    terminalList.append(emptyLine("No terminals running. Open one in Korvanel first."));
    mobileSelect.append(option("", "No terminals", true));
    return;
  }
  for (const t of terminals) {
    const item = document.createElement("button");
    item.type = "button";
    item.className = "terminal-item" + (t.id === attachedId ? " active" : "");
    const name = document.createElement("div");
    name.className = "terminal-name";
    name.textContent = t.name;
    const meta = document.createElement("div");
    meta.className = "terminal-meta";
    meta.textContent = t.cwd;
    item.append(name, meta);
    item.addEventListener("click", () => attach(t.id));
    terminalList.append(item);
    mobileSelect.append(option(t.id, t.name, t.id === attachedId));
  }
}

function detach() {
  attachedId = null;
  if (socket) {
    const old = socket;
    socket = null;
    old.close();
  }
  term.reset();
  termTitle.textContent = "No terminal selected";
  termSep.hidden = true;
  termPath.textContent = "";
}

function attach(id) {
  if (socket) {
    const old = socket;
    socket = null;
    old.close();
  }
  attachedId = id;
  renderList();
  const entry = terminals.find((t) => t.id === id);
  if (!entry) return;
  term.reset();
  termTitle.textContent = entry.name;
  termSep.hidden = false;
  termPath.textContent = entry.cwd;

  const scheme = location.protocol === "https:" ? "wss" : "ws";
  const ws = new WebSocket(scheme + "://" + location.host + "/ws/terminal/" + encodeURIComponent(id));
  socket = ws;
  showConnection("connecting");
  ws.onopen = () => {
    if (socket !== ws) return;
    showConnection("connected", "ok");
    sendSize();
  };
  ws.onmessage = (message) => {
    if (socket !== ws) return;
    let frame;
    try {
      frame = JSON.parse(message.data);
    } catch {
      return;
    }
    if (frame.type === "snapshot") {
      // The whole retained output: redraw from it.
      term.reset();
      term.write(decodeBase64(frame.data));
    } else if (frame.type === "output") {
      term.write(decodeBase64(frame.data));
    } else if (frame.type === "exit") {
      showConnection("exited", "err");
    } else if (frame.type === "error") {
      showConnection(frame.message || "error", "err");
    }
  };
  ws.onclose = () => {
    if (socket === ws && attachedId === id) showConnection("disconnected", "err");
  };
  ws.onerror = () => {
    if (socket === ws) showConnection("error", "err");
  };
}

async function refresh() {
  const response = await fetch("/api/terminals", { credentials: "same-origin", cache: "no-store" });
  if (!response.ok) throw new Error("Auth failed (" + response.status + ")");
  const data = await response.json();
  hostInfo.textContent = data.host || location.host;
  terminals = Array.isArray(data.terminals) ? data.terminals : [];
  if (attachedId !== null && !terminals.some((t) => t.id === attachedId)) detach();
  renderList();
  if (attachedId === null && terminals.length > 0) attach(terminals[0].id);
}

term.onData((data) => {
  if (socketOpen()) send({ type: "input", data: encodeBase64(data) });
});

window.addEventListener("resize", () => {
  fitAddon.fit();
  sendSize();
});

refreshBtn.addEventListener("click", () => {
  refresh().catch((error) => {
    hostInfo.textContent = error.message;
    showConnection("error", "err");
  });
});

mobileSelect.addEventListener("change", () => {
  if (mobileSelect.value) attach(mobileSelect.value);
});

setInterval(() => {
  refresh().catch(() => {});
}, kRefreshIntervalMs);

refresh().catch((error) => {
  hostInfo.textContent = error.message;
  showConnection("error", "err");
  terminalList.replaceChildren(emptyLine(error.message));
});
