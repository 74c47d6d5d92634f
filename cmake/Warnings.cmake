# SPDX-License-Identifier: LicenseRef-Proprietary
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
# Calls into other objects go straight through the GOT, which -z now (below)
# has filled and RELRO made read-only at load: no PLT stubs (288 B of the
# aarch64 daemon, with the distribution's flags).
target_compile_options(qx_lean INTERFACE -fno-plt)
# Every symbol is bound at load time (-z now): the loop never enters the
# dynamic linker, and with RELRO the whole GOT is read-only, at no extra
# page. Headers, code and read-only data share one segment
# (-z noseparate-code, the aarch64 toolchain's own layout; on x86-64 it saves
# a resident page per object, at the cost of headers and constants being
# mapped executable).
target_link_options(qx_lean INTERFACE LINKER:-z,now LINKER:-z,noseparate-code)
# With link-time optimisation the code is compiled once more at the link,
# with the link's flags: without these the distribution's -g there brings
# back the unwind tables the compile left out (.eh_frame, a page of the
# daemon). The debug information keeps its own frame table (.debug_frame).
target_link_options(qx_lean INTERFACE -fno-asynchronous-unwind-tables -fno-unwind-tables)
# The eh_frame_hdr lookup table serves only unwinders (C++ exceptions, a
# debugger's or sanitizer's backtrace); the code has no exceptions, so the
# shipped objects go without it. Kept under the sanitizers, whose reports
# unwind.
if(NOT QX_SANITIZE)
  include(CheckLinkerFlag)
  check_linker_flag(C "LINKER:--no-eh-frame-hdr" qx_have_no_eh_frame_hdr)
  if(qx_have_no_eh_frame_hdr)
    target_link_options(qx_lean INTERFACE LINKER:--no-eh-frame-hdr)
  endif()
endif()
# On 64-bit Arm: no floating point anywhere, so the code keeps to the
# general registers and a variadic function (the stamped message forms)
# does not save the eight vector argument registers at its every call; and
# the tiny code model, for objects whose code, data and GOT lie within 1 MiB
# of each other (these are a few KiB): an address is one PC-relative
# instruction rather than two.
if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(aarch64|arm64)$")
  target_compile_options(qx_lean INTERFACE -mgeneral-regs-only -mcmodel=tiny)
endif()

# Link-time optimisation for the shipped objects: calls between the
# sources are inlined and code no one reaches is left out. Not under the
# sanitizers, whose builds are for finding faults, not for size. A target
# opts in with qx_link_time_optimized(TARGET).
if(NOT QX_SANITIZE)
  include(CheckIPOSupported)
  check_ipo_supported(RESULT qx_have_lto OUTPUT qx_lto_output LANGUAGES C CXX)
  if(NOT qx_have_lto)
    message(STATUS "Link-time optimisation not supported by this toolchain: ${qx_lto_output}")
  endif()
endif()
function(qx_link_time_optimized target)
  if(qx_have_lto)
    set_property(TARGET ${target} PROPERTY INTERPROCEDURAL_OPTIMIZATION ON)
  endif()
endfunction()
