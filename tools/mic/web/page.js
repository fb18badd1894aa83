"use strict";
(() => {
  const key = new URLSearchParams(location.search).get("k");
  const wsUrl = "ws://" + location.host + "/ws" + (key ? "?k=" + encodeURIComponent(key) : "");
  const $ = (id) => document.getElementById(id);
  const el = (tag, cls, text) => {
    const e = document.createElement(tag);
    if (cls) e.className = cls;
    if (text !== undefined) e.textContent = text;
    return e;
  };
  let ws = null, hello = null, state = null, voiceId = null;
  const sliders = {}, switches = {}, voiceButtons = [], held = {}, timers = {};
  // For the tests and for curious users: the last state and how many came.
  window.gravemaw = { states: 0, get state() { return state; } };

  function send(text) {
    if (ws && ws.readyState === WebSocket.OPEN) ws.send(text);
  }
  function toast(text) {
    const t = $("toast");
    t.textContent = text;
    t.hidden = false;
    clearTimeout(timers.toast);
    timers.toast = setTimeout(() => { t.hidden = true; }, 4000);
  }
  function setLink(on) {
    $("link").textContent = on ? "live" : "offline";
    $("link").classList.toggle("on", on);
    document.body.classList.toggle("offline", !on);
  }

  function build() {
    const mic = hello.mic;
    const lead = $("mic");
    lead.textContent = "";
    lead.append(el("b", "", mic.name), " from " + (mic.source || "the default source"));
    if (mic.latency) lead.append(" \u00b7 " + mic.latency);
    const voices = $("voices");
    voices.textContent = "";
    voiceButtons.length = 0;
    hello.voices.forEach((v, i) => {
      const b = el("button", "voice");
      b.type = "button";
      b.dataset.index = i;
      b.setAttribute("aria-pressed", "false");
      const name = el("span", "name");
      name.append(el("small", "", String(i)), v.name);
      // "deep: pitch layers -5 (scaled by Possession), -9 and -12 semitones, steady; a 3.2 ms throat
      // resonance": what it is like first, the numbers below it; the whole line as the title.
      const m = /^(.*?): pitch layers (\S+) \(scaled by Possession\), (.*?) semitones, (.*?)(?:; (.*))?$/.exec(v.description);
      b.title = v.description;
      if (m) {
        b.append(name, el("span", "about", m[1] + ", " + m[4]),
                 el("span", "detail", m[2] + ", " + m[3] + " semitones" + (m[5] ? " \u00b7 " + m[5].split("; ").join(" \u00b7 ") : "")));
      } else {
        b.append(name, el("span", "about", v.description));
      }
      b.addEventListener("click", () => send("voice=" + i));
      voices.append(b);
      voiceButtons.push(b);
    });
    const box = $("sliders"), sw = $("switches");
    box.textContent = "";
    sw.textContent = "";
    for (const p of hello.params) {
      if (p.kind === "voice") voiceId = p.id;
      if (p.kind === "percent") {
        const card = el("label", "slider");
        const row = el("span", "row");
        const value = el("span", "value", "");
        row.append(el("span", "", p.name), value);
        const input = el("input");
        input.type = "range";
        input.min = p.min;
        input.max = p.max;
        input.step = 1;
        input.dataset.id = p.id;
        input.setAttribute("aria-label", p.name);
        const push = () => send(p.id + "=" + input.value);
        input.addEventListener("input", () => {
          held[p.id] = Date.now();
          fill(input);
          // At most one request every 40 ms while dragging, and the last one always.
          if (!timers[p.id]) {
            push();
            timers[p.id] = setTimeout(() => { timers[p.id] = null; push(); }, 40);
          }
        });
        input.addEventListener("change", () => { held[p.id] = Date.now(); push(); });
        card.append(row, input);
        box.append(card);
        sliders[p.id] = { input, value, unit: p.unit };
      } else if (p.kind === "switch") {
        addSwitch(sw, p.id, p.name, "", (on) => send(p.id + "=" + (on ? 0 : 1)));
      }
    }
    const presets = $("presets");
    presets.textContent = "";
    for (const p of hello.presets) {
      const b = el("button", "preset", p.name);
      b.type = "button";
      b.dataset.slug = p.slug;
      b.addEventListener("click", () => send("preset=" + p.slug));
      presets.append(b);
    }
  }
  function addSwitch(parent, id, name, note, flip) {
    const b = el("button", "switch " + id);
    b.type = "button";
    b.setAttribute("role", "switch");
    b.setAttribute("aria-checked", "false");
    b.dataset.id = id;
    const label = el("span", "label", name);
    const small = el("small", "", note);
    label.append(small);
    b.append(label, el("span", "knob"));
    b.addEventListener("click", () => flip(b.getAttribute("aria-checked") === "true"));
    parent.append(b);
    switches[id] = { button: b, note: small };
    return b;
  }
  function fill(input) {
    const f = (input.value - input.min) / (input.max - input.min) * 100;
    input.style.setProperty("--fill", f + "%");
  }
  function show(s) {
    state = s;
    window.gravemaw.states++;
    const values = s.values;
    if (voiceId && values[voiceId]) {
      const current = Math.round(values[voiceId].value);
      voiceButtons.forEach((b, i) => b.setAttribute("aria-pressed", String(i === current)));
    }
    for (const id in sliders) {
      const v = values[id];
      if (!v) continue;
      const sl = sliders[id];
      sl.value.textContent = v.text + (sl.unit === "%" ? "%" : sl.unit ? " " + sl.unit : "");
      // Not under a finger that is still moving it.
      if (!(held[id] && Date.now() - held[id] < 400)) {
        sl.input.value = v.value;
        fill(sl.input);
      }
    }
    for (const id in switches) {
      if (values[id]) switches[id].button.setAttribute("aria-checked", String(values[id].value >= 0.5));
    }
    // The microphone's own extras (monitor, gate), shown only when it has them.
    const present = new Set();
    for (const e of s.extras) {
      present.add(e.id);
      let w = switches[e.id];
      if (!w) addSwitch($("switches"), e.id, e.name, "", (on) => send(e.id + "=" + (on ? "off" : "on")));
      w = switches[e.id];
      w.extra = true;
      w.button.setAttribute("aria-checked", String(e.on));
      w.note.textContent = e.text || "";
    }
    for (const id in switches) {
      if (switches[id].extra && !present.has(id)) {
        switches[id].button.remove();
        delete switches[id];
      }
    }
  }

  function connect() {
    ws = new WebSocket(wsUrl, "gravemaw");
    ws.onopen = () => setLink(true);
    ws.onmessage = (ev) => {
      let m;
      try { m = JSON.parse(ev.data); } catch (e) { return; }
      if (m.type === "hello") { hello = m; build(); }
      else if (m.type === "state" && hello) show(m);
      else if (m.type === "refused") toast(m.message);
    };
    ws.onclose = () => { setLink(false); setTimeout(connect, 1500); };
  }
  setLink(false);
  connect();
})();
