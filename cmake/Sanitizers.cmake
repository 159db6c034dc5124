if(DZ_SANITIZE STREQUAL "address")
  # g++'s "undefined" leaves out conversions of floating values out of range
  # of the integer they become (a huge Max-Age, a media time): named apart.
  add_compile_options(-fsanitize=address,undefined,float-cast-overflow -fno-omit-frame-pointer
                      -fno-sanitize-recover=undefined,float-cast-overflow)
  add_link_options(-fsanitize=address,undefined,float-cast-overflow)
elseif(DZ_SANITIZE STREQUAL "thread")
  # Boost.Asio uses standalone fences, which TSan cannot model; its own
  # synchronisation is mutex-based, so the warning says nothing about our code.
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer -Wno-tsan)
  add_link_options(-fsanitize=thread)
elseif(NOT DZ_SANITIZE STREQUAL "")
  message(FATAL_ERROR "DZ_SANITIZE must be empty, address or thread")
endif()

# Sanitizer trees carry full debug information in every test program; kept
# compressed they need a third of the disk, and reports still name lines.
if(NOT DZ_SANITIZE STREQUAL "")
  add_compile_options(-gz)
  add_link_options(-gz)
endif()
