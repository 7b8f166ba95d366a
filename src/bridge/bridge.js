(function () {
  "use strict";
  if (window.TallywickNative) return;

  // The channel "nt" is put in place by the web process extension before any script of the page runs;
  // it is taken now so that a page cannot swap it later.
  var channel = window.webkit.messageHandlers.nt;
  var post = channel.postMessage.bind(channel);

  function call(method, args) {
    return post({ method: method, args: args || {} });
  }

  var listeners = { stopped: [], upload: [], live: [], resume: [] };

  window.__ntEmit = function (ev, payload) {
    if (!Object.prototype.hasOwnProperty.call(listeners, ev)) return;
    var list = listeners[ev].slice();
    for (var i = 0; i < list.length; i++) {
      try {
        list[i](payload);
      } catch (e) {
        // A failing listener must not keep the next ones from running.
      }
    }
  };

  var CONSENT_KEY = "tallywick-consent-mac-v1";

  function ensureConsent() {
    var given = localStorage.getItem(CONSENT_KEY);
    if (given) return Promise.resolve(true);
    return call("consent").then(function (accepted) {
      if (accepted === true) localStorage.setItem(CONSENT_KEY, new Date().toISOString());
      return accepted;
    });
  }

  var source = {
    kind: "mic",
    label: "This Mac (the call and your microphone)",
    start: function () {
      return call("start", {});
    },
    stop: function () {
      return call("stop", {});
    },
    pause: function () {
      return call("pause", {});
    },
    resume: function () {
      return call("resume", {});
    },
    status: function () {
      return call("status", {});
    },
    list: function () {
      return call("list", {}).then(function (reply) {
        return (reply && reply.sessions) || [];
      });
    },
    remove: function (id) {
      return call("remove", { id: id });
    },
    // A note deleted from the Library: the recording it was filed from goes from this computer too.
    removeNote: function (noteId) {
      return call("remove", { note: noteId });
    },
    onStopped: function (fn) {
      listeners.stopped.push(fn);
      return { remove: function () {} };
    },
  };

  window.TallywickNative = {
    configure: function (cfg) {
      return call("configure", cfg);
    },
    retry: function (id) {
      return call("retry", { id: id });
    },
    onUpload: function (fn) {
      return listeners.upload.push(fn);
    },
    onLive: function (fn) {
      return listeners.live.push(fn);
    },
    onResume: function (fn) {
      return listeners.resume.push(fn);
    },
    ensureConsent: ensureConsent,
    shareFile: function (s) {
      return call("reveal", { id: (s || {}).id, note: (s || {}).note });
    },
    available: true,
    platform: "mac",
    sources: { mic: source },
    source: source,
    readBlob: async function () {
      throw new Error("Recordings upload from the Mac app itself.");
    },
  };
})();
