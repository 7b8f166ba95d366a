// The Kestrio Tallywick web app. In the desktop program it uses window.TallywickNative to record, watch the
// live transcript and the waiting recordings; in a plain browser it offers sign-in and the Library only.
// Each job has its module under app/; this one wires the page's controls to them.
import { onRefused } from './app/backend.js';
import { $ } from './app/dom.js';
import { render } from './app/layout.js';
import { loadLibrary, onSearchInput } from './app/library.js';
import { drawHeldLive, renderLive } from './app/live.js';
import { closeNote, deleteNote, download, endRename, saveRename, startRename } from './app/note.js';
import { markHeard } from './app/player.js';
import { onStopped, tickClock, toggleRecording, togglePause } from './app/recorder.js';
import { configureNative, signIn, signOut, signOutClicked } from './app/signin.js';
import { native, state } from './app/state.js';
import { onUpload, refreshNative } from './app/waiting.js';

function start() {
  onRefused(() => signOut(false));
  document.addEventListener('visibilitychange', () => {
    if (document.hidden) return;
    drawHeldLive();
    if (state.recording) tickClock();
  });
  $('signInForm').addEventListener('submit', signIn);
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
  $('deleteBtn').addEventListener('click', deleteNote);
  $('exportMd').addEventListener('click', () => download('/export?format=md'));
  $('exportTxt').addEventListener('click', () => download('/export?format=txt'));
  $('exportAudio').addEventListener('click', () => download('/audio'));
  $('notePlayer').addEventListener('timeupdate', markHeard);
  $('notePlayer').addEventListener('seeked', markHeard);
  if (native) {
    native.onUpload(onUpload);
    native.onLive(renderLive);
    native.onResume(refreshNative);
    native.source.onStopped(onStopped);
  }
  render();
  if (state.token) {
    configureNative();
    loadLibrary();
    refreshNative();
  }
}

// A module runs once the document is parsed.
start();
