// The live transcript of the recording under way, as the desktop program sends it.
import { $, el } from './dom.js';
import { lineRow } from './lines.js';

// The transcript view is changed in place, never rebuilt: during a recording lines are only added, and
// each event carries the last 300 of them, so an event's lines are the rows already shown less some at
// the front, plus new ones at the end. While the page is hidden nothing is drawn: the latest event waits
// for the page to be shown again.
const live = { shown: [], partials: [], partialRows: [], failedRow: null, waiting: null };

function sameLine(a, b) {
  return !!a && !!b && a.who === b.who && a.text === b.text && a.speaker === b.speaker;
}

// How many of the shown lines `lines` no longer holds at its front: the smallest count after which the
// remaining shown lines start `lines`, or all of them.
function droppedLines(shown, lines) {
  for (let drop = 0; drop < shown.length; drop++) {
    const kept = shown.length - drop;
    if (kept > lines.length) continue;
    let i = 0;
    while (i < kept && sameLine(shown[drop + i], lines[i])) i++;
    if (i === kept) return drop;
  }
  return shown.length;
}

// A side's last interim text stays until that side's next line arrives or PARTIAL_HOLD_MS pass: its
// final is held back a moment for the echo judgement, and the box would close and jump meanwhile.
const PARTIAL_HOLD_MS = 4000;
const heldPartials = new Map(); // who -> { line, at, after: that side's last line when it was seen }
let heldLiveId = '';
let heldTimer = 0;
let lastLivePayload = {};

function lastLineOf(lines, who) {
  for (let i = lines.length - 1; i >= 0; i--) if (lines[i] && lines[i].who === who) return JSON.stringify(lines[i]);
  return '';
}

// The interim lines to show: the event's own, and each side's last one still held.
function partialLines(p, lines) {
  const now = Date.now();
  if ((p.liveId || '') !== heldLiveId) heldPartials.clear();
  heldLiveId = p.liveId || '';
  if (p.partial && typeof p.partial.text === 'string' && p.partial.text) {
    heldPartials.set(p.partial.who, { line: p.partial, at: now, after: lastLineOf(lines, p.partial.who) });
  }
  const held = [];
  for (const [who, h] of heldPartials) {
    if (now - h.at >= PARTIAL_HOLD_MS || lastLineOf(lines, who) !== h.after) heldPartials.delete(who);
    else held.push(h);
  }
  clearTimeout(heldTimer);
  if (held.length) {
    const due = Math.min(...held.map((h) => h.at)) + PARTIAL_HOLD_MS - now;
    heldTimer = setTimeout(() => renderLive(lastLivePayload), Math.max(0, due));
  }
  return held.sort((a, b) => a.at - b.at).map((h) => h.line);
}

export function renderLive(payload) {
  if (document.hidden) {
    live.waiting = payload || {};
    return;
  }
  live.waiting = null;
  const box = $('liveWords');
  const p = payload || {};
  lastLivePayload = p;
  const lines = (Array.isArray(p.lines) ? p.lines.slice(-300) : []).filter(
    (line) => line && typeof line.text === 'string');
  const atEnd = box.scrollHeight - box.scrollTop - box.clientHeight < 8;

  const drop = droppedLines(live.shown, lines);
  for (let i = 0; i < drop; i++) box.firstElementChild.remove();
  const added = lines.slice(live.shown.length - drop);
  if (added.length) {
    const rows = document.createDocumentFragment();
    for (const line of added) rows.append(lineRow(line));
    box.insertBefore(rows, live.partialRows[0] || live.failedRow);
  }
  let changed = drop > 0 || added.length > 0;
  live.shown = lines;

  const partials = partialLines(p, lines);
  if (partials.length !== live.partials.length || partials.some((line, i) => !sameLine(line, live.partials[i]))) {
    for (const row of live.partialRows) row.remove();
    live.partialRows = partials.map((line) => lineRow(line, 'partial'));
    for (const row of live.partialRows) box.insertBefore(row, live.failedRow);
    live.partials = partials;
    changed = true;
  }

  const failed = typeof p.failed === 'string' && p.failed ? 'Live transcript unavailable: ' + p.failed : '';
  if (failed !== (live.failedRow ? live.failedRow.textContent : '')) {
    if (live.failedRow) live.failedRow.remove();
    live.failedRow = failed ? el('p', 'muted', failed) : null;
    if (live.failedRow) box.append(live.failedRow);
    changed = true;
  }

  if (!changed) return;
  box.classList.toggle('hidden', box.childElementCount === 0);
  if (atEnd) box.scrollTop = box.scrollHeight;
}

// The page is shown again: the event that came meanwhile is drawn.
export function drawHeldLive() {
  if (live.waiting) renderLive(live.waiting);
}
