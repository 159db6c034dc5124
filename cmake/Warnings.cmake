# Warnings for our own targets only (third-party headers come in as SYSTEM).
add_library(dz_warnings INTERFACE)
target_compile_options(dz_warnings INTERFACE
  -Wall -Wextra -Wpedantic -Wshadow=local -Wnon-virtual-dtor -Wcast-align
  -Wunused -Woverloaded-virtual -Wnull-dereference -Wformat=2 -Wimplicit-fallthrough)
if(DZ_WERROR)
  target_compile_options(dz_warnings INTERFACE -Werror)
endif()

# Every target of the project links this: include root, warnings, threads.
add_library(dz_base INTERFACE)
target_include_directories(dz_base INTERFACE ${PROJECT_SOURCE_DIR})
target_link_libraries(dz_base INTERFACE dz_warnings Threads::Threads)
