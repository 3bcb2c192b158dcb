// The control page: reads configuration.json for the whole device, asks the
// core for the routes and for signal and display presence (not in the file)
// through mox_web.cgi, sends route and preset actions through the same
// program, and uploads an edited configuration.json to be imported.
"use strict";

const ROUTE_POLL_MS = 1000;
const FILE_POLL_MS = 2000;
const PRESENCE_POLL_MS = 3000;
const UPLOAD_MAX = 8 * 1024 * 1024;     // the program refuses larger files
const IMPORT_WAIT_MS = 5 * 60 * 1000;   // EDIDs take a second per pass of the cards

const state = {
  inputs: 0, outputs: 0,
  routes: [],           // routes[o-1] = input routed to output o, 0 = none
  inNames: [], outNames: [],
  inSignal: [], outDisplay: [],   // true / false / undefined (the core cannot tell)
  presets: [],
  focus: { row: 0, col: 0 },
};

// Same-origin URLs built without the credentials a typed URL may carry.
function url(path) { return new URL(path, window.location.origin + "/").href; }

function setStatus(text, error) {
  const s = document.getElementById("status");
  s.textContent = text;
  s.classList.toggle("error", !!error);
}

async function cgi(params, post) {
  const q = new URLSearchParams(params).toString();
  const r = await fetch(url("mox_web.cgi?" + q), { method: post ? "POST" : "GET", cache: "no-store" });
  let body = null;
  try { body = await r.json(); } catch (e) { /* not JSON: a server error page */ }
  if (!body) throw new Error("HTTP " + r.status);
  if (!body.ok) throw new Error(body.error || ("HTTP " + r.status));
  return body.reply;
}

// The file ends with CR LF and padding after the JSON object.
async function readFile() {
  const r = await fetch(url("configuration.json"), { cache: "no-store" });
  if (!r.ok) throw new Error("configuration.json: HTTP " + r.status);
  const text = await r.text();
  const end = text.indexOf("\r\n");
  return JSON.parse(end >= 0 ? text.slice(0, end) : text);
}

// A port's parameter member whose name matches re, as {key, value}.
function member(port, re) {
  for (const key of Object.keys(port)) {
    const v = port[key];
    if (re.test(key) && v && typeof v === "object" && "value" in v) return { key: key, value: v.value };
  }
  return null;
}

function applyFile(cfg) {
  const d = cfg.data || {};
  const matrix = d.matrix || {};
  const sw = d.switch || {};
  const routing = sw.routing || [];
  const ports = d.port || { in: [], out: [] };
  const ins = (ports.in || []).filter(p => p.typeid > 0);
  const outs = (ports.out || []).filter(p => p.typeid > 0);
  const nIn = Math.max(matrix.type || 0, ...ins.map(p => p.typeid), 0);
  const nOut = Math.max(routing.length, ...outs.map(p => p.typeid), 0);
  const names = (list, n, prefix) => {
    const a = [];
    for (let i = 1; i <= n; i++) a.push(prefix + " " + i);
    for (const p of list) {
      const m = member(p, /name/i);
      if (m && String(m.value).trim() && p.typeid <= n) a[p.typeid - 1] = String(m.value).trim();
    }
    return a;
  };
  state.inNames = names(ins, nIn, "In");
  state.outNames = names(outs, nOut, "Out");
  if (nIn !== state.inputs || nOut !== state.outputs) {
    state.inputs = nIn; state.outputs = nOut;
    state.routes = routing.map(r => Number(r.in) || 0);
    buildMatrix();
  } else {
    updateLabels();
  }
  state.presets = (sw.presets || []).map(p => p.id);
  showPresets();
  document.getElementById("title").textContent =
    [matrix.model, matrix.name].filter(Boolean).join(" — ") || "Matrix switcher";
  const eth = ((d.communication || {}).Ethernet || [])[0] || {};
  const ser = ((d.communication || {}).serial || [])[0] || {};
  facts("identity", [["Model", matrix.model], ["Name", matrix.name], ["Ports", matrix.type],
                     ["Version", matrix.version], ["MAC", eth.mac]]);
  facts("network", [["IP address", eth.ip], ["Mask", eth.mask], ["Gateway", eth.gate],
                    ["DHCP", eth.dhcp === undefined ? undefined : (eth.dhcp ? "on" : "off")],
                    ["TCP port", eth.tcp], ["UDP port", eth.udp],
                    ["Serial", ser.speed === undefined ? undefined : ser.speed + " baud"]]);
}

