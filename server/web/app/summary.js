// The open note's summary at its top: what the meeting was about, its decisions and action items (each
// item's time plays the recording from there), with progress while it is written, a word when it read
// less than the whole meeting, and the user's own edits. The backend keeps it; each answer is the summary.
import { api } from './backend.js';
import { $, clockText, errorText, show } from './dom.js';
import { playFrom } from './player.js';
import { state } from './state.js';

let summaryEditing = false;
// An element with attributes and children (text or elements).
function summaryNode(tag, attrs, ...children) {
  const n = document.createElement(tag);
  for (const [k, v] of Object.entries(attrs || {})) n.setAttribute(k, v);
  for (const c of children) n.appendChild(typeof c === 'string' ? document.createTextNode(c) : c);
  return n;
}
let summaryTimer = null;

function summaryPath(note) {
  return '/api/library/notes/' + encodeURIComponent(note.id) + '/summary';
}

// While the summary is written, the note is asked again every few seconds for its progress.
function pollSummary(note) {
  clearTimeout(summaryTimer);
  summaryTimer = setTimeout(async () => {
    if (state.note !== note) return;
    try {
      const again = await api('GET', '/api/library/notes/' + encodeURIComponent(note.id));
      if (state.note !== note) return;
      note.summary = again.summary;
      if (again.title && again.title !== note.title) {
        note.title = again.title;
        $('noteTitle').textContent = again.title;
      }
      renderSummary();
    } catch (e) {
      pollSummary(note);
    }
  }, 3000);
}

async function sendSummary(method, body) {
  const note = state.note;
  if (!note) return;
  try {
    note.summary = await api(method, summaryPath(note), body);
    if (state.note !== note) return;
    summaryEditing = false;
    $('summaryError').textContent = '';
    renderSummary();
  } catch (e) {
    $('summaryError').textContent = errorText(e);
  }
}

function summaryItemText(item) {
  let t = item.text;
  if (item.owner) t += ' — ' + item.owner;
  if (item.due) t += ', due ' + item.due;
  return t;
}

function renderSummaryReady(box, s) {
  if (s.text) box.appendChild(summaryNode('p', { class: 'summary-text' }, s.text));
  if (s.partial) {
    box.appendChild(summaryNode('p', { class: 'hint' },
      'This summary reads the first ' + clockText(s.covered_ms || 0) + ' of the meeting.'));
  }
  if (s.decisions && s.decisions.length) {
    box.appendChild(summaryNode('h3', {}, 'Decisions'));
    const list = summaryNode('ul', { class: 'summary-list' });
    for (const d of s.decisions) list.appendChild(summaryNode('li', {}, d));
    box.appendChild(list);
  }
  if (s.action_items && s.action_items.length) {
    box.appendChild(summaryNode('h3', {}, 'Action items'));
    const list = summaryNode('ul', { class: 'summary-list' });
    for (const item of s.action_items) {
      const li = summaryNode('li', {}, summaryItemText(item));
      if (typeof item.at_ms === 'number') {
        const play = summaryNode('button', { type: 'button', class: 'small link', title: 'Play from here' },
          clockText(item.at_ms));
        play.addEventListener('click', () => playFrom(item.at_ms));
        li.appendChild(document.createTextNode(' '));
        li.appendChild(play);
      }
      list.appendChild(li);
    }
    box.appendChild(list);
  }
  if (!s.text && !(s.decisions || []).length && !(s.action_items || []).length) {
    box.appendChild(summaryNode('p', { class: 'muted' }, 'The meeting left nothing to summarise.'));
  }
}

