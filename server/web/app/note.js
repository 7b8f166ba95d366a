// An open note: its transcript, loudness, title, export and removal.
import { api } from './backend.js';
import { renderCorrections } from './corrections.js';
import { clockText, $, el, errorText, show } from './dom.js';
import { loadLibrary, metaText } from './library.js';
import { lineRow } from './lines.js';
import { loadAudio, playFrom, releaseAudio } from './player.js';
import { native, state } from './state.js';
import { renderSummary, resetSummary } from './summary.js';

export async function openNote(id) {
  state.openNote = id;
  $('libraryError').textContent = '';
  try {
    const note = await api('GET', '/api/library/notes/' + encodeURIComponent(id));
    if (state.openNote !== id) return;
    state.note = note;
    $('noteTitle').textContent = note.title;
    $('noteMeta').textContent = metaText(note);
    $('noteError').textContent = '';
    endRename();
    setCorrecting(false);
    resetSummary();
    renderSummary();
    drawLevels(note.levels);
    show('library', false);
    show('noteView', true);
    show('exportAudio', !!note.has_audio);
    // An open note has the view to itself: no Record card, waiting list or Library around it.
    document.body.classList.add('note-open');
    window.scrollTo(0, 0);
    loadAudio(id, note.has_audio);
    $('backBtn').focus();
  } catch (e) {
    $('libraryError').textContent = errorText(e);
  }
}

// The open note's lines to read and play from, or (correcting) to correct.
export function setCorrecting(on) {
  const note = state.note;
  show('noteTranscript', !on);
  show('noteCorrections', on);
  $('correctBtn').textContent = on ? 'Done' : 'Correct';
  $('correctBtn').setAttribute('aria-pressed', on ? 'true' : 'false');
  if (on) renderCorrections();
  else renderTranscript(note && Array.isArray(note.transcript) ? note.transcript : []);
}

// Each line is a button: it plays the recording from the line on.
function renderTranscript(lines) {
  const transcript = $('noteTranscript');
  transcript.textContent = '';
  for (const line of lines) {
    const timed = typeof line.at_ms === 'number';
    const row = lineRow(line, 'line', timed ? 'button' : 'p');
    if (timed) {
      row.type = 'button';
      row.dataset.at = String(line.at_ms);
      row.prepend(el('span', 'at', clockText(line.at_ms) + ' '));
      row.addEventListener('click', () => playFrom(line.at_ms));
    }
    transcript.append(row);
  }
  if (!transcript.childElementCount) transcript.append(el('p', 'muted', 'No live transcript was kept for this note.'));
}

function drawLevels(levels) {
  const canvas = $('noteLevels');
  const sys = levels && Array.isArray(levels.sys) ? levels.sys : [];
  const mic = levels && Array.isArray(levels.mic) ? levels.mic : [];
  const n = Math.max(sys.length, mic.length);
  canvas.classList.toggle('hidden', n === 0);
  if (n === 0) return;
  const ctx = canvas.getContext('2d');
  const w = canvas.width;
  const half = canvas.height / 2;
  ctx.clearRect(0, 0, w, canvas.height);
  const height = (db) => (Math.min(0, Math.max(-60, Number(db) || -100)) + 60) / 60 * (half - 2);
  for (let x = 0; x < w; x++) {
    const i = Math.floor(x * n / w);
    ctx.fillStyle = '#fcd34d';
    const up = height(sys[i]);
    ctx.fillRect(x, half - up, 1, up);
    ctx.fillStyle = '#a5b4fc';
    ctx.fillRect(x, half, 1, height(mic[i]));
  }
}

export function startRename() {
  if (!state.note) return;
  $('renameInput').value = state.note.title;
  show('noteTitle', false);
  show('renameForm', true);
  $('renameInput').focus();
  $('renameInput').select();
}

export function endRename() {
  show('renameForm', false);
  show('noteTitle', true);
}

export async function saveRename(event) {
  event.preventDefault();
  const note = state.note;
  if (!note) return;
  try {
    const answer = await api('PATCH', '/api/library/notes/' + encodeURIComponent(note.id), { title: $('renameInput').value });
    note.title = answer.title;
    $('noteTitle').textContent = answer.title;
    $('noteError').textContent = '';
    endRename();
    $('renameBtn').focus();
    loadLibrary();
  } catch (e) {
    $('noteError').textContent = errorText(e);
  }
}

export async function deleteNote() {
  const note = state.note;
  if (!note || !confirm('Delete "' + note.title + '"? Its transcript and audio are removed for good.')) return;
  try {
    await api('DELETE', '/api/library/notes/' + encodeURIComponent(note.id));
    // The copy on this computer goes too: the dialog promised the audio and transcript are gone.
    if (native && native.source && native.source.removeNote) await native.source.removeNote(note.id).catch(() => {});
    closeNote();
    loadLibrary();
  } catch (e) {
    $('noteError').textContent = errorText(e);
  }
}

// The server names the file (Content-Disposition); the bearer header rules out a plain link, so the
// answer is saved from a blob.
export async function download(suffix) {
  const note = state.note;
  if (!note) return;
  try {
    const res = await fetch('/api/library/notes/' + encodeURIComponent(note.id) + suffix, {
      headers: { Authorization: 'Bearer ' + state.token },
    });
    if (!res.ok) throw new Error('The file could not be made.');
    const disposition = res.headers.get('Content-Disposition') || '';
    const named = /filename\*=UTF-8''([^;]+)/.exec(disposition);
    const link = el('a');
    link.href = URL.createObjectURL(await res.blob());
    link.download = named ? decodeURIComponent(named[1]) : 'Note';
    document.body.append(link);
    link.click();
    link.remove();
    setTimeout(() => URL.revokeObjectURL(link.href), 60000);
  } catch (e) {
    $('noteError').textContent = errorText(e);
  }
}

export function closeNote() {
  state.openNote = 0;
  state.note = null;
  resetSummary();
  releaseAudio();
  show('noteView', false);
  document.body.classList.remove('note-open');
  show('library', !!state.token);
}
