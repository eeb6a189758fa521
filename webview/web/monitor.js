// The virtual monitor: numerics and traces of what the unit received, live from /live
// (the traces are drawn by traces.js).
"use strict";

function sensorsText(numerics) {
  const off = [];
  if (numerics.sbp === "0") off.push("NIBP");
  if (numerics.t1 === "0") off.push("T1");
  if (numerics.t2 === "0") off.push("T2");
  return off.length ? off.join(", ") + " off" : "all on";
}

function show(update) {
  setText("unit", "Virtual monitor: " + update.unit);
  const numerics = update.numerics || {};
  for (const name in numerics) setText("num-" + name, numerics[name]);
  setText("sensors", sensorsText(numerics));
  for (const name of TRACE_WAVES) feedTrace(name, (update.waves || {})[name]);
}

function connect() {
  const link = document.getElementById("link");
  const socket = new WebSocket("ws://" + location.host + "/live");
  socket.onopen = () => { link.dataset.state = "live"; link.textContent = "live"; };
  socket.onmessage = (event) => show(JSON.parse(event.data));
  socket.onclose = () => {
    link.dataset.state = "lost";
    link.textContent = "connection to the emulator lost; retrying";
    stopTraces();
    setTimeout(connect, 2000);
  };
}

connect();
