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
