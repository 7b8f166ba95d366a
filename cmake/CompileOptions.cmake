# Warnings and sanitizers shared by every target of the project.
add_library(kt_options INTERFACE)
target_compile_options(kt_options INTERFACE -Wall -Wextra -Wno-missing-field-initializers)
if(KT_WERROR)
  target_compile_options(kt_options INTERFACE -Werror)
endif()
# GCC 12 at -O3 reports impossible overlapping copies inside std::string's operator+ (-Wrestrict on
# char_traits::copy); the warning stays on at other levels and with clang.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  target_compile_options(kt_options INTERFACE $<$<CONFIG:Release>:-Wno-restrict>)
endif()
if(KT_SANITIZE)
  target_compile_options(kt_options INTERFACE -fsanitize=${KT_SANITIZE} -fno-omit-frame-pointer -fno-sanitize-recover=all)
  target_link_options(kt_options INTERFACE -fsanitize=${KT_SANITIZE})
  if(KT_SANITIZE MATCHES "undefined")
    # The vptr check misfires inside WebKit: the program's instrumented copies of libstdc++ templates
    # (shared_ptr's control block) interpose the library's own, whose type info the check cannot see.
    target_compile_options(kt_options INTERFACE -fno-sanitize=vptr)
    target_link_options(kt_options INTERFACE -fno-sanitize=vptr)
  endif()
  if(KT_SANITIZE MATCHES "thread")
    # GCC warns that ThreadSanitizer does not model the fences in Boost.Asio's handler blocks; Asio's
    # cross-thread hand-offs go through its mutexes, which it does model.
    target_compile_options(kt_options INTERFACE -Wno-tsan)
  endif()
endif()

# kt_add_library(name SOURCES... LINKS...): one static library per subsystem.
function(kt_add_library name)
  cmake_parse_arguments(A "" "" "SOURCES;LINKS" ${ARGN})
  add_library(${name} STATIC ${A_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${name} PUBLIC kt_options ${A_LINKS})
endfunction()
