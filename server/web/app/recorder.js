// The Record card: start, pause and stop through the desktop program, and the recording's clock.
import { clockText, $, errorText } from './dom.js';
import { renderLive } from './live.js';
import { native, state } from './state.js';
import { refreshWaiting, renderWaiting } from './waiting.js';

export function setHint(text, isError) {
  const hint = $('recHint');
  if (hint.textContent !== text) hint.textContent = text;
  hint.classList.toggle('error', !!isError);
}

export function renderRecorder() {
  const btn = $('micBtn');
  btn.textContent = state.recording ? 'Stop' : 'Record';
  btn.classList.toggle('recording', state.recording);
  btn.setAttribute('aria-pressed', state.recording ? 'true' : 'false');
  btn.disabled = state.busy;
  const pause = $('pauseBtn');
  pause.classList.toggle('hidden', !state.recording);
  pause.textContent = state.paused ? 'Resume' : 'Pause';
  pause.setAttribute('aria-pressed', state.paused ? 'true' : 'false');
  pause.disabled = state.busy;
  if (state.clock) clearInterval(state.clock);
  state.clock = null;
  if (state.recording) {
    tickClock();
    state.clock = setInterval(tickClock, 1000);
  }
}

// The recording's clock in the hint (recorded time, pauses left out); not drawn while the page is hidden.
export function tickClock() {
  const recorded = state.recordedMs + (state.paused ? 0 : Date.now() - state.recordedAt);
  if (!document.hidden) setHint((state.paused ? 'Paused ' : 'Recording ') + clockText(recorded));
}

function setRecorded(ms) {
  state.recordedMs = ms;
  state.recordedAt = Date.now();
}

export async function togglePause() {
  if (!native || state.busy || !state.recording) return;
  state.busy = true;
  try {
    const reply = state.paused ? await native.source.resume() : await native.source.pause();
    const paused = !!(reply && reply.paused);
    if (paused !== state.paused) setRecorded(state.recordedMs + (state.paused ? 0 : Date.now() - state.recordedAt));
    state.paused = paused;
  } catch (e) {
    setHint(errorText(e), true);
  } finally {
    state.busy = false;
    renderRecorder();
  }
}

export async function toggleRecording() {
  if (!native || state.busy) return;
  state.busy = true;
  renderRecorder();
  try {
    if (state.recording) {
      await native.source.stop();
      state.recording = false;
      state.paused = false;
      setHint('Saving the recording…');
    } else {
      const agreed = await native.ensureConsent();
      if (!agreed) {
        setHint('Recording needs your consent first.');
        return;
      }
      renderLive({ lines: [] });
      const started = await native.source.start();
      state.recording = true;
      state.paused = false;
      state.startedAt = (started && started.startedAt) || Date.now();
      setRecorded(Date.now() - state.startedAt);
      renderWaiting();
    }
  } catch (e) {
    setHint(errorText(e), true);
  } finally {
    state.busy = false;
    renderRecorder();
  }
}

export async function refreshStatus() {
  if (!native) return;
  try {
    const status = await native.source.status();
    state.recording = !!(status && status.recording);
    state.paused = !!(status && status.paused);
    if (state.recording) {
      state.startedAt = status.startedAt || Date.now();
      setRecorded(typeof status.recordedMs === 'number' ? status.recordedMs : Date.now() - state.startedAt);
    }
    renderRecorder();
    renderWaiting();
    if (!state.recording && !state.busy) setHint("Records this computer's call audio and your microphone.");
  } catch (e) {
    setHint(errorText(e), true);
  }
}

export function onStopped() {
  state.recording = false;
  state.paused = false;
  renderRecorder();
  setHint('Saving the recording…');
  refreshWaiting();
}
