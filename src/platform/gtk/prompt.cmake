# The meeting question as a GTK dialog.
if(KT_BUILD_GUI)
  kt_add_library(kt_platform_prompt SOURCES gtk/GtkMeetingPrompt.cpp LINKS kt_platform_core PkgConfig::GTK)
endif()
