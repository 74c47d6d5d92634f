# SPDX-License-Identifier: LicenseRef-Proprietary
# ASan + UBSan as an INTERFACE target switched by QX_SANITIZE.
add_library(qx_sanitize INTERFACE)
if(QX_SANITIZE)
  target_compile_options(qx_sanitize INTERFACE
    -fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
  target_link_options(qx_sanitize INTERFACE -fsanitize=address,undefined)
endif()
