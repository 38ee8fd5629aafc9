// The browser application: builds the pages from the structure file, keeps one
// WebSocket to the server for this view (plain POST requests while the socket
// cannot be had) and speaks the update channel: one command per widget of the
// visible page, answered by one record of 16-bit words per widget that has
// something new for this view.
"use strict";
(function () {
  const WT = KV.WIDGETTYPE;
  const INITIAL = 0x10000, HELP = 0x20000, CANVAS_SHIFT = 18;
  const SLIDER_DRAG = 1, SLIDER_STEP = 2, TYPED_TEXT = 3, REVERT = 99;

  let SA = null;                 // the structure file
  let navPages = [];             // the overview area, then every page of the structure file
  const pages = new Map();       // page id -> page of the structure file
  const state = new Map();       // widget id -> what the page knows of it
  const outbox = new Map();      // widget id -> further numbers of its next command
  let current = null;            // the visible page
  let socket = null, socketOpen = false, socketFailures = 0;
  let polling = false, pollTimer = 0, pollCount = 0;
  let pendingReply = null;       // resolves the request in flight on the socket
  const stats = {requests: 0, records: 0, bytes: 0, started: performance.now(), firstReply: 0};
  window.kvStats = stats;
  // The main screen, the questions before actions that replace many settings
  // and the notes of a view that gets no updates (js/console-min.js) take part
  // through these calls; without that script the page works as before.
  const hook = (name, ...args) => (window.kvConsole && window.kvConsole[name] ? window.kvConsole[name](...args) : undefined);
  let suspended = false;         // the view has given up its session and waits to be shown
  const jsonQueue = [];          // JSON-channel requests that go over the socket between updates

  const $ = (id) => document.getElementById(id);
  // The page's own texts in the language in use (PAGE_TEXTS of objects.js,
  // replaced when the language changes); each "%s" takes the next argument.
  const tr = (english, ...args) => {
    let shown = (KV && KV.PAGE_TEXTS && KV.PAGE_TEXTS[english]) || english;
    for (const a of args) shown = shown.replace("%s", () => String(a));
    return shown;
  };
  function el(tag, cls, text) {
    const e = document.createElement(tag);
    if (cls) e.className = cls;
    if (text !== undefined) e.textContent = text;
    return e;
  }

  // ---- Word records (js/records-min.js) -------------------------------------------

  // A presets record's flags word: the outcome of a save or a delete.
  function presetFlags(flags) {
    const said = flags & 0x2 ? tr("Saved") : flags & 0x10 ? tr("Could not save the preset") :
      flags & 0x4 ? tr("Deleted") : flags & 0x20 ? tr("Could not delete the preset") : "";
    if (said) { presetStatus = said; refreshPresets(); }
  }
  const {Reader, readInitial, readData} = kvRecordReaders(WT, presetFlags);

  // Decodes one reply; returns the count of records.
  function decodeReply(buffer, offset) {
    const n = Math.floor((buffer.byteLength - offset) / 2);
    const view = new DataView(buffer, offset, n * 2);
    const words = new Uint16Array(n);
    for (let i = 0; i < n; i++) words[i] = view.getUint16(2 * i, true);
    let i = 0, records = 0;
    while (i + 5 <= n) {
      const type = words[i], length = words[i + 1] + words[i + 2] * 65536, id = words[i + 3], flags = words[i + 4];
      const end = i + 5 + length;
      if (end >= n || words[end] !== 9999) {
        console.error("update reply: record of widget " + id + " does not end in 9999");
        break;
      }
      readRecord(type, id, flags, new Reader(words, i + 5, end));
      records++;
      i = end + 1;
    }
    stats.records += records;
    return records;
  }

  function readRecord(type, id, flags, r) {
    let s = state.get(id);
    if (!s) { s = {id, type}; state.set(id, s); }
    s.type = type;
    s.shown = (flags & 1) !== 0;
    s.enabled = (flags & 2) !== 0;
    s.editable = (flags & 4) !== 0;
    let known = true;
    s.initialRecord = (flags & 8) !== 0;
    // Bit 6: the text typed into the field was refused; the record carries
    // the value in force, which the field shows again at once.
    if (flags & 64) { s.typing = false; s.refusedAt = Date.now(); }
    if (flags & 8) {
      s.initialDone = true;
      s.hasHelp = r.u16() === 1;
      known = readInitial(type, r, s);
    }
    if (known && (flags & 32)) s.label = r.text();
    // Bit 7: the setting's note (why it cannot act as things stand; empty
    // once it clears).
    if (known && (flags & 128)) s.note = r.text();
    if (known && r.left() > 0) readData(type, r, s);
    render(s);
  }

  // ---- Requests ------------------------------------------------------------------------

  function floatBits(x) { const f = new Float32Array([x]); return new Int32Array(f.buffer)[0]; }
  function textNumbers(text) {
    const bytes = new TextEncoder().encode(text);
    return [bytes.length].concat(Array.from(bytes));
  }
  function send(id, numbers) { outbox.set(id, numbers); poll(true); }

  // The widgets this view asks for: the visible page's, the pop-ups, the help
  // box, the CPU load and (now and then) every page's title.
  function requestIds() {
    const ids = new Set();
    if (pollCount % 25 === 0 && SA) {
      for (const p of navPages) ids.add(p.id);
      for (const h of headingOf.keys()) ids.add(h);
    }
    if (current) {
      ids.add(current.id);
      for (const id of current.widgets) ids.add(id);
      const sw = switchOf(current);
      if (sw !== undefined) ids.add(sw);
    }
    for (const id of KV.POPUP_IDS) ids.add(id);
    ids.add(SA.special.help); ids.add(SA.special.cpu);
    if (current === SA.pages[0]) ids.add(SA.special.presets);
    hook("requestIds", ids, current);
    for (const id of outbox.keys()) ids.add(id);
    return ids;
  }

  function buildCommands() {
    let text = "";
    for (const id of requestIds()) {
      const s = state.get(id) || {};
      let word = id;
      if (!s.initialDone) word |= INITIAL;
      if (s.helpAsked) { word |= HELP; s.helpAsked = false; }
      let numbers = outbox.get(id) || [];
      outbox.delete(id);
      const canvas = s.canvas;
      if (canvas && canvas.width > 0) {
        word += 1 << CANVAS_SHIFT;
        numbers = [canvas.full ? 1 : 0, canvas.width, canvas.height].concat(numbers);
        canvas.full = false;
      }
      text += (word >>> 0).toString(16).toUpperCase();
      for (const n of numbers) text += "," + Math.trunc(n);
      text += "/";
    }
    return text;
  }

  function openSocket() {
    try {
      socket = new WebSocket(kvUpdateURL);
    } catch (e) {
      socket = null;
      return;
    }
    socket.binaryType = "arraybuffer";
    socket.onopen = () => { socketOpen = true; socketFailures = 0; status(tr("live")); poll(true); };
    socket.onmessage = (event) => {
      const done = pendingReply;
      pendingReply = null;
      if (done) done(event.data);
    };
    socket.onclose = () => {
      socketOpen = false;
      socket = null;
      socketFailures++;
      if (pendingReply) { const done = pendingReply; pendingReply = null; done(null); }
      if (suspended) return;
      status(tr(socketFailures > 2 ? "live (POST)" : "reconnecting"));
      window.setTimeout(openSocket, Math.min(5000, 500 * socketFailures));
    };
    socket.onerror = () => {};
  }

  // One request: on the socket when it is open, else as a POST.
  function exchange(text) {
    const url = "/update" + KV.GUI_INDEX + "/" + text;
    if (socket && socketOpen) {
      return new Promise((resolve) => {
        pendingReply = (data) => resolve(data ? {status: new DataView(data).getUint16(0), data, offset: 2} : null);
        socket.send(url);
      });
    }
    return fetch(kvObjectsURL + url.substring(1), {method: "POST", cache: "no-store"}).then((reply) =>
      reply.arrayBuffer().then((data) => ({status: reply.status === 200 ? 0 : reply.status, data, offset: 0})));
  }

  // A JSON-channel request over the socket (between two updates) or, while
  // it is down, as a plain request; resolves with the reply's object.
  function jsonRequest(query) {
    const text = "/json" + KV.GUI_INDEX + "/" + encodeURIComponent(JSON.stringify(query));
    if (!(socket && socketOpen)) {
      return fetch(kvObjectsURL + text.substring(1), {cache: "no-store"}).then((r) => r.json());
    }
    return new Promise((resolve, reject) => { jsonQueue.push({text, resolve, reject}); poll(true); });
  }
  function exchangeJson(item) {
    return new Promise((resolve) => {
      pendingReply = (data) => {
        if (typeof data === "string") {
          try { item.resolve(JSON.parse(data)); } catch (e) { item.reject(e); }
          resolve({json: true});
        } else {
          item.reject(new Error("no JSON reply"));
          resolve(data ? {status: new DataView(data).getUint16(0), data, offset: 2} : null);
        }
      };
      socket.send(item.text);
    });
  }

  function poll(soon) {
    if (soon && !polling) { window.clearTimeout(pollTimer); pollTimer = window.setTimeout(pollOnce, 0); }
  }

  function pollOnce() {
    if (polling || suspended) return;
    polling = true;
    if (jsonQueue.length && socket && socketOpen) {
      exchangeJson(jsonQueue.shift()).then((reply) => {
        polling = false;
        if (reply && reply.status === 409) { renewSession(); return; }
        pollTimer = window.setTimeout(pollOnce, 0);
      });
      return;
    }
    const text = buildCommands();
    pollCount++;
    exchange(text).then((reply) => {
      polling = false;
      if (!reply) { pollTimer = window.setTimeout(pollOnce, 300); return; }
      stats.requests++;
      stats.bytes += reply.data.byteLength;
      if (reply.status === 409) { renewSession(); return; }
      if (reply.status !== 0) { pollTimer = window.setTimeout(pollOnce, 1000); return; }
      decodeReply(reply.data, reply.offset);
      tidyPage();
      hook("replied");
      if (!stats.firstReply) stats.firstReply = performance.now();
      pollTimer = window.setTimeout(pollOnce, outbox.size ? 0 : 40);
    }).catch(() => {
      polling = false;
      status(tr("offline"));
      pollTimer = window.setTimeout(pollOnce, 1000);
    });
  }

  // The session ended (a ninth browser took its place, or the server was
  // restarted): objects.js again, then every widget is asked for in full.
  function renewSession() {
    // A view that is not shown waits until it is, instead of taking another
    // view's place at once (js/console-min.js decides).
    if (hook("sessionLost")) return;
    renewNow();
  }
  function renewNow() {
    status(tr("new session"));
    window.sessionStorage.removeItem("gui_sid");
    kvLoadObjectsRetrying().then(() => {
      for (const s of state.values()) s.initialDone = false;
      pollTimer = window.setTimeout(pollOnce, 0);
    });
  }

  function status(text) { $("kv-status").textContent = text; }

  // ---- Navigation ----------------------------------------------------------------------

  // A page without a title of its own is named after its first heading.
  const headingOf = new Map();  // heading id -> page id
  function firstHeading(p) {
    const h = p.widgets.find((id) => KV.T[id] === WT.HEADER);
    return h === undefined ? -1 : h;
  }
  function pageTitle(p) {
    const s = state.get(p.id);
    if (s && s.label) return s.label;
    if (p.title) return p.title;
    const h = state.get(firstHeading(p));
    return (h && h.label) || (tr("Page") + " " + p.id);
  }

  // Titles that several pages carry ("Bands", "Levels") are shown with
  // their parent's: "AGC › Bands".
  const repeatedTitles = new Set();
  // A title that several pages share is told apart by the pages it lies in:
  // its parent, and where two entries still read alike, the parent's parent
  // and so on (the old multiband compressor's "Bands" under "Multiband
  // Compressor 1" is not the new one's).
  const ancestorsShown = new Map();  // page -> how many of its ancestors its title carries
  function findRepeatedTitles() {
    const seen = new Set();
    for (const p of navPages) {
      if (!p.title) continue;
      if (seen.has(p.title)) repeatedTitles.add(p.title);
      seen.add(p.title);
    }
    const key = (p, n) => {
      let text = p.title, q = p;
      for (let k = 0; k < n && (q = parentOf(q)); k++) text += "\u0000" + q.title;
      return text;
    };
    const shared = navPages.filter((p) => repeatedTitles.has(p.title));
    for (const p of shared) {
      // The fewest ancestors that make the entry unlike every other.
      let n = 1;
      while (n < 5 && shared.some((q) => q !== p && key(q, n) === key(p, n))) n++;
      ancestorsShown.set(p, n);
      // Pages alike in title and place (a module's two pages of one name)
      // are numbered in the order of the list.
      const alike = shared.filter((q) => key(q, 5) === key(p, 5));
      if (alike.length > 1) pageNumber.set(p, alike.indexOf(p) + 1);
    }
  }
  const pageNumber = new Map();
  function numbered(p) { return pageTitle(p) + (pageNumber.has(p) ? " (" + pageNumber.get(p) + ")" : ""); }
  function parentOf(p) { return p.parent >= 0 ? pages.get(p.parent) : undefined; }
  function ancestorTitles(p) {
    const out = [];
    const n = ancestorsShown.get(p) || 0;
    for (let q = p, k = 0; k < n && (q = parentOf(q)); k++) out.push(pageTitle(q));
    return out;
  }
  function fullTitle(p) { return ancestorTitles(p).reverse().concat([numbered(p)]).join(" › "); }
  function navText(a, p) {
    a.textContent = numbered(p);
    for (const t of ancestorTitles(p)) a.appendChild(el("span", "kv-nav-parent", t));
  }

  function buildNav() {
    const nav = $("kv-nav");
    nav.textContent = "";
    for (const p of navPages) {
      const a = el("a", "kv-nav-item kv-depth-" + p.depth);
      a.href = "#" + p.id;
      a.dataset.page = p.id;
      navText(a, p);
      nav.appendChild(a);
    }
  }

  function refreshNavEntry(s) {
    const a = document.querySelector('#kv-nav a[data-page="' + s.id + '"]');
    if (!a) return;
    const p = pages.get(s.id);
    navText(a, p);
    a.classList.toggle("kv-hidden", !s.shown);
    // A renamed parent renames the entries that show it.
    for (const child of navPages) {
      if (child.parent !== p.id || !repeatedTitles.has(child.title)) continue;
      const c = document.querySelector('#kv-nav a[data-page="' + child.id + '"]');
      if (c) navText(c, child);
    }
    if (current && (current.id === s.id || current.parent === s.id)) showTitle(current);
  }
  function showTitle(p) {
    $("kv-page-title").textContent = fullTitle(p);
    const h = document.querySelector("#kv-page .kv-page-heading");
    if (h) h.textContent = fullTitle(p);
  }

  function showPage(id) {
    const p = pages.get(id) || SA.pages[0];
    current = p;
    closeHelp();
    const box = $("kv-page");
    box.textContent = "";
    for (const s of state.values()) { s.el = null; s.canvas = null; }
    const heading = el("h1", "kv-page-heading", fullTitle(p));
    box.appendChild(heading);
    // The note of a page whose module is off (see tidyPage).
    const note = el("p", "kv-page-note kv-hidden");
    note.setAttribute("role", "note");
    box.appendChild(note);
    for (const wid of p.widgets) {
      const s = state.get(wid) || {id: wid, type: KV.T[wid]};
      state.set(wid, s);
      s.type = KV.T[wid];
      s.initialDone = false;  // every widget of a new page is asked for in full
      createWidget(s, box);
    }
    $("kv-page-title").textContent = fullTitle(p);
    for (const a of document.querySelectorAll("#kv-nav a")) a.classList.toggle("kv-current", +a.dataset.page === p.id);
    document.body.classList.remove("kv-nav-open");
    const presets = $("kv-presets");
    presets.classList.toggle("kv-hidden", p !== SA.pages[0]);
    if (p === SA.pages[0]) refreshPresets();
    hook("pageShown", p, box);
    window.scrollTo(0, 0);
    poll(true);
  }

  // ---- Widgets -------------------------------------------------------------------------

  function createWidget(s, box) {
    const e = el("div", "kv-w kv-hidden kv-t" + s.type);
    e.dataset.id = s.id;
    const label = el("span", "kv-label");
    const labelText = el("span", "kv-label-text");
    label.appendChild(labelText);
    // What tells this row from others of the same label ("Band 2"), shown
    // while such a row is shown beside it (tidyPage).
    const tag = current && current.tags && current.tags[s.id];
    if (tag) { s.tagEl = el("span", "kv-tag kv-hidden", tag); label.appendChild(s.tagEl); }
    const body = el("span", "kv-body");
    e.appendChild(label);
    e.appendChild(body);
    if (s.type !== WT.HEADER && s.type !== WT.SUBLEVEL) {
      const help = el("button", "kv-help-button", "?");
      help.type = "button";
      help.title = tr("Help");
      help.addEventListener("click", () => { s.helpAsked = true; helpFor = s.id; poll(true); });
      help.classList.toggle("kv-hidden", !s.hasHelp);  // shown once the server says there is a text
      e.appendChild(help);
      s.helpEl = help;
    }
    box.appendChild(e);
    s.el = e;
    s.noteEl = null;
    s.body = body;
    s.labelEl = labelText;
    s.built = false;
    if (isGraph(s.type)) {
      s.canvas = {width: 0, height: 0, full: true};
    }
  }

  function isGraph(t) {
    return t === WT.PEQ || t === WT.MBBANDS || t === WT.SPECTRUM || t === WT.RF || t === WT.MPX ||
           t === WT.WAVE || t === WT.DCWAVE || t === WT.GONIO || t === WT.PHASEROTATOR || t === WT.BANDPASSMINI ||
           t === WT.AZIMUTH || t === WT.NBRXRECEIVER || t === WT.FMHISS || t === WT.BS412 || t === WT.PRECLIP;
  }

  function render(s) {
    hook("rendered", s);
    if (pages.has(s.id) && (s.type === WT.SUBLEVEL || s.id === (SA.overview && SA.overview.id))) refreshNavEntry(s);
    if (headingOf.has(s.id) && state.get(headingOf.get(s.id))) refreshNavEntry(state.get(headingOf.get(s.id)));
    if (s.id === SA.special.cpu) renderCpu(s);
    if (s.id === SA.special.help) { renderHelp(s); if (!s.el) return; }
    if (KV.POPUP_IDS.indexOf(s.id) >= 0 && !s.el) { renderPopup(s); return; }
    const e = s.el;
    if (!e) return;
    e.classList.toggle("kv-hidden", !s.shown);
    e.classList.toggle("kv-disabled", !s.enabled);
    if (s.label !== undefined) s.labelEl.textContent = s.label;
    if (s.helpEl) s.helpEl.classList.toggle("kv-hidden", !s.hasHelp);
    renderNote(s);
    if (!s.shown) return;
    const r = renderers[s.type] || renderGeneric;
    r(s);
    e.dataset.updates = s.updates || 0;
  }

  // The note beside a setting's value that says why it cannot act as things
  // stand ("Acts only while ...", "No effect in this edition"), in the
  // language in use; the server sends it as it changes.
  function renderNote(s) {
    if (s.note === undefined || !s.el) return;
    if (!s.noteEl) {
      s.noteEl = el("span", "kv-effect-note");
      s.noteEl.setAttribute("role", "note");
      s.el.appendChild(s.noteEl);
    }
    s.noteEl.textContent = s.note;
    s.noteEl.title = s.note;
    s.noteEl.classList.toggle("kv-hidden", !s.note);
  }

  const renderers = {};
  renderers[WT.HEADER] = (s) => {
    s.el.classList.add("kv-header");
    s.el.classList.toggle("kv-divider", !s.label);
  };
  renderers[WT.SUBLEVEL] = (s) => {
    if (!s.built) {
      const a = el("a", "kv-link");
      a.href = "#" + s.id;
      s.body.appendChild(a);
      s.link = a;
      s.built = true;
    }
    const p = pages.get(s.id);
    s.link.textContent = p ? pageTitle(p) : (s.label || "");
    s.labelEl.textContent = "";
  };

  function sliderEditor(s, numeric) {
    const range = el("input", "kv-range");
    range.type = "range";
    range.min = 0;
    range.max = 1000;
    const text = el("input", "kv-value");
    text.type = "text";
    text.size = 10;
    const minus = el("button", "kv-step kv-minus", "\u2212"), plus = el("button", "kv-step kv-plus", "+");
    minus.type = plus.type = "button";
    range.addEventListener("input", () => {
      s.dragging = true;
      send(s.id, [SLIDER_DRAG, floatBits(range.value / 1000), 0]);
    });
    range.addEventListener("change", () => { s.dragging = false; });
    minus.addEventListener("click", () => send(s.id, [SLIDER_STEP, floatBits(-1), 0]));
    plus.addEventListener("click", () => send(s.id, [SLIDER_STEP, floatBits(1), 0]));
    // Once a typed text is sent, the field shows what the server answers:
    // the value in force (a value beyond the range is held at its end).
    text.addEventListener("change", () => {
      s.typing = false;
      send(s.id, [TYPED_TEXT].concat(textNumbers(text.value)));
    });
    text.addEventListener("input", () => { s.typing = true; });
    text.addEventListener("focus", () => { s.typing = true; });
    text.addEventListener("blur", () => {
      s.typing = false;
      if (s.valueText !== undefined) text.value = s.valueText;
    });
    if (!numeric) s.body.appendChild(range);
    s.body.appendChild(minus);
    s.body.appendChild(text);
    s.body.appendChild(plus);
    if (s.resettable) {
      const back = el("button", "kv-revert", "\u21b6");
      back.type = "button";
      back.title = tr("Back to the stored value");
      back.addEventListener("click", () => send(s.id, [REVERT]));
      s.body.appendChild(back);
      s.revert = back;
    }
    const note = el("span", "kv-note kv-hidden", tr("Not taken: no number the setting accepts"));
    note.setAttribute("role", "status");
    s.body.appendChild(note);
    s.range = range;
    s.text = text;
    s.note = note;
  }

  // The refusal note beside a number field, for a few seconds after the
  // server refused what was typed.
  function showRefusal(s) {
    if (!s.note) return;
    const on = s.refusedAt !== undefined && Date.now() - s.refusedAt < 4000;
    s.note.classList.toggle("kv-hidden", !on);
    if (on && !s.noteTimer) {
      s.noteTimer = setTimeout(() => { s.noteTimer = null; showRefusal(s); }, 4100);
    }
  }

  renderers[WT.SLIDER] = (s) => {
    if (!s.built) { sliderEditor(s, false); s.built = true; }
    if (s.stepCount > 0 && !s.dragging) s.range.value = Math.round(1000 * s.index / s.stepCount);
    if (!s.typing && s.valueText !== undefined) s.text.value = s.valueText;
    showRefusal(s);
    const editable = s.enabled && s.editable;
    s.range.disabled = s.text.disabled = !editable;
    if (s.revert) s.revert.classList.toggle("kv-hidden", !(s.reset & 2));
  };
  renderers[WT.DEC] = renderers[WT.HEX] = (s) => {
    if (!s.built) { sliderEditor(s, true); s.built = true; }
    if (!s.typing && s.valueText !== undefined) s.text.value = s.valueText;
    showRefusal(s);
    s.text.disabled = !(s.enabled && s.editable);
  };
  renderers[WT.STRING] = (s) => {
    if (!s.built) {
      const t = el(s.multiLine ? "textarea" : "input", "kv-text");
      if (!s.multiLine) t.type = "text";
      if (s.maxLength) t.maxLength = s.maxLength;
      t.addEventListener("change", () => send(s.id, [TYPED_TEXT].concat(textNumbers(t.value))));
      t.addEventListener("focus", () => { s.typing = true; });
      t.addEventListener("blur", () => { s.typing = false; });
      s.body.appendChild(t);
      s.input = t;
      s.built = true;
    }
    if (!s.typing && s.valueText !== undefined) s.input.value = s.valueText;
    s.input.readOnly = !(s.enabled && s.editable);
    // A text that is only shown, and says nothing now, leaves its label as
    // a note of its own instead of an empty box under it.
    s.input.classList.toggle("kv-hidden", s.input.readOnly && !(s.valueText || "").trim());
  };
  renderers[WT.ENUM] = (s) => {
    if (!s.built) {
      const sel = el("select", "kv-enum");
      sel.addEventListener("change", () => {
        const v = parseInt(sel.value, 10);
        const go = () => send(s.id, [v & 0xffff, (v >> 16) & 0xffff]);
        // An entry that replaces many settings is asked about first.
        const option = sel.options[sel.selectedIndex];
        const asked = hook("confirm", s, option ? option.text : "");
        if (!asked) { go(); return; }
        asked.then((yes) => {
          if (yes) go();
          else sel.value = s.value !== undefined ? String(s.value) : "";
        });
      });
      s.body.appendChild(sel);
      s.select = sel;
      s.built = true;
    }
    if (s.options && s.options !== s.shownOptions) {
      s.select.textContent = "";
      for (const o of s.options) {
        if (!o.shown) continue;
        const opt = el("option", "", o.text);
        opt.value = o.value;
        s.select.appendChild(opt);
      }
      s.shownOptions = s.options;
    }
    if (s.value !== undefined) s.select.value = String(s.value);
    s.select.disabled = !(s.enabled && s.editable);
  };
  function renderBool(s, kind) {
    if (!s.built) {
      if (kind === "status") {
        s.lamp = el("span", "kv-lamp");
        s.body.appendChild(s.lamp);
      } else {
        const box = el("input", kind === "switch" ? "kv-switch" : "kv-check");
        box.type = "checkbox";
        box.addEventListener("change", () => send(s.id, [(box.checked !== !!s.inverted) ? 1 : 0]));
        s.body.appendChild(box);
        s.box = box;
      }
      s.built = true;
    }
    const on = !!s.value !== !!s.inverted;
    if (s.lamp) s.lamp.classList.toggle("kv-on", on);
    if (s.box) { s.box.checked = on; s.box.disabled = !(s.enabled && s.editable); }
  }
  renderers[WT.BOOL_CHECK] = (s) => renderBool(s, "check");
  renderers[WT.BOOL_SWITCH] = (s) => renderBool(s, "switch");
  renderers[WT.BOOL_STATUS] = (s) => renderBool(s, "status");
  renderers[WT.BUTTON] = (s) => {
    if (!s.built) {
      const b = el("button", "kv-button");
      b.type = "button";
      b.addEventListener("click", () => {
        const asked = hook("confirm", s, b.textContent);
        if (!asked) send(s.id, [1]);
        else asked.then((yes) => { if (yes) send(s.id, [1]); });
      });
      s.body.appendChild(b);
      s.button = b;
      s.built = true;
    }
    s.button.textContent = s.label || tr("OK");
    s.labelEl.textContent = "";
    s.button.disabled = !(s.enabled && s.editable);
  };
  renderers[WT.LISTMANAGER] = (s) => {
    if (!s.built) {
      s.count = el("input", "kv-value");
      s.count.type = "number";
      s.count.addEventListener("change", () => send(s.id, [TYPED_TEXT].concat(textNumbers(s.count.value))));
      s.body.appendChild(s.count);
      s.built = true;
    }
    if (s.value !== undefined) s.count.value = s.value;
  };

  // Level bars: main level, second level, limit and gate marks (16,384 is
  // full scale; 65,535 no value).
  function barPercent(word) { return word === 0xffff ? 0 : Math.max(0, Math.min(100, word / 163.84)); }
  // The figure a bar shows. On a decibel scale (type 1) the full bar is the
  // reference level and the scale's range the span of the bar, so the level
  // is (fill - 1) x range; a turned-round bar (gain reduction, a negative
  // range) grows from the right by what it takes away. Other scales show
  // the share of the full bar.
  function meterReadout(scale, word) {
    if (word === 0xffff) return "–";
    const x = Math.max(0, Math.min(1, word / 16384));
    if (!scale || scale.type !== 1 || !scale.range) return Math.round(100 * x) + " %";
    const db = scale.range < 0 ? -x * -scale.range : (x - 1) * scale.range;
    if (x <= 0 && scale.range > 0) return "≤ " + (-scale.range) + " dB";
    return (db > -0.05 ? "0.0" : db.toFixed(1)) + " dB";
  }
  function renderMeter(s) {
    if (!s.built) {
      s.meters = [];
      const n = s.type === WT.DISPLAYTWO ? 2 : 1;
      for (let c = 0; c < n; c++) {
        // The two bars of a pair are the stereo pair's channels.
        if (n === 2) s.body.appendChild(el("span", "kv-meter-name", c === 0 ? "L" : "R"));
        const m = el("span", "kv-meter");
        const main = el("span", "kv-meter-main"), second = el("span", "kv-meter-second");
        const limit = el("span", "kv-meter-limit");
        m.appendChild(second); m.appendChild(main); m.appendChild(limit);
        s.body.appendChild(m);
        const value = el("span", "kv-meter-value", "–");
        s.body.appendChild(value);
        s.meters.push({main, second, limit, box: m, value});
      }
      s.readout = el("span", "kv-meter-error");
      s.body.appendChild(s.readout);
      s.built = true;
    }
    if (!s.bars) return;
    for (let c = 0; c < s.meters.length && c < s.bars.length; c++) {
      const b = s.bars[c], m = s.meters[c];
      // An inverted bar (gain reduction) grows from the right.
      m.box.classList.toggle("kv-meter-inverted", !!(s.scale && s.scale.range < 0));
      m.main.style.width = barPercent(b[0]) + "%";
      m.second.style.width = barPercent(b[1]) + "%";
      m.limit.style.left = barPercent(b[2]) + "%";
      m.box.dataset.level = b[0];
      m.box.dataset.colour = s.colours[c];
      m.value.textContent = meterReadout(s.scale, b[0]);
    }
    s.readout.textContent = s.error || "";
  }
  renderers[WT.DISPLAYONE] = renderers[WT.DISPLAYTWO] = renderMeter;
  renderers[WT.DISPLAYDBS] = (s) => {
    if (s.built || !s.scale) return;
    const sc = el("span", "kv-scale");
    const range = Math.abs(s.scale.range) || 1, step = Math.abs(s.scale.primary) || 1;
    for (let v = 0; v <= range && v / step < 64; v += step) {
      const tick = el("span", "kv-tick", String(s.scale.start + (s.scale.range < 0 ? -v : v)));
      tick.style.left = (100 * v / range) + "%";
      sc.appendChild(tick);
    }
    s.body.appendChild(sc);
    s.built = true;
  };

  // ---- Graphs --------------------------------------------------------------------------

  function graphCanvas(s) {
    if (!s.built) {
      const c = el("canvas", "kv-graph");
      s.body.appendChild(c);
      s.canvasEl = c;
      s.built = true;
      // The spectrogram is drawn one pixel per server pixel (at most 512 x 256).
      const most = s.type === WT.SPECTRUM ? 512 : 720;
      const w = Math.max(160, Math.min(most, Math.floor(s.body.clientWidth || 480)));
      c.width = w;
      c.height = Math.min(s.type === WT.SPECTRUM ? 256 : 4096, Math.round(w * 0.4));
      if (s.canvas) { s.canvas.width = c.width; s.canvas.height = c.height; s.canvas.full = true; }
    }
    return s.canvasEl.getContext("2d");
  }
  function clearGraph(g, c) {
    g.fillStyle = getComputedStyle(c).backgroundColor || "#111";
    g.fillRect(0, 0, c.width, c.height);
  }
  // The spectra under a curve: one bar per two-thirds-octave band, its level
  // word 32 per unit; 48 units fill the canvas height.
  function drawSpectrumBars(g, c, spectrum, colour) {
    if (!spectrum || !spectrum.length) return;
    g.fillStyle = colour;
    const w = c.width / spectrum.length;
    for (let i = 0; i < spectrum.length; i++) {
      const level = Math.min(1, spectrum[i] / (32 * 48));
      g.fillRect(i * w, c.height * (1 - level), Math.max(1, w - 1), c.height * level);
    }
  }
  function drawColumns(g, c, col, colour) {
    g.strokeStyle = colour;
    g.lineWidth = 2;
    g.beginPath();
    for (let x = 0; x < col.length; x++) { if (x) g.lineTo(x, col[x]); else g.moveTo(x, col[x]); }
    g.stroke();
  }
  function renderGraph(s) {
    const g = graphCanvas(s), c = s.canvasEl;
    if (s.columns && s.columns.start > 0) {
      // A scrolling display: the picture moves left and only the new
      // columns from start_data_x on are drawn.
      const cl = s.columns;
      if (cl.scroll > 0) g.putImageData(g.getImageData(cl.scroll, 0, c.width - cl.scroll, c.height), 0, 0);
      g.fillStyle = getComputedStyle(c).backgroundColor || "#111";
      g.fillRect(cl.start, 0, c.width - cl.start, c.height);
    } else {
      clearGraph(g, c);
    }
    if (s.spectra) { drawSpectrumBars(g, c, s.spectra[0], "rgba(80,160,255,0.35)"); drawSpectrumBars(g, c, s.spectra[1], "rgba(255,160,80,0.25)"); }
    if (s.curves) {
      const colours = ["#5cf", "#fc5"];
      s.curves.lines.forEach((line, i) => {
        if (Array.isArray(line)) drawColumns(g, c, line, colours[i % 2]);
        else drawColumns(g, c, line.col, line.colour);
      });
    }
    if (s.rf) {
      g.fillStyle = "#5cf";
      const w = c.width / 254;
      s.rf.values.forEach((row, b) => g.fillRect(b * w, row, Math.max(1, w), c.height - row));
      g.fillStyle = "#fc5";
      s.rf.holds.forEach((row, b) => g.fillRect(b * w, row, Math.max(1, w), 2));
      if (s.rfMask) drawColumns(g, c, s.rfMask, "#f55");
    }
    if (s.columns) {
      const cl = s.columns;
      const shades = ["#246", "#48a", "#8cf"];
      cl.spans.forEach((sp, i) => {
        const x = cl.start + i;
        // Dim, middle and bright rows, each inside the one before.
        for (let k = 0; k < 3; k++) {
          const top = sp[k], bottom = sp[5 - k];
          if (bottom > top) { g.fillStyle = shades[k]; g.fillRect(x, top, 1, bottom - top); }
        }
      });
    }
    if (s.texts) {
      g.fillStyle = "#9f9";
      g.font = "14px monospace";
      s.texts.forEach((t, i) => g.fillText(t, 8, 20 + 18 * i));
    }
    s.el.dataset.drawn = (+s.el.dataset.drawn || 0) + 1;
  }
  for (const t of ["PEQ", "MBBANDS", "RF", "MPX", "WAVE", "DCWAVE", "NBRXRECEIVER"]) {
    renderers[WT[t]] = renderGraph;
  }
  function drawn(s) { s.el.dataset.drawn = (+s.el.dataset.drawn || 0) + 1; }
  function gridLines(g, c, n) {
    g.strokeStyle = "rgba(255,255,255,0.12)";
    g.lineWidth = 1;
    g.beginPath();
    for (let i = 1; i < n; i++) {
      const y = Math.round(c.height * i / n) + 0.5;
      g.moveTo(0, y); g.lineTo(c.width, y);
    }
    g.stroke();
  }
  function caption(g, text, x, y) {
    g.fillStyle = "#cde";
    g.font = "12px sans-serif";
    g.fillText(text, x, y);
  }

  // Spectrogram: intensity 0 dark blue through cyan to white.
  renderers[WT.SPECTRUM] = (s) => {
    const g = graphCanvas(s), c = s.canvasEl;
    if (!s.spectrogram) { clearGraph(g, c); drawn(s); return; }
    const sp = s.spectrogram;
    const image = g.createImageData(sp.w, sp.h);
    for (let i = 0; i < sp.pixels.length; i++) {
      const v = sp.pixels[i];
      image.data[4 * i] = v > 170 ? (v - 170) * 3 : 0;
      image.data[4 * i + 1] = Math.min(255, v * 2);
      image.data[4 * i + 2] = Math.min(255, 40 + v * 3);
      image.data[4 * i + 3] = 255;
    }
    clearGraph(g, c);
    g.putImageData(image, 0, 0);
    drawn(s);
  };

  // Azimuth: each point is (detected, applied) against the delay limit.
  renderers[WT.AZIMUTH] = (s) => {
    const g = graphCanvas(s), c = s.canvasEl;
    clearGraph(g, c);
    g.strokeStyle = "rgba(255,255,255,0.25)";
    g.beginPath();
    g.moveTo(c.width / 2, 0); g.lineTo(c.width / 2, c.height);
    g.moveTo(0, c.height / 2); g.lineTo(c.width, c.height / 2);
    g.stroke();
    g.fillStyle = "#5cf";
    for (const [x, y] of s.points || []) {
      g.fillRect(x / 65534 * (c.width - 2), (1 - y / 65534) * (c.height - 2), 2, 2);
    }
    drawn(s);
  };

  // Band limits on a logarithmic axis from 10 Hz to 24 kHz.
  renderers[WT.BANDPASSMINI] = (s) => {
    const g = graphCanvas(s), c = s.canvasEl;
    clearGraph(g, c);
    const lo = Math.log(10), span = Math.log(24000) - lo;
    const xOf = (f) => Math.max(0, Math.min(c.width, c.width * (Math.log(Math.max(f, 10)) - lo) / span));
    g.strokeStyle = "rgba(255,255,255,0.2)";
    g.beginPath();
    for (const f of [100, 1000, 10000]) { g.moveTo(xOf(f) + 0.5, 0); g.lineTo(xOf(f) + 0.5, c.height); }
    g.stroke();
    const from = s.highpass > 0 ? xOf(s.highpass) : 0;
    const to = s.lowpass > 0 ? xOf(s.lowpass) : c.width;
    g.fillStyle = "rgba(80,200,255,0.45)";
    g.fillRect(from, c.height * 0.25, Math.max(1, to - from), c.height * 0.5);
    const text = (s.highpass > 0 ? s.highpass + " Hz" : "no highpass") + " \u2013 " +
                 (s.lowpass > 0 ? s.lowpass + " Hz" : "no lowpass") + (s.note ? "  " + s.note : "");
    caption(g, text, 8, 16);
    drawn(s);
  };

  // Multiplex-power history, newest entry at the right edge.
  renderers[WT.BS412] = (s) => {
    const g = graphCanvas(s), c = s.canvasEl;
    clearGraph(g, c);
    gridLines(g, c, 8);
    const hist = s.history;
    if (hist && hist.n > 0) {
      const colours = ["#f55", "#fa5", "#ff5", "#5f5", "#5ff", "#58f", "#a5f", "#ccc"];
      for (let k = 0; k < hist.per; k++) {
        g.strokeStyle = hist.per === 1 ? "#5cf" : colours[k];
        g.lineWidth = hist.per === 1 ? 2 : 1;
        g.beginPath();
        for (let j = 0; j < hist.n; j++) {
          const x = c.width - 1 - j * (c.width - 1) / Math.max(1, hist.n - 1);
          const y = hist.rows[j * hist.per + k];
          if (j) g.lineTo(x, y); else g.moveTo(x, y);
        }
        g.stroke();
      }
    }
    caption(g, (s.window / 4) + " s", 8, 16);
    drawn(s);
  };

  // The fm hiss, phase rotator and pre-clip displays only report that their
  // module has new data: the picture is that activity over the last ten
  // seconds, one mark per report.
  function renderActivity(s) {
    const g = graphCanvas(s), c = s.canvasEl;
    const now = performance.now();
    if (!s.reports) s.reports = [];
    if (!s.initialRecord) { s.reports.push(now); if (s.reports.length > 200) s.reports.shift(); }
    clearGraph(g, c);
    gridLines(g, c, 4);
    g.fillStyle = "#5cf";
    for (const t of s.reports) {
      const age = now - t;
      if (age < 10000) g.fillRect(c.width * (1 - age / 10000), c.height * 0.3, 2, c.height * 0.7);
    }
    caption(g, s.reports.length ? "new data" : "no new data yet", 8, 16);
    drawn(s);
  }
  renderers[WT.FMHISS] = renderers[WT.PHASEROTATOR] = renderers[WT.PRECLIP] = renderActivity;

  // The stereo scope answers on the JSON channel only: the page reads its
  // peak level there and draws its course, newest at the right.
  renderers[WT.GONIO] = (s) => {
    const g = graphCanvas(s), c = s.canvasEl;
    clearGraph(g, c);
    gridLines(g, c, 6);
    const levels = s.levels || [];
    g.strokeStyle = "#5cf";
    g.lineWidth = 2;
    g.beginPath();
    levels.forEach((db, i) => {
      const x = c.width - (levels.length - 1 - i) * 3;
      const y = Math.max(0, Math.min(c.height - 1, -db / 60 * c.height));
      if (i) g.lineTo(x, y); else g.moveTo(x, y);
    });
    g.stroke();
    if (levels.length) caption(g, levels[levels.length - 1].toFixed(1) + " dB peak", 8, 16);
    drawn(s);
  };
  function pollScopes() {
    if (current && SA) {
      const ids = current.widgets.filter((id) => KV.T[id] === WT.GONIO && state.get(id) && state.get(id).el);
      if (ids.length) {
        const query = {};
        for (const id of ids) query[id] = {};
        fetch(kvObjectsURL + "json" + KV.GUI_INDEX + "/" + encodeURIComponent(JSON.stringify(query)), {cache: "no-store"})
          .then((r) => r.json()).then((reply) => {
            for (const id of ids) {
              const s = state.get(id), item = reply[String(id)];
              if (!s || !s.el || !item || item.value_db === undefined) continue;
              const db = parseFloat(item.value_db);
              if (!s.levels) s.levels = [];
              s.levels.push(isFinite(db) ? Math.max(-60, Math.min(0, db)) : -60);
              if (s.levels.length > 400) s.levels.shift();
              if (s.shown) renderers[WT.GONIO](s);
            }
          }).catch(() => {});
      }
    }
    window.setTimeout(pollScopes, 100);
  }
  renderers[WT.RDS] = (s) => {
    if (!s.built) { s.rdsBox = el("span", "kv-rds"); s.body.appendChild(s.rdsBox); s.built = true; }
    s.rdsBox.textContent = (s.texts || []).filter((t) => t).join("  \u2022  ");
  };
  // A warning or question that is a row of the page (the BUTTONS page lists
  // them): its title and text while it is open.
  renderers[WT.WARNING] = renderers[WT.WARNINGMINI] = renderers[WT.QUESTION] = (s) => {
    if (!s.built) { s.warnBox = el("span", "kv-warning-row"); s.body.appendChild(s.warnBox); s.built = true; }
    s.warnBox.textContent = "";
    s.warnBox.appendChild(el("b", "kv-warning-title", "\u26a0 " + (s.title || s.label || "")));
    if (s.message) s.warnBox.appendChild(el("span", "kv-warning-text", s.message));
  };
  function renderGeneric(s) {
    if (!s.built) { s.generic = el("span", "kv-generic"); s.body.appendChild(s.generic); s.built = true; }
    s.generic.textContent = s.valueText || "";
  }

  // ---- What the page shows besides its rows --------------------------------------------

  const INPUTS = new Set([WT.SLIDER, WT.DEC, WT.HEX, WT.STRING, WT.ENUM, WT.BOOL_CHECK, WT.BOOL_SWITCH, WT.BUTTON,
                          WT.LISTMANAGER]);
  const pageOfWidget = new Map();  // widget id -> the page that lists it (first one)

  // After every reply: section headings with nothing shown under them are
  // left out, rows that share a label show what tells them apart, and a
  // page whose module is off says so at its top.
  function tidyPage() {
    if (!current) return;
    const rows = [];
    for (const id of current.widgets) {
      const s = state.get(id);
      if (s && s.el && !s.el.classList.contains("kv-hidden")) rows.push(s);
    }
    // A heading shows when something other than a heading follows it
    // before the next heading.
    let content = false;
    for (let k = rows.length - 1; k >= 0; k--) {
      const s = rows[k];
      if (s.type === WT.HEADER) { s.el.classList.toggle("kv-empty", !content); content = false; }
      else content = true;
    }
    const labels = new Map();
    for (const s of rows) {
      if (s.tagEl) labels.set(s.label, (labels.get(s.label) || 0) + 1);
    }
    for (const s of rows) {
      if (s.tagEl) s.tagEl.classList.toggle("kv-hidden", !(labels.get(s.label) > 1));
    }
    moduleNote(rows);
  }

  // Every control shown is disabled and the page's switch is off: a note
  // names the switch and leads to it.
  // The switch of a page, or of the nearest page it lies in that has one
  // (a side chain's page follows its compressor's switch).
  function switchOf(p) {
    for (let q = p; q; q = parentOf(q)) if (q.switch !== undefined) return q.switch;
    return undefined;
  }
  function moduleNote(rows) {
    const note = document.querySelector("#kv-page .kv-page-note");
    if (!note) return;
    const id = switchOf(current);
    const sw = id !== undefined ? state.get(id) : undefined;
    const controls = rows.filter((s) => INPUTS.has(s.type) && s.id !== id);
    const off = sw && sw.value !== undefined && !!sw.value === !!sw.inverted;
    const greyed = controls.length > 0 && controls.every((s) => !s.enabled);
    const show = off && greyed;
    if (greyed && !show) {
      // Greyed for another reason than a switch of its own: a mode or a
      // stage that the settings on another page choose.
      const text = tr("Every setting of this page is greyed: with the current settings it has no effect " +
        "(it needs a mode or a stage that other settings leave off).");
      note.classList.remove("kv-hidden");
      if (note.dataset.text !== text) { note.dataset.text = text; note.textContent = text; }
      return;
    }
    // A page with nothing to show once all its records came says so too.
    const ready = current.widgets.every((w) => { const s = state.get(w); return s && s.initialDone; });
    const bare = !show && ready && rows.every((s) => s.type === WT.HEADER);
    note.classList.toggle("kv-hidden", !show && !bare);
    if (bare) {
      const text = tr("Nothing on this page is in use with the current settings.");
      if (note.dataset.text !== text) { note.dataset.text = text; note.textContent = text; }
      return;
    }
    if (!show) return;
    const where = pageOfWidget.get(id);
    const text = tr("%s is off, so the settings of this page have no effect.", sw.label || tr("The module")) + " ";
    if (note.dataset.text === text + where) return;
    note.dataset.text = text + where;
    note.textContent = text;
    const a = el("a", "kv-page-note-link", tr("Turn it on"));
    a.href = "#" + (where !== undefined ? where : current.id);
    a.addEventListener("click", (event) => {
      // The switch is shown and marked, on this page or its own.
      if (where === current.id || where === undefined) event.preventDefault();
      // The other page's rows show once their records came: tried for two seconds.
      const mark = (tries) => {
        const s = state.get(id);
        if (!s || !s.el || s.el.classList.contains("kv-hidden")) {
          if (tries > 0) window.setTimeout(() => mark(tries - 1), 100);
          return;
        }
        s.el.scrollIntoView({block: "center"});
        s.el.classList.add("kv-marked");
        window.setTimeout(() => s.el && s.el.classList.remove("kv-marked"), 2500);
      };
      window.setTimeout(() => mark(20), 0);
    });
    note.appendChild(a);
  }

  // ---- Help, pop-ups, CPU load ---------------------------------------------------------

  // Dialogs open when the server shows them after this view first asked for
  // them: the full record only tells the page what the dialog says.
  // The help box opens under the row whose "?" asked for it, in the page's
  // flow, so it covers nothing (the preset list included); it closes when
  // the page changes.
  let helpFor = -1;
  function closeHelp() {
    const box = $("kv-help");
    const open = !box.classList.contains("kv-hidden");
    box.classList.add("kv-hidden");
    document.body.appendChild(box);  // out of the page before the page is emptied
    helpFor = -1;
    if (open && SA) send(SA.special.help, [0]);
  }
  function renderHelp(s) {
    const box = $("kv-help");
    if (!s.shown) { box.classList.add("kv-hidden"); return; }
    if (s.initialRecord) return;
    const asking = state.get(helpFor);
    if (asking && asking.el && asking.el.isConnected) asking.el.after(box);
    else $("kv-page").prepend(box);
    box.textContent = "";
    box.appendChild(el("h2", "", s.title || ""));
    // Help texts are plain text with line feeds; the micro sign comes as "&mu;".
    box.appendChild(el("p", "kv-help-text", (s.message || "").split("&mu;").join("\u00b5")));
    const close = el("button", "kv-button", tr("Close"));
    close.type = "button";
    close.addEventListener("click", closeHelp);
    box.appendChild(close);
    box.classList.remove("kv-hidden");
  }

  function renderPopup(s) {
    let box = document.querySelector('#kv-popups [data-id="' + s.id + '"]');
    if (!s.shown) { if (box) box.remove(); return; }
    if (s.initialRecord && !box) return;
    if (!box) {
      box = el("div", s.type === WT.WARNINGMINI ? "kv-popup kv-popup-mini" : "kv-popup");
      box.dataset.id = s.id;
      box.setAttribute("role", "alertdialog");
      $("kv-popups").appendChild(box);
    }
    box.textContent = "";
    // A notification strip says its text alone ("\"Hear\" mode is enabled in ...").
    if (s.type === WT.WARNINGMINI) { box.textContent = "\u26a0 " + (s.message || s.title || s.label || ""); return; }
    box.appendChild(el("h2", "", s.title || s.label || ""));
    box.appendChild(el("p", "", s.message || ""));
    const buttons = s.type === WT.QUESTION && s.buttons && s.buttons.length ? s.buttons : [{caption: tr("Close"), value: 0}];
    for (const b of buttons) {
      const button = el("button", "kv-button", b.caption);
      button.type = "button";
      button.addEventListener("click", () => send(s.id, [b.value]));
      box.appendChild(button);
    }
  }

  function renderCpu(s) {
    const v = $("kv-cpu-value");
    if (!s.bars) { v.textContent = "-"; return; }
    const load = s.bars[0][0] === 0xffff ? 0 : s.bars[0][0] / 16384;
    v.textContent = Math.round(load * 100) + " %";
    const box = $("kv-cpu");
    box.classList.toggle("kv-cpu-orange", load >= KV.PDISPLAYONE_CPU_COLOR_ORANGE_THRESHOLD && load < KV.PDISPLAYONE_CPU_COLOR_RED_THRESHOLD);
    box.classList.toggle("kv-cpu-red", load >= KV.PDISPLAYONE_CPU_COLOR_RED_THRESHOLD);
  }

  // ---- Presets -------------------------------------------------------------------------

  let presetStatus = "";
  // Loads a preset by its listed name; gives the status text.
  function loadPreset(name, title) {
    const id = SA.special.presets;
    const ask = encodeURIComponent(JSON.stringify({[id]: {load: name}}));
    return fetch(kvObjectsURL + "json" + KV.GUI_INDEX + "/" + ask, {cache: "no-store"})
      .then((r) => r.json()).then((answer) => {
        const got = answer[String(id)] || {};
        const locked = Object.values(answer).includes("ERROR_PASSWORD_REQUIRED");
        presetStatus = locked ? tr("Not loaded: changes need the password") :
          got.PRESET_ERROR ? got.PRESET_ERROR : tr("Loaded: %s", title);
        return presetStatus;
      }).catch(() => tr("Could not load requested preset"));
  }

  // A/B compare: two presets chosen once, then put on air in turn with one
  // click each (the first switch asks, as a load does).
  const compare = {a: "", b: "", on: "", asked: false};
  function buildCompare(list, shown, status) {
    const row = el("div", "kv-compare");
    row.id = "kv-compare";
    row.appendChild(el("span", "kv-compare-title", tr("Compare")));
    const buttons = {};
    for (const side of ["a", "b"]) {
      const pick = el("select");
      pick.id = "kv-compare-" + side;
      pick.appendChild(Object.assign(el("option", "", tr("(choose a preset)")), {value: ""}));
      list.forEach((name, at) => pick.appendChild(Object.assign(el("option", "", shown(at)), {value: name})));
      pick.value = list.includes(compare[side]) ? compare[side] : "";
      pick.addEventListener("change", () => { compare[side] = pick.value; });
      const go = Object.assign(el("button", "kv-button", side.toUpperCase()), {type: "button"});
      go.id = "kv-compare-go-" + side;
      go.classList.toggle("kv-compare-on", compare.on === side);
      go.addEventListener("click", () => {
        const name = compare[side];
        if (!name) { status.textContent = tr("Choose the preset %s first", side.toUpperCase()); return; }
        if (!compare.asked && !window.confirm(tr("Compare presets A and B: each click loads its preset in place " +
                                                 "of the settings on air. Go on?"))) return;
        compare.asked = true;
        const title = shown(list.indexOf(name));
        loadPreset(name, title).then((said) => {
          const taken = said === tr("Loaded: %s", title);
          if (taken) compare.on = side;
          for (const s of ["a", "b"]) buttons[s].classList.toggle("kv-compare-on", taken && s === side);
          status.textContent = taken ? tr("On air: %s (%s)", side.toUpperCase(), title) : said;
          presetStatus = status.textContent;
        });
      });
      buttons[side] = go;
      row.appendChild(pick);
      row.appendChild(go);
    }
    return row;
  }

  function refreshPresets() {
    const box = $("kv-presets");
    const id = SA.special.presets;
    const query = encodeURIComponent(JSON.stringify({[id]: {enumerate: "1"}}));
    fetch(kvObjectsURL + "json" + KV.GUI_INDEX + "/" + query, {cache: "no-store"})
      .then((r) => r.json()).then((reply) => {
        const item = reply[String(id)];
        const list = item && Array.isArray(item.presets) ? item.presets : [];
        // Each preset by the name it gives itself; a name that several
        // presets share carries the file name too.
        const names = item && Array.isArray(item.names) && item.names.length === list.length ? item.names : list;
        const shown = (i) => names.indexOf(names[i]) !== names.lastIndexOf(names[i]) && names[i] !== list[i] ?
          names[i] + " \u00b7 " + list[i] : names[i];
        box.textContent = "";
        box.appendChild(el("h2", "", tr("Presets")));
        const ul = el("ul", "kv-preset-list");
        for (const [at, name] of list.entries()) {
          const li = el("li");
          li.dataset.file = name;
          const title = shown(at);
          // Stored presets download by their file names, built-in ones by
          // their names.
          const stored = /\.kv[szx]$/i.test(name);
          const a = el("a", stored ? "kv-preset-download" : "kv-preset-download kv-preset-builtin", title);
          a.dataset.file = name;
          a.title = name;
          a.href = kvObjectsURL + "download" + KV.GUI_INDEX + "/preset/" + encodeURIComponent(name);
          a.setAttribute("download", stored ? name : name + ".kvs");
          li.appendChild(a);
          // Loading replaces the settings the preset holds: asked first.
          const load = el("button", "kv-button kv-preset-load", tr("Load"));
          load.type = "button";
          load.addEventListener("click", () => {
            if (!window.confirm(tr('Load the preset "%s"?', title))) return;
            loadPreset(name, title).then((said) => { status.textContent = said; });
          });
          li.appendChild(load);
          if (stored) {
            // Deleting keeps the file beside the others as "<name>.bak".
            const drop = el("button", "kv-button kv-preset-load kv-preset-delete", tr("Delete"));
            drop.type = "button";
            const index = list.indexOf(name);
            drop.addEventListener("click", () => {
              if (!window.confirm(tr('Delete the preset "%s"?', title))) return;
              send(id, [99, index].concat(textNumbers(name)));
            });
            li.appendChild(drop);
          }
          ul.appendChild(li);
        }
        const status = el("p", "kv-preset-status", presetStatus);
        status.id = "kv-preset-status";
        box.appendChild(status);
        box.appendChild(buildCompare(list, shown, status));
        box.appendChild(ul);
        // The current settings of every page the view may choose, as a new
        // preset file in the preset folder.
        const save = el("form", "kv-preset-save");
        const fields = {};
        for (const [key, caption] of [["name", "Name"], ["author", "Author"], ["description", "Description"]]) {
          const input = el("input");
          input.id = "kv-preset-save-" + key;
          input.placeholder = tr(caption);
          input.maxLength = key === "description" ? 384 : 64;
          fields[key] = input;
          save.appendChild(input);
        }
        const keep = el("button", "kv-button", tr("Save as preset"));
        keep.type = "submit";
        save.appendChild(keep);
        save.addEventListener("submit", (event) => {
          event.preventDefault();
          const tree = state.get(id);
          if (!fields.name.value || !tree || !tree.nodes) return;
          const all = new Array(Math.ceil(tree.nodes / 32)).fill(-1);
          send(id, [3].concat(textNumbers(fields.name.value), textNumbers(fields.author.value),
                              textNumbers(fields.description.value), all));
        });
        box.appendChild(save);
        // Every setting into the settings file the program was started
        // with, which a start with the same file reads again.
        const keepAll = el("button", "kv-button kv-settings-save", tr("Save settings"));
        keepAll.type = "button";
        keepAll.title = tr("Write the settings into the settings file the program was started with (-s)");
        keepAll.addEventListener("click", () => {
          fetch(kvObjectsURL + "save" + KV.GUI_INDEX + "/settings", {method: "POST", cache: "no-store"})
            .then((r) => r.text()).then((text) => { presetStatus = text; status.textContent = text; })
            .catch(() => { status.textContent = tr("Settings not saved: no answer from the program"); });
        });
        box.appendChild(keepAll);
        const form = el("form", "kv-upload");
        form.method = "post";
        form.enctype = "multipart/form-data";
        form.action = kvObjectsURL + "upload" + KV.GUI_INDEX + "/preset.kvs";
        const file = el("input");
        file.type = "file";
        file.name = "file";
        file.accept = ".kvs,.kvz";
        file.id = "kv-upload-file";
        const go = el("button", "kv-button", tr("Upload preset"));
        go.type = "submit";
        form.appendChild(file);
        form.appendChild(go);
        form.addEventListener("submit", (event) => {
          event.preventDefault();
          if (!file.files.length) return;
          const data = new FormData();
          data.append("file", file.files[0], file.files[0].name);
          fetch(form.action, {method: "POST", body: data}).then(() => refreshPresets());
        });
        box.appendChild(form);
      }).catch(() => { box.textContent = ""; });
  }

  // ---- Password for changes -------------------------------------------------------------

  // With a password set every view reads everything; changes need the view
  // to be unlocked once (the server forgets it with the session).
  function buildUnlock() {
    const form = el("form", "kv-unlock");
    form.id = "kv-unlock";
    const input = Object.assign(el("input"), {type: "password", id: "kv-password",
                                              placeholder: tr("Password for changes"), autocomplete: "current-password"});
    const note = Object.assign(el("span", "kv-unlock-state", tr("Locked")), {id: "kv-unlock-state"});
    note.dataset.state = "Locked";
    const button = Object.assign(el("button", "kv-button", tr("Unlock")), {type: "submit", id: "kv-unlock-button"});
    form.append(input, button, note);
    form.addEventListener("submit", (event) => {
      event.preventDefault();
      fetch(kvObjectsURL + "login" + KV.GUI_INDEX, {method: "POST", body: input.value, cache: "no-store"})
        .then((r) => {
          input.value = "";
          form.classList.toggle("kv-unlocked", r.ok);
          note.dataset.state = r.ok ? "Unlocked" : (r.status === 401 ? "Wrong password" : "Locked");
          note.textContent = tr(note.dataset.state);
        }).catch(() => { note.dataset.state = "Locked"; note.textContent = tr("Locked"); });
    });
    $("kv-bar").appendChild(form);
  }

  // ---- Texts of the language in use -----------------------------------------------------

  // The bar's fixed texts (index.html holds them in English).
  function barTexts() {
    $("kv-menu-button").setAttribute("aria-label", tr("Pages"));
    $("kv-nav").setAttribute("aria-label", tr("Pages"));
    $("kv-cpu").title = tr("CPU load");
    $("kv-about").textContent = tr("About");
    const unlock = $("kv-unlock");
    if (unlock) {
      $("kv-password").placeholder = tr("Password for changes");
      $("kv-unlock-button").textContent = tr("Unlock");
      const note = $("kv-unlock-state");
      note.textContent = tr(note.dataset.state || "Locked");
    }
  }
  // The language changed (js/console-min.js found it and put its texts in
  // KV.PAGE_TEXTS): the bar and the page shown are written again.
  function retranslate() {
    barTexts();
    if (current) showPage(current.id);
  }

  // ---- Start ---------------------------------------------------------------------------

  function start() {
    $("kv-logo").src = kvSourcesURL + "images/logo.svg";
    $("kv-about").href = kvSourcesURL + "About.html";
    $("kv-menu-button").addEventListener("click", () => document.body.classList.toggle("kv-nav-open"));
    document.title = KV.APPLICATION_NAME;
    if (KV.PASSWORD_REQUIRED) buildUnlock();
    barTexts();
    status(tr("connecting"));
    // The structure file and the first reply come while the page loads, so
    // that its first paint shows the page; without them the page starts the
    // ordinary way.
    const loaded = kvLoadText(kvSourcesURL + KV.STRUCTURE_FILE);
    const structure = loaded.text !== null ? Promise.resolve(JSON.parse(loaded.text)) :
      fetch(kvSourcesURL + KV.STRUCTURE_FILE, {cache: "no-store"}).then((r) => r.json());
    structure.then((structure) => {
      SA = structure;
      // The main view's overview area (waveform and BS.412 displays) belongs
      // to no page: it is offered as the first entry, titled by its heading.
      navPages = (SA.overview ? [Object.assign({depth: 0, parent: -1}, SA.overview)] : []).concat(SA.pages);
      for (const p of navPages) {
        pages.set(p.id, p);
        if (!p.title && firstHeading(p) >= 0) headingOf.set(firstHeading(p), p.id);
        for (const id of p.widgets) if (!pageOfWidget.has(id) && id !== p.id) pageOfWidget.set(id, p.id);
      }
      findRepeatedTitles();
      buildNav();
      hook("attach", {
        state, pages, navPages, WT, el, meterReadout, barPercent, send, jsonRequest, status, retranslate,
        current: () => current, overviewId: () => navPages[0].id, pageTitle,
        suspend() {
          suspended = true;
          window.clearTimeout(pollTimer);
          if (socket) { const s = socket; socket = null; socketOpen = false; s.onclose = null; s.close(); }
        },
        resume() {
          if (!suspended) return;
          suspended = false;
          socketFailures = 0;
          renewNow();
          openSocket();
        },
      });

      // Without a page in the address the view opens on the overview.
      const fromHash = parseInt(window.location.hash.substring(1), 10);
      showPage(pages.has(fromHash) ? fromHash : navPages[0].id);
      window.addEventListener("hashchange", () => {
        const id = parseInt(window.location.hash.substring(1), 10);
        if (pages.has(id) && (!current || current.id !== id)) showPage(id);
      });
      firstExchange();
      openSocket();
      pollTimer = window.setTimeout(pollOnce, 0);
      pollScopes();
    });
  }
  // The first request of the page, answered before the page has loaded (see
  // kvLoadText); the reply's bytes come as the low bytes of a text.
  function firstExchange() {
    try {
      const request = new XMLHttpRequest();
      request.open("POST", kvObjectsURL + "update" + KV.GUI_INDEX + "/" + buildCommands(), false);
      request.overrideMimeType("text/plain; charset=x-user-defined");
      request.send();
      if (request.status !== 200) return;
      const text = request.responseText;
      const bytes = new Uint8Array(text.length);
      for (let i = 0; i < text.length; i++) bytes[i] = text.charCodeAt(i) & 0xff;
      pollCount++;
      stats.requests++;
      stats.bytes += bytes.length;
      decodeReply(bytes.buffer, 0);
      tidyPage();
      hook("replied");
      if (!stats.firstReply) stats.firstReply = performance.now();
    } catch (e) {
      // The ordinary polling asks again.
    }
  }

  // What the page's own checks (and a curious user's console) can ask.
  window.kvApp = {
    page: () => (current ? current.id : -1),
    // Every widget of the visible page has had its full record.
    ready: () => !!current && current.widgets.every((id) => { const s = state.get(id); return s && s.initialDone; }),
    socket: () => socketOpen,
  };
  start();
})();
