// The web window for real: WebKitGTK under the test display, the web process extension, pages served over
// loopback, the stub default browser.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <cstdio>
#include <fstream>

#include "bridge/BridgeScript.h"
#include "platform/ShellHarness.h"
#include "platform/gtk/GtkAppWindow.h"
#include "support/GlibWait.h"
#include "support/PrivateGtkTest.h"
#include "support/SilentListener.h"

namespace kt {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;
using test::GuiEnvironment;
using test::ShellHarness;

// The tests read this page through two arrays: got takes what bridge listeners push, frameResults
// what embedded frames post to their parent. The h1 text tells whether the view still shows the
// app.
constexpr const char* APP_PAGE = R"(<!doctype html><html><head><title>App</title></head><body>
<h1>Web app</h1><input id="t" value="abc">
<script>
window.got = [];
window.frameResults = [];
addEventListener('message', (e) => window.frameResults.push(e.data));
</script></body></html>)";

// Reports, to its parent, what calling the channel from inside an embedded frame gives.
constexpr const char* FRAME_PAGE = R"(<!doctype html><html><body><script>
(async () => {
  let r = 'native:' + typeof window.TallywickNative + ' ';
  try {
    await window.webkit.messageHandlers.nt.postMessage({ method: 'status', args: {} });
    r += 'ok';
  } catch (e) {
    r += 'error:' + e.message;
  }
  parent.postMessage(r, '*');
})();
</script></body></html>)";

// Each test gets its own page server and a shell that is built but not launched, so a test can
// break the server or set a recording before the first load.
struct WebShell : test::PrivateGtkTest {
  static void SetUpTestSuite() {
    // Goes before the base set-up, so that no GTK start there can read the real user's XDG
    // folders.
    test::GuiEnvironment::get();
    PrivateGtkTest::SetUpTestSuite();
  }

  test::PageServer pages;
  std::unique_ptr<ShellHarness> shell;
  std::string appUrl;

  void SetUp() override {
    appUrl = pages.url("/");
    pages.set("/", APP_PAGE);
    pages.set("/frame", FRAME_PAGE);
    shell = std::make_unique<ShellHarness>(appUrl);
  }
  // Ends the shell here, while the page server it loads from still exists.
  void TearDown() override { shell.reset(); }

  void launchApp() {
    shell->launch();
    ASSERT_TRUE(shell->waitForPage(appUrl));
  }
  // js() returns only text, so the body must stringify its result. No result becomes null and
  // unreadable text a discarded value instead of an exception, so the caller's comparison fails
  // with a message.
  json pageJson(const std::string& body) {
    auto text = shell->js(body);
    EXPECT_TRUE(text) << body;
    return text ? json::parse(*text, nullptr, false) : json();
  }
  // Clicks a link made on the spot in the page.
  void clickLink(const std::string& href, const std::string& target = "") {
    // dump() turns the address into a quoted and escaped script literal, so quotes in it cannot
    // end the string. The result is not looked at; callers check where the view or the browser
    // went.
    shell->js("const a = document.createElement('a'); a.href = " + json(href).dump() +
              "; a.target = " + json(target).dump() +
              "; a.textContent = 'go'; document.body.appendChild(a); a.click(); return 'ok';");
  }
  // No answer gives an empty string, which equals no real address, so a comparison with it fails.
  std::string location() { return shell->js("return location.href;").value_or(""); }
};

