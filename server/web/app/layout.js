// Which parts of the page show: signed in or out, in the desktop program or a plain browser.
import { $, show } from './dom.js';
import { renderRecorder } from './recorder.js';
import { native, state } from './state.js';
import { renderWaiting } from './waiting.js';

export function render() {
  const signedIn = !!state.token;
  show('signIn', !signedIn);
  show('account', signedIn);
  $('accountEmail').textContent = state.email;
  show('recorder', signedIn && !!native);
  show('micBtn', signedIn && !!native);
  if (!state.openNote) show('library', signedIn);
  if (!signedIn) {
    document.body.classList.remove('note-open');
    show('noteView', false);
    show('library', false);
  }
  renderWaiting();
  renderRecorder();
}
