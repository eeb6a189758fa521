// The traces of a page: each plays its samples at the rate they arrive (given by the
// server over /live) and sweeps left to right; a wave reported as stopped is blanked.
// Used by the virtual monitor and the status page; the page has one element
// #trace-NAME with a canvas and a #rate-NAME for each wave.
"use strict";

const TRACE_WAVES = ["abp", "pap", "cvp", "pleth", "co2"];
const SWEEP_SECONDS = 6;       // one sweep across a trace
const MAX_LAG_SECONDS = 0.5;   // queued samples beyond this are played at once
const TRACE_COLOURS = { abp: "#e44", pap: "#ee4", cvp: "#4cf", pleth: "#4ef", co2: "#ee4" };

const traces = {};
for (const name of TRACE_WAVES) {
  const box = document.getElementById("trace-" + name);
  if (!box) continue;
  traces[name] = { name: name, box: box, canvas: box.querySelector("canvas"), rate: 0, live: false,
                   queue: [], ring: [], x: 0, due: 0, lo: Infinity, hi: -Infinity };
}

function setText(id, text) {
  const element = document.getElementById(id);
  if (element && element.textContent !== text) element.textContent = text;
}

// One wave of an update: {live, rate, samples}.
function feedTrace(name, wave) {
  const trace = traces[name];
  if (!trace || !wave) return;
  trace.rate = wave.rate;
  trace.live = wave.live;
  for (const v of wave.samples) if (v !== null) trace.queue.push(v);
  trace.box.dataset.state = wave.live ? "live" : "stopped";
  setText("rate-" + name, wave.live ? wave.rate.toFixed(0) + " samples/s" : "");
  if (!wave.live) { trace.queue = []; trace.ring = []; trace.x = 0; trace.lo = Infinity; trace.hi = -Infinity; }
}

function stopTraces() {
  for (const name in traces) {
    const trace = traces[name];
    trace.live = false;
    trace.queue = []; trace.ring = [];
    trace.box.dataset.state = "stopped";
    setText("rate-" + name, "");
  }
}

function drawTrace(trace, dt) {
  const canvas = trace.canvas;
  const width = canvas.clientWidth, height = canvas.clientHeight;
  if (canvas.width !== width || canvas.height !== height) { canvas.width = width; canvas.height = height; }
  const context = canvas.getContext("2d");
  if (!trace.live || trace.rate <= 0) { context.clearRect(0, 0, width, height); return; }
  // Play the queued samples at the received rate, catching up when far behind.
  trace.due += trace.rate * dt;
  let take = Math.floor(trace.due);
  trace.due -= take;
  if (trace.queue.length > trace.rate * MAX_LAG_SECONDS) take = trace.queue.length;
  const perSweep = Math.max(2, Math.round(trace.rate * SWEEP_SECONDS));
  for (let i = 0; i < take && trace.queue.length; ++i) {
    const v = trace.queue.shift();
    trace.lo = Math.min(trace.lo, v); trace.hi = Math.max(trace.hi, v);
    trace.ring[trace.x] = v;
    trace.x = (trace.x + 1) % perSweep;
  }
  trace.ring.length = Math.min(trace.ring.length, perSweep);
  const span = trace.hi > trace.lo ? trace.hi - trace.lo : 1;
  const y = (v) => height - 8 - (v - trace.lo) / span * (height - 28);
  context.clearRect(0, 0, width, height);
  context.strokeStyle = TRACE_COLOURS[trace.name];
  context.lineWidth = 2;
  context.beginPath();
  let pen = false;
  for (let i = 0; i < trace.ring.length; ++i) {
    // The gap ahead of the sweep is the erase bar.
    if (i >= trace.x && i < trace.x + perSweep / 40) { pen = false; continue; }
    const px = i / perSweep * width;
    if (pen) context.lineTo(px, y(trace.ring[i])); else context.moveTo(px, y(trace.ring[i]));
    pen = true;
  }
  context.stroke();
}

// A timer rather than animation frames: those are not run for a page that is not
// shown (a background tab, a headless browser), and the traces must keep sweeping.
const DRAW_PERIOD_MS = 40;
let lastDraw = performance.now();
setInterval(() => {
  const now = performance.now();
  const dt = Math.min(0.25, (now - lastDraw) / 1000);
  lastDraw = now;
  for (const name in traces) drawTrace(traces[name], dt);
}, DRAW_PERIOD_MS);