TEST_F(WebShell, BridgeRoundTrip) {
  launchApp();
  // Gathers all replies in one object and returns them as one JSON text. post goes round the
  // TallywickNative object to send raw messages; failure turns a rejection into its message, and
  // gives 'resolved' if there was none.
  json out = pageJson(R"(
    const N = window.TallywickNative;
    const post = (m) => window.webkit.messageHandlers.nt.postMessage(m);
    const out = {};
    out.status = await N.source.status();
    out.list = await N.source.list();
    out.configure = await N.configure({ token: 'a"b\\c' });
    out.stringArgs = await post({ method: 'echo', args: 'a string' });
    out.arrayArgs = await post({ method: 'echo', args: [1, 2] });
    out.objectArgs = await post({ method: 'echo', args: { n: 1, s: 'x', l: [true, null] } });
    out.nothing = typeof (await post({ method: 'nothing', args: {} }));
    const failure = async (p) => { try { await p; return 'resolved'; } catch (e) { return e.message; } };
    out.start = await failure(N.source.start());
    out.unknown = await failure(post({ method: 'Start', args: {} }));
    out.readBlob = await failure(N.readBlob());
    out.facts = [N.available, N.platform, N.source.kind, N.source.label, N.sources.mic === N.source];
    out.lengths = [N.onUpload(() => {}), N.onUpload(() => {}), N.onLive(() => {}), N.onResume(() => {})];
    out.onStopped = typeof N.source.onStopped(() => {}).remove;
    out.remove = await N.source.remove('2025-01-01T00-00-00Z');
    out.retry = await failure(N.retry('x'));
    out.reveal = await failure(N.shareFile({ id: 'y' }));
    return JSON.stringify(out);
  )");
  EXPECT_EQ(out["status"], (json{{"recording", false}}));
  EXPECT_EQ(out["list"], json::array()) << "a reply without sessions lists nothing";
  EXPECT_EQ(out["configure"], (json{{"ok", true}}));
  // Arguments that are a string or an array come back as an empty object; only a real object
  // passes through with its contents, nested null included.
  EXPECT_EQ(out["stringArgs"], json::object());
  EXPECT_EQ(out["arrayArgs"], json::object());
  EXPECT_EQ(out["objectArgs"], (json{{"n", 1}, {"s", "x"}, {"l", {true, nullptr}}}));
  // typeof null would be "object", so this tells a reply without a value from a null one.
  EXPECT_EQ(out["nothing"], "undefined");
  EXPECT_EQ(out["start"], "Sign in first.");
  // Method names are matched by case: 'Start' is unknown, while source.start() above gets the
  // answer of a known command.
  EXPECT_EQ(out["unknown"], "Unknown request.");
  EXPECT_EQ(out["readBlob"], "Recordings upload from the Mac app itself.");
  EXPECT_EQ(out["facts"], (json{true, "mac", "mic", "This Mac (the call and your microphone)", true}));
  // Registering returns the number of listeners that event now has: the second onUpload gives 2,
  // while onLive and onResume, counted apart, each give 1.
  EXPECT_EQ(out["lengths"], (json{1, 2, 1, 1}));
  EXPECT_EQ(out["onStopped"], "function");
  EXPECT_EQ(out["remove"], (json{{"removed", true}}));
  EXPECT_EQ(out["retry"], "Unknown request.");
  EXPECT_EQ(out["reveal"], "Unknown request.");

  auto& calls = shell->commands.calls;
  // Gives the arguments of the first call of that method. A method that was never called gives
  // null, which differs from the empty object of a call without arguments.
  auto find = [&](const std::string& m) {
    for (const auto& c : calls) {
      if (c.first == m) return c.second;
    }
    return json();
  };
  // The script literal 'a"b\\c' is the text a"b\c, and it has to arrive with its quote and single
  // backslash intact.
  EXPECT_EQ(find("configure"), (json{{"token", "a\"b\\c"}}));
  EXPECT_EQ(find("remove"), (json{{"id", "2025-01-01T00-00-00Z"}}));
  EXPECT_EQ(find("retry"), (json{{"id", "x"}}));
  // shareFile reaches the commands under the name reveal. It and retry were answered with an error
  // above, yet the calls themselves did arrive.
  EXPECT_EQ(find("reveal"), (json{{"id", "y"}}));
  EXPECT_EQ(find("status"), json::object());

  // A second injection of the script changes nothing.
  shell->js("window.__first = window.TallywickNative; return 'ok';");
  shell->app->web->evaluate(BRIDGE_JS());
  // For objects === compares identity, so a new object with the same contents would fail here.
  EXPECT_EQ(shell->js("return String(window.TallywickNative === window.__first);"),
            std::optional<std::string>("true"));
}

