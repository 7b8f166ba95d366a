// The program entry: sets up the process-wide values, wires the controller to the desktop, the backend
// client and the bridge commands, and runs the event loop until the program quits.
#include "app/AppDelegate.h"
#include "app/Constants.h"
#include "backend/FilingPipeline.h"
#include "backend/RecordingStore.h"
#include "backend/TallywickAPI.h"
#include "bridge/BridgeScript.h"
#include "bridge/CommandHandler.h"
#include "platform/CurlHttpClient.h"
#include "platform/GlibScheduler.h"
#include "platform/GtkDesktop.h"

int main() {
  (void)kt::TALLYWICK_URL();
  (void)kt::BRIDGE_JS();

  kt::GlibScheduler main;
  kt::CurlHttpClient http;
  kt::TallywickAPI api({kt::OS_BASE(), kt::SESSION_FILE(), kt::APP_VERSION(), kt::COMPUTER_NAME()}, http,
                       main);
  kt::GtkDesktop desktop;
  kt::AppDelegate app(main, api, desktop);
  kt::RecordingStore store(kt::RECORDINGS_DIR(), &app);
  kt::FilingPipeline filing(
      main, store, api,
      {nullptr, [&app](const std::string& text) { app.notify(text); }, [&app] { app.refresh(); }});
  kt::CommandHandler commands(app, store, api, filing);
  app.setHandler(commands);
  return desktop.run(app);
}
