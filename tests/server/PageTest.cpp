// The web app page in a real WebKitGTK view under the test display, against the local backend: in a plain
// browser (sign-in and Library only) and with a stand-in for the desktop program's bridge object, which
// answers like the program and records each call.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <thread>

#include "ServerHarness.h"
#include "server/library/Library.h"
#include "support/Media.h"
#include "support/SilentListener.h"

namespace kt {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Same surface as the program's bridge object; `window.__calls` records every command, `window.__fake`
// decides the answers.
constexpr const char* STAND_IN_BRIDGE = R"JS(
(function () {
  if (window.TallywickNative) return;
  const calls = (window.__calls = []);
  const fake = (window.__fake = { consent: true, status: { recording: false }, list: [], startError: '' });
  const listeners = { stopped: [], upload: [], live: [], resume: [] };
  window.__ntEmit = function (ev, payload) {
    (listeners[ev] || []).forEach(function (fn) { try { fn(payload); } catch (e) {} });
  };
  function call(method, args) {
    calls.push({ method: method, args: args || {} });
    switch (method) {
      case 'configure': return Promise.resolve({ ok: true });
      case 'consent': return Promise.resolve(fake.consent);
      case 'start':
        if (fake.startError) return Promise.reject(new Error(fake.startError));
        fake.status = { recording: true, startedAt: Date.now() };
        return Promise.resolve({ id: '2025-03-04T09-15-00Z', startedAt: fake.status.startedAt });
      case 'stop': fake.status = { recording: false }; return Promise.resolve({ ok: true });
      case 'status': return Promise.resolve(fake.status);
      case 'list':
        if (fake.holdList) return new Promise((done) => { fake.releaseList = () => done({ sessions: fake.list }); });
        return Promise.resolve({ sessions: fake.list });
      case 'remove': return Promise.resolve({ removed: true });
      case 'retry': case 'reveal': return Promise.resolve({ ok: true });
    }
    return Promise.reject(new Error('Unknown request.'));
  }
  const source = {
    kind: 'mic', label: 'This computer',
    start: () => call('start', {}), stop: () => call('stop', {}), status: () => call('status', {}),
    list: () => call('list', {}).then((r) => (r && r.sessions) || []),
    remove: (id) => call('remove', { id: id }), removeNote: (note) => call('remove', { note: note }),
    onStopped: (fn) => { listeners.stopped.push(fn); return { remove() {} }; },
  };
  window.TallywickNative = {
    configure: (cfg) => call('configure', cfg), retry: (id) => call('retry', { id: id }),
    onUpload: (fn) => listeners.upload.push(fn), onLive: (fn) => listeners.live.push(fn),
    onResume: (fn) => listeners.resume.push(fn),
    ensureConsent: () => call('consent', {}), shareFile: (s) => call('reveal', { id: s.id, note: s.note }),
    available: true, sources: { mic: source }, source: source,
  };
})();
)JS";