TEST_F(WebShell, NotAllowedForFramesOtherOriginsAndMalformedBodies) {
  launchApp();
  // An embedded frame of the web app's own origin gets no channel either (a frame of another origin never
  // loads; see FramesStartNoProgramAndLoadOnlyFromTheAppsOrigin).
  shell->js(
      "const f = document.createElement('iframe'); f.src = '/frame'; document.body.appendChild(f); "
      "return 'ok';");
  ASSERT_TRUE(shell->waitForTrue("return String(window.frameResults.length === 1);"));
  // The first half shows that the frame has no TallywickNative object. The second shows that the
  // raw handler is reachable but refuses: a missing handler would give a TypeError with another
  // text.
  EXPECT_EQ(pageJson("return JSON.stringify(window.frameResults);"),
            (json{"native:undefined error:not allowed"}));

  // The bodies are plain values, an array, objects whose method is absent or not a string, and one
  // that throws while being turned into JSON.
  json malformed = pageJson(R"(
    const post = (m) => window.webkit.messageHandlers.nt.postMessage(m);
    const bodies = ['status', 42, null, undefined, [{ method: 'status' }], {}, { method: 5 }, { args: {} },
                    { method: 'status', toJSON() { throw new Error('no'); } }];
    const out = [];
    for (const b of bodies) {
      try { await post(b); out.push('resolved'); } catch (e) { out.push(e.message); }
    }
    return JSON.stringify(out);
  )");
  // There are nine bodies, so nine equal refusals; a single 'resolved' or a different error text
  // breaks the comparison.
  EXPECT_EQ(malformed, json(std::vector<std::string>(9, "not allowed")));
  EXPECT_TRUE(shell->commands.calls.empty()) << "nothing refused may reach the commands";

  // A blob: document has no host of its own.
  shell->js(
      "location.href = URL.createObjectURL(new Blob(['<p>blob page</p>'], { type: 'text/html' })); return "
      "'ok';");
  // Until the new document is complete, a script could still run in the old page, where the
  // channel is allowed.
  ASSERT_TRUE(shell->waitForTrue(
      "return String(location.protocol === 'blob:' && document.readyState === 'complete');"));
  // The object does exist in the blob page, as calling a missing one would give a TypeError text;
  // it is the call that is refused.
  EXPECT_EQ(shell->js("try { await window.TallywickNative.source.status(); return 'ok'; } catch (e) { return "
                      "e.message; }"),
            std::optional<std::string>("not allowed"));

  EXPECT_TRUE(shell->commands.calls.empty());
}

TEST_F(WebShell, EmitReachesEveryListenerEvenAfterOneThrows) {
  launchApp();
  shell->app->emit("resume", json::object());  // no listener yet: nothing happens, nothing fails
  // The broken listener is registered between the two good ones, so 'c1' shows that the remaining
  // listeners still run after the exception.
  shell->js(R"(
    const N = window.TallywickNative;
    N.onLive((p) => window.got.push('a' + p.n));
    N.onLive(() => { throw new Error('broken listener'); });
    N.onLive((p) => window.got.push('c' + p.n));
    N.onResume((p) => window.got.push('resume ' + JSON.stringify(p)));
    N.source.onStopped((p) => window.got.push('stopped'));
    return 'ok';
  )");
  // The quote and the closing script tag would break the delivery if the payload were put into a
  // script without escaping.
  shell->app->emit("live", json{{"n", 1}, {"text", "quote \" and </script>"}});
  shell->app->emit("unknown-event", json::object());
  shell->app->emit("resume", json::object());
  shell->app->emit("stopped", json::object());
  shell->app->emit("live", json{{"n", std::nan("")}});  // no JSON form: dropped
  // Waits for the four expected entries, then a little longer: a fifth, from the unknown event or
  // the dropped payload, would show in the exact comparison.
  ASSERT_TRUE(shell->waitForTrue("return String(window.got.length >= 4);"));
  test::pumpFor(300ms);
  EXPECT_EQ(pageJson("return JSON.stringify(window.got);"), (json{"a1", "c1", "resume {}", "stopped"}));
}

