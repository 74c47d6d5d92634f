# Warning flags as an INTERFACE target, so every target of ours opts in the same way.
add_library(qx_warnings INTERFACE)
target_compile_options(qx_warnings INTERFACE
  -Wall -Wextra -Wshadow -Wconversion -Wsign-conversion -Wformat=2 -Wundef
  $<$<COMPILE_LANGUAGE:CXX>:-Wold-style-cast -Wnon-virtual-dtor>)
if(QX_WERROR)
  target_compile_options(qx_warnings INTERFACE -Werror)
endif()

# The daemon and the library are exception-free, RTTI-free C++ that uses no
# part of the C++ runtime; they link as C so libstdc++ is never loaded.
add_library(qx_lean INTERFACE)
target_compile_options(qx_lean INTERFACE
  $<$<COMPILE_LANGUAGE:CXX>:-fno-exceptions -fno-rtti -fno-unwind-tables -fno-asynchronous-unwind-tables>)
# Every symbol is bound at load time (-z now): the loop never enters the
# dynamic linker, and with RELRO the whole GOT is read-only, at no extra
# page. Headers, code and read-only data share one segment
# (-z noseparate-code, the aarch64 toolchain's own layout; on x86-64 it saves
# a resident page per object, at the cost of headers and constants being
# mapped executable).
target_link_options(qx_lean INTERFACE LINKER:-z,now LINKER:-z,noseparate-code)
