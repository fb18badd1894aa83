// The current voice, pushed by the microphone on every change; read only:
// this page never sends anything. It comes back by itself after the
// microphone restarts.
(() => {
  "use strict";
  const key = new URLSearchParams(location.search).get("k");
  const url = "ws://" + location.host + "/overlay/ws" + (key ? "?k=" + encodeURIComponent(key) : "");
  const box = document.getElementById("voice");
  const state = { updates: 0, index: -1, name: "" };
  window.gravemawOverlay = state;
  function show(m) {
    document.getElementById("number").textContent = String(m.index);
    document.getElementById("name").textContent = m.name;
    box.classList.remove("gone");
    state.index = m.index;
    state.name = m.name;
    state.updates += 1;
  }
  function connect() {
    const ws = new WebSocket(url, "gravemaw");
    ws.onmessage = (e) => {
      let m = null;
      try { m = JSON.parse(e.data); } catch (err) { return; }
      if (m && m.type === "voice" && typeof m.name === "string" && Number.isInteger(m.index)) show(m);
    };
    ws.onclose = () => {
      box.classList.add("gone");
      setTimeout(connect, 1000);
    };
  }
  box.classList.add("gone");
  connect();
})();