TEST_F(WebShell, AMinimisedOrClosedWindowGetsNoLiveUpdateUntilItIsShownAgain) {
  int built = 0;
  AppDelegate::Recording r;
  // built counts how often a payload is made, and n carries that number into the page, so the test
  // can tell when each update was built.
  r.livePayload = [&] { return json{{"liveId", "L"}, {"lines", json::array()}, {"n", ++built}}; };
  shell->app->setRecording(std::move(r));
  launchApp();
  shell->js("window.TallywickNative.onLive((p) => window.got.push(p.n)); return 'ok';");
  AppWindow& window = *shell->app->window;
  GtkWindow* gtkWindow = static_cast<GtkAppWindow&>(window).gtkWindow();
  ASSERT_TRUE(test::pumpUntil([&] { return window.visible(); }));

  gtk_window_iconify(gtkWindow);
  ASSERT_TRUE(test::pumpUntil([&] { return !window.visible(); })) << "minimised";
  EXPECT_TRUE(shell->waitForTrue("return String(document.visibilityState === 'hidden');"));
  shell->app->pushLive();
  test::pumpFor(700ms);
  // Nothing is even built while the window is hidden. The update held back is therefore made fresh
  // on showing, and the first one the page gets is n = 1.
  EXPECT_EQ(built, 0);
  gtk_window_deiconify(gtkWindow);
  ASSERT_TRUE(shell->waitForTrue("return String(window.got.length === 1);")) << "the held update, once shown";

  gtk_window_close(gtkWindow);  // closing only hides it
  ASSERT_TRUE(test::pumpUntil([&] { return !window.visible(); })) << "closed";
  shell->app->pushLive();
  test::pumpFor(700ms);
  // Still 1: the push after closing has built nothing. Showing the window builds the second
  // payload, so the page ends with 1 and 2.
  EXPECT_EQ(built, 1);
  shell->app->showWindow();
  ASSERT_TRUE(shell->waitForTrue("return String(window.got.length === 2);"));
  EXPECT_EQ(pageJson("return JSON.stringify(window.got);"), (json{1, 2}));
}

TEST_F(WebShell, LinksLeavingTheAppOpenTheDefaultBrowserAndTheViewStays) {
  launchApp();
  // The page server's own port under the name localhost: the same machine would answer, but
  // another host name already counts as leaving the app.
  std::string elsewhere = "http://localhost:" + std::to_string(pages.port()) + "/elsewhere";
  clickLink(elsewhere);
  ASSERT_TRUE(GuiEnvironment::get().waitLaunched(elsewhere));
  // The browser has the link by now; the extra time would reveal a view that followed it as well.
  test::pumpFor(300ms);
  EXPECT_EQ(location(), appUrl);
  EXPECT_EQ(shell->js("return document.querySelector('h1').textContent;"),
            std::optional<std::string>("Web app"));

  // New windows, also on the app's own host, go to the browser; none opens here.
  clickLink(pages.url("/help"), "_blank");
  ASSERT_TRUE(GuiEnvironment::get().waitLaunched(pages.url("/help")));
  shell->js("window.open(" + json(pages.url("/opened")).dump() + "); return 'ok';");
  ASSERT_TRUE(GuiEnvironment::get().waitLaunched(pages.url("/opened")));
  EXPECT_EQ(location(), appUrl);

  // Other schemes are cancelled and never handed on; mailto: goes to the mail program.
  clickLink("file:///etc/hostname");
  clickLink("kt-test:open-something");
  clickLink("mailto:team@example.com");
  ASSERT_TRUE(GuiEnvironment::get().waitLaunched("mailto:team@example.com"));
  // The two links that must go nowhere were clicked before the mailto: one, so they have had their
  // turn by now, plus this half second.
  test::pumpFor(500ms);
  for (const auto& url : GuiEnvironment::get().launched()) {
    EXPECT_EQ(url.find("file:"), std::string::npos) << url;
    EXPECT_EQ(url.find("kt-test:"), std::string::npos) << url;
  }
  EXPECT_EQ(location(), appUrl);
}