function facts(id, rows) {
  const dl = document.getElementById(id);
  dl.textContent = "";
  for (const [k, v] of rows) {
    if (v === undefined || v === null || v === "") continue;
    const dt = document.createElement("dt"); dt.textContent = k;
    const dd = document.createElement("dd"); dd.textContent = String(v);
    dl.append(dt, dd);
  }
}

function dot(on, what) {
  const s = document.createElement("span");
  s.className = "sig" + (on ? " on" : "");
  s.title = what + (on ? " present" : " absent");
  s.setAttribute("aria-label", s.title);
  return s;
}

function buildMatrix() {
  const t = document.getElementById("matrix");
  t.textContent = "";
  const head = t.createTHead().insertRow();
  const corner = document.createElement("th");
  corner.className = "corner"; corner.textContent = "Out \\ In";
  head.appendChild(corner);
  for (let i = 1; i <= state.inputs; i++) {
    const th = document.createElement("th");
    th.scope = "col"; th.id = "in-" + i;
    head.appendChild(th);
  }
  const body = t.createTBody();
  for (let o = 1; o <= state.outputs; o++) {
    const tr = body.insertRow();
    const th = document.createElement("th");
    th.scope = "row"; th.id = "out-" + o;
    tr.appendChild(th);
    for (let i = 1; i <= state.inputs; i++) {
      const b = document.createElement("button");
      b.type = "button"; b.className = "xp";
      b.dataset.out = o; b.dataset.in = i;
      b.tabIndex = (o - 1 === state.focus.row && i - 1 === state.focus.col) ? 0 : -1;
      b.textContent = "●";
      tr.insertCell().appendChild(b);
    }
  }
  updateLabels();
  showRoutes();
}

function updateLabels() {
  for (let i = 1; i <= state.inputs; i++) {
    const th = document.getElementById("in-" + i);
    if (!th) continue;
    th.textContent = state.inNames[i - 1];
    if (state.inSignal[i - 1] !== undefined) th.appendChild(dot(state.inSignal[i - 1], "signal"));
  }
  for (let o = 1; o <= state.outputs; o++) {
    const th = document.getElementById("out-" + o);
    if (!th) continue;
    th.textContent = state.outNames[o - 1];
    if (state.outDisplay[o - 1] !== undefined) th.appendChild(dot(state.outDisplay[o - 1], "display"));
  }
  for (const b of document.querySelectorAll("#matrix button.xp")) {
    b.setAttribute("aria-label", state.inNames[b.dataset.in - 1] + " to " + state.outNames[b.dataset.out - 1]);
  }
}

function showRoutes() {
  for (const b of document.querySelectorAll("#matrix button.xp")) {
    const on = state.routes[b.dataset.out - 1] === Number(b.dataset.in);
    if (b.getAttribute("aria-pressed") !== String(on)) b.setAttribute("aria-pressed", String(on));
  }
}

function showPresets() {
  const span = document.getElementById("preset-list");
  const key = state.presets.join(",");
  if (span.dataset.key === key) return;
  span.dataset.key = key;
  span.textContent = state.presets.length ? "" : "none";
  for (const n of state.presets) {
    const b = document.createElement("button");
    b.type = "button"; b.textContent = n;
    b.setAttribute("aria-label", "Recall preset " + n);
    b.addEventListener("click", () => preset("recall", n));
    span.appendChild(b);
  }
}

let routesPending = false;   // a slow core must not pile up queries

async function pollRoutes() {
  if (routesPending) return;
  routesPending = true;
  try {
    const reply = await cgi({ a: "routes" });   // "1,*,in1,in2,..."
    const parts = reply.split(",").slice(2).map(Number);
    if (parts.length && parts.every(Number.isFinite)) {
      state.routes = parts;
      showRoutes();
    }
    setStatus("Connected, updated " + new Date().toLocaleTimeString());
  } catch (e) {
    setStatus("Routes: " + e.message, true);
  } finally {
    routesPending = false;
  }
}