class Page {
 public:
  Page(const std::string& url, bool withBridge, const std::string& presetToken = "") {
    WebKitWebContext* context = webkit_web_context_new_ephemeral();
    WebKitUserContentManager* content = webkit_user_content_manager_new();
    std::string script = withBridge ? STAND_IN_BRIDGE : "";
    if (!presetToken.empty()) {
      script += "localStorage.setItem('kestrioToken', " + json(presetToken).dump() +
                "); localStorage.setItem('kestrioEmail', 'someone@example.com');";
    }
    if (!script.empty()) {
      WebKitUserScript* user =
          webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                 WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
      webkit_user_content_manager_add_script(content, user);
      webkit_user_script_unref(user);
    }
    view_ = WEBKIT_WEB_VIEW(
        g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content, nullptr));
    // Downloads are saved into downloads() under the name the page gives.
    g_signal_connect(context, "download-started",
                     G_CALLBACK(+[](WebKitWebContext*, WebKitDownload* d, gpointer self) {
                       g_signal_connect(d, "decide-destination",
                                        G_CALLBACK(+[](WebKitDownload* d, const char* name, gpointer self) {
                                          auto file = static_cast<Page*>(self)->downloads_.path() / name;
                                          std::string uri = "file://" + file.string();
                                          webkit_download_set_destination(d, uri.c_str());
                                          return TRUE;
                                        }),
                                        self);
                       g_signal_connect(d, "finished", G_CALLBACK(+[](WebKitDownload*, gpointer self) {
                                          ++static_cast<Page*>(self)->downloaded_;
                                        }),
                                        self);
                     }),
                     this);
    g_object_unref(context);
    g_object_unref(content);
    // The page's confirm() dialogs are answered "OK".
    g_signal_connect(view_, "script-dialog",
                     G_CALLBACK(+[](WebKitWebView*, WebKitScriptDialog* dialog, gpointer) {
                       if (webkit_script_dialog_get_dialog_type(dialog) == WEBKIT_SCRIPT_DIALOG_CONFIRM) {
                         webkit_script_dialog_confirm_set_confirmed(dialog, TRUE);
                       }
                       return TRUE;
                     }),
                     nullptr);
    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window_), 470, 860);
    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
    gtk_widget_show_all(window_);
    g_signal_connect(view_, "load-changed",
                     G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer self) {
                       if (event == WEBKIT_LOAD_FINISHED) static_cast<Page*>(self)->loaded_ = true;
                     }),
                     this);
    webkit_web_view_load_uri(view_, url.c_str());
    spinUntil([&] { return loaded_; }, std::chrono::seconds(30));
  }
  ~Page() { gtk_widget_destroy(window_); }

  const fs::path& downloads() const { return downloads_.path(); }
  int downloaded() const { return downloaded_; }

  // Runs `body` as the body of an async function in the page; its return value is passed through
  // JSON.stringify and parsed here.
  json run(const std::string& body) {
    struct Out {
      bool done = false;
      std::string text;
      std::string error;
    } out;
    std::string wrapped = "return JSON.stringify(await (async () => {" + body + "})());";
    webkit_web_view_call_async_javascript_function(
        view_, wrapped.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
        +[](GObject* source, GAsyncResult* result, gpointer data) {
          auto* o = static_cast<Out*>(data);
          GError* error = nullptr;
          JSCValue* value =
              webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
          if (!value) {
            o->error = error ? error->message : "no result";
            if (error) g_error_free(error);
          } else {
            if (jsc_value_is_string(value)) {
              char* s = jsc_value_to_string(value);
              o->text = s;
              g_free(s);
            }
            g_object_unref(value);
          }
          o->done = true;
        },
        &out);
    spinUntil([&] { return out.done; }, std::chrono::seconds(30));
    EXPECT_TRUE(out.error.empty()) << body << ": " << out.error;
    return out.text.empty() ? json() : json::parse(out.text, nullptr, false);
  }
  // A picture of the page as shown, kept as test-output/page/<name>.png for a person to look at.
  void picture(const std::string& name) {
    struct Out {
      bool done = false;
    } out;
    struct Pending {
      Out* out;
      std::string file;
    };
    fs::create_directories(fs::path(KT_TEST_OUTPUT_DIR));
    webkit_web_view_get_snapshot(
        view_, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
        +[](GObject* source, GAsyncResult* result, gpointer data) {
          std::unique_ptr<Pending> pending(static_cast<Pending*>(data));
          if (cairo_surface_t* s =
                  webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, nullptr)) {
            cairo_surface_write_to_png(s, pending->file.c_str());
            cairo_surface_destroy(s);
          }
          pending->out->done = true;
        },
        new Pending{&out, (fs::path(KT_TEST_OUTPUT_DIR) / (name + ".png")).string()});
    spinUntil([&] { return out.done; }, std::chrono::seconds(30));
  }
  // Waits until the expression is true in the page.
  bool waitFor(const std::string& expression, std::chrono::milliseconds timeout = std::chrono::seconds(15)) {
    auto until = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < until) {
      if (run("return !!(" + expression + ");") == true) return true;
      spinFor(std::chrono::milliseconds(50));
    }
    ADD_FAILURE() << "never true: " << expression;
    return false;
  }
  // Gives the page's window this size and waits until the page has it.
  void resize(int width, int height) {
    gtk_window_resize(GTK_WINDOW(window_), width, height);
    waitFor("window.innerWidth === " + std::to_string(width) +
            " && window.innerHeight === " + std::to_string(height));
  }
  // Hides or shows the page's window, as closing or reopening the program's window does.
  void setShown(bool shown) {
    if (shown) {
      gtk_widget_show_all(window_);
    } else {
      gtk_widget_hide(window_);
    }
    waitFor(std::string("document.visibilityState === '") + (shown ? "visible" : "hidden") + "'");
  }
  static void spinFor(std::chrono::milliseconds d) {
    auto until = std::chrono::steady_clock::now() + d;
    while (std::chrono::steady_clock::now() < until) {
      while (g_main_context_iteration(nullptr, FALSE)) {
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

 private:
  template <class Done>
  static void spinUntil(Done done, std::chrono::milliseconds timeout) {
    auto until = std::chrono::steady_clock::now() + timeout;
    while (!done() && std::chrono::steady_clock::now() < until) {
      g_main_context_iteration(nullptr, FALSE);
      if (!done()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }

  test::TempDir downloads_;
  int downloaded_ = 0;
  WebKitWebView* view_ = nullptr;
  GtkWidget* window_ = nullptr;
  bool loaded_ = false;
};

struct PageFixture : ::testing::Test {
  test::ServerHarness harness;

  static void SetUpTestSuite() {
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "the page tests need a display";
  }

  // A note made through the contract: upload link, PUT, live transcript, finish.
  json fileNote(const std::string& token) {
    return harness.fileNote(
        token,
        {{{"who", "them"}, {"text", "<b>Budget</b> is fine."}, {"speaker", "0"}},
         {{"who", "you"}, {"text", "Great, thanks."}}},
        json{
            {"computer", "Ada's Laptop"},
            {"levels",
             {{"step", 0.5}, {"sys", std::vector<double>(20, -20)}, {"mic", std::vector<double>(20, -40)}}}});
  }
  static std::string display(const std::string& id) {
    return "getComputedStyle(document.getElementById('" + id + "')).display";
  }
};

TEST_F(PageFixture, InAPlainBrowserSignInAndTheLibraryWork) {
  Page page(harness.base() + "/", false);
  EXPECT_EQ(page.run("return " + display("micBtn") + ";"), "none") << "no recording without the program";
  EXPECT_EQ(page.run("return " + display("signIn") + ";"), "block");

  // An address without an account (a typo) is asked about, and nothing is made until the user agrees.
  page.run(R"(document.getElementById('email').value = 'bob@exmaple.com';
              document.getElementById('password').value = 'battery staple';
              document.getElementById('signInBtn').click();)");
  ASSERT_TRUE(page.waitFor("!document.getElementById('createAccountBtn').classList.contains('hidden')"));
  EXPECT_EQ(page.run("return document.getElementById('signInError').textContent;"),
            "No account uses bob@exmaple.com yet. Check the address, or create an account with it.");
  EXPECT_EQ(page.run("return localStorage.getItem('kestrioToken');"), nullptr);
  const json asked{{"email", "bob@exmaple.com"}, {"password", "battery staple"}, {"create", false}};
  EXPECT_EQ(harness.call("POST", "/api/auth/signin", "", asked).status, 404) << "no account was made";
  page.run("document.getElementById('createAccountBtn').click();");
  ASSERT_TRUE(page.waitFor("localStorage.getItem('kestrioToken')"));
  EXPECT_EQ(page.run("return localStorage.getItem('kestrioEmail');"), "bob@exmaple.com");
  page.run("document.getElementById('signOutBtn').click();");
  page.waitFor("document.getElementById('signIn').offsetParent !== null");

  // A wrong password shows the server's message; the right one signs in.
  harness.signIn("ada@example.com", "correct horse");
  page.run(R"(document.getElementById('email').value = 'ada@example.com';
              document.getElementById('password').value = 'wrong horse';
              document.getElementById('signInBtn').click();)");
  page.waitFor("document.getElementById('signInError').textContent === 'Wrong e-mail or password.'");
  page.run(R"(document.getElementById('password').value = 'correct horse';
              document.getElementById('signInBtn').click();)");
  ASSERT_TRUE(page.waitFor("localStorage.getItem('kestrioToken')"));
  std::string token = page.run("return localStorage.getItem('kestrioToken');");
  EXPECT_EQ(page.run("return localStorage.getItem('kestrioEmail');"), "ada@example.com");
  page.waitFor("!document.getElementById('libraryEmpty').classList.contains('hidden')");

  json filed = fileNote(token);
  ASSERT_TRUE(filed.contains("note_id")) << filed;
  page.run("document.getElementById('signOutBtn').click();");
  page.waitFor("document.getElementById('signIn').offsetParent !== null");
  EXPECT_EQ(harness.request("GET", "/api/me", "", {{"authorization", "Bearer " + token}}).status, 401)
      << "signing out forgets the token on the server";

  // Signed in again, the Library lists the note; opening it shows the transcript as text and loads the audio.
  token = harness.signIn("ada@example.com", "correct horse");
  Page again(harness.base() + "/", false, token);
  again.waitFor("document.querySelectorAll('#notesList li').length === 1");
  EXPECT_EQ(again.run("return document.querySelector('#notesList strong').textContent;"), filed["title"]);
  // The title names the date: the row does not again, only the length and the computer.
  EXPECT_EQ(again.run("return document.querySelector('#notesList .muted').textContent;"),
            "0:07 · Ada's Laptop");
  again.picture("library-row");
  again.run("document.querySelector('#notesList button').click();");
  again.waitFor("document.getElementById('noteView').offsetParent !== null");
  EXPECT_EQ(again.run("return document.getElementById('noteTranscript').innerText.trim();"),
            "0:00 Them: <b>Budget</b> is fine.\n0:00 You: Great, thanks.");
  EXPECT_EQ(again.run("return document.querySelectorAll('#noteTranscript b').length;"), 0)
      << "text, never markup";
  ASSERT_TRUE(again.waitFor("document.getElementById('notePlayer').src.includes('/api/media/')"));
  auto bytes = again.run(
      "const r = await fetch(document.getElementById('notePlayer').src); return (await r.blob()).size;");
  EXPECT_EQ(bytes, fs::file_size(harness.scratch() / "note1.m4a"));
}

// The page's Content-Security-Policy keeps a script in it (an injected one, say) to the page's own origin:
// another port of this computer, a listener of any local user, is never reached.
TEST_F(PageFixture, APageScriptReachesOnlyItsOwnOrigin) {
  test::SilentListener other;
  Page page(harness.base() + "/", false);
  const std::string elsewhere = "127.0.0.1:" + std::to_string(other.port());
  json reached = page.run(R"(
    const within = (p) => Promise.race([p, new Promise((done) => setTimeout(() => done('pending'), 2000))]);
    const out = {};
    out.own = (await fetch('/api/me')).status;
    out.other = await within(fetch('http://)" +
                          elsewhere + R"(/x', { mode: 'no-cors' })
                                .then(() => 'answered', () => 'refused'));
    out.socket = await within(new Promise((done) => {
      try {
        const ws = new WebSocket('ws://)" +
                          elsewhere + R"(/');
        ws.onerror = () => done('refused');
        ws.onopen = () => done('open');
      } catch (e) { done('refused'); }
    }));
    out.image = await within(new Promise((done) => {
      const img = new Image();
      img.onerror = () => done('refused');
      img.onload = () => done('loaded');
      img.src = 'http://)" +
                          elsewhere + R"(/pixel.png';
    }));
    return out;)");
  EXPECT_EQ(reached, (json{{"own", 401}, {"other", "refused"}, {"socket", "refused"}, {"image", "refused"}}));
  EXPECT_FALSE(other.waitForConnection(std::chrono::milliseconds(500))) << "the other port was reached";
}

TEST_F(PageFixture, ANotesSummaryShowsAtItsTopWithProgressThenItsItemsAndTakesTheUsersEdits) {
  std::string token = harness.signIn("ada@example.com");
  server::Library& library = harness.server().library();
  library.setSummaries(true);
  json filed = harness.fileNote(
      token, {{{"who", "them"}, {"text", "We decided to ship version 4.2 on March 14."}, {"speaker", "0"}},
              {{"who", "you"}, {"text", "I'll write the release notes and send them to Lena by Friday."}},
              {{"who", "them"},
               {"text", "Priya, can you talk to the platform team by Wednesday?"},
               {"speaker", "1"}}});
  int64_t id = filed["note_id"];
  ASSERT_TRUE(library.summaryProgress(id, 0.4).ok());

  Page page(harness.base() + "/", false, token);
  page.waitFor("document.querySelectorAll('#notesList li').length === 1");
  page.run("document.querySelector('#notesList button').click();");
  ASSERT_TRUE(page.waitFor("document.getElementById('noteSummary').offsetParent !== null"));
  EXPECT_EQ(page.run("return document.querySelector('#noteSummary [role=status]').textContent;"),
            "Writing the summary… 40 %");

  // Written meanwhile: the page, asking again, shows it, with the new title.
  json written{{"text", "The team set the release date and split the work before it."},
               {"decisions", {"Ship version 4.2 on March 14"}},
               {"action_items",
                {json{{"text", "Write the release notes and send them to Lena"},
                      {"owner", "You"},
                      {"due", "Friday"},
                      {"at_ms", 3000}},
                 json{{"text", "Talk to the platform team"},
                      {"owner", "Priya"},
                      {"due", "Wednesday"},
                      {"at_ms", 5000}}}}};
  ASSERT_TRUE(*library.saveSummary(id, written, 3000, "Release 4.2 planning"));
  ASSERT_TRUE(page.waitFor("document.querySelector('#noteSummary .summary-text') !== null"));
  page.waitFor("document.getElementById('noteTitle').textContent === 'Release 4.2 planning'");
  EXPECT_EQ(page.run("return [...document.querySelectorAll('#noteSummary li')].map(l => l.textContent);"),
            json({"Ship version 4.2 on March 14",
                  "Write the release notes and send them to Lena — You, due Friday 0:03",
                  "Talk to the platform team — Priya, due Wednesday 0:05"}));
  EXPECT_EQ(page.run("return document.querySelector('#noteSummary .hint').textContent;"),
            "This summary reads the first 0:03 of the meeting.");
  page.picture("note-summary");

  // Edited: the user's words are kept by the backend and shown.
  page.run(R"(document.getElementById('summaryEditBtn').click();
              document.getElementById('summaryText').value = 'Release on March 14; notes by Friday.';
              document.getElementById('summaryDecisions').value = 'Ship version 4.2 on March 14\nKeep the old menu';
              [...document.querySelectorAll('#noteSummary button')].find(b => b.textContent === 'Save').click();)");
  ASSERT_TRUE(
      page.waitFor("document.querySelector('#noteSummary .summary-text') && "
                   "document.querySelector('#noteSummary .summary-text').textContent === 'Release on March "
                   "14; notes by Friday.'"));
  json stored =
      test::parseJson(harness.call("GET", "/api/library/notes/" + std::to_string(id), token).body)["summary"];
  EXPECT_EQ(stored["text"], "Release on March 14; notes by Friday.");
  EXPECT_EQ(stored["decisions"], json({"Ship version 4.2 on March 14", "Keep the old menu"}));
  EXPECT_EQ(stored["action_items"][0]["at_ms"], 3000);  // unchanged items keep their line's time
  EXPECT_EQ(stored["edited"], true);
}

TEST_F(PageFixture, TheLibraryFindsRenamesExportsDeletesAndPlaysFromALine) {
  std::string token = harness.signIn("ada@example.com");
  harness.fileNote(token, {{{"who", "you"}, {"text", "Nothing about money here."}}});
  // Lines said a few seconds into the recording: pushed some seconds after the live transcript started.
  std::string liveId = harness.desktop(token, json{{"action", "live_start"}}).second["live_id"];
  harness.advanceClock(std::chrono::seconds(9));
  harness.desktop(token,
                  json{{"action", "live_push"},
                       {"live_id", liveId},
                       {"lines",
                        {{{"who", "them"}, {"text", "Hello everyone."}},
                         {{"who", "them"}, {"text", "The quarterly budget is approved."}, {"speaker", "1"}}}},
                       {"partial", nullptr}});
  json filed = harness.fileNote(token, json::array(), json{{"live_id", liveId}});
  int64_t id = filed["note_id"];
  json note = test::parseJson(harness.call("GET", "/api/library/notes/" + std::to_string(id), token).body);
  const double lineAt = note["transcript"][1]["at_ms"].get<int64_t>() / 1000.0;
  ASSERT_GT(lineAt, 2.5) << note;

  Page page(harness.base() + "/", false, token);
  page.waitFor("document.querySelectorAll('#notesList li').length === 2");
  // Typing searches, after a pause: a word of the transcript finds the note, the hit marked.
  page.run(R"(const box = document.getElementById('searchBox');
              box.focus();
              for (const typed of ['b', 'bu', 'budg']) {
                box.value = typed;
                box.dispatchEvent(new Event('input'));
              })");
  ASSERT_TRUE(page.waitFor("document.querySelectorAll('#notesList li').length === 1"));
  EXPECT_EQ(page.run("return document.querySelector('#notesList mark').textContent;"), "budget");
  page.run(
      "document.getElementById('searchBox').value = 'zebra'; "
      "document.getElementById('searchBox').dispatchEvent(new Event('input'));");
  page.waitFor("document.getElementById('searchEmpty').offsetParent !== null");
  page.run(
      "document.getElementById('searchBox').value = 'quarter'; "
      "document.getElementById('searchBox').dispatchEvent(new Event('input'));");
  page.waitFor("document.querySelectorAll('#notesList li').length === 1");

  // Opened: the lines carry their speakers; rename in place with the keyboard.
  page.run("document.querySelector('#notesList button').click();");
  page.waitFor("document.getElementById('noteView').offsetParent !== null");
  EXPECT_EQ(
      page.run("return [...document.querySelectorAll('#noteTranscript .who')].map(w => w.textContent);"),
      json({"Them:", "Them 2:"}));
  page.run(R"(document.getElementById('renameBtn').click();
              document.getElementById('renameInput').value = '  Budget approval  ';
              document.getElementById('renameForm').requestSubmit();)");
  page.waitFor("document.getElementById('noteTitle').textContent === 'Budget approval'");
  EXPECT_EQ(page.run("return document.activeElement.id;"), "renameBtn");

  // Export: the server's file, under the title's name.
  page.run("document.getElementById('exportBtn').click();");
  for (int i = 0; i < 300 && page.downloaded() < 1; ++i) Page::spinFor(std::chrono::milliseconds(50));
  ASSERT_EQ(page.downloaded(), 1);
  EXPECT_EQ(
      test::readFile(page.downloads() / "Budget approval.md"),
      harness.call("GET", "/api/library/notes/" + std::to_string(id) + "/export?format=md", token).body);
  page.run(
      "document.getElementById('exportFormat').value = 'vtt'; document.getElementById('exportBtn').click();");
  for (int i = 0; i < 300 && page.downloaded() < 2; ++i) Page::spinFor(std::chrono::milliseconds(50));
  ASSERT_EQ(page.downloaded(), 2);
  EXPECT_EQ(test::readFile(page.downloads() / "Budget approval.vtt").rfind("WEBVTT\n\n", 0), 0u);

  // A click on a line plays from it, and the line is marked as heard.
  ASSERT_TRUE(page.waitFor("document.getElementById('notePlayer').src.includes('/api/media/')"));
  page.waitFor("document.getElementById('notePlayer').readyState >= 1");
  page.run("document.querySelectorAll('#noteTranscript .line')[1].click();");
  page.waitFor("document.getElementById('notePlayer').currentTime > 0");
  double at = page.run("return document.getElementById('notePlayer').currentTime;").get<double>();
  EXPECT_NEAR(at, lineAt, 0.3);
  // Past the line's time, that line is the one marked.
  page.run("const p = document.getElementById('notePlayer'); p.pause(); p.currentTime = " +
           std::to_string(lineAt + 0.5) + ";");
  EXPECT_TRUE(
      page.waitFor("document.querySelector('#noteTranscript .heard') === "
                   "document.querySelectorAll('#noteTranscript .line')[1]"));

  // The new title is the server's: it is there after a reload.
  Page again(harness.base() + "/", false, token);
  again.waitFor("document.querySelectorAll('#notesList li').length === 2");
  EXPECT_EQ(again.run("return document.querySelector('#notesList strong').textContent;"), "Budget approval");

  // Delete, after confirming: gone from the list and from the server, and the program is asked to remove
  // the recording it was filed from.
  Page withProgram(harness.base() + "/", true, token);
  withProgram.waitFor("document.querySelectorAll('#notesList li').length === 2");
  withProgram.run("document.querySelector('#notesList button').click();");
  withProgram.waitFor("document.getElementById('noteView').offsetParent !== null");
  withProgram.run("document.getElementById('deleteBtn').click();");
  withProgram.waitFor("document.querySelectorAll('#notesList li').length === 1");
  EXPECT_EQ(harness.call("GET", "/api/library/notes/" + std::to_string(id), token).status, 404);
  EXPECT_EQ(withProgram.run("return __calls.filter(c => c.method === 'remove').map(c => c.args);"),
            (json::array({{{"note", id}}})));
}

TEST_F(PageFixture, WithTheProgramItRecordsShowsTheLiveTranscriptAndTheWaitingRecordings) {
  std::string token = harness.signIn("ada@example.com");
  Page page(harness.base() + "/", true, token);
  // Signed in from local storage: the program gets the token.
  page.waitFor("__calls.some(c => c.method === 'configure' && c.args.token === " + json(token).dump() + ")");
  EXPECT_NE(page.run("return " + display("micBtn") + ";"), "none");
  EXPECT_EQ(page.run("return document.getElementById('recHint').textContent;"),
            "Records this computer's call audio and your microphone.");

  // Consent declined: nothing starts.
  page.run("__fake.consent = false; document.getElementById('micBtn').click();");
  page.waitFor("document.getElementById('recHint').textContent === 'Recording needs your consent first.'");
  EXPECT_EQ(page.run("return __calls.filter(c => c.method === 'start').length;"), 0);

  // Consent given: recording starts, the button turns into Stop.
  page.run("__fake.consent = true; document.getElementById('micBtn').click();");
  page.waitFor("document.getElementById('micBtn').textContent === 'Stop'");
  page.waitFor("document.getElementById('recHint').textContent.startsWith('Recording 0:0')");

  // Live transcript: hidden while empty, shown with the lines and the partial.
  EXPECT_EQ(page.run("return document.getElementById('liveWords').classList.contains('hidden');"), true);
  page.run(R"(window.__ntEmit('live', {liveId: 'l', lines: [
                {who: 'them', text: 'Thanks for jumping on, Coach.', speaker: 0},
                {who: 'you', text: 'Happy to. Let me pull up the pipeline.', speaker: 0},
                {who: 'them', text: '<img src=x onerror=alert(1)>', speaker: 0}],
              partial: {who: 'you', text: 'Sure, give me one second'}});)");
  EXPECT_EQ(page.run("return document.getElementById('liveWords').classList.contains('hidden');"), false);
  EXPECT_EQ(page.run("return document.getElementById('liveWords').innerText.trim();"),
            "Them: Thanks for jumping on, Coach.\nYou: Happy to. Let me pull up the pipeline.\n"
            "Them: <img src=x onerror=alert(1)>\nYou: Sure, give me one second");
  // Further voices on the call side are numbered as in a stored note; the microphone's numbers do not count.
  page.run(R"(window.__ntEmit('live', {liveId: 'l', lines: [
                {who: 'them', text: 'Welcome.', speaker: 0}, {who: 'you', text: 'Thanks.', speaker: 1},
                {who: 'them', text: 'Hi all.', speaker: 1}, {who: 'them', text: 'Hello.', speaker: 2}],
              partial: {who: 'them', text: 'So'}});)");
  EXPECT_EQ(page.run("return document.getElementById('liveWords').innerText.trim();"),
            "Them: Welcome.\nYou: Thanks.\nThem 2: Hi all.\nThem 3: Hello.\nThem: So");
  page.run("window.__ntEmit('live', {liveId: '', lines: [], failed: 'no live key'});");
  EXPECT_EQ(page.run("return document.getElementById('liveWords').innerText.trim();"),
            "Live transcript unavailable: no live key");

  // Stop, then the filing stages arrive as "upload" events.
  page.run("document.getElementById('micBtn').click();");
  page.waitFor("__calls.some(c => c.method === 'stop')");
  page.run("__fake.status = {recording: false}; window.__ntEmit('stopped', {});");
  page.waitFor("document.getElementById('micBtn').textContent === 'Record'");
  std::string info = R"({id: '2025-03-04T09-15-00Z', startedAt: 1741079700000, durationMs: 65000,
                         file: '/x/meeting.m4a', mime: 'audio/mp4')";
  // The list the stop asked for was read while the filing was under way, and is answered only after
  // the failure's event: the page keeps the newer stage.
  page.run("__fake.holdList = true; __fake.list = [Object.assign(" + info +
           "}, {upload: {stage: 'transcribing'}})]; window.__ntEmit('stopped', {});");
  page.waitFor("typeof __fake.releaseList === 'function'");
  page.run("window.__ntEmit('upload', Object.assign(" + info +
           "}, {upload: {stage: 'failed', error: 'Upload failed.'}}));");
  page.run(
      "__fake.holdList = false; __fake.releaseList(); setTimeout(() => { window.__listed = true; }, 50);");
  page.waitFor("window.__listed === true");
  page.waitFor("document.getElementById('waiting').offsetParent !== null");
  EXPECT_EQ(page.run("return document.querySelector('#waitingList .stage').textContent;"),
            "Not sent yet: Upload failed.");
  // Dated as the notes' titles are.
  EXPECT_EQ(page.run("return /^[1-5] March 2025 at \\d\\d:\\d\\d · 1:05$/.test("
                     "document.querySelector('#waitingList .what span').textContent);"),
            true)
      << page.run("return document.querySelector('#waitingList .what span').textContent;");
  page.run(
      "[...document.querySelectorAll('#waitingList button')].find(b => b.textContent === 'Retry').click();");
  page.waitFor("__calls.some(c => c.method === 'retry' && c.args.id === '2025-03-04T09-15-00Z')");
  page.run(
      "[...document.querySelectorAll('#waitingList button')].find(b => b.textContent === 'Show "
      "file').click();");
  page.waitFor("__calls.some(c => c.method === 'reveal' && c.args.id === '2025-03-04T09-15-00Z')");
  page.run("window.__ntEmit('upload', Object.assign(" + info + "}, {upload: {stage: 'saved'}}));");
  page.waitFor("document.getElementById('waiting').offsetParent === null");
  EXPECT_EQ(page.run("return document.getElementById('recHint').textContent;"), "Saved to your Library.");

  // A recording listed by the program can be removed after confirming.
  page.run("__fake.list = [" + info + "}]; window.__ntEmit('resume', {});");
  page.waitFor("document.querySelectorAll('#waitingList li').length === 1");
  page.run(
      "[...document.querySelectorAll('#waitingList button')].find(b => b.textContent === 'Remove').click();");
  page.waitFor("__calls.some(c => c.method === 'remove' && c.args.id === '2025-03-04T09-15-00Z')");

  // A start the program refuses shows its message.
  page.run("__fake.startError = 'Sign in first.'; document.getElementById('micBtn').click();");
  page.waitFor("document.getElementById('recHint').textContent === 'Sign in first.'");
}