// A link or a form that leaves the web app's host is decided before anything is asked of that host: the
// browser gets it at once and the view stays on the web app, also when the host never answers or does not
// resolve (neither waits for a time-out nor ends on the offline page).
TEST_F(WebShell, LinksAndFormsToHostsThatNeverAnswerGoToTheBrowserAtOnce) {
  launchApp();
  test::SilentListener silent;
  const std::string stalled = "http://localhost:" + std::to_string(silent.port()) + "/never";
  // The .invalid top-level name is reserved, so this host cannot resolve on any network.
  const std::string unresolved = "http://tallywick-test.invalid/nowhere";
  // Uses post because a get form would replace the address's query with ?note=draft. With post the
  // address stays as given, and waitLaunched can compare it whole.
  auto postForm = [&](const std::string& action) {
    shell->js(
        "const f = document.createElement('form'); f.method = 'post'; f.action = " + json(action).dump() +
        "; const i = document.createElement('input'); i.name = 'note'; i.value = 'draft'; f.appendChild(i);"
        " document.body.appendChild(f); f.submit(); return 'ok';");
  };
  // The ?form suffix sets the form addresses apart from the link addresses: the stub browser's
  // list is kept for the whole process, so a repeated address would be found at once from the
  // earlier case.
  const struct {
    const char* how;
    std::string url;
  } cases[] = {
      {"link", stalled},
      {"link", unresolved},
      {"form", stalled + "?form"},
      {"form", unresolved + "?form"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.how) + " " + c.url);
    auto started = std::chrono::steady_clock::now();
    if (std::string(c.how) == "link") {
      clickLink(c.url);
    } else {
      postForm(c.url);
    }
    // The five seconds are the real limit on "at once"; the time printed below is only for the
    // reader.
    ASSERT_TRUE(GuiEnvironment::get().waitLaunched(c.url, 5s));
    std::printf("%s to %s: browser after %.2f s\n", c.how, c.url.c_str(),
                std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
    test::pumpFor(500ms);
    EXPECT_EQ(location(), appUrl);
    EXPECT_EQ(shell->js("return document.querySelector('h1').textContent;"),
              std::optional<std::string>("Web app"))
        << "no offline page";
  }
}

// Only the web app's origin (scheme, host and port) loads in the view: another port of its host is another
// program, perhaps another user's. Embedded frames load nothing from elsewhere and, with no user gesture,
// start no program either: an iframe to an https: or mailto: address is dropped.
TEST_F(WebShell, FramesStartNoProgramAndLoadOnlyFromTheAppsOrigin) {
  launchApp();
  // A second server on the same host: only its port differs from the app's origin.
  test::PageServer other;
  other.set("/inside", "<!doctype html><p id=p>inside</p>");
  other.set("/frame", FRAME_PAGE);
  // The raw string is interrupted to insert the other server's address, whose port is known only
  // at run time. Of the four frames only the last is of the app's own origin.
  pages.set("/framed", std::string(R"(<!doctype html><html><body><h1>Framed</h1><script>
window.frameResults = [];
addEventListener('message', (e) => window.frameResults.push(e.data));
</script>
<iframe src="https://example.com/framed"></iframe><iframe src="mailto:frame@example.com"></iframe>
<iframe src=")") + other.url("/frame") +
                           R"("></iframe><iframe src="/frame"></iframe></body></html>)");
  clickLink(pages.url("/framed"));
  ASSERT_TRUE(shell->waitForPage(pages.url("/framed")));
  ASSERT_TRUE(shell->waitForTrue("return String(window.frameResults.length >= 1);"));
  test::pumpFor(1s);  // time for the other frames to load or launch, were they let through
  // The other server serves the same frame page, so if its frame had loaded there would be a
  // second, equal entry.
  EXPECT_EQ(pageJson("return JSON.stringify(window.frameResults);"),
            (json{"native:undefined error:not allowed"}))
      << "only the frame of the app's origin loaded";
  for (const auto& url : GuiEnvironment::get().launched()) {
    EXPECT_EQ(url.find("example.com/framed"), std::string::npos) << url;
    EXPECT_EQ(url.find("frame@example.com"), std::string::npos) << url;
    EXPECT_EQ(url.find(other.url("/frame")), std::string::npos) << url;
  }

  // A link to another port of the same host goes to the browser; the view stays.
  clickLink(other.url("/inside"));
  ASSERT_TRUE(GuiEnvironment::get().waitLaunched(other.url("/inside")));
  test::pumpFor(300ms);
  // The view is on /framed, not on the start page: that link stayed within the origin and was
  // followed in the view.
  EXPECT_EQ(location(), pages.url("/framed"));

  shell->js(
      "location.href = URL.createObjectURL(new Blob(['<p>blob</p>'], { type: 'text/html' })); return 'ok';");
  // A blob: address made by the app's own page does load in the view; the bridge test above shows
  // that it gets no channel there.
  EXPECT_TRUE(shell->waitForTrue("return String(location.protocol === 'blob:');"));
}

