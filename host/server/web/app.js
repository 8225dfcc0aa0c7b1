// The live panel: gauge frames come from the bench as PNGs; every control posts to the
// bench and the page redraws from what the bench reports back, pushed as it changes.
'use strict';

const $ = (sel) => document.querySelector(sel);
const POLL_MS = 100;      // asking /api/state when the event stream cannot be had

let panel = null;          // /api/panel
let reloadSeen = -1;       // bumps when the bench reloads a module (serve --watch)
const serials = {};        // gauge id -> frame serial on show
const editing = new Set(); // tokens whose control the user is moving right now
let lastEventSeq = 0;
let edits = 0;             // bumps with every change sent from here; older states are stale
let benchProblem = '';     // the bench's own problem on show (reload failure, gauge fault)

function status(text, isError) {
  const s = $('#status');
  s.textContent = text;
  s.classList.toggle('error', !!isError);
}

async function api(path, body) {
  const init = body === undefined ? {} : {
    method: 'POST', headers: {'Content-Type': 'application/json'}, body: JSON.stringify(body),
  };
  const res = await fetch(path, init);
  const data = await res.json().catch(() => ({error: `bad reply from the bench (${res.status})`}));
  if (!res.ok) throw new Error(data.error || `HTTP ${res.status}`);
  return data;
}

function el(tag, attrs = {}, ...children) {
  const e = document.createElement(tag);
  for (const [k, v] of Object.entries(attrs)) {
    if (k === 'class') e.className = v;
    else if (k in e && typeof v !== 'string') e[k] = v;
    else e.setAttribute(k, v);
  }
  e.append(...children);
  return e;
}

// Gauge pixel under a mouse event: the image may be shown larger or smaller than it is drawn.
function gaugePixel(g, img, ev) {
  const r = img.getBoundingClientRect();
  return {
    x: Math.floor((ev.clientX - r.left) * g.pixelWidth / r.width),
    y: Math.floor((ev.clientY - r.top) * g.pixelHeight / r.height),
  };
}

function areaAt(g, p) {
  let hit = null;
  for (const a of g.areas) {
    const whole = a.w === 0 && a.h === 0;   // an all-zero box covers the whole gauge
    const inside = whole || (p.x >= a.x && p.y >= a.y && p.x < a.x + a.w && p.y < a.y + a.h);
    if (inside && (!hit || a.kind === 'child')) hit = a;
  }
  return hit;
}

let tipTimer = null;
function showTip(text, ev) {
  const tip = $('#tooltip');
  clearTimeout(tipTimer);
  if (!text) { tip.hidden = true; return; }
  const wrap = $('#panel-wrap').getBoundingClientRect();
  const place = () => {
    tip.textContent = text;
    tip.style.left = `${ev.clientX - wrap.left + 12}px`;
    tip.style.top = `${ev.clientY - wrap.top + 18}px`;
    tip.hidden = false;
  };
  if (tip.hidden) tipTimer = setTimeout(place, 250); else place();
}

function buildGauge(g) {
  const scale = g.width / g.pixelWidth;
  const img = el('img', {class: 'frame', alt: g.gauge, draggable: false});
  // A fault in the gauge's own place: its first line, and the whole text a click away.
  const fault = el('details', {class: 'fault', role: 'alert', hidden: true},
                   el('summary', {class: 'headline'}), el('pre', {class: 'whole'}));
  fault.addEventListener('click', (ev) => ev.stopPropagation());
  const box = el('div', {class: 'gauge', id: `gauge-${g.id}`, 'data-gauge': g.id}, img, fault);
  if (g.underlay) {
    box.prepend(el('img', {class: 'underlay', alt: '', draggable: false,
                           src: `/api/underlay?gauge=${encodeURIComponent(g.id)}&reload=${reloadSeen}`}));
  }
  box.style.left = `${g.x}px`;
  box.style.top = `${g.y}px`;
  box.style.width = `${g.width}px`;
  box.style.height = `${Math.round(g.pixelHeight * scale)}px`;
  for (const a of g.areas) {
    const whole = a.w === 0 && a.h === 0;
    const d = el('div', {class: `area ${a.kind}`});
    d.style.left = `${(whole ? 0 : a.x) * scale}px`;
    d.style.top = `${(whole ? 0 : a.y) * scale}px`;
    d.style.width = `${(whole ? g.pixelWidth : a.w) * scale}px`;
    d.style.height = `${(whole ? g.pixelHeight : a.h) * scale}px`;
    d.title = a.kind === 'child' ? 'click area' : 'tooltip area';
    box.append(d);
  }
  box.addEventListener('mousemove', (ev) => {
    const a = areaAt(g, gaugePixel(g, img, ev));
    box.style.cursor = a && a.cursor === 'hand' ? 'pointer' : 'default';
    showTip(a ? (a.tooltip || g.tooltip) : '', ev);
  });
  box.addEventListener('mouseleave', () => showTip('', null));
  box.addEventListener('click', async (ev) => {
    const p = gaugePixel(g, img, ev);
    try {
      const r = await api('/api/click', {gauge: g.id, x: p.x, y: p.y});
      status(r.clicked ? `clicked ${g.id} at (${p.x}, ${p.y})` : `no click area of ${g.id} at (${p.x}, ${p.y})`);
      poll();
    } catch (e) { status(e.message, true); }
  });
  return box;
}

