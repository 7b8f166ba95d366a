// The speech model's state, as the backend fetches it: until it is ready, the Record card says that
// recording works and that the transcript will follow.
import { api } from './backend.js';
import { $ } from './dom.js';
import { native, state } from './state.js';

let speechTimer = 0;

export function speechText(status) {
  if (!status || status.state === 'ready') return '';
  const later = ' Recording works meanwhile; the transcript will follow once it is ready.';
  if (status.state === 'downloading') {
    return 'Downloading the speech model… ' + Math.floor((status.progress || 0) * 100) + ' %.' + later;
  }
  if (status.state === 'failed') {
    return (
      'The speech model could not be fetched (' + (status.error || 'no reason given') + '). ' +
      'Recording works; the transcript will follow once the backend can fetch it.'
    );
  }
  return 'Getting the speech model ready…' + later;
}

function showSpeech(text) {
  const line = $('speechStatus');
  if (line.textContent !== text) line.textContent = text;
  line.classList.toggle('hidden', !text);
}

// Asks the backend every 2 s until the model is ready (the desktop program's page only).
export async function watchSpeech() {
  clearTimeout(speechTimer);
  if (!native || !state.token) return showSpeech('');
  let status = null;
  try {
    status = await api('GET', '/api/speech/status');
  } catch (e) {
    status = null; // a backend restarting: asked again below
  }
  showSpeech(speechText(status));
  if (!status || status.state !== 'ready') speechTimer = setTimeout(watchSpeech, 2000);
}

const WORDS_KEY = 'kestrioCustomWords';

// The custom words the user gave (names and jargon), as the program sends them to the speech service.
export function customWordList() {
  return (localStorage.getItem(WORDS_KEY) || '')
    .split(',')
    .map((w) => w.trim())
    .filter((w) => w)
    .slice(0, 50);
}

// `changed` runs when the user has changed the list (the program is then told).
export function setUpCustomWords(changed) {
  const input = $('customWords');
  input.value = customWordList().join(', ');
  input.addEventListener('change', () => {
    localStorage.setItem(WORDS_KEY, input.value);
    input.value = customWordList().join(', ');
    changed();
  });
  $('wordsBox').classList.toggle('hidden', !native);
}