TEST_F(WebShell, OfflinePageShowsTheErrorAsTextAndTryAgainReturns) {
  // Breaking the server before the launch makes the very first load fail, so the offline page
  // comes up with no app page before it.
  pages.setBroken(true);
  shell->launch();
  ASSERT_TRUE(
      shell->waitForTrue("const h = document.querySelector('h2'); return String(!!h && h.textContent === "
                         "\"Can't reach Kestrio Tallywick\");"));
  EXPECT_EQ(shell->js("return document.querySelector('button').textContent;"),
            std::optional<std::string>("Try again"));
  // Only checks that some text is there, as its wording depends on how the connection failed.
  EXPECT_NE(shell->js("return document.querySelector('p').textContent;").value_or(""), "");
  EXPECT_EQ(shell->js("try { await window.TallywickNative.source.status(); return 'ok'; } catch (e) { return "
                      "e.message; }"),
            std::optional<std::string>("not allowed"));

  // The server must answer again before the click, or the retry would end on the offline page once
  // more.
  pages.setBroken(false);
  shell->js("document.querySelector('button').click(); return 'ok';");
  ASSERT_TRUE(shell->waitForPage(appUrl));

  // Tries both ways for markup to run: a script element, and an image whose failed load would call
  // onerror. Either would change the title.
  const std::string nasty =
      "<script>document.title='pwned'</script><img src=x onerror=\"document.title='img'\"> & 'q'";
  shell->app->offline(nasty);
  ASSERT_TRUE(shell->waitForTrue("return String(!!document.querySelector('h2'));"));
  // An image's onerror runs only after its load has failed, so the title is read after a pause.
  test::pumpFor(300ms);
  json seen = pageJson(
      "return JSON.stringify([document.querySelectorAll('p')[0].textContent, document.title, "
      "document.querySelectorAll('script, img').length, getComputedStyle(document.body).backgroundColor]);");
  // The message is there character for character, the title is still empty and no script or image
  // element came of it. The colour shows that the page's own style applies.
  EXPECT_EQ(seen, (json{nasty, "", 0, "rgb(11, 15, 23)"}));
}

