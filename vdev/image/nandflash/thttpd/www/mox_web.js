// The control page: reads configuration.json for the whole device, asks the
// core for the routes, signal and display presence, cards and temperatures
// (not in the file) through mox_web.cgi, sends route, preset, EDID, audio,
// picture and network actions through the same program, uploads an edited
// configuration.json to be imported and upgrade files to be installed.
// Every refusal is told in words next to the control that caused it; while
// the device answers busy, the controls that would change it are disabled.
"use strict";

const ROUTE_POLL_MS = 1000;
const FILE_POLL_MS = 2000;
const PRESENCE_POLL_MS = 3000;
const CARD_POLL_MS = 15000;
const UPLOAD_MAX = 8 * 1024 * 1024;     // the program refuses larger files
const IMPORT_WAIT_MS = 5 * 60 * 1000;   // EDIDs take a second per pass of the cards

// The core's error numbers in words.
const ERR_WORDS = {
  1: "the request has the wrong form",
  2: "unknown command or a parameter the device does not take",
  3: "value out of range or not allowed",
  6: "the device is busy: an upgrade or transfer is running",
  7: "the upgrade file does not fit this device",
  8: "the card did not answer",
  12: "the file does not exist on the device",
  13: "the device could not store the file",
  14: "the file did not reach the upload folder",
  15: "the temperature could not be read",
  16: "the upgrade failed",
  22: "a piece of the transfer came out of order",
  23: "a piece of the transfer was too long",
  31: "that port number is already in use",
  34: "the hardware is not available: no card there, or the card refused",
  35: "no such slot",
};

const state = {
  inputs: 0, outputs: 0,
  routes: [],           // routes[o-1] = input routed to output o, 0 = none
  inNames: [], outNames: [],
  inSignal: [], outDisplay: [],   // true / false / undefined (the core cannot tell)
  presets: [],
  focus: { row: 0, col: 0 },
  box: 0,               // ports of the box; a port above it is the test port
  edids: { in: [], out: [] },   // EDID hex per port from the file
  busy: "",             // why changes are refused now ("" = they are not)
  online: true,         // the last request reached the device
};

// Same-origin URLs built without the credentials a typed URL may carry.
function url(path) { return new URL(path, window.location.origin + "/").href; }

function setStatus(text, error) {
  const s = document.getElementById("status");
  s.textContent = text;
  s.classList.toggle("error", !!error);
}

// An error of an action: code is the core's ERR number (0 when the core did
// not answer with one), lost when the device could not be reached.
class ActionError extends Error {
  constructor(message, code, lost) { super(message); this.code = code || 0; this.lost = !!lost; }
}

async function cgi(params, post) {
  const q = new URLSearchParams(params).toString();
  let r;
  try {
    r = await fetch(url("mox_web.cgi?" + q), { method: post ? "POST" : "GET", cache: "no-store" });
  } catch (e) {
    connection(false);
    throw new ActionError("the connection to the device is lost", 0, true);
  }
  let body = null;
  try { body = await r.json(); } catch (e) { /* not JSON: a server error page */ }
  if (r.status === 503 || r.status === 504 || r.status >= 500 && r.status !== 502 || !body) {
    connection(false);
    throw new ActionError(r.status === 504 ? "the device did not answer" :
                          "the connection to the device is lost (HTTP " + r.status + ")", 0, true);
  }
  connection(true);
  if (!body.ok) {
    const code = Number(body.code) || 0;
    if (code === 6) setBusy(ERR_WORDS[6]);
    throw new ActionError(code ? ERR_WORDS[code] || ("error " + code) : body.error, code);
  }
  return body.reply;
}

// The words for an error of an action.
function words(e) {
  if (e instanceof ActionError) return e.message + (e.code ? " (ERR " + String(e.code).padStart(3, "0") + ")" : "");
  return e.message || String(e);
}

// Shows text next to a control (the element id-msg); error marks it red.
function say(id, text, error) {
  const p = document.getElementById(id + "-msg");
  if (!p) return;
  p.textContent = text;
  p.classList.toggle("error", !!error);
}

