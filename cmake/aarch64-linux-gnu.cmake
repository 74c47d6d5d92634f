# SPDX-License-Identifier: LicenseRef-Proprietary
# Cross build for the device: 64-bit Arm Linux, by default with Debian's
# cross toolchain. An SDK gives its compilers' prefix and its sysroot:
# -DQX_CROSS_PREFIX=/opt/sdk/bin/aarch64-sdk-linux- -DQX_SYSROOT=/opt/sdk/sysroot.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(QX_CROSS_PREFIX aarch64-linux-gnu- CACHE STRING "Prefix of the cross compilers' names: a path, or a name on PATH")
set(QX_SYSROOT /usr/aarch64-linux-gnu CACHE PATH "Target root with the loader and C/C++ runtime")
set(CMAKE_C_COMPILER ${QX_CROSS_PREFIX}gcc)
set(CMAKE_CXX_COMPILER ${QX_CROSS_PREFIX}g++)
# A root laid out as a system (usr/include) is the sysroot of every compile
# and link; Debian's cross toolchain keeps its own C library in include/
# and lib/ of /usr/aarch64-linux-gnu, where its compiler looks unasked.
if(EXISTS ${QX_SYSROOT}/usr/include)
  set(CMAKE_SYSROOT ${QX_SYSROOT})
endif()
set(CMAKE_FIND_ROOT_PATH ${QX_SYSROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
# The emulated loader looks for the C library in the multiarch directory
# /lib/aarch64-linux-gnu as well, which qemu takes from the host when the
# target root has none: a host with Debian's own arm64 C library installed
# would give the target root's loader that other build of it, with which
# fork hangs. The library path keeps the loader on the target root's own.
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-aarch64;-L;${QX_SYSROOT};-E;LD_LIBRARY_PATH=${QX_SYSROOT}/lib)
# The signal ring's few atomic operations are inlined as load/store-exclusive
# pairs, which every ARMv8-A core has, instead of pulling in libgcc's
# run-time dispatch (a constructor and a getauxval call) for them.
set(CMAKE_C_FLAGS_INIT "-mno-outline-atomics")
set(CMAKE_CXX_FLAGS_INIT "-mno-outline-atomics")