// Answers the next modal dialog with the button at `index`, noting its texts.
struct DialogAnswer {
  // A response, not strictly a button: a case can also pass GTK_RESPONSE_DELETE_EVENT, which is
  // what closing the window gives.
  int index;
  // The dialog's text comes first, then the button labels in the order of their responses.
  std::vector<std::string> seen;
  // Runs from a timer because confirm() and alert() hold up the page's script until the dialog is
  // answered, while js() is still waiting for its result.
  static gboolean poll(gpointer data) {
    auto* self = static_cast<DialogAnswer*>(data);
    GList* windows = gtk_window_list_toplevels();
    GtkWidget* dialog = nullptr;
    for (GList* l = windows; l; l = l->next) {
      // The app's own window is a toplevel too; the type check passes over it, and the visibility
      // check passes over dialogs that are not shown.
      if (GTK_IS_MESSAGE_DIALOG(l->data) && gtk_widget_get_visible(GTK_WIDGET(l->data)))
        dialog = GTK_WIDGET(l->data);
    }
    g_list_free(windows);
    if (!dialog) return G_SOURCE_CONTINUE;
    gchar* text = nullptr;
    g_object_get(dialog, "text", &text, nullptr);
    self->seen.push_back(text ? text : "");
    g_free(text);
    // The buttons have the responses 0, 1 and so on; the first number without a button ends the
    // loop.
    for (int i = 0; GtkWidget* b = gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), i); ++i) {
      self->seen.push_back(gtk_button_get_label(GTK_BUTTON(b)));
    }
    gtk_dialog_response(GTK_DIALOG(dialog), self->index);
    // Removing the timer here limits each DialogAnswer to a single dialog.
    return G_SOURCE_REMOVE;
  }
};

