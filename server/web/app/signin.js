// Signing in and out: the token is kept in local storage and handed to the desktop program.
import { api } from './backend.js';
import { $, errorText } from './dom.js';
import { render } from './layout.js';
import { loadLibrary } from './library.js';
import { closeNote } from './note.js';
import { toggleRecording } from './recorder.js';
import { EMAIL_KEY, TOKEN_KEY, native, state } from './state.js';
import { customWordList, watchSpeech } from './speech.js';
import { refreshNative } from './waiting.js';

export function configureNative() {
  if (!native) return;
  native
    .configure({ token: state.token, email: state.email, apiBase: location.origin, customWords: customWordList() })
    .catch(() => {});
}

// The address whose new account the user agreed to create (the "Create account" button), if any.
let createFor = '';

export function createAccount() {
  createFor = $('email').value.trim();
  $('signInForm').requestSubmit();
}

export async function signIn(event) {
  event.preventDefault();
  const email = $('email').value.trim();
  const password = $('password').value;
  const create = createFor !== '' && createFor === email;
  createFor = '';
  $('signInError').textContent = '';
  $('createAccountBtn').classList.add('hidden');
  $('signInBtn').disabled = true;
  try {
    // An address without an account is asked about first: a typo would make a new, empty account.
    const answer = await api('POST', '/api/auth/signin', { email, password, create });
    state.token = answer.token;
    state.email = answer.email;
    localStorage.setItem(TOKEN_KEY, state.token);
    localStorage.setItem(EMAIL_KEY, state.email);
    $('password').value = '';
    configureNative();
    render();
    loadLibrary();
    refreshNative();
    watchSpeech();
  } catch (e) {
    if (e.code === 'no_account') {
      $('signInError').textContent = 'No account uses ' + email + ' yet. Check the address, or create an account with it.';
      $('createAccountBtn').classList.remove('hidden');
    } else {
      $('signInError').textContent = errorText(e);
    }
  } finally {
    $('signInBtn').disabled = false;
  }
}

// `tellServer`: the user asked (the token is forgotten there too); otherwise the server already refused it.
export function signOut(tellServer) {
  if (tellServer && state.token) api('POST', '/api/auth/signout', {}).catch(() => {});
  state.token = '';
  state.email = '';
  localStorage.removeItem(TOKEN_KEY);
  localStorage.removeItem(EMAIL_KEY);
  if (native) native.configure({ token: '' }).catch(() => {});
  closeNote();
  render();
}

// Signing out during a recording is asked first; agreed, the recording is stopped (it is kept on this
// computer and sent once someone signs in again), then the page signs out.
export async function signOutClicked() {
  if (state.recording) {
    if (!confirm('A meeting is being recorded. Stop the recording and sign out? ' +
                 'It is kept on this computer and sent when you sign in again.')) return;
    if (state.recording && !state.busy) await toggleRecording();
    if (state.recording) return;
  }
  signOut(true);
}
