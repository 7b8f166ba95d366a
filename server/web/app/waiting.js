// Recordings waiting on this computer to be filed, and the filing's stages as the desktop program tells them.
import { clockText, dateText, $, el, errorText, show } from './dom.js';
import { loadLibrary } from './library.js';
import { refreshStatus, setHint } from './recorder.js';
import { native, state } from './state.js';

const STAGES = {
  uploading: 'Uploading…',
  transcribing: 'Saving to your Library…',
  saved: 'Saved',
  no_speech: 'Too short; not kept',
  failed: 'Not sent yet',
  needs_login: 'Sign in to send it',
};

function stageOf(info) {
  const upload = info && info.upload;
  return upload && typeof upload.stage === 'string' ? upload : null;
}

export function renderWaiting() {
  const list = $('waitingList');
  list.textContent = '';
  let items = Array.from(state.waiting.values()).sort((a, b) => (a.startedAt || 0) - (b.startedAt || 0));
  // The recording under way is listed too (no length, no stage yet); it is shown above, not here.
  const newest = items[items.length - 1];
  if (state.recording && newest && !newest.durationMs && !stageOf(newest)) items = items.slice(0, -1);
  for (const info of items) {
    const upload = stageOf(info);
    const li = el('li');
    const what = el('div', 'what');
    what.append(el('span', '', dateText(info.startedAt || 0) + ' · ' + clockText(info.durationMs || 0)));
    const stage = upload ? upload.stage : '';
    let text = STAGES[stage] || 'Waiting to be sent';
    if (upload && typeof upload.error === 'string' && upload.error) text += ': ' + upload.error;
    what.append(el('span', 'stage ' + stage, text));
    const actions = el('div', 'actions');
    const busy = stage === 'uploading' || stage === 'transcribing';
    const retry = el('button', 'small', 'Retry');
    retry.type = 'button';
    retry.disabled = busy;
    retry.addEventListener('click', () => native.retry(info.id).catch((e) => setHint(errorText(e), true)));
    const reveal = el('button', 'small', 'Show file');
    reveal.type = 'button';
    reveal.addEventListener('click', () => native.shareFile({ id: info.id }).catch(() => {}));
    const remove = el('button', 'small', 'Remove');
    remove.type = 'button';
    remove.disabled = busy;
    remove.addEventListener('click', async () => {
      if (!confirm('Remove this recording from this computer? It is not in your Library.')) return;
      try {
        await native.source.remove(info.id);
      } catch (e) {
        setHint(errorText(e), true);
      }
      refreshWaiting();
    });
    actions.append(retry, reveal, remove);
    li.append(what, actions);
    list.append(li);
  }
  show('waiting', !!native && !!state.token && items.length > 0);
}

// Upload events by recording, numbered: a list read before an event may be answered after it, and
// must not take the page back to the stage the event replaced.
let uploadCount = 0;
const lastUploads = new Map();

export async function refreshWaiting() {
  if (!native) return;
  const asked = uploadCount;
  const waiting = new Map();
  try {
    const sessions = await native.source.list();
    for (const info of Array.isArray(sessions) ? sessions : []) {
      if (info && typeof info.id === 'string') waiting.set(info.id, info);
    }
  } catch (e) {
    // nothing listed
  }
  for (const last of lastUploads.values()) {
    if (last.n > asked) applyUpload(waiting, last.info);
  }
  state.waiting = waiting;
  renderWaiting();
}

// Puts an upload event into a waiting list; a filed recording leaves it. Gives the event's upload
// (null without a stage).
function applyUpload(waiting, info) {
  const upload = stageOf(info);
  const stage = upload ? upload.stage : '';
  if (stage === 'saved' || stage === 'no_speech') waiting.delete(info.id);
  else waiting.set(info.id, Object.assign({}, waiting.get(info.id) || {}, info));
  return upload;
}

export function onUpload(info) {
  if (!info || typeof info.id !== 'string') return;
  lastUploads.set(info.id, { n: ++uploadCount, info: info });
  const upload = applyUpload(state.waiting, info);
  const stage = upload ? upload.stage : '';
  if (stage === 'saved' || stage === 'no_speech') {
    // Filed: it leaves the waiting list; a saved one is now in the Library.
    setHint(stage === 'saved' ? 'Saved to your Library.' : "That recording was only a few seconds, so it wasn't kept.");
    if (stage === 'saved') loadLibrary();
  } else if (stage === 'failed' || stage === 'needs_login') {
    setHint((upload && upload.error) || STAGES[stage], true);
  }
  renderWaiting();
}

export function refreshNative() {
  if (!native || !state.token) return;
  refreshStatus();
  refreshWaiting();
}