TEST_F(PageFixture, TheLiveTranscriptChangesInPlaceAndWaitsWhileThePageIsHidden) {
  std::string token = harness.signIn("ada@example.com");
  Page page(harness.base() + "/", true, token);
  page.waitFor("__calls.some(c => c.method === 'configure')");
  // __live(from, to, extra): an event with lines from..to ("line N", alternating sides) and `extra`;
  // __rows(): the rows' texts; each row is tagged once, so that a rebuilt row shows as untagged.
  page.run(R"(
    window.__live = (from, to, extra) => {
      const lines = [];
      for (let n = from; n <= to; n++) lines.push({who: n % 2 ? 'them' : 'you', text: 'line ' + n});
      window.__ntEmit('live', Object.assign({liveId: 'l', lines: lines}, extra || {}));
    };
    window.__tag = 0;
    window.__rows = () => [...document.getElementById('liveWords').children].map((row) => {
      if (row.__tag === undefined) row.__tag = ++window.__tag;
      return row.__tag + ' ' + row.textContent;
    });)");
  page.run("__live(1, 2, {partial: {who: 'you', text: 'so'}});");
  EXPECT_EQ(page.run("return __rows();"), json({"1 Them: line 1", "2 You: line 2", "3 You: so"}));
  // A new line and a longer partial: the shown lines stay, the partial row is replaced.
  page.run("__live(1, 3, {partial: {who: 'you', text: 'so then'}});");
  EXPECT_EQ(page.run("return __rows();"),
            json({"1 Them: line 1", "2 You: line 2", "4 Them: line 3", "5 You: so then"}));
  // The same state again changes nothing.
  page.run("__live(1, 3, {partial: {who: 'you', text: 'so then'}});");
  EXPECT_EQ(page.run("return __rows().length;"), 4);
  EXPECT_EQ(page.run("return __tag;"), 5);

  // At 300 lines the event drops the oldest: rows leave at the front, the others stay.
  page.run("__live(1, 300);");
  EXPECT_EQ(page.run("return __rows().length;"), 300);
  page.run("__live(3, 302);");
  json rows = page.run("return __rows();");
  ASSERT_EQ(rows.size(), 300u);
  EXPECT_EQ(rows[0], "4 Them: line 3") << "the row of line 3 is the one made for it at first";
  EXPECT_NE(rows[299].get<std::string>().find(" You: line 302"), std::string::npos);
  // Repeated texts: what is shown is exactly the event's lines.
  page.run(R"(window.__ntEmit('live', {liveId: 'l', lines: [{who: 'you', text: 'a'}, {who: 'you', text: 'b'},
                {who: 'you', text: 'a'}, {who: 'you', text: 'b'}]});)");
  page.run(R"(window.__ntEmit('live', {liveId: 'l', lines: [{who: 'you', text: 'b'}, {who: 'you', text: 'a'},
                {who: 'you', text: 'b'}, {who: 'you', text: 'a'}]});)");
  EXPECT_EQ(page.run("return document.getElementById('liveWords').innerText.trim();"),
            "You: b\nYou: a\nYou: b\nYou: a");
  // A new recording starts from nothing.
  page.run("__live(1, 0);");
  EXPECT_EQ(page.run("return document.getElementById('liveWords').classList.contains('hidden');"), true);

  // Hidden: the page draws nothing; shown again: the latest event is drawn.
  page.setShown(false);
  page.run("__live(1, 1); __live(1, 2, {partial: {who: 'them', text: 'and'}});");
  EXPECT_EQ(page.run("return __rows().length;"), 0);
  page.setShown(true);
  page.waitFor("__rows().length === 3");
  EXPECT_EQ(page.run("return document.getElementById('liveWords').innerText.trim();"),
            "Them: line 1\nYou: line 2\nThem: and");
}

