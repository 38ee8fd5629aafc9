// The update channel's word records: the reader of a record's payload and the
// layouts of a record's initial block and data block by web type, read into
// what the application (js/dynamic-min.js) knows of a widget.
"use strict";

// The readers for the web types WT of objects.js; onPresetFlags(flags) takes
// the flags word of a presets record (the outcome of a save or a delete).
function kvRecordReaders(WT, onPresetFlags) {
  // Reads the payload of one record.
  class Reader {
    constructor(words, start, end) { this.w = words; this.p = start; this.end = end; }
    left() { return this.end - this.p; }
    u16() { return this.p < this.end ? this.w[this.p++] : 0; }
    i16() { const v = this.u16(); return v >= 0x8000 ? v - 0x10000 : v; }
    i32() { const lo = this.u16(), hi = this.u16(); return (lo | (hi << 16)) | 0; }
    u32() { return this.i32() >>> 0; }
    skip(n) { this.p = Math.min(this.end, this.p + n); }
    // A length word, then two bytes per word, the earlier byte in the high half.
    text() {
      const n = this.u16();
      const bytes = new Uint8Array(n);
      for (let i = 0; i < n; i += 2) {
        const w = this.u16();
        bytes[i] = w >> 8;
        if (i + 1 < n) bytes[i + 1] = w & 0xff;
      }
      return new TextDecoder("utf-8").decode(bytes);
    }
  }

  // Words of the initial block after its help word, by web type.
  function readInitial(type, r, s) {
    switch (type) {
      case WT.SLIDER: case WT.DEC: case WT.HEX:
        s.steps = [r.u16(), r.u16(), r.u16()];
        s.textWidth = r.u16(); s.blank = r.u16(); r.skip(2); s.resettable = r.u16(); r.skip(2);
        return true;
      case WT.LISTMANAGER: s.min = r.i32(); s.max = r.i32(); return true;
      case WT.STRING:
        s.maxLength = r.u16(); r.skip(1); s.dontStore = r.u16(); s.multiLine = r.u16(); s.resettable = r.u16(); r.skip(2);
        return true;
      case WT.ENUM: s.resetMenu = r.u16(); return true;
      case WT.BOOL_CHECK: case WT.BOOL_SWITCH: case WT.BOOL_STATUS: s.inverted = r.u16(); return true;
      case WT.SUBLEVEL: s.hasTitle = r.u16(); return true;
      case WT.HEADER: case WT.BUTTON: case WT.QUESTION: case WT.GONIO: return true;
      case WT.DISPLAYONE: case WT.DISPLAYTWO: s.inner = r.u16(); readScale(r, s); return true;
      case WT.DISPLAYDBS: readScale(r, s); return true;
      case WT.WARNING: case WT.WARNINGMINI: s.hasOption = r.u16(); return true;
      case WT.PEQ: s.points = r.u16(); s.peqMode = r.u16(); return true;
      case WT.RF: r.skip(4); return true;
      case WT.AZIMUTH: r.skip(2); return true;
      case WT.BS412: s.peakHistory = r.u16() === 1; r.skip(1); return true;
      case WT.SPECTRUM: case WT.BANDPASSMINI: case WT.FMHISS: case WT.PHASEROTATOR: case WT.PRECLIP:
      case WT.MBBANDS: case WT.MPX: case WT.WAVE: case WT.DCWAVE:
        return true;
      case WT.PRESETS: {
        // The sub-level tree: roots, then per node its identifier (two words)
        // and its children. A save selects every node the view may choose.
        let nodes = 0;
        const walk = () => { nodes++; r.skip(2); const n = r.u16(); for (let i = 0; i < n && r.left() > 0; i++) walk(); };
        const roots = r.u16();
        for (let i = 0; i < roots && r.left() > 0; i++) walk();
        s.nodes = nodes;
        return true;
      }
      default: return false;  // its own layout: the rest of the record is not read
    }
  }
  function readScale(r, s) {
    s.scale = {type: r.i32(), range: r.i32(), start: r.i32(), primary: r.i32(), secondary: r.i32()};
  }

  // The value words of a record's data block.
  function readData(type, r, s) {
    switch (type) {
      case WT.SLIDER: case WT.DEC: case WT.HEX:
        s.stepCount = r.i32(); s.index = r.i32(); s.index2 = r.i32();
        s.valueText = r.text(); s.plain = r.text(); s.reset = r.u16();
        if (s.reset & 1) s.stored = r.text();
        break;
      case WT.STRING:
        s.valueText = r.text(); s.plain = r.text(); s.reset = r.u16();
        if (s.reset & 1) s.stored = r.text();
        break;
      case WT.LISTMANAGER: s.value = r.i32(); r.skip(r.left()); break;
      case WT.ENUM:
        s.value = r.i32();
        if (r.left() > 0) {
          const n = r.u16();
          s.options = [];
          for (let i = 0; i < n && r.left() > 0; i++) {
            const value = r.i32(), level = r.i16(), shown = r.u16(), text = r.text();
            s.options.push({value, level, shown, text});
          }
        }
        break;
      case WT.BOOL_CHECK: case WT.BOOL_SWITCH: case WT.BOOL_STATUS: s.value = r.u16(); break;
      case WT.SUBLEVEL: s.pageShown = r.u16(); break;
      case WT.DISPLAYONE:
        s.bars = [[r.u16(), r.u16(), r.u16(), r.u16(), r.u16()]]; s.colours = [r.u16()]; s.error = r.text();
        s.stamp = performance.now();
        break;
      case WT.DISPLAYTWO:
        s.bars = []; s.colours = [];
        for (let c = 0; c < 2; c++) { s.bars.push([r.u16(), r.u16(), r.u16(), r.u16(), r.u16()]); s.colours.push(r.u16()); }
        s.stamp = performance.now();
        break;
      case WT.WARNING: case WT.WARNINGMINI:
        s.title = r.text(); s.message = r.text();
        break;
      case WT.QUESTION: {
        s.title = r.text(); s.message = r.text();
        const n = r.u32();
        s.buttons = [];
        for (let i = 0; i < n && r.left() > 0; i++) s.buttons.push({caption: r.text(), value: r.i32()});
        break;
      }
      case WT.RDS: {
        s.texts = [];
        while (r.left() > 0) s.texts.push(r.text());
        break;
      }
      case WT.PEQ: readPeq(r, s); break;
      case WT.MBBANDS: readBands(r, s); break;
      case WT.RF: readRf(r, s); break;
      case WT.MPX: case WT.WAVE: case WT.DCWAVE: readColumns(r, s); break;
      case WT.SPECTRUM: readSpectrogram(r, s); break;
      case WT.AZIMUTH: readAzimuth(r, s); break;
      case WT.BANDPASSMINI: s.lowpass = r.i32(); s.highpass = r.i32(); s.note = r.text(); break;
      case WT.BS412: readBs412(r, s); break;
      case WT.PRESETS: {
        r.skip(2);
        const flags = r.u16();
        r.skip(r.left());
        onPresetFlags(flags);
        break;
      }
      default:
        s.raw = r.left();
        r.skip(r.left());
    }
    s.updates = (s.updates || 0) + 1;
  }

  function readSpectrum(r) {
    const n = r.u16();
    const v = [];
    for (let i = 0; i < n; i++) v.push(r.u16());
    return v;
  }
  // Per canvas: its index, width and height (a width of 0: nothing new on
  // that canvas), then what `body` reads of it.
  function eachCanvas(r, body) {
    while (r.left() >= 2) {
      r.u16();
      const w = r.u16();
      if (!w) continue;
      body(w, r.u16());
    }
  }
  function readPeq(r, s) {
    s.owner = r.u16();
    if (r.u16()) { s.spectra = [readSpectrum(r), readSpectrum(r)]; }
    eachCanvas(r, (w, h) => {
      const set = [], applied = [];
      for (let x = 0; x < w; x++) set.push(r.u16());
      for (let x = 0; x < w; x++) applied.push(r.u16());
      s.curves = {w, h, lines: [set, applied]};
    });
  }
  function readBands(r, s) {
    const sets = r.u16(), bands = r.u16();
    if (r.u16()) { s.spectra = [readSpectrum(r), readSpectrum(r)]; }
    eachCanvas(r, (w, h) => {
      const lines = [];
      for (let k = 0; k < sets * bands && r.left() > 0; k++) {
        const red = r.u16(), gb = r.u16();
        const col = [];
        for (let x = 0; x < w; x++) col.push(r.u16());
        lines.push({colour: "rgb(" + (red & 255) + "," + (gb >> 8) + "," + (gb & 255) + ")", col});
      }
      s.curves = {w, h, lines};
    });
  }
  function readRf(r, s) {
    eachCanvas(r, (w, h) => {
      // The mask line comes with a whole picture (W words), else a single 0.
      const first = r.u16();
      if (first) {
        const mask = [first];
        for (let x = 1; x < w; x++) mask.push(r.u16());
        s.rfMask = mask;
      }
      const values = [], holds = [];
      for (let b = 0; b < 254; b++) values.push(r.u16());
      for (let b = 0; b < 254; b++) holds.push(r.u16());
      s.rf = {w, h, values, holds};
    });
  }
  // Column pictures drawn by the server. The waveforms start with the
  // trigger word and the interval (two words), and per canvas give the scroll
  // and the first new column, then six span words and two mark words per
  // column; the multiplex spectrum gives every column, six span words each.
  function readColumns(r, s) {
    const wave = s.type !== WT.MPX;
    if (wave) r.skip(3);
    eachCanvas(r, (w, h) => {
      const scroll = wave ? r.u16() : 0, start = wave ? r.u16() : 0;
      const per = wave ? 8 : 6;
      const spans = [];
      for (let x = start; x < w && r.left() >= per; x++) {
        spans.push([r.u16(), r.u16(), r.u16(), r.u16(), r.u16(), r.u16()]);
        if (wave) r.skip(2);
      }
      s.columns = {w, h, scroll, start, spans};
    });
    r.skip(r.left());
  }

  // Spectrogram: per canvas its width and height, then one column per history
  // entry (oldest first): a word with the height less one, then the 8-bit
  // intensities two to a word, the top pixel in the low byte.
  function readSpectrogram(r, s) {
    eachCanvas(r, (w, h) => {
      const pixels = new Uint8Array(w * h);
      for (let x = 0; x < w && r.left() > 0; x++) {
        r.u16();
        for (let k = 0; k < h; k += 2) {
          const word = r.u16();
          pixels[k * w + x] = word & 0xff;
          if (k + 1 < h) pixels[(k + 1) * w + x] = word >> 8;
        }
      }
      s.spectrogram = {w, h, pixels};
    });
  }
  // Azimuth scatter: a counter, then 512 (x, y) points, 32,767 the centre.
  function readAzimuth(r, s) {
    s.counter = r.i32();
    const points = [];
    while (r.left() >= 2) points.push([r.u16(), r.u16()]);
    s.points = points;
  }
  // Multiplex-power history: the window in entries, the show word, then per
  // canvas its size and the rows of the newest entry first (one row per entry
  // for the peak history, eight for the power series).
  function readBs412(r, s) {
    s.window = r.i32();
    s.showDetail = r.u16();
    const per = s.peakHistory ? 1 : 8;
    eachCanvas(r, (w, h) => {
      const n = Math.min(s.window, Math.floor(r.left() / per));
      const rows = new Uint16Array(n * per);
      for (let i = 0; i < rows.length; i++) rows[i] = r.u16();
      s.history = {w, h, n, per, rows};
    });
  }

  return {Reader, readInitial, readData};
}
