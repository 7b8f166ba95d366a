// The Kestrio Tallywick web app. In the desktop program it uses window.TallywickNative to record, watch the
// live transcript and the waiting recordings; in a plain browser it offers sign-in and the Library only.
(function () {
  'use strict';

  const TOKEN_KEY = 'kestrioToken';
  const EMAIL_KEY = 'kestrioEmail';
  const native = window.TallywickNative && window.TallywickNative.available ? window.TallywickNative : null;
  const $ = (id) => document.getElementById(id);

  const state = {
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

  // A click on a line plays from this long before it was said (its time is known to within a few seconds).
  const PLAY_LEAD_MS = 2000;
  const SEARCH_DELAY_MS = 250;

  // ---- small helpers -------------------------------------------------------------------------------

  function el(tag, className, text) {
    const node = document.createElement(tag);
    if (className) node.className = className;
    if (text !== undefined) node.textContent = text;
    return node;
  }

  function show(id, visible) {
    $(id).classList.toggle('hidden', !visible);
  }

  // The recording banner's form: 0:18, 12:05, 1:02:09.
  function clockText(ms) {
    const s = Math.max(0, Math.floor(ms / 1000));
    const h = Math.floor(s / 3600);
    const m = Math.floor((s % 3600) / 60);
    const ss = String(s % 60).padStart(2, '0');
    return h > 0 ? h + ':' + String(m).padStart(2, '0') + ':' + ss : m + ':' + ss;
  }

  function dateText(ms) {
    return new Date(ms).toLocaleString(undefined, { dateStyle: 'medium', timeStyle: 'short' });
  }

  function errorText(e) {
    return (e && e.message) || String(e);
  }

  // ---- the backend --------------------------------------------------------------------------------

  async function api(method, path, body) {
    const headers = {};
    if (state.token) headers.Authorization = 'Bearer ' + state.token;
    if (body !== undefined) headers['Content-Type'] = 'application/json';
    const res = await fetch(path, { method, headers, body: body === undefined ? undefined : JSON.stringify(body) });
    let data = null;
    try {
      data = await res.json();
    } catch (e) {
      data = null;
    }
    if (res.status === 401 && path !== '/api/auth/signin') {
      signOut(false);
      throw new Error('You were signed out. Sign in again.');
    }
    if (!res.ok) throw new Error((data && data.error) || 'The server answered ' + res.status + '.');
    return data || {};
  }

  // ---- sign-in ------------------------------------------------------------------------------------

  function configureNative() {
    if (!native) return;
    native.configure({ token: state.token, email: state.email, apiBase: location.origin }).catch(() => {});
  }

  async function signIn(event) {
    event.preventDefault();
    const email = $('email').value.trim();
    const password = $('password').value;
    $('signInError').textContent = '';
    $('signInBtn').disabled = true;
    try {
      const answer = await api('POST', '/api/auth/signin', { email, password });
      state.token = answer.token;
      state.email = answer.email;
      localStorage.setItem(TOKEN_KEY, state.token);
      localStorage.setItem(EMAIL_KEY, state.email);
      $('password').value = '';
      configureNative();
      render();
      loadLibrary();
      refreshNative();
    } catch (e) {
      $('signInError').textContent = errorText(e);
    } finally {
      $('signInBtn').disabled = false;
    }
  }

  // `tellServer`: the user asked (the token is forgotten there too); otherwise the server already refused it.
  function signOut(tellServer) {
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
  async function signOutClicked() {
    if (state.recording) {
      if (!confirm('A meeting is being recorded. Stop the recording and sign out? ' +
                   'It is kept on this computer and sent when you sign in again.')) return;
      if (state.recording && !state.busy) await toggleRecording();
      if (state.recording) return;
    }
    signOut(true);
  }

  // ---- recording ----------------------------------------------------------------------------------

  function setHint(text, isError) {
    const hint = $('recHint');
    if (hint.textContent !== text) hint.textContent = text;
    hint.classList.toggle('error', !!isError);
  }

  function renderRecorder() {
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
  function tickClock() {
    const recorded = state.recordedMs + (state.paused ? 0 : Date.now() - state.recordedAt);
    if (!document.hidden) setHint((state.paused ? 'Paused ' : 'Recording ') + clockText(recorded));
  }

  function setRecorded(ms) {
    state.recordedMs = ms;
    state.recordedAt = Date.now();
  }

  async function togglePause() {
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

  async function toggleRecording() {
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

  async function refreshStatus() {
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

  function onStopped() {
    state.recording = false;
    state.paused = false;
    renderRecorder();
    setHint('Saving the recording…');
    refreshWaiting();
  }

  // ---- live transcript ----------------------------------------------------------------------------

  // The server's label of a stored line ("You", "Them", "Them 2"); a live line is labelled the same way
  // from its speaker number (0 is "Them", 1 is "Them 2", ...).
  function lineLabel(line) {
    if (typeof line.label === 'string' && line.label) return line.label;
    if (line.who === 'you') return 'You';
    const n = line.speaker;
    return Number.isInteger(n) && n >= 1 && n < 1000 ? 'Them ' + (n + 1) : 'Them';
  }

  function lineRow(line, extraClass, tag) {
    const you = line.who === 'you';
    const row = el(tag || 'p', (you ? 'you' : 'them') + (extraClass ? ' ' + extraClass : ''));
    row.append(el('span', 'who', lineLabel(line) + ':'), document.createTextNode(' ' + String(line.text || '')));
    return row;
  }

  // The transcript view is changed in place, never rebuilt: during a recording lines are only added, and
  // each event carries the last 300 of them, so an event's lines are the rows already shown less some at
  // the front, plus new ones at the end. While the page is hidden nothing is drawn: the latest event waits
  // for the page to be shown again.
  const live = { shown: [], partials: [], partialRows: [], failedRow: null, waiting: null };

  function sameLine(a, b) {
    return !!a && !!b && a.who === b.who && a.text === b.text && a.speaker === b.speaker;
  }

  // How many of the shown lines `lines` no longer holds at its front: the smallest count after which the
  // remaining shown lines start `lines`, or all of them.
  function droppedLines(shown, lines) {
    for (let drop = 0; drop < shown.length; drop++) {
      const kept = shown.length - drop;
      if (kept > lines.length) continue;
      let i = 0;
      while (i < kept && sameLine(shown[drop + i], lines[i])) i++;
      if (i === kept) return drop;
    }
    return shown.length;
  }

  // A side's last interim text stays until that side's next line arrives or PARTIAL_HOLD_MS pass: its
  // final is held back a moment for the echo judgement, and the box would close and jump meanwhile.
  const PARTIAL_HOLD_MS = 4000;
  const heldPartials = new Map(); // who -> { line, at, after: that side's last line when it was seen }
  let heldLiveId = '';
  let heldTimer = 0;
  let lastLivePayload = {};

  function lastLineOf(lines, who) {
    for (let i = lines.length - 1; i >= 0; i--) if (lines[i] && lines[i].who === who) return JSON.stringify(lines[i]);
    return '';
  }

  // The interim lines to show: the event's own, and each side's last one still held.
  function partialLines(p, lines) {
    const now = Date.now();
    if ((p.liveId || '') !== heldLiveId) heldPartials.clear();
    heldLiveId = p.liveId || '';
    if (p.partial && typeof p.partial.text === 'string' && p.partial.text) {
      heldPartials.set(p.partial.who, { line: p.partial, at: now, after: lastLineOf(lines, p.partial.who) });
    }
    const held = [];
    for (const [who, h] of heldPartials) {
      if (now - h.at >= PARTIAL_HOLD_MS || lastLineOf(lines, who) !== h.after) heldPartials.delete(who);
      else held.push(h);
    }
    clearTimeout(heldTimer);
    if (held.length) {
      const due = Math.min(...held.map((h) => h.at)) + PARTIAL_HOLD_MS - now;
      heldTimer = setTimeout(() => renderLive(lastLivePayload), Math.max(0, due));
    }
    return held.sort((a, b) => a.at - b.at).map((h) => h.line);
  }

  function renderLive(payload) {
    if (document.hidden) {
      live.waiting = payload || {};
      return;
    }
    live.waiting = null;
    const box = $('liveWords');
    const p = payload || {};
    lastLivePayload = p;
    const lines = (Array.isArray(p.lines) ? p.lines.slice(-300) : []).filter(
      (line) => line && typeof line.text === 'string');
    const atEnd = box.scrollHeight - box.scrollTop - box.clientHeight < 8;

    const drop = droppedLines(live.shown, lines);
    for (let i = 0; i < drop; i++) box.firstElementChild.remove();
    const added = lines.slice(live.shown.length - drop);
    if (added.length) {
      const rows = document.createDocumentFragment();
      for (const line of added) rows.append(lineRow(line));
      box.insertBefore(rows, live.partialRows[0] || live.failedRow);
    }
    let changed = drop > 0 || added.length > 0;
    live.shown = lines;

    const partials = partialLines(p, lines);
    if (partials.length !== live.partials.length || partials.some((line, i) => !sameLine(line, live.partials[i]))) {
      for (const row of live.partialRows) row.remove();
      live.partialRows = partials.map((line) => lineRow(line, 'partial'));
      for (const row of live.partialRows) box.insertBefore(row, live.failedRow);
      live.partials = partials;
      changed = true;
    }

    const failed = typeof p.failed === 'string' && p.failed ? 'Live transcript unavailable: ' + p.failed : '';
    if (failed !== (live.failedRow ? live.failedRow.textContent : '')) {
      if (live.failedRow) live.failedRow.remove();
      live.failedRow = failed ? el('p', 'muted', failed) : null;
      if (live.failedRow) box.append(live.failedRow);
      changed = true;
    }

    if (!changed) return;
    box.classList.toggle('hidden', box.childElementCount === 0);
    if (atEnd) box.scrollTop = box.scrollHeight;
  }

  document.addEventListener('visibilitychange', () => {
    if (document.hidden) return;
    if (live.waiting) renderLive(live.waiting);
    if (state.recording) tickClock();
  });

  // ---- recordings waiting on this computer -------------------------------------------------------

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

  function renderWaiting() {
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

  async function refreshWaiting() {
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

  function onUpload(info) {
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

  function refreshNative() {
    if (!native || !state.token) return;
    refreshStatus();
    refreshWaiting();
  }

  // ---- the Library --------------------------------------------------------------------------------

  // The snippet the server marked: escaped text with <mark> around the hits. Shown as text nodes, never
  // as markup.
  function snippetNode(html) {
    const node = el('span', 'snippet');
    const decode = (t) => t.replace(/&(lt|gt|quot|#39|amp);/g, (m, e) =>
      ({ lt: '<', gt: '>', quot: '"', '#39': "'", amp: '&' })[e]);
    String(html).split(/(<mark>|<\/mark>)/).reduce((marked, part) => {
      if (part === '<mark>') return true;
      if (part === '</mark>') return false;
      if (part) node.append(marked ? el('mark', '', decode(part)) : document.createTextNode(decode(part)));
      return marked;
    }, false);
    return node;
  }

  async function loadLibrary() {
    if (!state.token) return;
    const n = ++state.listed;
    const query = state.search.trim();
    try {
      const answer = await api('GET', '/api/library/notes' + (query ? '?q=' + encodeURIComponent(query) : ''));
      if (n !== state.listed) return;
      $('libraryError').textContent = '';
      const notes = Array.isArray(answer.notes) ? answer.notes : [];
      const list = $('notesList');
      list.textContent = '';
      for (const note of notes) {
        const li = el('li');
        const open = el('button', 'note');
        open.type = 'button';
        open.append(el('strong', '', note.title), el('span', 'muted', metaText(note)));
        if (typeof note.snippet === 'string' && note.snippet) open.append(snippetNode(note.snippet));
        open.addEventListener('click', () => openNote(note.id));
        li.append(open);
        list.append(li);
      }
      show('libraryEmpty', notes.length === 0 && !query);
      show('searchEmpty', notes.length === 0 && !!query);
    } catch (e) {
      if (n === state.listed) $('libraryError').textContent = errorText(e);
    }
  }

  function onSearchInput() {
    clearTimeout(state.searchTimer);
    state.searchTimer = setTimeout(() => {
      state.search = $('searchBox').value;
      loadLibrary();
    }, SEARCH_DELAY_MS);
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

  // A title the filing gave ("Meeting on <date> at <time>") names the date already.
  function metaText(note) {
    const dated = /^Meeting on /.test(String(note.title || ''));
    return (dated ? '' : dateText(note.created_at) + ' · ') + clockText((note.duration_sec || 0) * 1000) +
      (note.computer ? ' · ' + note.computer : '');
  }

  async function openNote(id) {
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
      renderTranscript(Array.isArray(note.transcript) ? note.transcript : []);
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

  // Each line is a button: it plays the recording from a moment before the line was said.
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

  function playFrom(ms) {
    const player = $('notePlayer');
    if (!player.src) return;
    const seek = () => {
      player.currentTime = Math.max(0, ms - PLAY_LEAD_MS) / 1000;
      player.play().catch(() => {});
    };
    if (player.readyState >= 1) seek();
    else player.addEventListener('loadedmetadata', seek, { once: true });
  }

  // Marks the line being heard: the last one said at or before the player's position.
  function markHeard() {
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

  function startRename() {
    if (!state.note) return;
    $('renameInput').value = state.note.title;
    show('noteTitle', false);
    show('renameForm', true);
    $('renameInput').focus();
    $('renameInput').select();
  }

  function endRename() {
    show('renameForm', false);
    show('noteTitle', true);
  }

  async function saveRename(event) {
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

  async function deleteNote() {
    const note = state.note;
    if (!note || !confirm('Delete "' + note.title + '"? Its transcript and audio are removed for good.')) return;
    try {
      await api('DELETE', '/api/library/notes/' + encodeURIComponent(note.id));
      closeNote();
      loadLibrary();
    } catch (e) {
      $('noteError').textContent = errorText(e);
    }
  }

  // The server names the file (Content-Disposition); the bearer header rules out a plain link, so the
  // answer is saved from a blob.
  async function download(suffix) {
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

  // <audio> cannot send the bearer header: fetch the file with it and play it from a blob.
  async function loadAudio(id, hasAudio) {
    const player = $('notePlayer');
    releaseAudio();
    show('noteAudioError', false);
    player.onerror = () => {
      if (state.openNote === id && player.getAttribute('src')) cannotPlay(id);
    };
    show('notePlayer', !!hasAudio);
    if (!hasAudio) return;
    try {
      const res = await fetch('/api/library/notes/' + encodeURIComponent(id) + '/audio', {
        headers: { Authorization: 'Bearer ' + state.token },
      });
      if (!res.ok) throw new Error('The audio could not be loaded.');
      const blob = await res.blob();
      if (state.openNote !== id) return;
      state.audioUrl = URL.createObjectURL(blob);
      player.preload = 'auto'; // in memory already
      player.src = state.audioUrl;
    } catch (e) {
      $('noteMeta').textContent += ' · ' + errorText(e);
    }
  }

  function releaseAudio() {
    const player = $('notePlayer');
    player.pause();
    player.removeAttribute('src');
    if (state.audioUrl) URL.revokeObjectURL(state.audioUrl);
    state.audioUrl = '';
  }

  function closeNote() {
    state.openNote = 0;
    state.note = null;
    releaseAudio();
    show('noteView', false);
    document.body.classList.remove('note-open');
    show('library', !!state.token);
  }

  // ---- layout -------------------------------------------------------------------------------------

  function render() {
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

  function start() {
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

  if (document.readyState === 'loading') {
    document.addEventListener('DOMContentLoaded', start);
  } else {
    start();
  }
})();
