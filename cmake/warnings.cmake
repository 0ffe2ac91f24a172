add_library(ordvena_options INTERFACE)
target_compile_options(ordvena_options INTERFACE -Wall -Wextra -Wpedantic)
if(ORDVENA_SANITIZE)
  target_compile_options(ordvena_options INTERFACE -fsanitize=address,undefined -fno-omit-frame-pointer
                                                   -fno-sanitize-recover=undefined)
  target_link_options(ordvena_options INTERFACE -fsanitize=address,undefined)
endif()
# Boost.Asio coroutines and Beast: keep the header cost down, no deprecated APIs.
target_compile_definitions(ordvena_options INTERFACE BOOST_ASIO_NO_DEPRECATED
                                                     SPDLOG_FMT_EXTERNAL)
# mold links the large sanitizer executables several times faster than the default linker; the objects
# (and so ccache) are the same either way.
find_program(MOLD_PROGRAM mold)
if(MOLD_PROGRAM)
  target_link_options(ordvena_options INTERFACE -fuse-ld=mold)
endif()
