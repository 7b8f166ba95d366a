// Page driver for the recording end-to-end run, served by `tallywick-server --driver DIR` after the page's
// own script. It works the page the way a user does (the sign-in form, the record button, the Retry
// buttons), reports what the page shows and the events the program sends, and takes its commands from the
// run's control server (CONTROL, written in front of this file by the run, so that it keeps working while
// the backend is stopped): GET CONTROL/command answers {"command": "<seq> <verb> [json arguments]"} while
// no page has reported that seq done, POST CONTROL/report takes one report. A page runs each seq once.
// Reports that cannot be sent are kept and sent in order later.
(function () {
  'use strict';
  /* global CONTROL */
  const N = window.TallywickNative;
  const $ = (id) => document.getElementById(id);
  const pageId = Math.random().toString(36).slice(2);
  const queue = [];
  let sending = false;
  let lastSeq = '';
  let lastLive = null;
  let liveChanged = false;

  function report(kind, data) {
    queue.push(Object.assign({ kind: kind, page: pageId, at: Date.now() }, data || {}));
    flush();
  }

  async function flush() {
    if (sending) return;
    sending = true;
    try {
      while (queue.length) {
        const res = await fetch(CONTROL + '/report', { method: 'POST', body: JSON.stringify(queue[0]) });
        if (!res.ok) break;
        queue.shift();
      }
    } catch (e) {
      // The server is away; the next round tries again.
    } finally {
      sending = false;
    }
  }

  const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

  async function until(test, ms) {
    const end = Date.now() + ms;
    while (Date.now() < end) {
      if (test()) return true;
      await sleep(100);
    }
    return test();
  }

  function visible(id) {
    const node = $(id);
    return !!node && !node.classList.contains('hidden') && getComputedStyle(node).display !== 'none';
  }

  function view() {
    return {
      signedIn: visible('micBtn'),
      mic: $('micBtn').textContent,
      micDisabled: $('micBtn').disabled,
      hint: $('recHint').textContent,
      liveText: visible('liveWords') ? $('liveWords').innerText : '',
      waiting: Array.from($('waitingList').querySelectorAll('li')).map((li) => li.innerText),
      visibility: document.visibilityState,
      liveLines: lastLive && Array.isArray(lastLive.lines) ? lastLive.lines.length : 0,
      liveBox: (({ left, top, width, height }) => ({ left, top, width, height }))(
        $('liveWords').getBoundingClientRect()),
    };
  }

  const verbs = {
    async signin(args) {
      $('email').value = args.email;
      $('password').value = args.password;
      $('signInForm').requestSubmit();
      let ok = await until(() => visible('micBtn') || $('signInError').textContent, 20000);
      // A new address: the page asks before it creates the account, and the user agrees.
      if (!visible('micBtn') && visible('createAccountBtn')) {
        $('createAccountBtn').click();
        ok = await until(() => visible('micBtn') || !visible('createAccountBtn') && $('signInError').textContent, 20000);
      }
      return { ok: ok && visible('micBtn'), error: $('signInError').textContent };
    },
    async consent() {
      // Consent given earlier on this computer, as the bridge keeps it.
      localStorage.setItem('tallywick-consent-mac-v1', new Date().toISOString());
      return { ok: true };
    },
    async record() {
      $('micBtn').click();
      const ok = await until(() => $('micBtn').textContent === 'Stop' && !$('micBtn').disabled, 20000);
      return { ok: ok };
    },
    async stop() {
      $('micBtn').click();
      const ok = await until(() => $('micBtn').textContent === 'Record' && !$('micBtn').disabled, 20000);
      return { ok: ok };
    },
    async pause() {
      $('pauseBtn').click();
      const ok = await until(() => $('pauseBtn').textContent === 'Resume' && !$('pauseBtn').disabled, 20000);
      const status = await N.source.status();
      return { ok: ok && status.paused === true, status: status };
    },
    async retry() {
      const buttons = Array.from($('waitingList').querySelectorAll('button')).filter(
        (b) => b.textContent === 'Retry' && !b.disabled);
      buttons.forEach((b) => b.click());
      return { ok: buttons.length > 0, clicked: buttons.length };
    },
    // Keeps the page from polling the control server for a while (a measured stretch).
    async idle(args) {
      await sleep(args.ms);
      return { ok: true };
    },
    async note() {
      // Opens the newest note of the Library, reads its transcript, and goes back.
      await until(() => $('notesList').querySelector('button'), 20000);
      const open = $('notesList').querySelector('button');
      if (!open) return { ok: false, error: 'no note listed' };
      open.click();
      const ok = await until(() => visible('noteView') && $('noteTranscript').childElementCount > 0, 20000);
      const text = $('noteTranscript').innerText;
      $('backBtn').click();
      return { ok: ok, text: text };
    },
    async state() {
      return { ok: true, sessions: await N.source.list() };
    },
  };

  async function poll() {
    let command = null;
    try {
      const res = await fetch(CONTROL + '/command', { cache: 'no-store' });
      command = (await res.json()).command || '';
    } catch (e) {
      return;
    }
    const m = /^(\S+)\s+(\S+)\s*(.*)$/.exec(command);
    if (!m || m[1] === lastSeq) return;
    lastSeq = m[1];
    const verb = verbs[m[2]];
    let result;
    try {
      result = verb ? await verb(m[3] ? JSON.parse(m[3]) : {}) : { ok: false, error: 'unknown verb' };
    } catch (e) {
      result = { ok: false, error: String(e) };
    }
    report('done', Object.assign({ seq: m[1], verb: m[2], view: view() }, result));
  }

  async function loop() {
    for (;;) {
      await poll();
      if (liveChanged) {
        liveChanged = false;
        report('live', { payload: lastLive });
      }
      await sleep(250);
    }
  }

  if (N) {
    N.onLive((payload) => {
      lastLive = payload;
      liveChanged = true;
    });
    N.onUpload((info) => report('upload', { info: info }));
    N.source.onStopped(() => report('stopped', {}));
  }
  setInterval(flush, 500);
  poll().then(() => {
    report('loaded', { native: !!N, view: view() });
    loop();
  });
})();