async function pollFile() {
  try {
    applyFile(await readFile());
  } catch (e) {
    setStatus(e.message, true);
  }
}

// "port,state" lines from SIGNAL? * or DISPLAY? *; a port the core cannot
// tell about (an ERR line) stays undefined.
function presenceList(reply) {
  const a = [];
  for (const line of reply.split("\n")) {
    const m = /^(\d+),(\d+)$/.exec(line.trim());
    if (m) a[Number(m[1]) - 1] = Number(m[2]) > 0;
  }
  return a;
}

let presencePending = false;

async function pollPresence() {
  if (presencePending) return;
  presencePending = true;
  try {
    const [sig, disp] = await Promise.all([cgi({ a: "signals" }).catch(() => ""),
                                           cgi({ a: "displays" }).catch(() => "")]);
    state.inSignal = presenceList(sig);
    state.outDisplay = presenceList(disp);
    updateLabels();
  } finally {
    presencePending = false;
  }
}

async function route(out, inp, button) {
  button.classList.add("busy");
  try {
    const reply = await cgi({ a: "route", out: out, in: inp }, true);   // "1,out,in"
    const p = reply.split(",").map(Number);
    if (p.length === 3) state.routes[p[1] - 1] = p[2];
    showRoutes();
    setStatus("Routed " + state.inNames[inp - 1] + " to " + state.outNames[out - 1]);
  } catch (e) {
    setStatus("Route failed: " + e.message, true);
  } finally {
    button.classList.remove("busy");
  }
}

async function preset(action, n) {
  n = Number(n);
  if (!Number.isInteger(n) || n < 1 || n > 999) { setStatus("Preset: give a number from 1", true); return; }
  try {
    await cgi({ a: action, n: n }, true);
    setStatus((action === "store" ? "Stored preset " : "Recalled preset ") + n);
    pollRoutes(); pollFile();
  } catch (e) {
    setStatus("Preset " + action + " failed: " + e.message, true);
  }
}

function uploadStatus(text, error) {
  const s = document.getElementById("upload-status");
  s.textContent = text;
  s.classList.toggle("error", !!error);
}

// The import's result file as text: "" while there is none, null while the
// server is away (the device restarting).
async function resultText() {
  try {
    const r = await fetch(url("config_log.json"), { cache: "no-store" });
    if (r.ok) return await r.text();
    return r.status === 404 ? "" : null;
  } catch (e) {
    return null;
  }
}

const sleep = ms => new Promise(res => setTimeout(res, ms));

// The web server drops the answer to a POST that carries a body, so a file
// goes up in pieces in the query string.
const PIECE = 6144;