// The device answered busy (why) or not (""): the controls that would change
// the device are disabled meanwhile, and the page says why.
function setBusy(why) {
  if (state.busy === why) return;
  state.busy = why;
  const b = document.getElementById("busy");
  b.hidden = !why;
  b.textContent = why ? "Changes are disabled: " + why + "." : "";
  for (const el of document.querySelectorAll("button.changes, #matrix button.xp, #av-controls input"))
    el.disabled = !!why;
}

let wasLost = false;

// Tells a lost connection in the header and, once requests get through again,
// reads everything afresh.
function connection(ok) {
  state.online = ok;
  if (!ok) {
    if (!wasLost) setStatus("The connection to the device is lost; trying again…", true);
    wasLost = true;
    return;
  }
  if (wasLost) {
    wasLost = false;
    setStatus("Connected again");
    pollFile(); pollPresence(); pollCards();
  }
}

// The file ends with CR LF and padding after the JSON object.
async function readFile() {
  let r;
  try {
    r = await fetch(url("configuration.json"), { cache: "no-store" });
  } catch (e) {
    connection(false);
    throw new Error("the connection to the device is lost");
  }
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
  // The test port (above the box's ports) is named as such, whatever the
  // file calls it.
  state.box = Number(matrix.type) || 0;
  const isTest = i => state.box > 0 && i > state.box;
  const names = (list, n, prefix) => {
    const a = [];
    for (let i = 1; i <= n; i++) a.push(isTest(i) ? "Test" : prefix + " " + i);
    for (const p of list) {
      const m = member(p, /name/i);
      if (m && String(m.value).trim() && p.typeid <= n && !isTest(p.typeid)) a[p.typeid - 1] = String(m.value).trim();
    }
    return a;
  };
  const edids = list => {
    const a = [];
    for (const p of list) {
      const m = member(p, /^edid$/i);
      if (m) a[p.typeid - 1] = String(m.value);
    }
    return a;
  };
  state.edids = { in: edids(ins), out: edids(outs) };
  state.inNames = names(ins, nIn, "In");
  state.outNames = names(outs, nOut, "Out");
  if (nIn !== state.inputs || nOut !== state.outputs) {
    state.inputs = nIn; state.outputs = nOut;
    state.routes = routing.map(r => Number(r.in) || 0);
    buildMatrix();
    buildPortChoices();
  } else {
    updateLabels();
  }
  showEdid();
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
  fillNetForm(eth);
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
      b.disabled = !!state.busy;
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
    const edid = edidName(state.edids.in[i - 1]);
    th.title = edid ? "EDID: " + edid : "";
    th.dataset.edid = edid;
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
    if (!job.running) setBusy("");
    setStatus("Connected, updated " + new Date().toLocaleTimeString());
  } catch (e) {
    if (!e.lost && e.code !== 6) setStatus("Routes: " + words(e), true);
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
  if (state.busy) { say("matrix", "Not switched: " + state.busy + ".", true); return; }
  button.classList.add("busy");
  try {
    const reply = await cgi({ a: "route", out: out, in: inp }, true);   // "1,out,in"
    const p = reply.split(",").map(Number);
    if (p.length === 3) state.routes[p[1] - 1] = p[2];
    showRoutes();
    say("matrix", "Routed " + state.inNames[inp - 1] + " to " + state.outNames[out - 1] + ".");
  } catch (e) {
    say("matrix", "Not switched: " + words(e) + ".", true);
  } finally {
    button.classList.remove("busy");
  }
}