// Sends the newest value of a control; values typed while a request is out are sent after it.
const pending = new Map();
async function sendValue(token, value) {
  const busy = pending.has(token);
  pending.set(token, value);
  if (busy) return;
  while (pending.has(token)) {
    const v = pending.get(token);
    try {
      edits++;
      await api('/api/set', {token, value: v});
      edits++;
      status('');
    } catch (e) { status(e.message, true); }
    if (pending.get(token) === v) pending.delete(token);
  }
  poll();
}

function buildVariable(t) {
  const range = el('input', {type: 'range', id: `var-${t.token}`, min: String(t.min), max: String(t.max),
                             step: String(t.step), 'aria-label': t.label});
  const number = el('input', {type: 'text', inputmode: 'decimal', id: `num-${t.token}`, 'aria-label': `${t.label} value`});
  range.value = String(t.value);
  number.value = String(t.value);
  range.addEventListener('input', () => { number.value = range.value; sendValue(t.token, Number(range.value)); });
  range.addEventListener('pointerdown', () => editing.add(t.token));
  range.addEventListener('pointerup', () => editing.delete(t.token));
  number.addEventListener('focus', () => editing.add(t.token));
  number.addEventListener('blur', () => editing.delete(t.token));
  number.addEventListener('change', () => {
    // nan, inf and -inf are deliberate test inputs, sent as text (JSON has no NaN).
    const typed = number.value.trim().toLowerCase(), special = ['nan', 'inf', '-inf'].includes(typed);
    const ok = special || (typed !== '' && Number.isFinite(Number(typed)));
    number.classList.toggle('bad', !ok);
    if (!ok) { status(`${t.name}: not a number (nan, inf and -inf are taken too)`, true); return; }
    if (!special) range.value = number.value;
    sendValue(t.token, special ? typed : Number(typed));
  });
  // What the control produces: the readings of the gauges that follow this token.
  const shows = el('output', {id: `shows-${t.token}`, class: 'shows', for: `var-${t.token}`});
  return el('div', {class: 'var'}, el('label', {for: `var-${t.token}`}, `${t.label} `,
            el('code', {}, `${t.name} ${t.token}`)), range, number, shows);
}

function buildFailure(f) {
  const box = el('input', {type: 'checkbox', id: `fail-${f.key}`});
  box.checked = f.active;
  box.addEventListener('change', async () => {
    try {
      edits++;
      await api('/api/failure', {key: f.key, active: box.checked});
      edits++;
      status(`failure ${f.key} ${box.checked ? 'in force' : 'cleared'}`);
      poll();
    } catch (e) { status(e.message, true); box.checked = !box.checked; }
  });
  return el('label', {class: 'check'}, box, ` ${f.key}: ${f.label}`);
}

async function load() {
  panel = await api('/api/panel');
  document.title = `${panel.title} - gaugebench`;
  $('#title').textContent = panel.title;
  const p = $('#panel');
  p.replaceChildren(...panel.gauges.map(buildGauge));
  p.style.width = `${panel.width}px`;
  p.style.height = `${panel.height}px`;
  p.style.background = panel.background;
  $('#variables').replaceChildren(...panel.tokens.map(buildVariable));
  $('#failures').replaceChildren(...panel.failures.map(buildFailure));
  const toggle = $('#mouse-areas');
  toggle.checked = panel.mouseAreas;
  p.classList.toggle('show-areas', toggle.checked);
  for (const k of Object.keys(serials)) delete serials[k];
  logSeen = '';   // a reloaded module starts its output anew
}

// `fresh`: no change was sent from this page while the state was on its way.
function readingText(g) {
  if (g.error) return `fault: ${g.headline || g.error}`;
  if (g.icon !== null && g.angle === null) return `icon ${g.icon}`;
  if (g.reading === null) return 'no reading';
  const text = String(Math.round(g.reading * 1000) / 1000);
  return g.moving ? `${text} (needle moving)` : text;
}

