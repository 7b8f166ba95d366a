// The Kestrio Tallywick web app. In the desktop program it uses window.TallywickNative to record, watch the
// live transcript and the waiting recordings; in a plain browser it offers sign-in and the Library only.
// Each job has its module in this folder; this one wires the page's controls to them. The modules are
// served as one script, /app.js (see EmbedWeb.cmake), so that the page has run it when its load ends.
import { onRefused } from './backend.js';
import { $ } from './dom.js';
import { render } from './layout.js';
import { loadLibrary, onSearchInput } from './library.js';
import { drawHeldLive, renderLive } from './live.js';
import { closeNote, deleteNote, download, endRename, saveRename, setCorrecting, startRename } from './note.js';
import { correcting } from './corrections.js';
import { markHeard } from './player.js';
import { onStopped, tickClock, toggleRecording, togglePause } from './recorder.js';
import { configureNative, createAccount, signIn, signOut, signOutClicked } from './signin.js';
import { setUpCustomWords, watchSpeech } from './speech.js';
import { native, state } from './state.js';
import { onUpload, refreshNative } from './waiting.js';

function start() {
  onRefused(() => signOut(false));
  document.addEventListener('visibilitychange', () => {
    if (document.hidden) return;
    drawHeldLive();
    if (state.recording) tickClock();
  });
  $('signInForm').addEventListener('submit', signIn);
  $('createAccountBtn').addEventListener('click', createAccount);
  $('signOutBtn').addEventListener('click', signOutClicked);
  $('micBtn').addEventListener('click', toggleRecording);
  $('pauseBtn').addEventListener('click', togglePause);
  $('backBtn').addEventListener('click', closeNote);
  $('searchBox').addEventListener('input', onSearchInput);
  $('renameBtn').addEventListener('click', startRename);
  $('renameForm').addEventListener('submit', saveRename);
  $('renameCancel').addEventListener('click', endRename);
  $('renameInput').addEventListener('keydown', (e) => {
    if (e.key === 'Escape') endRename();
  });
  $('correctBtn').addEventListener('click', () => setCorrecting(!correcting()));
  $('deleteBtn').addEventListener('click', deleteNote);
  $('exportBtn').addEventListener('click', () =>
    download('/export?format=' + encodeURIComponent($('exportFormat').value)));
  $('exportAudio').addEventListener('click', () => download('/audio'));
  $('notePlayer').addEventListener('timeupdate', markHeard);
  $('notePlayer').addEventListener('seeked', markHeard);
  if (native) {
    native.onUpload(onUpload);
    native.onLive(renderLive);
    native.onResume(refreshNative);
    native.source.onStopped(onStopped);
  }
  setUpCustomWords(configureNative);
  render();
  if (state.token) {
    configureNative();
    loadLibrary();
    refreshNative();
    watchSpeech();
  }
}

if (document.readyState === 'loading') {
  document.addEventListener('DOMContentLoaded', start);
} else {
  start();
}