// The editor: the text, a decision a line, an action item a line as "task | owner | due".
function renderSummaryEditor(box, s) {
  const text = summaryNode('textarea', { id: 'summaryText', rows: '4', 'aria-label': 'Summary' });
  text.value = s.text || '';
  const decisions = summaryNode('textarea', { id: 'summaryDecisions', rows: '3', 'aria-label': 'Decisions, one a line' });
  decisions.value = (s.decisions || []).join('\n');
  const items = summaryNode('textarea', {
    id: 'summaryItems', rows: '4', 'aria-label': 'Action items, one a line: task | owner | due',
  });
  items.value = (s.action_items || []).map((i) => [i.text, i.owner || '', i.due || ''].join(' | ')
    .replace(/( \| )+$/, '')).join('\n');
  const save = summaryNode('button', { type: 'button', class: 'small' }, 'Save');
  const cancel = summaryNode('button', { type: 'button', class: 'small secondary' }, 'Cancel');
  save.addEventListener('click', () => {
    const before = s.action_items || [];
    const lines = (v) => v.split('\n').map((l) => l.trim()).filter((l) => l);
    const actionItems = lines(items.value).map((l) => {
      const [task, owner, due] = l.split('|').map((p) => p.trim());
      const item = { text: task };
      if (owner) item.owner = owner;
      if (due) item.due = due;
      // An item kept as it was keeps the time of its line.
      const same = before.find((b) => b.text === task);
      if (same && typeof same.at_ms === 'number') item.at_ms = same.at_ms;
      return item;
    });
    sendSummary('PATCH', { text: text.value, decisions: lines(decisions.value), action_items: actionItems });
  });
  cancel.addEventListener('click', () => {
    summaryEditing = false;
    renderSummary();
  });
  box.appendChild(summaryNode('label', { for: 'summaryText' }, 'Summary'));
  box.appendChild(text);
  box.appendChild(summaryNode('label', { for: 'summaryDecisions' }, 'Decisions (one a line)'));
  box.appendChild(decisions);
  box.appendChild(summaryNode('label', { for: 'summaryItems' }, 'Action items (one a line: task | owner | due)'));
  box.appendChild(items);
  box.appendChild(summaryNode('div', { class: 'row' }, save, cancel));
}

export function renderSummary() {
  const note = state.note;
  const box = $('noteSummary');
  clearTimeout(summaryTimer);
  box.replaceChildren();
  const s = note && note.summary;
  show('noteSummary', !!s);
  if (!s) return;
  const head = summaryNode('div', { class: 'row summary-head' }, summaryNode('h3', {}, 'Summary'));
  if (s.status === 'ready' && !summaryEditing) {
    const edit = summaryNode('button', { type: 'button', class: 'small secondary', id: 'summaryEditBtn' }, 'Edit');
    edit.addEventListener('click', () => {
      summaryEditing = true;
      renderSummary();
    });
    head.appendChild(edit);
  }
  if (s.status !== 'pending' && !summaryEditing) {
    const again = summaryNode('button', { type: 'button', class: 'small secondary', id: 'summaryAgainBtn' }, 'Write again');
    again.addEventListener('click', () => {
      if (!s.edited || window.confirm('Write the summary again? Your changes to it will be replaced.')) {
        sendSummary('POST', {});
      }
    });
    head.appendChild(again);
  }
  box.appendChild(head);
  if (s.status === 'pending') {
    const p = Math.round((s.progress || 0) * 100);
    box.appendChild(summaryNode('p', { class: 'muted', role: 'status' }, 'Writing the summary… ' + p + ' %'));
    box.appendChild(summaryNode('progress', { max: '100', value: String(p), 'aria-label': 'Summary written' }));
    pollSummary(note);
  } else if (s.status === 'failed') {
    box.appendChild(summaryNode('p', { class: 'error' }, 'The summary could not be written' +
      (s.error ? ': ' + s.error : '.')));
  } else if (summaryEditing) {
    renderSummaryEditor(box, s);
  } else {
    renderSummaryReady(box, s);
  }
  box.appendChild(summaryNode('p', { id: 'summaryError', class: 'error', role: 'alert' }));
}

// A note opened or closed: the editor closes.
export function resetSummary() {
  summaryEditing = false;
  clearTimeout(summaryTimer);
}