function base64url(bytes) {
  let bin = "";
  for (const b of bytes) bin += String.fromCharCode(b);
  return btoa(bin).replace(/\+/g, "-").replace(/\//g, "_").replace(/=+$/, "");
}

const OUTCOME = {
  1: "Imported without a problem.",
  0: "Not imported: the file has errors. Nothing was changed.",
  2: "Imported with warnings: the parts listed were left as they were.",
  3: "Imported with errors and warnings.",
};

function showResult(log) {
  const box = document.getElementById("upload-result");
  box.textContent = "";
  const p = document.createElement("p");
  p.id = "upload-outcome";
  p.dataset.success = log.success;
  p.textContent = (OUTCOME[log.success] || "Result " + log.success) +
                  (log["build-time"] ? " (" + log["build-time"] + ")" : "");
  box.appendChild(p);
  const details = log.details || {};
  for (const kind of ["errors", "warnings"]) {
    if (!Array.isArray(details[kind]) || !details[kind].length) continue;
    const h = document.createElement("p");
    h.textContent = kind === "errors" ? "Errors:" : "Warnings:";
    const ul = document.createElement("ul");
    ul.className = kind;
    for (const e of details[kind]) {
      const li = document.createElement("li");
      const code = document.createElement("code");
      code.textContent = " " + e.key;
      li.append(String(e.message), code);
      ul.appendChild(li);
    }
    box.append(h, ul);
  }
}

// Waits for the device to go away (unless it was seen away already) and come
// back: the restart after a good import. Gives up quietly when it does not go
// away within a minute.
async function waitRestart(down) {
  const end = Date.now() + IMPORT_WAIT_MS;
  const quiet = Date.now() + 60000;
  while (Date.now() < end && (down || Date.now() < quiet)) {
    try {
      await cgi({ a: "routes" });
      if (down) return true;
    } catch (e) {
      down = true;
    }
    await sleep(1000);
  }
  return false;
}

async function upload() {
  const input = document.getElementById("upload-file");
  const button = document.getElementById("upload-send");
  const file = input.files && input.files[0];
  if (!file) { uploadStatus("Choose the edited configuration.json first.", true); return; }
  if (file.size > UPLOAD_MAX) { uploadStatus("The file is larger than 8 MiB.", true); return; }
  button.disabled = true;
  try {
    const before = (await resultText()) || "";
    const bytes = new Uint8Array(await file.arrayBuffer());
    for (let at = 0; at < bytes.length; at += PIECE) {
      uploadStatus("Uploading " + file.name + "… " + Math.floor(100 * at / bytes.length) + " %");
      await cgi({ a: "piece", at: at, d: base64url(bytes.subarray(at, at + PIECE)) }, true);
    }
    await cgi({ a: "import", size: bytes.length }, true);
    uploadStatus("Importing… the device restarts once the settings are applied.");
    document.getElementById("upload-result").textContent = "";
    const end = Date.now() + IMPORT_WAIT_MS;
    let text = before, down = false;
    while (text === before || !text) {
      if (Date.now() > end) throw new Error("no result from the device");
      await sleep(1000);
      text = await resultText();
      if (text === null) down = true;
    }
    const log = JSON.parse(text);
    showResult(log);
    if (log.success === 0) {
      uploadStatus("The import was refused; see below.", true);
      return;
    }
    uploadStatus("Imported; the device is restarting…");
    const restarted = await waitRestart(down);
    uploadStatus(restarted ? "Imported; the device has restarted with the new settings." : "Imported.");
    pollFile(); pollRoutes();
  } catch (e) {
    uploadStatus("Upload failed: " + e.message, true);
  } finally {
    button.disabled = false;
  }
}

// One crosspoint is in the tab order; the arrow keys move between them.
function onKey(ev) {
  const b = ev.target;
  if (!b.classList || !b.classList.contains("xp")) return;
  let row = b.dataset.out - 1, col = b.dataset.in - 1;
  const moves = { ArrowUp: [-1, 0], ArrowDown: [1, 0], ArrowLeft: [0, -1], ArrowRight: [0, 1],
                  Home: [0, -col], End: [0, state.inputs - 1 - col] };
  const m = moves[ev.key];
  if (!m) return;
  ev.preventDefault();
  row = Math.min(state.outputs - 1, Math.max(0, row + m[0]));
  col = Math.min(state.inputs - 1, Math.max(0, col + m[1]));
  const next = document.querySelector('#matrix button.xp[data-out="' + (row + 1) + '"][data-in="' + (col + 1) + '"]');
  if (!next) return;
  b.tabIndex = -1; next.tabIndex = 0; next.focus();
  state.focus = { row: row, col: col };
}

function start() {
  const t = document.getElementById("matrix");
  t.addEventListener("click", ev => {
    const b = ev.target.closest("button.xp");
    if (b) route(Number(b.dataset.out), Number(b.dataset.in), b);
  });
  t.addEventListener("keydown", onKey);
  document.getElementById("preset-store").addEventListener("click",
    () => preset("store", document.getElementById("preset-n").value));
  document.getElementById("preset-recall").addEventListener("click",
    () => preset("recall", document.getElementById("preset-n").value));
  document.getElementById("upload-send").addEventListener("click", upload);
  document.getElementById("download").href = url("configuration.json");
  pollFile().then(pollRoutes).then(pollPresence);
  setInterval(pollRoutes, ROUTE_POLL_MS);
  setInterval(pollFile, FILE_POLL_MS);
  setInterval(pollPresence, PRESENCE_POLL_MS);
}

start();
