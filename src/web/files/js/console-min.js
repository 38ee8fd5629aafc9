// The operator's parts of the browser application, beside the pages:
//  - the main screen at the top of the overview: input and output meters,
//    loudness, the gain reduction of the AGC, the multiband bands and the
//    final limiter with their figures, the preset on air, the open warnings
//    with their texts and the stream and RDS state, refreshed at the meters'
//    poll;
//  - beside the page title on every page, the preset on air and the
//    "unsaved changes" mark (the server compares the settings with those of
//    the preset as it was loaded or last saved);
//  - a question in the page before an action that replaces many settings at
//    once (the reset menus, the multiband copy);
//  - a view that gets no new values says so over the page and hides its
//    figures; a view whose session another view took waits, without its
//    socket, until it is shown, and then takes a place again.
// dynamic-min.js calls the functions of window.kvConsole; texts come from
// the server translated (PAGE_TEXTS of objects.js).
"use strict";
(function () {
  const text = (english) => (KV && KV.PAGE_TEXTS && KV.PAGE_TEXTS[english]) || english;
  let api = null;

  // ---- What the main screen shows ------------------------------------------------------
  // Widgets by identifier; each group shows the ones the server shows in this
  // view (a stage that is off is left out, or said to be off).
  const IN_METER = 10301, OUT_METER = 10320;
  // The loudness of the processed signal (ITU-R BS.1770 running values over
  // 1, 15 and 50 blocks), shown while the meter gives values.
  const LOUDNESS = [[14441, "400 ms"], [14442, "3 s"], [14443, "10 s"]];
  // AGC: the wideband AGC's gain reduction, its band meters and the side ones.
  const AGC = [10035, 10036, 10037, 12353, 12354, 11754, 10635, 10641];
  // The bands of the multiband compressors: old, 1 and 2.
  const BANDS = [
    [6844, 6845, 6846, 6847, 6848, 6849, 6850, 6851, 6852, 6853],
    [12515, 12516, 12517, 12518, 12519, 12520, 12521, 12522, 12523, 12524],
    [12871, 12872, 12873, 12874, 12875, 12876, 12877, 12878, 12879, 12880],
  ];
  const LIMITER = [10034, 10276];  // the final clipper's gain reduction, its bass clipping
  const STREAM = [4008, 13257];    // codec stream on, its average bitrate
  const RDS = [114, 10258, 10259]; // RDS encoding on, current PS and RadioText
  const MAIN_IDS = [IN_METER, OUT_METER, ...LOUDNESS.map((l) => l[0]), ...AGC, ...BANDS.flat(), ...LIMITER,
                    ...STREAM, ...RDS];
  // Controls whose use replaces many settings at once: the two reset menus
  // and the copy of Multiband Compressor 1 onto 2.
  const ASK_FIRST = new Set([10371, 15002, 14797]);

  let screen = null;        // the main screen's elements while the overview is shown
  let onAir = {preset: "", changed: false, since: 0, known: false};
  let lastReply = performance.now();
  let lost = false;         // the session went to another view; waiting to be shown

  // ---- Styles ---------------------------------------------------------------------------
  const STYLE = `
#kv-on-air { margin-left: auto; margin-right: 12px; display: flex; align-items: center; min-width: 0;
  max-width: 45vw; font-size: 0.9em; white-space: nowrap; }
#kv-on-air .kv-on-air-name { overflow: hidden; text-overflow: ellipsis; min-width: 0; }
#kv-on-air .kv-unsaved { flex-shrink: 0; margin-left: 8px; padding: 1px 6px; border-radius: 3px; background: #c9302a; color: #fff; }
#kv-on-air .kv-unsaved.kv-hidden { display: none; }
#kv-main-screen { display: grid; gap: 10px; grid-template-columns: repeat(auto-fill, minmax(300px, 1fr)); align-items: start;
  margin: 8px 0 16px; }
.kv-ms-card { background: rgba(127,127,127,0.10); border: 1px solid rgba(127,127,127,0.3); border-radius: 4px; padding: 8px 10px; min-width: 0; }
.kv-ms-card h2 { font-size: 0.95em; margin: 0 0 6px; text-transform: none; }
.kv-ms-row { display: grid; grid-template-columns: 5.5em 1fr 5.2em; align-items: center; gap: 6px; margin: 3px 0; font-size: 0.9em; }
.kv-ms-bar { position: relative; height: 12px; background: rgba(0,0,0,0.35); border-radius: 2px; overflow: hidden; }
.kv-ms-fill { position: absolute; left: 0; top: 0; bottom: 0; background: #3fae5a; }
.kv-ms-bar.kv-ms-gr .kv-ms-fill { left: auto; right: 0; background: #e0a030; }
.kv-ms-figure { text-align: right; font-variant-numeric: tabular-nums; white-space: nowrap; }
.kv-ms-bands { display: flex; gap: 4px; align-items: flex-end; height: 96px; }
.kv-ms-band { flex: 1; display: flex; flex-direction: column; align-items: center; min-width: 0; font-size: 0.75em; }
.kv-ms-band .kv-ms-vbar { position: relative; width: 100%; height: 64px; background: rgba(0,0,0,0.35); border-radius: 2px; overflow: hidden; }
.kv-ms-band .kv-ms-vfill { position: absolute; left: 0; right: 0; top: 0; background: #e0a030; }
.kv-ms-note { font-size: 0.9em; opacity: 0.8; }
.kv-ms-preset { font-size: 1.15em; font-weight: bold; overflow-wrap: anywhere; }
.kv-ms-warning { margin: 4px 0; font-size: 0.9em; }
.kv-ms-warning b { display: block; color: #e0a030; }
.kv-ms-warning span { white-space: pre-line; }
.kv-ms-off { opacity: 0.5; }
#kv-stale { position: sticky; top: 0; z-index: 50; background: #8a1f1b; color: #fff; padding: 8px 12px; margin: 0 0 8px; border-radius: 3px; }
#kv-stale.kv-hidden { display: none; }
body.kv-stale #kv-page .kv-meter-value, body.kv-stale #kv-page .kv-ms-figure,
body.kv-stale #kv-page .kv-value, body.kv-stale #kv-cpu-value { visibility: hidden; }
body.kv-stale #kv-page .kv-meter, body.kv-stale #kv-page .kv-ms-bar, body.kv-stale #kv-page .kv-ms-vbar,
body.kv-stale #kv-page canvas { opacity: 0.25; }
#kv-confirm-back { position: fixed; inset: 0; background: rgba(0,0,0,0.55); z-index: 100; display: flex;
  align-items: center; justify-content: center; }
#kv-confirm { background: #222a33; color: #eee; border-radius: 6px; padding: 16px 20px; max-width: min(460px, 92vw); }
#kv-confirm h2 { margin-top: 0; font-size: 1.1em; }
#kv-confirm .kv-button { margin-right: 10px; }
@media (max-width: 700px) { #kv-on-air { max-width: 58vw; font-size: 0.8em; margin-right: 6px; } }
`;

  function el(tag, cls, content) {
    const e = document.createElement(tag);
    if (cls) e.className = cls;
    if (content !== undefined) e.textContent = content;
    return e;
  }

  // ---- The bar: preset on air and the unsaved-changes mark --------------------------------
  function barItem() {
    let item = document.getElementById("kv-on-air");
    if (item) return item;
    item = el("span", "");
    item.id = "kv-on-air";
    item.appendChild(el("span", "kv-on-air-name"));
    const mark = el("span", "kv-unsaved kv-hidden", "\u25cf " + text("Unsaved changes"));
    item.appendChild(mark);
    const bar = document.getElementById("kv-bar");
    const status = document.getElementById("kv-status");
    bar.insertBefore(item, status);
    return item;
  }
  function showOnAir() {
    const item = barItem();
    item.querySelector(".kv-on-air-name").textContent = onAir.preset ? text("Preset on air") + ": " + onAir.preset : "";
    item.querySelector(".kv-unsaved").classList.toggle("kv-hidden", !onAir.changed);
    item.title = onAir.changed ? text("Unsaved changes") : text("No unsaved changes");
    item.dataset.changed = onAir.changed ? "1" : "0";
    if (screen) {
      screen.preset.textContent = onAir.preset || "\u2013";
      screen.presetMark.textContent = onAir.changed ? "\u25cf " + text("Unsaved changes") : text("No unsaved changes");
      screen.presetMark.className = onAir.changed ? "kv-unsaved" : "kv-ms-note";
    }
  }
  function askOnAir() {
    if (!api || lost) return;
    api.jsonRequest({on_air: {}}).then((reply) => {
      const got = reply && reply.on_air;
      if (!got) return;
      onAir = {preset: got.preset || "", changed: !!got.changed, since: got.since || 0, known: true};
      showOnAir();
      if (typeof got.page_texts === "string" && got.page_texts !== textsMark) takeTexts();
    }).catch(() => {});
  }

  // ---- The language in use -----------------------------------------------------------------
  // The reply above carries a mark of the page's texts in the language in
  // use; when it is not the mark of the texts the page has, they come anew
  // (with their own mark) and the page is written again.
  let textsMark = KV && typeof KV.PAGE_TEXTS_MARK === "string" ? KV.PAGE_TEXTS_MARK : "";
  let asking = false;
  function takeTexts() {
    if (asking) return;
    asking = true;
    api.jsonRequest({page_texts: {}}).then((reply) => {
      asking = false;
      const texts = reply && reply.page_texts;
      if (!texts || typeof texts !== "object" || typeof reply.page_texts_mark !== "string") return;
      KV.PAGE_TEXTS = texts;
      textsMark = reply.page_texts_mark;
      const stale = document.getElementById("kv-stale");
      if (stale) stale.querySelector("b").textContent = text("Not updating");
      const item = document.getElementById("kv-on-air");
      if (item) item.querySelector(".kv-unsaved").textContent = "\u25cf " + text("Unsaved changes");
      showOnAir();
      api.retranslate();
    }).catch(() => { asking = false; });
  }

  // ---- Questions -------------------------------------------------------------------------
  // Resolves true when the user continues.
  function ask(title) {
    return new Promise((resolve) => {
      const back = el("div", "");
      back.id = "kv-confirm-back";
      const box = el("div", "");
      box.id = "kv-confirm";
      box.setAttribute("role", "alertdialog");
      box.appendChild(el("h2", "", title));
      box.appendChild(el("p", "", text("This replaces many settings of the processing on air at once.")));
      const done = (yes) => { back.remove(); document.removeEventListener("keydown", key); resolve(yes); };
      const cancel = el("button", "kv-button kv-confirm-cancel", text("Cancel"));
      const go = el("button", "kv-button kv-confirm-continue", text("Continue"));
      cancel.type = go.type = "button";
      cancel.addEventListener("click", () => done(false));
      go.addEventListener("click", () => done(true));
      const key = (event) => { if (event.key === "Escape") done(false); };
      document.addEventListener("keydown", key);
      box.appendChild(cancel);
      box.appendChild(go);
      back.appendChild(box);
      back.addEventListener("click", (event) => { if (event.target === back) done(false); });
      document.body.appendChild(back);
      cancel.focus();  // Enter alone does not reset
    });
  }

  // ---- The main screen --------------------------------------------------------------------
  function card(parent, title) {
    const c = el("section", "kv-ms-card");
    if (title) c.appendChild(el("h2", "", title));
    parent.appendChild(c);
    return c;
  }
  function meterRow(parent, caption, gr) {
    const row = el("div", "kv-ms-row");
    const label = el("span", "kv-ms-label", caption);
    const bar = el("span", gr ? "kv-ms-bar kv-ms-gr" : "kv-ms-bar");
    const fill = el("span", "kv-ms-fill");
    bar.appendChild(fill);
    const figure = el("span", "kv-ms-figure", "\u2013");
    row.appendChild(label);
    row.appendChild(bar);
    row.appendChild(figure);
    parent.appendChild(row);
    return {row, label, fill, figure};
  }
  function buildScreen(box) {
    const grid = el("div", "");
    grid.id = "kv-main-screen";
    const heading = box.querySelector(".kv-page-heading");
    if (heading && heading.nextSibling) box.insertBefore(grid, heading.nextSibling.nextSibling);
    else box.appendChild(grid);
    const sc = {grid};
    const levels = card(grid, text("Input") + " / " + text("Output") + " \u00b7 " + text("Peak") + ", " + text("Loudness"));
    levels.classList.add("kv-ms-levels");
    sc.inL = meterRow(levels, "IN L"); sc.inR = meterRow(levels, "IN R");
    sc.outL = meterRow(levels, "OUT L"); sc.outR = meterRow(levels, "OUT R");
    sc.loudness = LOUDNESS.map(([id, caption]) => meterRow(levels, "OUT " + caption));
    sc.loudnessNote = el("p", "kv-ms-note");
    levels.appendChild(sc.loudnessNote);
    const agc = card(grid, "AGC \u00b7 " + text("Gain reduction"));
    agc.classList.add("kv-ms-agc");
    sc.agc = AGC.map((id, i) => meterRow(agc, i === 0 ? "AGC" : "AGC " + i, true));
    sc.agcNote = el("p", "kv-ms-note");
    agc.appendChild(sc.agcNote);
    const bands = card(grid, "");
    bands.classList.add("kv-ms-multiband");
    sc.bandsTitle = bands.querySelector("h2") || el("h2", "");
    bands.appendChild(sc.bandsTitle);
    sc.bandsBox = el("div", "kv-ms-bands");
    bands.appendChild(sc.bandsBox);
    sc.bandCells = [];
    for (let i = 0; i < 10; i++) {
      const cell = el("span", "kv-ms-band");
      const vbar = el("span", "kv-ms-vbar");
      const vfill = el("span", "kv-ms-vfill");
      vbar.appendChild(vfill);
      const figure = el("span", "kv-ms-figure", "\u2013");
      cell.appendChild(vbar);
      cell.appendChild(el("span", "kv-ms-band-number", String(i + 1)));
      cell.appendChild(figure);
      sc.bandsBox.appendChild(cell);
      sc.bandCells.push({cell, vfill, figure});
    }
    sc.bandsNote = el("p", "kv-ms-note");
    bands.appendChild(sc.bandsNote);
    const limiter = card(grid, text("Final limiter") + " \u00b7 " + text("Gain reduction"));
    limiter.classList.add("kv-ms-limiter");
    sc.limiter = LIMITER.map((id, i) => meterRow(limiter, i === 0 ? text("Clipper") : text("Bass"), true));
    sc.limiterNote = el("p", "kv-ms-note");
    limiter.appendChild(sc.limiterNote);
    const preset = card(grid, text("Preset on air"));
    preset.classList.add("kv-ms-on-air");
    sc.preset = el("div", "kv-ms-preset", onAir.preset || "\u2013");
    sc.presetMark = el("div", "kv-ms-note");
    preset.appendChild(sc.preset);
    preset.appendChild(sc.presetMark);
    const warnings = card(grid, text("Warnings"));
    warnings.classList.add("kv-ms-warnings");
    sc.warnings = el("div", "kv-ms-warning-list");
    warnings.appendChild(sc.warnings);
    const stream = card(grid, text("Stream") + " \u00b7 RDS");
    stream.classList.add("kv-ms-stream");
    sc.streamRows = el("div", "");
    stream.appendChild(sc.streamRows);
    return sc;
  }
  function labelOf(id, fallback) {
    const s = api.state.get(id);
    return (s && s.label && s.label.trim()) || fallback;
  }
  // A meter row from a level bar's record: bar `c` of the widget, its word `k`.
  function showMeter(row, s, c, on) {
    const word = s && s.bars && s.bars[c] ? s.bars[c][0] : 0xffff;
    const shown = on && s && s.shown && s.bars;
    row.row.classList.toggle("kv-hidden", !shown);
    if (!shown) return false;
    row.fill.style.width = api.barPercent(word) + "%";
    row.figure.textContent = api.meterReadout(s.scale, word);
    return true;
  }
  function refreshScreen() {
    if (!screen || !api) return;
    const st = (id) => api.state.get(id);
    const inS = st(IN_METER), outS = st(OUT_METER);
    showMeter(screen.inL, inS, 0, true); showMeter(screen.inR, inS, 1, true);
    showMeter(screen.outL, outS, 0, true); showMeter(screen.outR, outS, 1, true);
    // The running loudness values are linear (10^(LUFS / 20), full bar 0 LUFS).
    let measured = 0;
    LOUDNESS.forEach(([id], i) => {
      const s = st(id);
      const row = screen.loudness[i];
      const word = s && s.bars ? s.bars[0][0] : 0;
      const on = !!(s && s.shown && s.bars) && word > 0 && word !== 0xffff;
      row.row.classList.toggle("kv-hidden", !on);
      if (!on) return;
      measured++;
      row.fill.style.width = api.barPercent(word) + "%";
      row.figure.textContent = (20 * Math.log10(word / 16384)).toFixed(1) + " LUFS";
    });
    screen.loudnessNote.textContent = text("Loudness") + " (ITU-R BS.1770)" + (measured ? "" : ": " + text("Off"));
    let agc = 0;
    AGC.forEach((id, i) => { if (showMeter(screen.agc[i], st(id), 0, true)) agc++; });
    screen.agcNote.textContent = agc ? "" : "AGC: " + text("Off") ;
    // The first multiband compressor with a band shown.
    let set = BANDS.findIndex((ids) => ids.some((id) => { const s = st(id); return s && s.shown && s.enabled; }));
    const names = [text("Multiband"), text("Multiband") + " 1", text("Multiband") + " 2"];
    screen.bandsTitle.textContent = (set >= 0 ? names[set] : text("Multiband")) + " \u00b7 " + text("Gain reduction");
    let bands = 0;
    screen.bandCells.forEach((b, i) => {
      const s = set >= 0 ? st(BANDS[set][i]) : null;
      const on = !!(s && s.shown && s.enabled && s.bars);
      b.cell.classList.toggle("kv-hidden", !on);
      if (!on) return;
      bands++;
      const word = s.bars[0][0];
      const inverted = s.scale && s.scale.range < 0;
      b.vfill.style.height = (inverted ? api.barPercent(word) : 100 - api.barPercent(word)) + "%";
      b.figure.textContent = api.meterReadout(s.scale, word).replace(" dB", "");
    });
    screen.bandsNote.textContent = bands ? "dB" : text("Multiband") + ": " + text("Off");
    let lim = 0;
    LIMITER.forEach((id, i) => {
      const s = st(id);
      if (showMeter(screen.limiter[i], s, 0, !!(s && s.enabled))) lim++;
    });
    screen.limiterNote.textContent = lim ? "" : text("Final limiter") + ": " + text("Off");
    refreshWarnings();
    refreshStream();
  }
  function openWarnings() {
    const list = [];
    for (const id of KV.POPUP_IDS) {
      const s = api.state.get(id);
      if (!s || !s.shown || s.type === api.WT.QUESTION) continue;
      if (id === 14461) continue;  // the help box
      list.push(s);
    }
    return list;
  }
  function refreshWarnings() {
    const list = openWarnings();
    const key = list.map((s) => s.id + ":" + (s.title || "") + (s.message || "").length).join(",");
    if (screen.warnings.dataset.key === key) return;
    screen.warnings.dataset.key = key;
    screen.warnings.textContent = "";
    if (!list.length) { screen.warnings.appendChild(el("p", "kv-ms-note kv-ms-no-warnings", text("No warnings"))); return; }
    for (const s of list) {
      const w = el("div", "kv-ms-warning");
      w.dataset.id = s.id;
      const title = s.title || s.label || "";
      w.appendChild(el("b", "", "\u26a0 " + (title || s.message || "")));
      if (title && s.message) w.appendChild(el("span", "", s.message));
      screen.warnings.appendChild(w);
    }
  }
  function refreshStream() {
    const rows = [];
    for (const id of [...STREAM, ...RDS]) {
      const s = api.state.get(id);
      if (!s || !s.shown || !s.label) continue;
      let value;
      if (s.type === api.WT.BOOL_CHECK || s.type === api.WT.BOOL_SWITCH || s.type === api.WT.BOOL_STATUS) {
        value = (!!s.value !== !!s.inverted) ? text("On") : text("Off");
      } else {
        value = s.valueText || "\u2013";
      }
      rows.push([s.label.trim(), value, s.enabled]);
    }
    const key = JSON.stringify(rows);
    if (screen.streamRows.dataset.key === key) return;
    screen.streamRows.dataset.key = key;
    screen.streamRows.textContent = "";
    for (const [label, value, enabled] of rows) {
      const row = el("div", enabled ? "kv-ms-row kv-ms-state" : "kv-ms-row kv-ms-state kv-ms-off");
      row.style.gridTemplateColumns = "1fr auto";
      row.appendChild(el("span", "", label));
      row.appendChild(el("span", "kv-ms-figure", value));
      screen.streamRows.appendChild(row);
    }
    if (!rows.length) screen.streamRows.appendChild(el("p", "kv-ms-note", text("Stream") + " \u00b7 RDS: " + text("Off")));
  }

  // ---- A view that gets no updates ---------------------------------------------------------
  function staleBanner() {
    let b = document.getElementById("kv-stale");
    if (b) return b;
    b = el("div", "kv-hidden");
    b.id = "kv-stale";
    b.setAttribute("role", "alert");
    b.appendChild(el("b", "", text("Not updating")));
    b.appendChild(document.createTextNode(" "));
    b.appendChild(el("span", "kv-stale-text"));
    const main = document.getElementById("kv-main");
    main.insertBefore(b, main.firstChild);
    return b;
  }
  function checkStale() {
    const b = staleBanner();
    const stale = lost || performance.now() - lastReply > 3000;
    const why = lost ? text("The server serves eight views at once and another view has taken this one's place. Show this view to take a place again.")
                     : text("This view gets no new values from the server: the figures shown are old.");
    b.querySelector(".kv-stale-text").textContent = why;
    const was = document.body.classList.contains("kv-stale");
    b.classList.toggle("kv-hidden", !stale);
    document.body.classList.toggle("kv-stale", stale);
    if (stale && api) api.status(text("Not updating"));
    else if (was && api) api.status(window.kvApp && window.kvApp.socket() ? "live" : "live (POST)");
  }
  // How the view stood when it was last shown: whether it had given its
  // place up (and said so) and how old its last reply was.
  const whenShown = {lost: false, age: 0, said: false};
  function noteShown() {
    if (document.visibilityState !== "visible") return;
    checkStale();  // a hidden tab's timers run late: as it stands now
    whenShown.said = document.body.classList.contains("kv-stale");
    whenShown.lost = lost && whenShown.said;
    whenShown.age = performance.now() - lastReply;
  }
  function takePlaceAgain() {
    if (!lost || document.visibilityState !== "visible") return;
    lost = false;
    lastReply = performance.now();
    api.resume();
    checkStale();
  }

  window.kvConsole = {
    attach(a) {
      api = a;
      const style = el("style", "");
      style.textContent = STYLE;
      document.head.appendChild(style);
      barItem();
      staleBanner();
      askOnAir();
      window.setInterval(askOnAir, 1000);
      window.setInterval(checkStale, 500);
      document.addEventListener("visibilitychange", () => { noteShown(); takePlaceAgain(); });
      window.addEventListener("focus", takePlaceAgain);
    },
    requestIds(ids, current) {
      if (api && current && current.id === api.overviewId()) for (const id of MAIN_IDS) ids.add(id);
    },
    rendered(s) {
      if (screen && (MAIN_IDS.indexOf(s.id) >= 0 || KV.POPUP_IDS.indexOf(s.id) >= 0)) screen.dirty = true;
    },
    replied() {
      lastReply = performance.now();
      if (screen && screen.dirty) { screen.dirty = false; refreshScreen(); }
      if (document.body.classList.contains("kv-stale") && !lost) checkStale();
    },
    pageShown(p, box) {
      screen = null;
      if (api && p.id === api.overviewId()) {
        screen = buildScreen(box);
        showOnAir();
        refreshScreen();
      }
    },
    confirm(s, caption) {
      if (!api || !ASK_FIRST.has(s.id)) return null;
      return ask(caption || s.label || "");
    },
    // The session went to another view. A view that is shown takes a place
    // again at once; one that is not gives up its socket (so that the
    // server's connections serve the views that are looked at) and says so.
    sessionLost() {
      if (document.visibilityState === "visible") return false;
      lost = true;
      api.suspend();
      checkStale();
      return true;
    },
    // For tests and a curious console.
    state: () => ({onAir, lost, stale: document.body.classList.contains("kv-stale"), whenShown}),
  };
})();
