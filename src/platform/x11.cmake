# The on-screen window list through X11.
if(KT_BUILD_GUI)
  kt_add_library(kt_platform_x11 SOURCES X11WindowList.cpp LINKS kt_platform_core PkgConfig::X11)
endif()
