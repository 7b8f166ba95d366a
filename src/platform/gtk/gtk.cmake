# The desktop on GTK 3: window, WebKitGTK web view, tray icon, dialogs, starting programs, opening URLs.
# The web process extension (kt_webext) is loaded into WebKit's web processes, which are not built with
# sanitizers: it is compiled without them.
if(KT_BUILD_GUI)
  include(GNUInstallDirs)
  set(KT_WEBEXT_BUILD_DIR ${CMAKE_BINARY_DIR}/web-extensions)
  set(KT_WEBEXT_INSTALL_SUBDIR ${CMAKE_INSTALL_LIBDIR}/kestrio-tallywick/web-extensions)

  kt_add_library(kt_platform_gtk
    SOURCES gtk/GtkDesktop.cpp gtk/GtkAppWindow.cpp webkit/WebKitView.cpp appindicator/AppIndicatorTray.cpp gtk/GtkAlerts.cpp
      glib/GlibProcessLauncher.cpp glib/GioUriLauncher.cpp glib/GioFileManager.cpp glib/GioActionNotice.cpp
    LINKS kt_platform_core PkgConfig::GTK PkgConfig::WEBKIT PkgConfig::APPINDICATOR)
  target_compile_definitions(kt_platform_gtk PRIVATE
    KT_WEBEXT_BUILD_DIR="${KT_WEBEXT_BUILD_DIR}"
    KT_WEBEXT_INSTALL_DIR="${CMAKE_INSTALL_FULL_LIBDIR}/kestrio-tallywick/web-extensions"
    KT_INSTALL_LIBDIR="${CMAKE_INSTALL_LIBDIR}")
  add_dependencies(kt_platform_gtk kt_webext)

  add_library(kt_webext MODULE webkit/WebExtension.cpp)
  set_target_properties(kt_webext PROPERTIES PREFIX "lib" OUTPUT_NAME kt_webext
    LIBRARY_OUTPUT_DIRECTORY ${KT_WEBEXT_BUILD_DIR} CXX_VISIBILITY_PRESET hidden)
  target_include_directories(kt_webext PRIVATE ${PROJECT_SOURCE_DIR}/src)
  target_compile_options(kt_webext PRIVATE -Wall -Wextra $<$<BOOL:${KT_WERROR}>:-Werror>)
  target_link_libraries(kt_webext PRIVATE PkgConfig::WEBEXT)
  install(TARGETS kt_webext LIBRARY DESTINATION ${KT_WEBEXT_INSTALL_SUBDIR} COMPONENT desktop)
endif()
