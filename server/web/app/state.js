// What the page knows: the account, the recording under way, the waiting recordings and the open note.

export const TOKEN_KEY = 'kestrioToken';
export const EMAIL_KEY = 'kestrioEmail';

// The desktop program's bridge; null in a plain browser.
export const native = window.TallywickNative && window.TallywickNative.available ? window.TallywickNative : null;

export const state = {
  token: localStorage.getItem(TOKEN_KEY) || '',
  email: localStorage.getItem(EMAIL_KEY) || '',
  recording: false,
  paused: false,
  startedAt: 0,
  recordedMs: 0, // recorded time (pauses left out) as of recordedAt
  recordedAt: 0,
  busy: false,
  clock: null,
  waiting: new Map(), // id -> recording description
  audioUrl: '',
  openNote: 0,
  note: null, // the open note as the server answered it
  search: '',
  searchTimer: 0,
  listed: 0, // numbers the Library's requests: only the latest one's answer is shown
};
