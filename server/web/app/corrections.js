// Correcting an open note: a line's words, the speaker a line is given to, and the names of the call's
// voices ("Them 2" becomes "Dana" on every line). The backend keeps them; each answer is the note again.
import { api } from './backend.js';
import { $, clockText, el, errorText } from './dom.js';
import { state } from './state.js';

// The call-side voice of a label: "Them" is voice 0, "Them 2" voice 1, ...
function voiceNumber(voice) {
  const m = /^Them(?: (\d+))?$/.exec(String(voice || ''));
  return m ? (m[1] ? Number(m[1]) - 1 : 0) : -1;
}

function voiceLabel(n) {
  return n === 0 ? 'Them' : 'Them ' + (n + 1);
}

// The choices of speaker for a line: you, each voice of the call in the note, and one more voice.
function speakerChoices(note) {
  const voices = Array.isArray(note.speakers) ? note.speakers : [];
  const choices = [{ value: 'you', text: 'You' }];
  let next = 0;
  for (const s of voices) {
    const n = voiceNumber(s.voice);
    if (n < 0) continue;
    choices.push({ value: 'them:' + n, text: s.name ? s.name + ' (' + s.voice + ')' : s.voice });
    next = Math.max(next, n + 1);
  }
  if (next < 1000) choices.push({ value: 'them:' + next, text: 'Another voice (' + voiceLabel(next) + ')' });
  return choices;
}

function speakerOf(line) {
  if (line.who === 'you') return 'you';
  const n = voiceNumber(line.voice);
  return 'them:' + (n < 0 ? 0 : n);
}

// Sends one correction; the note the backend answers is drawn again, and `then` runs on it.
async function send(path, body, then) {
  const note = state.note;
  if (!note) return;
  try {
    const answer = await api('PATCH', '/api/library/notes/' + encodeURIComponent(note.id) + path, body);
    if (state.note !== note) return;
    note.transcript = answer.transcript;
    note.speakers = answer.speakers;
    $('noteError').textContent = '';
    renderCorrections();
    if (then) then();
  } catch (e) {
    $('noteError').textContent = errorText(e);
  }
}

function saveLine(index, change, focusId) {
  const line = state.note.transcript[index];
  send('/lines/' + index, Object.assign({ shown: line.text }, change), () => {
    const again = $(focusId);
    if (again) again.focus();
  });
}

function nameRow(speaker) {
  const row = el('form', 'speaker');
  const id = 'voiceName-' + voiceNumber(speaker.voice);
  const label = el('label', '', speaker.voice);
  label.htmlFor = id;
  const input = el('input');
  input.id = id;
  input.type = 'text';
  input.maxLength = 60;
  input.placeholder = 'Name';
  input.value = speaker.name || '';
  const save = el('button', 'small', 'Name');
  save.type = 'submit';
  row.append(label, input, save);
  row.addEventListener('submit', (event) => {
    event.preventDefault();
    send('/speakers', { voice: speaker.voice, name: input.value }, () => {
      const again = $(id);
      if (again) again.focus();
    });
  });
  return row;
}

function correctionRow(line, index, choices) {
  const row = el('div', 'edit-line ' + (line.who === 'you' ? 'you' : 'them'));
  if (typeof line.at_ms === 'number') row.append(el('span', 'at', clockText(line.at_ms)));
  const who = el('select');
  who.id = 'lineWho-' + index;
  who.setAttribute('aria-label', 'Speaker of line ' + (index + 1));
  for (const c of choices) {
    const option = el('option', '', c.text);
    option.value = c.value;
    who.append(option);
  }
  who.value = speakerOf(line);
  who.addEventListener('change', () => {
    const v = who.value;
    saveLine(index, v === 'you' ? { who: 'you', speaker: null } : { who: 'them', speaker: v.slice(5) }, who.id);
  });
  const text = el('input', 'edit-text');
  text.id = 'lineText-' + index;
  text.type = 'text';
  text.value = line.text;
  text.setAttribute('aria-label', 'Words of line ' + (index + 1));
  text.addEventListener('change', () => {
    if (text.value.trim() && text.value !== line.text) saveLine(index, { text: text.value }, text.id);
  });
  text.addEventListener('keydown', (e) => {
    if (e.key === 'Escape') text.value = line.text;
  });
  row.append(who, text);
  if (line.edited) row.append(el('span', 'edited muted', 'corrected'));
  return row;
}

// The correction view of the open note: its voices to name, then its lines to correct.
export function renderCorrections() {
  const note = state.note;
  const box = $('noteCorrections');
  box.textContent = '';
  if (!note) return;
  const voices = (Array.isArray(note.speakers) ? note.speakers : []).filter((s) => voiceNumber(s.voice) >= 0);
  if (voices.length) {
    const names = el('div', 'speakers');
    names.append(el('h3', '', 'Voices of the call'));
    for (const s of voices) names.append(nameRow(s));
    box.append(names);
  }
  const lines = Array.isArray(note.transcript) ? note.transcript : [];
  const choices = speakerChoices(note);
  lines.forEach((line, i) => box.append(correctionRow(line, i, choices)));
  if (!lines.length) box.append(el('p', 'muted', 'No live transcript was kept for this note.'));
}

export function correcting() {
  return !$('noteCorrections').classList.contains('hidden');
}