// What one part shows: its reading, or the fault when its own callback faulted (or the
// gauge as a whole did: its routine, its module's load); `no reading` for a part the faulted
// update did not reach.
function partText(state, name) {
  if (state.error && (!state.faultedPart || state.faultedPart === name)) return readingText(state);
  const part = (state.parts || []).find((p) => p.part === name);
  return part ? readingText({...part, error: null}) : 'no reading';
}

// A gauge's first moving part reads under the gauge's id; every further part under its own
// name (`vsi.icon`).
function readingRows(g, state) {
  const parts = (g.parts || []).map((p) => p.part);
  const rows = [el('dt', {}, g.id), el('dd', {id: `reading-${g.id}`},
                                          parts.length ? partText(state, parts[0]) : readingText(state))];
  for (const part of parts.slice(1))
    rows.push(el('dt', {}, part), el('dd', {id: `reading-${part}`}, partText(state, part)));
  return rows;
}

// Under a variable: the parts that read it and what each shows ("oiltemp.needle reads 104"),
// and the gauges whose module looks it up itself.
function readersText(t, s) {
  return (t.readers || []).map((reader) => {
    // A gauge id (which may hold dots itself) is a gauge; GAUGE.PART a part of one.
    if (s.gauges[reader]) return `read by ${reader}`;
    const id = reader.slice(0, reader.lastIndexOf('.'));
    return s.gauges[id] ? `${reader} reads ${partText(s.gauges[id], reader)}` : '';
  }).filter((x) => x).join('; ');
}

function showState(s, fresh) {
  $('#readings').replaceChildren(...panel.gauges.filter((g) => s.gauges[g.id])
    .flatMap((g) => readingRows(g, s.gauges[g.id])));
  for (const t of panel.tokens) {
    const out = document.getElementById(`shows-${t.token}`);
    if (!out) continue;
    out.textContent = readersText(t, s);
  }
  for (const [id, g] of Object.entries(s.gauges)) {
    const img = document.querySelector(`#gauge-${CSS.escape(id)} img.frame`);
    if (img && serials[id] !== g.serial) {
      serials[id] = g.serial;
      img.src = `/api/frame?gauge=${encodeURIComponent(id)}&serial=${g.serial}`;
    }
    const box = document.querySelector(`#gauge-${CSS.escape(id)}`);
    if (box) {
      box.dataset.reading = String(g.reading);
      // A gauge that faults says so in its own place; the others keep running.
      box.classList.toggle('faulty', !!g.error);
      const fault = box.querySelector('.fault');
      const headline = g.error ? (g.headline || g.error) : '';
      if (fault.querySelector('.headline').textContent !== headline) {
        fault.querySelector('.headline').textContent = headline;
        fault.querySelector('.whole').textContent = g.error || '';
        fault.open = false;
      }
      fault.hidden = !g.error;
    }
  }
  for (const [token, value] of Object.entries(fresh ? s.values : {})) {
    if (editing.has(Number(token)) || pending.has(Number(token))) continue;
    const range = document.getElementById(`var-${token}`);
    const number = document.getElementById(`num-${token}`);
    if (range && document.activeElement !== range) range.value = String(value);
    if (number && document.activeElement !== number && value !== null) number.value = String(value);  // null: NaN or an infinity, as typed
  }
  for (const f of fresh ? s.failures : []) {
    const box = document.getElementById(`fail-${f.key}`);
    if (box) box.checked = f.active;
  }
  updateLog(s.log);
  const list = $('#events');
  for (const e of s.events) {
    if (e.seq <= lastEventSeq) continue;
    lastEventSeq = e.seq;
    list.prepend(el('li', {'data-event': String(e.id), 'data-value': String(e.value)},
                    `0x${e.id.toString(16).toUpperCase()} value ${e.value}${e.text ? ` (${e.text})` : ''}`));
  }
}

// What each module built the ordinary way wrote (OutputDebugString, stdout, message boxes),
// in a panel of its own under the gauges it runs: the newest LOG_LINES lines the bench kept,
// each with the function and the source line that wrote it. Fetched from /api/log when the
// state says a module wrote more; the text is shown as text, never as markup.
const LOG_LINES = 200;
let logSeen = '';      // the state's line counts last fetched
let logFetching = false;

function buildLogLine(l) {
  return el('li', {}, el('span', {class: 'text'}, l.text),
            el('span', {class: 'where'}, `${l.function} at ${l.where}`));
}

