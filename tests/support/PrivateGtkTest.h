#pragma once
// A fixture for GTK tests on an X server of their own: the first test of the suite starts Xvfb and openbox
// (PrivateDisplay), points $DISPLAY at it and initialises GTK. The server lives as long as the process.
// Header-only: tests that use it link GTK themselves.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <cstdlib>

#include "support/PrivateDisplay.h"

namespace kt::test {

class PrivateGtkTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (display) return;
    display = new PrivateDisplay();
    setenv("DISPLAY", display->name().c_str(), 1);
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  }

  static inline PrivateDisplay* display = nullptr;
};

}  // namespace kt::test