// In the program: a note opened from the Library has the view to itself and plays; a file the player
// cannot decode is said so plainly, with a way to the file.
TEST(PageSpeechModel, TheRecordCardSaysTheTranscriptWillFollowUntilTheModelIsThereAndThenNothing) {
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  {
    // A model the hub does not have: the service cannot start, recording still can.
    test::ServerHarness harness([](server::ServerConfig& c) { c.speechModel = "openai/no-such-model"; });
    Page page(harness.base() + "/", true, harness.signIn("ada@example.com"));
    page.waitFor("document.getElementById('speechStatus').textContent.includes('could not be fetched')");
    EXPECT_EQ(page.run("return document.getElementById('speechStatus').classList.contains('hidden');"),
              false);
    EXPECT_NE(page.run("return document.getElementById('speechStatus').textContent;")
                  .get<std::string>()
                  .find("the transcript will follow"),
              std::string::npos);
    page.picture("speech-model-missing");
  }
  test::ServerHarness harness;  // the test command's model, fetched beforehand
  Page page(harness.base() + "/", true, harness.signIn("ada@example.com"));
  page.waitFor("__calls.some(c => c.method === 'configure')");
  page.waitFor("document.getElementById('speechStatus').classList.contains('hidden')");
  EXPECT_EQ(page.run("return document.getElementById('speechStatus').textContent;"), "");

  // Custom words: kept by the page and given to the program, which sends them with the next recording.
  page.run(R"(const box = document.getElementById('customWords');
              box.value = " Kestrio,, Dana O'Neil , "; box.dispatchEvent(new Event('change'));)");
  page.waitFor(
      "__calls.some(c => c.method === 'configure' && JSON.stringify(c.args.customWords) === "
      "JSON.stringify(['Kestrio', \"Dana O'Neil\"]))");
  EXPECT_EQ(page.run("return document.getElementById('customWords').value;"), json("Kestrio, Dana O'Neil"));
  page.run("document.getElementById('wordsBox').open = true;");
  page.picture("custom-words");
}

