// The open note's recording: played through a link of its own, from a line, the line heard marked.
import { api } from './backend.js';
import { $, el, show, errorText } from './dom.js';
import { native, state } from './state.js';

export function playFrom(ms) {
  const player = $('notePlayer');
  if (!player.src) return;
  const seek = () => {
    player.currentTime = Math.max(0, ms) / 1000;
    player.play().catch(() => {});
  };
  if (player.readyState >= 1) seek();
  else player.addEventListener('loadedmetadata', seek, { once: true });
}

// Marks the line being heard: the last one said at or before the player's position.
export function markHeard() {
  const player = $('notePlayer');
  const now = player.currentTime * 1000;
  let heard = null;
  for (const row of $('noteTranscript').querySelectorAll('.line[data-at]')) {
    if (Number(row.dataset.at) <= now) heard = row;
  }
  for (const row of $('noteTranscript').querySelectorAll('.heard')) {
    if (row !== heard) {
      row.classList.remove('heard');
      row.removeAttribute('aria-current');
    }
  }
  if (heard && !heard.classList.contains('heard')) {
    heard.classList.add('heard');
    heard.setAttribute('aria-current', 'true');
    if (!player.paused) heard.scrollIntoView({ block: 'nearest' });
  }
}

// The player could not decode the file (the web view has no decoder for it): say so plainly, with the
// file to show (in the program: the recording on this computer) or to save (in a browser).
function cannotPlay(id) {
  show('notePlayer', false);
  const box = $('noteAudioError');
  box.textContent = '';
  box.append(document.createTextNode('This computer cannot play the recording. '));
  if (native && native.shareFile) {
    const reveal = el('button', 'small', 'Show file');
    reveal.type = 'button';
    reveal.addEventListener('click', () => native.shareFile({ note: id }).catch(() => {}));
    box.append(reveal);
  } else if (state.audioUrl) {
    const save = el('a', '', 'Save a copy');
    save.href = state.audioUrl;
    save.download = ($('noteTitle').textContent || 'recording') + '.m4a';
    box.append(save);
  }
  show('noteAudioError', true);
}

// <audio> cannot send the bearer header: the backend gives a link of the note's own, which the player
// reads by ranges as it plays, so that playback starts at once and a seek fetches only what it needs.
export async function loadAudio(id, hasAudio) {
  const player = $('notePlayer');
  releaseAudio();
  show('noteAudioError', false);
  player.onerror = () => {
    if (state.openNote === id && player.getAttribute('src')) cannotPlay(id);
  };
  show('notePlayer', !!hasAudio);
  if (!hasAudio) return;
  try {
    const link = await api('POST', '/api/library/notes/' + encodeURIComponent(id) + '/audio-link', {});
    if (state.openNote !== id) return;
    state.audioUrl = link.url;
    player.preload = 'metadata';
    player.src = state.audioUrl;
  } catch (e) {
    $('noteMeta').textContent += ' · ' + errorText(e);
  }
}

export function releaseAudio() {
  const player = $('notePlayer');
  player.pause();
  player.removeAttribute('src');
  player.load(); // lets go of the file
  state.audioUrl = '';
}
