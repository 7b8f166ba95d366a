// A separate run of the shell for the consent test: loads the web app with the given data folder, asks
// the page for ensureConsent() with the consent dialog answered by `yes|no`, prints what happened, and
// ends like a quit does.
//   kt_consent_probe URL DATA_DIR yes|no
//   -> "result=<reply> asked=<times the program was asked> cookie=<the page's cookies at its start>"
#include <gtk/gtk.h>

#include <cstdio>
#include <string>

#include "platform/ShellHarness.h"

int main(int argc, char** argv) {
  if (argc != 4) return 2;
  std::string url = argv[1];
  kt::test::GuiEnvironment::get();
  if (!gtk_init_check(nullptr, nullptr)) return 4;
  kt::test::ShellHarness shell(url, argv[2]);
  shell.commands.consentAnswer = std::string(argv[3]) == "yes";
  shell.launch();
  if (!shell.waitForPage(url)) return 3;
  // A cookie set by an earlier run shows that cookies outlive the program too.
  auto cookie =
      shell.js("const c = document.cookie; document.cookie = 'seen=1; max-age=86400; path=/'; return c;");
  auto result = shell.js("return String(await window.TallywickNative.ensureConsent());");
  std::printf("result=%s asked=%d cookie=%s\n", result.value_or("none").c_str(),
              shell.commands.count("consent"), cookie.value_or("none").c_str());
  return 0;
}