TEST_F(PageFixture, AnOpenNoteStandsAloneAndPlays) {
  std::string token = harness.signIn("ada@example.com");
  json filed = fileNote(token);
  Page page(harness.base() + "/", true, token);
  page.waitFor("document.querySelectorAll('#notesList li').length === 1");
  page.run(R"(window.__ntEmit('live', {liveId: 'l', lines: [{who: 'them', text: 'The last meeting.'}]});)");
  EXPECT_EQ(page.run("return " + display("recorder") + ";"), "block");
  page.run("document.querySelector('#notesList button').click();");
  ASSERT_TRUE(page.waitFor("document.getElementById('notePlayer').src.includes('/api/media/')"));
  for (const char* other : {"recorder", "waiting", "library"}) {
    EXPECT_EQ(page.run("return " + display(other) + ";"), "none") << other;
  }
  EXPECT_EQ(page.run("return document.getElementById('noteView').getBoundingClientRect().top < 120;"), true)
      << "the note is at the top of the view";
  // Its length is known before it plays (the player reads the file by ranges), and it plays: the time
  // advances.
  EXPECT_TRUE(
      page.waitFor("isFinite(document.getElementById('notePlayer').duration) && "
                   "document.getElementById('notePlayer').duration > 5"));
  page.run("const p = document.getElementById('notePlayer'); p.muted = true; p.play().catch(() => {});");
  EXPECT_TRUE(
      page.waitFor("document.getElementById('notePlayer').currentTime > 0.5", std::chrono::seconds(20)))
      << page.run(
             "const p = document.getElementById('notePlayer'); "
             "return {error: p.error && p.error.code, state: p.readyState, time: p.currentTime};");
  page.picture("note-1-playing");

  // A file the player cannot decode: a plain sentence and "Show file", which asks the program for the
  // note's recording.
  page.run(
      "const p = document.getElementById('notePlayer'); "
      "p.src = URL.createObjectURL(new Blob(['not audio'], {type: 'audio/mp4'})); p.play().catch(() => {});");
  ASSERT_TRUE(page.waitFor("!document.getElementById('noteAudioError').classList.contains('hidden')"));
  EXPECT_EQ(page.run("return document.getElementById('noteAudioError').innerText.trim();"),
            "This computer cannot play the recording. Show file");
  EXPECT_EQ(page.run("return " + display("notePlayer") + ";"), "none");
  page.picture("note-2-cannot-play");
  page.run("document.querySelector('#noteAudioError button').click();");
  EXPECT_TRUE(page.waitFor(
      "__calls.some(c => c.method === 'reveal' && c.args.note == " + filed["note_id"].dump() + ")"));

  // Back: the Record card and the Library come back.
  page.run("document.getElementById('backBtn').click();");
  EXPECT_EQ(page.run("return " + display("recorder") + ";"), "block");
  EXPECT_EQ(page.run("return " + display("library") + ";"), "block");
}

