# The recording banner's window on GTK 3.
if(KT_BUILD_GUI)
  kt_add_library(kt_platform_banner SOURCES gtk/GtkBannerView.cpp LINKS kt_platform_core PkgConfig::GTK)
endif()
