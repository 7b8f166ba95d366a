/*
 * Reads the self-test settings from the environment and builds the two scripts run in the page.
 * Values put into a script go through jsStringLiteral(), which adds the quotes itself, so the
 * surrounding text must not quote them again.
 */
#include "bridge/SelfTest.h"

#include <cstdlib>

#include "bridge/JsLiteral.h"

namespace kt {

std::optional<SelfTest::Config> SelfTest::fromEnvironment() {
  const char* dir = std::getenv("NT_SELFTEST");
  const char* token = std::getenv("NT_TOKEN");
  if (!dir || !token) return std::nullopt;
  return Config{dir, token};
}

std::string SelfTest::signInStatement(const std::string& token, const std::string& reviewAddress) {
  // The reload happens even when the page may not use local storage (the offline page), so that the probe
  // still runs and reports.
  return "try { localStorage.setItem('kestrioToken', " + jsStringLiteral(token) +
         "); localStorage.setItem('kestrioEmail', " + jsStringLiteral(reviewAddress) +
         "); } finally { location.reload(); }";
}

std::string SelfTest::probeScript(const std::string& osBase) {
  // The findings gather in r, in order. A missing bridge, or a failing status(), list() or
  // configure(), ends the script without a result; only remove() is caught, because either outcome
  // is a finding. The 400 ms pause after the emitted "live" event gives the page time to show the
  // lines before they are read back. A missing hint element just leaves its field out.
  return R"JS(
const N = window.TallywickNative;
const r = {};
r.bridge = typeof N;
r.platform = N && N.platform;
r.status = await N.source.status();
r.list = await N.source.list();
r.configure = await N.configure({ apiBase: )JS" +
         jsStringLiteral(osBase) + R"JS(, token: localStorage.getItem('kestrioToken') });
try {
  await N.source.remove('../etc');
  r.removeTraversal = 'no-throw (ignored)';
} catch (e) {
  r.removeTraversal = 'threw';
}
const mic = document.getElementById('micBtn');
r.recordScreenVisible = !!mic && getComputedStyle(mic).display !== 'none';
const hint = document.getElementById('recHint');
if (hint) r.hint = hint.textContent;
window.__ntEmit('live', {
  liveId: '',
  lines: [
    { who: 'them', text: 'Thanks for jumping on, Coach.', speaker: 0 },
    { who: 'you', text: 'Happy to. Let me pull up the pipeline.', speaker: 0 },
    { who: 'them', text: 'Can you show the RMM piece too?', speaker: 0 },
  ],
  partial: { who: 'you', text: 'Sure, give me one second' },
});
await new Promise((resolve) => setTimeout(resolve, 400));
const live = document.getElementById('liveWords');
r.liveShown = !live.classList.contains('hidden');
r.liveText = live.innerText.slice(0, 160);
return JSON.stringify(r);
)JS";
}

}  // namespace kt