// Correcting a note in the page: a voice named, a misheard word fixed, a line given to another speaker;
// kept by the backend, so a fresh page shows them.
TEST_F(PageFixture, ANoteIsCorrectedInThePageAndKeepsItsCorrections) {
  std::string token = harness.signIn("ada@example.com");
  json filed =
      harness.fileNote(token, {{{"who", "them"}, {"text", "Hi, Jon here."}, {"speaker", "0"}},
                               {{"who", "them"}, {"text", "And I'm the new lead."}, {"speaker", "1"}},
                               {{"who", "you"}, {"text", "Welcome to the team."}},
                               {{"who", "them"}, {"text", "Thanks, glad to join."}, {"speaker", "0"}}});
  Page page(harness.base() + "/", false, token);
  page.waitFor("document.querySelectorAll('#notesList li').length === 1");
  page.run("document.querySelector('#notesList button').click();");
  page.waitFor("document.getElementById('noteView').offsetParent !== null");
  page.run("document.getElementById('correctBtn').click();");
  ASSERT_TRUE(page.waitFor("document.getElementById('lineText-0')"));
  EXPECT_EQ(page.run("return [...document.querySelectorAll('.speaker label')].map(l => l.textContent);"),
            json({"Them", "Them 2"}));
  // Them 2 is named; the choices of speaker follow.
  page.run(R"(document.getElementById('voiceName-1').value = 'Dana';
              document.querySelectorAll('.speaker')[1].requestSubmit();)");
  ASSERT_TRUE(page.waitFor(
      "[...document.getElementById('lineWho-0').options].some(o => o.text === 'Dana (Them 2)')"));
  EXPECT_EQ(page.run("return document.activeElement.id;"), "voiceName-1");
  // A misheard name fixed.
  page.run(R"(const t = document.getElementById('lineText-0'); t.value = 'Hi, John here.';
              t.dispatchEvent(new Event('change'));)");
  ASSERT_TRUE(page.waitFor("document.querySelector('#noteCorrections .edited')"));
  // The last line was the new lead's: given to Dana.
  page.run(R"(const s = document.getElementById('lineWho-3'); s.value = 'them:1';
              s.dispatchEvent(new Event('change'));)");
  ASSERT_TRUE(page.waitFor("document.querySelectorAll('#noteCorrections .edited').length === 2"));
  page.picture("note-correcting");
  page.run("document.getElementById('correctBtn').click();");
  const std::string corrected =
      "Them: Hi, John here.\nDana: And I'm the new lead.\nYou: Welcome to the team.\n"
      "Dana: Thanks, glad to join.";
  auto text =
      "return [...document.querySelectorAll('#noteTranscript .line')].map(r => "
      "r.textContent.replace(/^\\d+:\\d+ /, '')).join('\\n');";
  EXPECT_EQ(page.run(text), corrected);
  page.picture("note-corrected");

  // Kept by the backend: a new page shows the corrections, and the search finds the name.
  Page again(harness.base() + "/", false, token);
  again.waitFor("document.querySelectorAll('#notesList li').length === 1");
  again.run("document.querySelector('#notesList button').click();");
  again.waitFor("document.getElementById('noteView').offsetParent !== null");
  EXPECT_EQ(again.run(text), corrected);
  again.run(
      "document.getElementById('backBtn').click();"
      "const box = document.getElementById('searchBox'); box.value = 'dana'; "
      "box.dispatchEvent(new Event('input'));");
  EXPECT_TRUE(
      again.waitFor("document.querySelector('#notesList mark') && "
                    "document.querySelector('#notesList mark').textContent === 'Dana'"));
}

