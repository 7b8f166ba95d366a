# The on-screen window list through X11.
if(KT_BUILD_GUI)
  pkg_check_modules(XCB REQUIRED IMPORTED_TARGET xcb xcb-res)
  kt_add_library(kt_platform_x11 SOURCES x11/X11WindowList.cpp LINKS kt_platform_core PkgConfig::XCB)
endif()
