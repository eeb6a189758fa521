// The bridge's status page: /status.json every POLL_MS (links, values with their
// ages, rates, stream figures, calibration) and the traces of the waves the bridge
// sent, live from /live (drawn by traces.js). Built with text nodes only: no text
// from the bridge is ever read as markup.
"use strict";

const POLL_MS = 500;
const POLL_TIMEOUT_MS = 2000;  // a poll that takes longer counts as failed
const LINKS = { "link-sim": (s) => (s.simulator || {}).sim, "link-app": (s) => (s.simulator || {}).app,
                "link-unit": (s) => s.unit };

function seconds(v) { return typeof v === "number" ? v.toFixed(1) + " s" : "---"; }
function figure(v) {
  if (typeof v === "number") return Number.isInteger(v) ? String(v) : v.toFixed(2);
  if (typeof v === "boolean") return v ? "yes" : "no";
  if (v === null || v === undefined) return "---";
  return String(v);
}

function cell(row, className, text) {
  const td = document.createElement("td");
  if (className) td.className = className;
  td.textContent = text;
  row.appendChild(td);
  return td;
}

// Rows of a table kept by key, so a row keeps its element (and the test its id).
function rowFor(tbody, id, make) {
  let row = document.getElementById(id);
  if (!row) { row = document.createElement("tr"); row.id = id; make(row); tbody.appendChild(row); }
  return row;
}

function setCell(row, selector, text) {
  const element = row.querySelector(selector);
  if (element && element.textContent !== text) element.textContent = text;
}

function showLinks(status) {
  for (const id in LINKS) {
    const link = LINKS[id](status);
    const row = document.getElementById(id);
    if (!link) { row.dataset.state = "unknown"; setCell(row, ".state", "---"); continue; }
    row.dataset.state = link.state;
    setCell(row, ".state", link.state);
    setCell(row, ".for", seconds(link.seconds_in_state));
    setCell(row, ".reconnects", figure(link.reconnects));
    row.querySelector(".reconnects").classList.toggle("some", link.reconnects > 0);
    const age = "last_update_age_s" in link ? link.last_update_age_s : link.last_sent_age_s;
    setCell(row, ".age", age === null || age === undefined ? "never" : seconds(age) + " ago");
  }
  const scenario = (status.simulator || {}).scenario;
  setText("scenario", scenario ? (scenario.sce || "(none)") + (scenario.running ? ", running" : ", not running") : "---");
  const unit = status.unit;
  setText("unit", unit ? [unit.edition, unit.address, unit.serial_id ? "serial " + unit.serial_id : ""]
                           .filter((t) => t).join(", ") : "---");
}

function showValues(status) {
  const tbody = document.querySelector("#values tbody");
  const values = status.values || {};
  for (const name of Object.keys(values).sort()) {
    const value = values[name];
    const row = rowFor(tbody, "val-" + name, (r) => {
      const th = document.createElement("th");
      th.textContent = name;
      r.appendChild(th);
      cell(r, "value", ""); cell(r, "age", ""); cell(r, "mark", "");
    });
    const stale = value.stale === true;
    row.dataset.stale = stale ? "true" : "false";
    setCell(row, ".value", figure(value.value));
    setCell(row, ".age", seconds(value.age_s));
    setCell(row, ".mark", stale ? "stale" : "");
  }
  // A value the bridge no longer reports leaves the table.
  for (const row of [...tbody.children]) if (!(row.id.slice(4) in values)) row.remove();
}

// A flat table of name and figure; nested objects give "name p50" rows and so on.
function showFigures(tableId, entries) {
  const tbody = document.querySelector("#" + tableId + " tbody");
  const seen = new Set();
  const put = (name, v) => {
    const id = tableId + "-" + name.replace(/[^A-Za-z0-9_]/g, "_");
    seen.add(id);
    const row = rowFor(tbody, id, (r) => {
      const th = document.createElement("th");
      th.textContent = name.replace(/_/g, " ");
      r.appendChild(th);
      cell(r, "num", "");
    });
    setCell(row, ".num", figure(v));
  };
  const walk = (prefix, object) => {
    for (const key in object) {
      const v = object[key];
      const name = prefix ? prefix + " " + key : key;
      if (v && typeof v === "object" && !Array.isArray(v)) walk(name, v); else put(name, v);
    }
  };
  walk("", entries);
  for (const row of [...tbody.children]) if (!seen.has(row.id)) row.remove();
}

function showStatus(status) {
  if (status.program) { setText("title", status.program); document.title = status.program + " status"; }
  showLinks(status);
  showValues(status);
  const stream = { send_cycles_per_s: status.send_cycles_per_s };
  for (const name in status.waves || {}) stream[name + " samples/s"] = status.waves[name].samples_per_s;
  Object.assign(stream, status.stream || {});
  showFigures("stream", stream);
  showFigures("calibration", status.calibration || {});
}

function pageLink(state, text) {
  const link = document.getElementById("link");
  link.dataset.state = state;
  if (link.textContent !== text) link.textContent = text;
}

// Only one poll at a time; a failed one marks the page's link lost and the next
// one tries again.
async function poll() {
  const abort = new AbortController();
  const timer = setTimeout(() => abort.abort(), POLL_TIMEOUT_MS);
  try {
    const response = await fetch("/status.json", { cache: "no-store", signal: abort.signal });
    if (!response.ok) throw new Error("status " + response.status);
    showStatus(await response.json());
    pageLink("live", "live");
  } catch (e) {
    pageLink("lost", "connection to the bridge lost; retrying");
    // Nothing shown may pass for live while the bridge cannot be reached.
    for (const id in LINKS) document.getElementById(id).dataset.state = "unknown";
    for (const row of document.querySelectorAll("#values tbody tr")) {
      row.dataset.stale = "true";
      setCell(row, ".mark", "stale");
    }
  } finally {
    clearTimeout(timer);
    setTimeout(poll, POLL_MS);
  }
}

function connect() {
  const socket = new WebSocket("ws://" + location.host + "/live");
  socket.onmessage = (event) => {
    const update = JSON.parse(event.data);
    if (update.title) { setText("title", update.title); document.title = update.title + " status"; }
    for (const name of TRACE_WAVES) feedTrace(name, (update.waves || {})[name]);
  };
  socket.onclose = () => { stopTraces(); setTimeout(connect, 2000); };
}

poll();
connect();