// Signing out while a meeting is being recorded is asked first; agreed, the recording stops first.
TEST_F(PageFixture, SigningOutDuringARecordingIsAskedAndStopsItFirst) {
  std::string token = harness.signIn("ada@example.com");
  Page page(harness.base() + "/", true, token);
  page.waitFor("__calls.some(c => c.method === 'configure')");
  page.run("document.getElementById('micBtn').click();");
  ASSERT_TRUE(page.waitFor("document.getElementById('micBtn').textContent === 'Stop'"));

  page.run(
      "window.confirm = (m) => { window.__asked = m; return false; };"
      "document.getElementById('signOutBtn').click();");
  ASSERT_TRUE(page.waitFor("window.__asked"));
  EXPECT_EQ(
      page.run("return window.__asked;"),
      "A meeting is being recorded. Stop the recording and sign out? It is kept on this computer and sent "
      "when you sign in again.");
  page.picture("signout-asked");
  EXPECT_EQ(page.run("return !!localStorage.getItem('kestrioToken');"), true) << "declined: still signed in";
  EXPECT_EQ(page.run("return __calls.filter(c => c.method === 'stop').length;"), 0);

  page.run("window.confirm = () => true; document.getElementById('signOutBtn').click();");
  ASSERT_TRUE(page.waitFor("__calls.some(c => c.method === 'configure' && c.args.token === '')"));
  EXPECT_EQ(page.run("const i = __calls.findIndex(c => c.method === 'stop');"
                     "const j = __calls.findIndex(c => c.method === 'configure' && c.args.token === '');"
                     "return i >= 0 && i < j;"),
            true)
      << "stopped before signing out";
  EXPECT_EQ(page.run("return " + display("signIn") + ";"), "block");
}