function showLog(log) {
  const box = $('#logs');
  const shown = new Set();
  for (const m of log.modules) {
    if (m.written === 0) continue;
    const key = `${m.module} ${m.gauges.join(' ')}`;
    shown.add(key);
    let panelBox = [...box.children].find((c) => c.dataset.key === key);
    if (!panelBox) {
      panelBox = el('section', {class: 'log', 'data-module': m.module, 'data-key': key},
                    el('h2', {}, el('span', {class: 'module'}, m.module), ' ',
                       el('span', {class: 'gauges'}, m.gauges.length ? `(${m.gauges.join(', ')})` : ''), ' ',
                       el('span', {class: 'count'})),
                    el('p', {class: 'note', hidden: true}), el('ol', {class: 'lines'}));
      box.append(panelBox);
    }
    const list = panelBox.querySelector('ol');
    const atEnd = list.scrollTop + list.clientHeight >= list.scrollHeight - 4;
    const lines = m.lines.slice(-LOG_LINES);
    list.replaceChildren(...lines.map(buildLogLine));
    panelBox.querySelector('.count').textContent = `${m.written} line${m.written === 1 ? '' : 's'}`;
    const notes = [];
    if (m.lines.length > lines.length) notes.push(`${m.lines.length - lines.length} earlier lines not shown`);
    if (m.written > m.lines.length)
      notes.push(`the bench keeps the first ${m.lines.length}; ${m.written - m.lines.length} later ones are not kept`);
    const note = panelBox.querySelector('.note');
    note.textContent = notes.join('; ');
    note.hidden = notes.length === 0;
    if (atEnd) list.scrollTop = list.scrollHeight;
  }
  for (const c of [...box.children]) if (!shown.has(c.dataset.key)) c.remove();
}

async function updateLog(counts) {
  const key = JSON.stringify(counts || []);
  if (key === logSeen || logFetching) return;
  logFetching = true;
  try {
    showLog(await api('/api/log'));
    logSeen = key;
  } catch (e) {
    status(`module output: ${e.message}`, true);
  } finally {
    logFetching = false;
  }
}

// What the bench reports, shown: `fresh` when no change was sent from this page while the
// state was on its way.
async function applyState(s, fresh) {
  if (reloadSeen !== s.reload) {
    if (reloadSeen !== -1) status('module reloaded');
    reloadSeen = s.reload;
    await load();
  }
  showState(s, fresh);
  // What the bench reports now, not what it reported once: a cleared problem clears the line.
  const faulty = Object.entries(s.gauges).filter(([, g]) => g.error).map(([id]) => id);
  const problem = s.panelError ? `panel file not reloaded: ${s.panelError}`
    : s.watchError ? `module not reloaded: ${s.watchError}`
    : faulty.length ? `gauge fault: ${faulty.join(', ')}` : '';
  if (problem) status(problem, true);
  else if (benchProblem && $('#status').textContent === benchProblem) status('');
  benchProblem = problem;
}

// One look at /api/state: after a change sent from here, and every POLL_MS while the event
// stream cannot be had.
let polling = false;
async function poll() {
  if (polling) return;
  polling = true;
  try {
    const asked = edits;
    const s = await api('/api/state');
    await applyState(s, asked === edits);
  } catch (e) {
    status(`bench not reachable: ${e.message}`, true);
  } finally {
    polling = false;
  }
}

// --- how the page learns of changes ---------------------------------------------------------
// Pushed: /api/events sends the state each time it changes, over one connection; a settled
// panel sends nothing. The browser reconnects a broken stream by itself; a stream refused
// (the bench has as many as it takes, or an older bench) falls back to asking every POLL_MS.
let pollTimer = null;
let pushed = null;          // the stream while it is open
let editsAtLastPush = 0;

function pollInstead() {
  if (pollTimer === null) pollTimer = setInterval(poll, POLL_MS);
}

function stopPolling() {
  if (pollTimer !== null) clearInterval(pollTimer);
  pollTimer = null;
}

let applying = Promise.resolve();
function onPushed(ev) {
  // A state sent before a change from this page may arrive after it: only a state with no
  // change sent or answered since the one before it may set the controls.
  const fresh = edits % 2 === 0 && edits === editsAtLastPush;
  editsAtLastPush = edits;
  const s = JSON.parse(ev.data);
  applying = applying.then(() => applyState(s, fresh)).catch((e) => status(e.message, true));
}

function listen() {
  if (typeof EventSource !== 'function') { poll(); pollInstead(); return; }
  pushed = new EventSource('/api/events');
  pushed.addEventListener('state', onPushed);
  pushed.addEventListener('open', () => stopPolling());
  pushed.addEventListener('error', () => {
    // Closed for good (refused): ask instead. Reconnecting: ask meanwhile, until it is back.
    if (pushed.readyState === EventSource.CLOSED) { pushed = null; }
    poll();
    pollInstead();
  });
}

$('#mouse-areas').addEventListener('change', (ev) => {
  $('#panel').classList.toggle('show-areas', ev.target.checked);
});

listen();