TEST_F(WebShell, AlertAndConfirmDialogs) {
  launchApp();
  struct Case {
    const char* script;
    int button;
    const char* result;
    std::vector<std::string> dialog;
  } cases[] = {
      {"return String(confirm('Delete this recording?'));",
       0,
       "true",
       {"Delete this recording?", "OK", "Cancel"}},
      {"return String(confirm('Delete this recording?'));",
       1,
       "false",
       {"Delete this recording?", "OK", "Cancel"}},
      {"return String(confirm('Closed?'));", GTK_RESPONSE_DELETE_EVENT, "false", {"Closed?", "OK", "Cancel"}},
      {"alert('Saved.'); return 'done';", 0, "done", {"Saved.", "OK"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    // The timer keeps a pointer to this local, so it has to be gone before the round ends.
    DialogAnswer answer{c.button, {}};
    guint source = g_timeout_add(50, DialogAnswer::poll, &answer);
    EXPECT_EQ(shell->js(c.script, 20s), std::optional<std::string>(c.result));
    // poll always notes a text, even an empty one, before it removes its timer. An empty list
    // therefore means the timer is still there, and a non-empty one that removing it again would
    // be an error.
    if (answer.seen.empty()) g_source_remove(source);  // still polling: no dialog came
    EXPECT_EQ(answer.seen, c.dialog);
  }
}

TEST_F(WebShell, ConsentAndCookiesSurviveARestartOfTheProgram) {
  // One data folder for all three runs is what carries the consent and the cookies from one
  // process to the next.
  test::TempDir data;
  auto run = [&](const char* answer) {
    gchar* out = nullptr;
    gint status = -1;
    const gchar* argv[] = {KT_CONSENT_PROBE, appUrl.c_str(), data.path().c_str(), answer, nullptr};
    // Blocks until the probe has ended. The probe meanwhile loads its page from the server in this
    // process, which must therefore answer without the main loop.
    EXPECT_TRUE(g_spawn_sync(nullptr, const_cast<gchar**>(argv), nullptr, G_SPAWN_STDERR_TO_DEV_NULL, nullptr,
                             nullptr, &out, nullptr, &status, nullptr));
    std::string text = out ? out : "";
    g_free(out);
    EXPECT_TRUE(g_spawn_check_wait_status(status, nullptr)) << text;
    return text.substr(0, text.find('\n'));
  };
  // Declined: asked again next time. Accepted: remembered across the restart, not asked again.
  EXPECT_EQ(run("no"), "result=false asked=1 cookie=");
  // The probe reads the cookies before it sets its own, so the first run sees none and this one
  // sees the cookie of the first.
  EXPECT_EQ(run("yes"), "result=true asked=1 cookie=seen=1");
  // The scripted answer is now no, but with asked=0 it is never used: the result is the yes
  // remembered from the run before.
  EXPECT_EQ(run("no"), "result=true asked=0 cookie=seen=1");
}

// Has the elements whose state the self-test reports. The live listener is registered while the
// page loads, so TallywickNative has to exist before the page's own scripts run.
constexpr const char* PROBED_PAGE = R"(<!doctype html><html><body>
<button id="micBtn">Record</button><p id="recHint">Records this computer's call audio</p>
<div id="liveWords" class="hidden"></div>
<style>.hidden { display: none; }</style>
<script>
if (window.TallywickNative) {
  window.TallywickNative.onLive((p) => {
    const el = document.getElementById('liveWords');
    el.classList.remove('hidden');
    el.innerText = p.lines.map((l) => l.who + ': ' + l.text).join('\n') + (p.partial ? '\n' + p.partial.text : '');
  });
}
</script></body></html>)";

TEST_F(WebShell, SelfTestRunSignsInProbesAndQuits) {
  pages.set("/", PROBED_PAGE);
  test::TempDir out;
  // Double quote, backslash, space and single quotes: each would be damaged by a step that pasted
  // the token into a script or storage unescaped.
  const std::string token = "to\"k\\en 'x'";
  setenv("NT_SELFTEST", out.path().c_str(), 1);
  setenv("NT_TOKEN", token.c_str(), 1);
  GtkDesktop desktop(GtkDesktop::Options{"org.kestrio.TallywickSelfTest", false});
  // A second app beside the fixture's, which is never launched here. It has its own web data and
  // cache folders, so it starts without stored state, but shares the scheduler and the API client.
  AppDelegate app(
      shell->main, *shell->api, desktop,
      AppDelegate::Config{appUrl, "http://os.example:9", "review@kestrio.local", shell->tmp / "rec",
                          shell->tmp / "web2-data", shell->tmp / "web2-cache"});
  // The scripted commands are the fixture's, so the calls of this run can be read from
  // shell->commands below.
  app.setHandler(shell->commands);
  auto started = std::chrono::steady_clock::now();
  // run() returns only when the app quits. Should that never happen, the guard ends the process
  // after 90 seconds instead of leaving the test hanging.
  guint guard = g_timeout_add_seconds(
      90, [](gpointer) -> gboolean { std::abort(); }, nullptr);
  EXPECT_EQ(desktop.run(app), 0);
  g_source_remove(guard);
  // Both variables belong to the whole process, so they are taken back before another test makes
  // an app.
  unsetenv("NT_SELFTEST");
  unsetenv("NT_TOKEN");
  EXPECT_GE(std::chrono::steady_clock::now() - started, 3500ms);

  json result = json::parse(test::readFile(out / "selftest.json"), nullptr, false);
  EXPECT_EQ(result["bridge"], "object");
  EXPECT_EQ(result["platform"], "mac");
  EXPECT_EQ(result["status"], (json{{"recording", false}}));
  EXPECT_EQ(result["list"], json::array());
  EXPECT_EQ(result["configure"], (json{{"ok", true}}));
  EXPECT_EQ(result["removeTraversal"], "no-throw (ignored)");
  EXPECT_EQ(result["recordScreenVisible"], true);
  EXPECT_EQ(result["hint"], "Records this computer's call audio");
  EXPECT_EQ(result["liveShown"], true);
  // Matches the page's listener: each finished line is "who: text", and the partial one is added
  // last with its text alone, so the fourth line has no name.
  EXPECT_EQ(result["liveText"],
            "them: Thanks for jumping on, Coach.\nyou: Happy to. Let me pull up the pipeline.\nthem: Can you "
            "show the "
            "RMM piece too?\nSure, give me one second");
  // The token went through local storage unchanged.
  bool configured = false;
  // Every configure call is checked, however many there are; the flag makes sure there was at
  // least one.
  for (const auto& c : shell->commands.calls) {
    if (c.first != "configure") continue;
    configured = true;
    EXPECT_EQ(c.second, (json{{"apiBase", "http://os.example:9"}, {"token", token}}));
  }
  EXPECT_TRUE(configured);
  std::string png = test::readFile(out / "selftest.png");
  // The PNG signature takes eight bytes, so a real image is longer. Its first byte is not text,
  // which is why the letters are looked for from index 1.
  ASSERT_GT(png.size(), 8u);
  EXPECT_EQ(png.substr(1, 3), "PNG");
}

}  // namespace
}  // namespace kt