async function preset(action, n) {
  n = Number(n);
  if (!Number.isInteger(n) || n < 1 || n > 999) { say("preset", "Give a preset number from 1.", true); return; }
  try {
    await cgi({ a: action, n: n }, true);
    say("preset", (action === "store" ? "Stored preset " : "Recalled preset ") + n + ".");
    pollRoutes(); pollFile();
  } catch (e) {
    say("preset", "Preset " + n + " not " + (action === "store" ? "stored" : "recalled") + ": " + words(e) + ".", true);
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
    uploadStatus("Upload failed: " + words(e) + ".", true);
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

// ---------------------------------------------------------------------------
// Cards and health

const SLOTS = [1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 200];
const TEMP_SLOT = n => n === 17 ? 200 : n;   // HW-TEMP? numbers the test board 17

function cardCell(tr, text) { tr.insertCell().textContent = text; }

let cardsPending = false;

async function pollCards() {
  if (cardsPending || state.busy) return;
  cardsPending = true;
  try {
    const rows = [];
    for (const slot of SLOTS) {
      // "slot,side,first,last,type,version,upgrade,0"; side 2: no card answers
      const f = (await cgi({ a: "module", slot: slot })).split(",");
      rows.push({ slot: slot, side: Number(f[1]), first: Number(f[2]), last: Number(f[3]),
                  type: Number(f[4]), version: f[5], state: Number(f[7] === undefined ? 0 : f[6]),
                  absent: Number(f[1]) === 2 ? Number(f[7]) : 0 });
    }
    const temps = {};
    try {
      (await cgi({ a: "temps" })).split("\n").forEach((line, i) => {
        const m = /^(\d+),(\d+)\.(\d+)$/.exec(line.trim());
        temps[TEMP_SLOT(i + 1)] = m ? m[2] + "." + m[3] + " °C" : "—";
      });
    } catch (e) { /* no temperatures: the table still shows the cards */ }
    const body = document.querySelector("#cards tbody");
    body.textContent = "";
    for (const r of rows) {
      const tr = body.insertRow();
      tr.id = "slot-" + r.slot;
      const online = r.side !== 2;
      tr.className = online ? "online" : "offline";
      tr.dataset.online = String(online);
      cardCell(tr, r.slot === 200 ? "Test" : String(r.slot));
      cardCell(tr, r.slot === 200 ? "test board" : (r.slot - 1) % 8 < 4 ? "input" : "output");
      cardCell(tr, online ? String(r.type) : "");
      cardCell(tr, online ? r.version : "");
      cardCell(tr, online && r.first ? (r.first === r.last ? String(r.first) : r.first + "–" + r.last) : "");
      cardCell(tr, online ? "yes" : r.absent === 3 ? "empty slot" : "no answer");
      cardCell(tr, online ? temps[r.slot] || "—" : "");
    }
    say("cards", "Read " + new Date().toLocaleTimeString() + ".");
  } catch (e) {
    if (!e.lost && e.code !== 6) say("cards", "Cards not read: " + words(e) + ".", true);
  } finally {
    cardsPending = false;
  }
}

// ---------------------------------------------------------------------------
// Firmware upgrade

// The running upgrade: its name,size and whether its outcome is still to come.
const job = { running: false, name: "", started: 0, away: false };

async function sendPieces(bytes, progress) {
  for (let at = 0; at < bytes.length; at += PIECE) {
    if (progress) progress(at / bytes.length);
    await cgi({ a: "piece", at: at, d: base64url(bytes.subarray(at, at + PIECE)) }, true);
  }
}

function fwShow(text, failed) {
  const s = document.getElementById("fw-status");
  s.textContent = text;
  s.classList.toggle("failed", !!failed);
}

async function upgrade() {
  const file = (document.getElementById("fw-file").files || [])[0];
  const bar = document.getElementById("fw-progress");
  if (!file) { fwShow("Choose a QMPT or QPTW file first.", true); return; }
  if (!/\.(qmpt|qptw)$/i.test(file.name)) { fwShow("This is not an upgrade file (NAME.QMPT or NAME.QPTW).", true); return; }
  if (state.busy) { fwShow("Not started: " + state.busy + ".", true); return; }
  document.getElementById("fw-cards").textContent = "";
  delete document.getElementById("fw-status").dataset.result;
  bar.hidden = false; bar.value = 0;
  try {
    const bytes = new Uint8Array(await file.arrayBuffer());
    await sendPieces(bytes, f => { bar.value = Math.floor(30 * f); fwShow("Sending " + file.name + "…"); });
    const name = base64url(new TextEncoder().encode(file.name));
    const reply = await cgi({ a: "firmware", name: name, size: bytes.length }, true);   // "NAME,SIZE START"
    job.running = true;
    job.away = false;
    job.name = reply.replace(/ START$/, "");
    bar.value = 30;
    fwShow("Installing " + job.name + "…");
    setBusy("an upgrade is running");
    job.started = Date.now();
    followJob();
  } catch (e) {
    bar.hidden = true;
    fwShow("Upgrade not started: " + words(e) + ".", true);
    document.getElementById("fw-status").dataset.result = "failed";
  }
}

// Follows the job's lines: one per card ("slot,i,n OK|FAIL"), then its
// outcome ("NAME,SIZE OK", "ERR 016", "ERR 007"). A card that failed makes the
// job failed, whatever its last line says.
async function followJob() {
  if (!job.running) return;
  let lines = [], back = false;
  try {
    lines = (await cgi({ a: "job" })).split("\n");
    back = job.away;
  } catch (e) {
    job.away = job.away || e.lost;   // the device away for a moment: ask again
  }
  const start = lines.lastIndexOf("START " + job.name);
  const list = document.getElementById("fw-cards");
  const bar = document.getElementById("fw-progress");
  let failedCards = 0, outcome = "";
  list.textContent = "";
  for (const line of start >= 0 ? lines.slice(start + 1) : []) {
    const m = /^(\d+),(\d+),(\d+) (OK|FAIL)$/.exec(line);
    if (m) {
      const li = document.createElement("li");
      li.textContent = (m[1] === "200" ? "Test board" : "Slot " + m[1]) + " (" + m[2] + " of " + m[3] + "): " + m[4];
      li.className = m[4] === "OK" ? "ok" : "fail";
      li.dataset.slot = m[1];
      list.appendChild(li);
      if (m[4] !== "OK") failedCards++;
      bar.value = 30 + Math.floor(70 * Number(m[2]) / Math.max(1, Number(m[3])));
    } else if (line === job.name + " OK" || /^ERR \d+$/.test(line)) {
      outcome = line;
    }
  }
  // A new core program restarts the device and tells its outcome only to a
  // control port; the page can say no more than that it came back.
  if (!outcome && back && /\[APP_[^\]]*\]_0\.QMPT$/.test(job.name.split(",")[0])) {
    job.running = false;
    document.getElementById("fw-status").dataset.result = "restarted";
    fwShow("The device restarted to install " + job.name + "; it tells the outcome to control ports only. " +
           "Check its version under Identity.");
    setBusy("");
    return;
  }
  if (!outcome) {
    if (Date.now() - job.started > 15 * 60 * 1000) outcome = "ERR 000";
    else { setTimeout(followJob, 1000); return; }
  }
  job.running = false;
  const ok = outcome.endsWith(" OK") && !failedCards;
  const status = document.getElementById("fw-status");
  status.dataset.result = ok ? "ok" : "failed";
  if (ok) {
    bar.value = 100;
    fwShow("Upgrade done: " + job.name + " installed.");
  } else {
    const code = Number((/^ERR (\d+)$/.exec(outcome) || [])[1]);
    fwShow("Upgrade failed: " + (failedCards ? failedCards + " card(s) not programmed" :
           code ? ERR_WORDS[code] || "error " + code : "no outcome from the device") +
           (code ? " (ERR " + String(code).padStart(3, "0") + ")" : "") + ".", true);
  }
  setBusy("");
  pollRoutes(); pollCards();
}

// ---------------------------------------------------------------------------
// EDID

// The monitor name of an EDID in hex (its 0xFC descriptor), "" when none.
function edidName(hex) {
  if (!hex || hex.length < 256) return "";
  for (let d = 54; d <= 108; d += 18) {
    const at = 2 * d;
    if (hex.slice(at, at + 6).toLowerCase() === "000000" && hex.slice(at + 6, at + 8).toLowerCase() === "fc") {
      let name = "";
      for (let i = 5; i < 18; i++) {
        const c = parseInt(hex.slice(at + 2 * i, at + 2 * i + 2), 16);
        if (c === 0x0a) break;
        name += String.fromCharCode(c);
      }
      return name.trim();
    }
  }
  return "";
}

function option(select, value, text) {
  const o = document.createElement("option");
  o.value = value; o.textContent = text;
  select.appendChild(o);
}

// The port lists of the EDID and audio/picture choices, drawn with the matrix.
function buildPortChoices() {
  const ein = document.getElementById("edid-in"), esrc = document.getElementById("edid-src");
  const to = document.getElementById("edid-to"), av = document.getElementById("av-port");
  for (const el of [ein, esrc, to, av]) el.textContent = "";
  const nIn = state.box || state.inputs, nOut = state.box || state.outputs;
  for (let i = 1; i <= nIn; i++) {
    option(ein, i, state.inNames[i - 1]);
    const l = document.createElement("label");
    const c = document.createElement("input");
    c.type = "checkbox"; c.className = "edid-dst"; c.value = i; c.id = "edid-to-" + i;
    l.append(c, " " + state.inNames[i - 1]);
    to.appendChild(l);
  }
  for (let o = 1; o <= nOut; o++) {
    option(esrc, o, state.outNames[o - 1]);
    option(av, "1," + o, state.outNames[o - 1]);
  }
  for (let i = 1; i <= nIn; i++) option(av, "0," + i, state.inNames[i - 1]);
  showAv();
}

let edidShown = "";

// Source and checksums of the chosen input's EDID.
async function showEdid(force) {
  const i = Number(document.getElementById("edid-in").value);
  if (!i) return;
  const hex = state.edids.in[i - 1] || "";
  const key = i + ":" + hex;
  if (!force && key === edidShown) return;
  edidShown = key;
  const name = edidName(hex);
  let from = "";
  state.edids.out.forEach((h, o) => { if (h && h === hex && !from) from = "the display of " + state.outNames[o]; });
  const info = document.getElementById("edid-info");
  info.dataset.source = from ? "display" : "own";
  let cs = "";
  try {
    const f = (await cgi({ a: "edidcs", in: i })).split(",");   // "0,in,0xAA,0xBB"
    cs = "checksums " + f[2] + " " + f[3];
  } catch (e) {
    cs = "checksums not read: " + words(e);
  }
  info.textContent = (name ? "\u201c" + name + "\u201d" : "no name") + ", " +
                     (from ? "copied from " + from : "its own or a loaded EDID") + "; " + cs;
}

// The chosen inputs as the action's four 16-input masks; null when none.
function edidMasks() {
  const m = [0, 0, 0, 0];
  let any = false;
  for (const c of document.querySelectorAll("#edid-to input.edid-dst:checked")) {
    const i = Number(c.value) - 1;
    m[i >> 4] |= 1 << (i & 15);
    any = true;
  }
  return any ? { mzero: m[0], mone: m[1], mtwo: m[2], mthree: m[3] } : null;
}

async function edidCopy() {
  const masks = edidMasks();
  if (!masks) { say("edid", "Choose the inputs to copy to.", true); return; }
  const out = Number(document.getElementById("edid-src").value);
  try {
    await cgi(Object.assign({ a: "cpedid", out: out }, masks), true);
    say("edid", "Copied the EDID of the display of " + state.outNames[out - 1] + ".");
    await pollFile(); showEdid(true);
  } catch (e) {
    say("edid", "Not copied: " + words(e) + ".", true);
  }
}

async function edidLoad() {
  const masks = edidMasks();
  const file = (document.getElementById("edid-file").files || [])[0];
  if (!masks) { say("edid", "Choose the inputs to load into.", true); return; }
  if (!file) { say("edid", "Choose an EDID file (128 or 256 bytes).", true); return; }
  if (file.size !== 128 && file.size !== 256) { say("edid", "An EDID file has 128 or 256 bytes; this one has " + file.size + ".", true); return; }
  try {
    await sendPieces(new Uint8Array(await file.arrayBuffer()));
    await cgi(Object.assign({ a: "ldedid", size: file.size }, masks), true);
    say("edid", "Loaded " + file.name + ".");
    await pollFile(); showEdid(true);
  } catch (e) {
    say("edid", "Not loaded: " + words(e) + ".", true);
  }
}

// ---------------------------------------------------------------------------
// Audio and picture

// [action, label, min, max, outputs only]
const AV = [
  ["volume", "Volume", 0, 70, true], ["balance", "Balance", 0, 100, true],
  ["bass", "Bass", 0, 15, true], ["treble", "Treble", 0, 15, true],
  ["brightness", "Brightness", 0, 63, false], ["contrast", "Contrast", 0, 63, false],
  ["hue", "Hue", 0, 63, false], ["phase", "Phase", 0, 128, false],
];

function avPort() {
  const [side, port] = document.getElementById("av-port").value.split(",").map(Number);
  return { side: side, port: port };
}

function avParams(action, p, value) {
  const q = { a: action };
  if (AV.find(r => action.endsWith(r[0]) && r[4]) || action.endsWith("mute")) q.out = p.port;
  else { q.side = p.side; q.port = p.port; }
  if (value !== undefined) q.v = value;
  return q;
}

// The last value of the reply ("ch,v" or "side,ch,v").
const lastNumber = reply => Number(reply.split(",").pop());

async function showAv() {
  const box = document.getElementById("av-controls");
  box.textContent = "";
  const p = avPort();
  if (!p.port) return;
  say("av", "");
  const rows = AV.filter(r => !r[4] || p.side === 1);
  for (const [action, label, min, max] of rows) {
    const l = document.createElement("label");
    l.textContent = label; l.htmlFor = "av-" + action;
    const r = document.createElement("input");
    r.type = "range"; r.min = min; r.max = max; r.id = "av-" + action; r.disabled = true;
    const v = document.createElement("output");
    v.id = "av-" + action + "-value";
    r.addEventListener("input", () => { v.textContent = r.value; });
    r.addEventListener("change", () => avSet(action, r, v));
    box.append(l, r, v);
  }
  if (p.side === 1) {
    const l = document.createElement("label");
    l.textContent = "Mute"; l.htmlFor = "av-mute";
    const c = document.createElement("input");
    c.type = "checkbox"; c.id = "av-mute"; c.disabled = true;
    c.addEventListener("change", () => avSet("mute", c, null));
    box.append(l, c, document.createElement("span"));
  }
  const failed = [];
  for (const action of rows.map(r => r[0]).concat(p.side === 1 ? ["mute"] : [])) {
    const el = document.getElementById("av-" + action);
    try {
      const v = lastNumber(await cgi(avParams(action, p)));
      if (action === "mute") el.checked = v === 1; else el.value = v;
      el.dataset.card = String(v);
      const out = document.getElementById("av-" + action + "-value");
      if (out) out.textContent = String(v);
      el.disabled = !!state.busy;
    } catch (e) {
      failed.push(action);
      if (failed.length === 1) say("av", "Not read: " + words(e) + ".", true);
    }
  }
}

// Sends the value a slider or switch was left at; the card's refusal puts the
// control back to the card's value and says why.
// One value in flight per control: a change made meanwhile is sent after it,
// so the card ends at the value the control was left at.
async function avSet(action, el, out) {
  if (el.dataset.sending) { el.dataset.again = "1"; return; }
  el.dataset.sending = "1";
  try {
    await avSend(action, el, out);
    while (el.dataset.again) {
      delete el.dataset.again;
      await avSend(action, el, out);
    }
  } finally {
    delete el.dataset.sending;
  }
}

async function avSend(action, el, out) {
  const p = avPort();
  const value = action === "mute" ? (el.checked ? 1 : 0) : Number(el.value);
  try {
    const v = lastNumber(await cgi(avParams("set" + action, p, value), true));
    el.dataset.card = String(v);
    say("av", (action === "mute" ? (v ? "Muted" : "Sound on") : action[0].toUpperCase() + action.slice(1) + " set to " + v) + ".");
  } catch (e) {
    const card = Number(el.dataset.card);
    if (action === "mute") el.checked = card === 1; else el.value = card;
    if (out) out.textContent = el.dataset.card || "";
    say("av", action[0].toUpperCase() + action.slice(1) + " not changed: " + words(e) + ".", true);
  }
}

// ---------------------------------------------------------------------------
// Network and login

let netFilled = false;

function fillNetForm(eth) {
  if (netFilled || !eth || !eth.ip) return;
  netFilled = true;
  const plain = t => String(t || "").split(".").map(Number).join(".");
  document.getElementById("net-ip").value = plain(eth.ip);
  document.getElementById("net-mask").value = plain(eth.mask);
  document.getElementById("net-gate").value = plain(eth.gate);
  document.getElementById("net-dhcp").checked = !!eth.dhcp;
}

// Four octets of a dotted address, or null.
function octets(text) {
  const m = /^\s*(\d{1,3})\.(\d{1,3})\.(\d{1,3})\.(\d{1,3})\s*$/.exec(text);
  if (!m) return null;
  const o = m.slice(1).map(Number);
  return o.every(n => n <= 255) ? o : null;
}

let netPlan = null;

function netAsk() {
  document.getElementById("net-link").hidden = true;
  const dhcp = document.getElementById("net-dhcp").checked;
  const ip = octets(document.getElementById("net-ip").value);
  const mask = octets(document.getElementById("net-mask").value);
  const gate = octets(document.getElementById("net-gate").value);
  if (!dhcp && (!ip || !mask || !gate)) { say("net", "Give the address, mask and gateway as four numbers 0-255 joined by dots.", true); return; }
  netPlan = { dhcp: dhcp, ip: ip, mask: mask, gate: gate };
  document.getElementById("net-confirm-text").textContent = dhcp
    ? "Let the device take its address from a DHCP server? This page loses the device; find its new address on the DHCP server."
    : "Change the device's address to " + ip.join(".") + " (mask " + mask.join(".") + ", gateway " + gate.join(".") +
      ")? This page loses the device; open it again at the new address.";
  document.getElementById("net-confirm").hidden = false;
  say("net", "");
}

async function netApply() {
  document.getElementById("net-confirm").hidden = true;
  const p = netPlan;
  netPlan = null;
  if (!p) return;
  try {
    if (p.dhcp) {
      await cgi({ a: "dhcp", v: 1 }, true);
      say("net", "DHCP is on: the device takes its address from the DHCP server.");
      return;
    }
    const q = { a: "netset" };
    ["ia", "ib", "ic", "id"].forEach((k, i) => { q[k] = p.ip[i]; });
    ["ma", "mb", "mc", "md"].forEach((k, i) => { q[k] = p.mask[i]; });
    ["ga", "gb", "gc", "gd"].forEach((k, i) => { q[k] = p.gate[i]; });
    await cgi(q, true);
    const link = document.getElementById("net-link");
    const port = window.location.port && window.location.port !== "80" ? ":" + window.location.port : "";
    link.href = "http://" + p.ip.join(".") + port + "/";
    link.textContent = "Open the page at the new address, " + p.ip.join(".");
    link.hidden = false;
    say("net", "The device has the address " + p.ip.join(".") + " now.");
  } catch (e) {
    say("net", "Not changed: " + words(e) + ".", true);
  }
}

async function loginSet() {
  const user = document.getElementById("login-user").value;
  const pass = document.getElementById("login-pass").value;
  const again = document.getElementById("login-again").value;
  const enc = t => base64url(new TextEncoder().encode(t));
  if (pass !== again) { say("login", "The two passwords differ.", true); return; }
  try {
    await cgi({ a: "login", u: enc(user), p: enc(pass) }, true);
    document.getElementById("login-pass").value = "";
    document.getElementById("login-again").value = "";
    say("login", "The login is changed; the browser asks for the new one at the next request.");
  } catch (e) {
    say("login", "Not changed: " + words(e) + ".", true);
  }
}

// The first paint waits for signal and display presence too, so the matrix
// headers show them from the start.
async function firstPaint() {
  const presence = Promise.all([cgi({ a: "signals" }).catch(() => ""), cgi({ a: "displays" }).catch(() => "")]);
  try {
    const cfg = await readFile();
    const [sig, disp] = await presence;
    state.inSignal = presenceList(sig);
    state.outDisplay = presenceList(disp);
    applyFile(cfg);
  } catch (e) {
    setStatus(e.message, true);
  }
  await pollRoutes();
  pollCards();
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
  document.getElementById("fw-send").addEventListener("click", upgrade);
  document.getElementById("edid-in").addEventListener("change", () => showEdid(true));
  document.getElementById("edid-copy").addEventListener("click", edidCopy);
  document.getElementById("edid-load").addEventListener("click", edidLoad);
  document.getElementById("av-port").addEventListener("change", showAv);
  document.getElementById("net-apply").addEventListener("click", netAsk);
  document.getElementById("net-yes").addEventListener("click", netApply);
  document.getElementById("net-no").addEventListener("click", () => {
    netPlan = null; document.getElementById("net-confirm").hidden = true; say("net", "Nothing changed.");
  });
  document.getElementById("login-set").addEventListener("click", loginSet);
  document.getElementById("download").href = url("configuration.json");
  firstPaint();
  setInterval(pollRoutes, ROUTE_POLL_MS);
  setInterval(pollFile, FILE_POLL_MS);
  setInterval(pollPresence, PRESENCE_POLL_MS);
  setInterval(pollCards, CARD_POLL_MS);
}

start();
