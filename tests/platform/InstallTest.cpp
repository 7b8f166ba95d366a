// Installing puts the program, its web process extension, the menu entry and the icon where the
// program and the desktop look for them.
#include <glib.h>
#include <gtest/gtest.h>

#include "platform/BundledBackend.h"
#include "platform/webkit/WebKitView.h"
#include "support/TempDir.h"

namespace kt {
namespace {

namespace fs = std::filesystem;

TEST(Install, PutsEveryFileWhereItIsLookedFor) {
  test::TempDir prefix;
  std::string command = std::string("cmake --install ") + KT_BUILD_DIR + " --component desktop --prefix " +
                        prefix.path().string();
  gint status = -1;
  ASSERT_TRUE(g_spawn_command_line_sync(command.c_str(), nullptr, nullptr, &status, nullptr));
  ASSERT_TRUE(g_spawn_check_wait_status(status, nullptr)) << command;

  fs::path program = prefix / "bin" / "kestrio-tallywick";
  EXPECT_TRUE(fs::is_regular_file(program));
  EXPECT_TRUE(fs::is_regular_file(prefix / "share" / "applications" / "org.kestrio.Tallywick.desktop"));
  EXPECT_TRUE(fs::is_regular_file(prefix / "share" / "icons" / "hicolor" / "scalable" / "apps" /
                                  "kestrio-tallywick.svg"));
  auto dir = WebKitView::extensionDirectory(program);
  ASSERT_TRUE(dir);
  EXPECT_EQ(dir->string().rfind(prefix.path().string(), 0), 0u) << *dir;
  EXPECT_TRUE(fs::is_regular_file(*dir / "libkt_webext.so"));
  // The app starts the bundled backend from its own folder; the companion goes beside them.
  EXPECT_EQ(BundledBackend::serverBeside(program), prefix / "bin" / "tallywick-server");
  EXPECT_TRUE(fs::is_regular_file(prefix / "bin" / "tallywick"));

  // A program outside any installation (the build tree, the tests) uses the build's extension.
  test::TempDir elsewhere;
  auto built = WebKitView::extensionDirectory(elsewhere / "bin" / "program");
  ASSERT_TRUE(built);
  EXPECT_EQ(built->string().rfind(KT_BUILD_DIR, 0), 0u) << *built;
  // The built program finds the built server.
  auto server =
      BundledBackend::serverBeside(fs::path(KT_BUILD_DIR) / "src" / "app" / "gui" / "kestrio-tallywick");
  ASSERT_TRUE(server);
  EXPECT_EQ(*server, fs::path(KT_BUILD_DIR) / "server" / "tallywick-server");
}

}  // namespace
}  // namespace kt