// A side's interim text stays while its final is held back for the echo judgement: until that side's line
// arrives, or a few seconds pass.
TEST_F(PageFixture, ALiveInterimStaysUntilItsSidesLineArrives) {
  std::string token = harness.signIn("ada@example.com");
  Page page(harness.base() + "/", true, token);
  page.waitFor("__calls.some(c => c.method === 'configure')");
  auto live = [&](const std::string& lines, const std::string& partial = "") {
    page.run("window.__ntEmit('live', {liveId: 'l', lines: [" + lines + "]" +
             (partial.empty() ? "" : ", partial: " + partial) + "});");
    return page.run("return document.getElementById('liveWords').innerText.trim();");
  };
  const std::string hello = "{who: 'you', text: 'Hello.'}";
  EXPECT_EQ(live(hello, "{who: 'them', text: 'so the budget'}"), "You: Hello.\nThem: so the budget");
  page.picture("live-1-interim");
  // The interim has gone from the payload (its final is held back): it stays on the page.
  EXPECT_EQ(live(hello), "You: Hello.\nThem: so the budget");
  page.picture("live-2-held");
  // A line of the other side does not end it.
  EXPECT_EQ(live(hello + ", {who: 'you', text: 'Right.'}"), "You: Hello.\nYou: Right.\nThem: so the budget");
  // Its own side's line does.
  EXPECT_EQ(live(hello + ", {who: 'you', text: 'Right.'}, {who: 'them', text: 'So the budget is fine.'}"),
            "You: Hello.\nYou: Right.\nThem: So the budget is fine.");
  page.picture("live-3-final");
  // An interim whose line never comes goes after a few seconds.
  live(hello, "{who: 'you', text: 'and then'}");
  EXPECT_EQ(live(hello), "You: Hello.\nYou: and then");
  EXPECT_TRUE(page.waitFor("document.getElementById('liveWords').innerText.trim() === 'You: Hello.'",
                           std::chrono::seconds(8)));
}

// In a 1024 x 768 window the Library and an open note fit: nothing runs off the side, and the note's
// controls and player are on screen without scrolling.
TEST_F(PageFixture, TheLibraryAndANoteFitA1024By768Window) {
  std::string token = harness.signIn("ada@example.com");
  json filed = fileNote(token);
  Page page(harness.base() + "/", true, token);
  page.resize(1024, 768);
  page.waitFor("document.querySelectorAll('#notesList li').length === 1");
  const std::string fits = R"(
    const offScreen = (ids) => ids.filter((id) => {
      const r = document.getElementById(id).getBoundingClientRect();
      return r.width === 0 || r.left < 0 || r.top < 0 || r.right > innerWidth || r.bottom > innerHeight;
    });
    return {wide: document.documentElement.scrollWidth > innerWidth, off: offScreen(IDS)};)";
  auto check = [&](const std::string& ids) {
    std::string body = fits;
    body.replace(body.find("IDS"), 3, ids);
    return page.run(body);
  };
  EXPECT_EQ(check("['searchBox', 'notesList']"), (json{{"wide", false}, {"off", json::array()}}));
  page.run("document.querySelector('#notesList button').click();");
  page.waitFor("document.getElementById('noteView').offsetParent !== null");
  EXPECT_EQ(
      check("['backBtn', 'noteTitle', 'renameBtn', 'exportFormat', 'exportBtn', 'exportAudio', 'deleteBtn', "
            "'notePlayer']"),
      (json{{"wide", false}, {"off", json::array()}}));
  page.picture("note-1024x768");
}

TEST_F(PageFixture, ATokenTheServerRefusesSignsThePageAndTheProgramOut) {
  Page page(harness.base() + "/", true, std::string(64, 'f'));
  page.waitFor("document.getElementById('signIn').offsetParent !== null");
  EXPECT_EQ(page.run("return localStorage.getItem('kestrioToken');"), nullptr);
  page.waitFor("__calls.some(c => c.method === 'configure' && c.args.token === '')");
  EXPECT_EQ(page.run("return " + display("micBtn") + ";"), "none");
}

}  // namespace
}  // namespace kt
