# Debian packages built by cpack's DEB generator, one per install component:
#
#   qx-watchdog   (runtime)  /usr/sbin/qx_watchdog, the manual page, the
#                            systemd unit, the init script and its settings
#                            /etc/default/qx_watchdog
#   libqxstd1     (lib)      our library and its SONAME link in
#                            /usr/lib/<multiarch>; ldconfig runs through
#                            dpkg's ldconfig trigger
#   libqxstd-dev  (dev)      /usr/include/qxstd.h, the development link and
#                            the pkg-config file
#
# Linked against the device's own library (QX_EXTERNAL_QXSTD) only
# qx-watchdog is built.
#
# The tree must be configured for a system install: prefix /usr and the
# library directory lib/<multiarch>. The arm64 packages come from the
# aarch64 cross build; Architecture follows the target, not the build host.

if(NOT CMAKE_INSTALL_PREFIX MATCHES "^/usr/?$")
  message(FATAL_ERROR "QX_PACKAGE: Debian packages install into /usr, but CMAKE_INSTALL_PREFIX is ${CMAKE_INSTALL_PREFIX}. "
    "Configure with -DCMAKE_INSTALL_PREFIX=/usr (the default with QX_PACKAGE in a new build tree), "
    "or without QX_PACKAGE for an install into ${CMAKE_INSTALL_PREFIX}.")
endif()

execute_process(COMMAND ${CMAKE_C_COMPILER} -print-multiarch
  OUTPUT_VARIABLE qx_multiarch OUTPUT_STRIP_TRAILING_WHITESPACE
  RESULT_VARIABLE qx_multiarch_rc)
if(NOT qx_multiarch_rc EQUAL 0 OR qx_multiarch STREQUAL "")
  set(qx_multiarch ${CMAKE_LIBRARY_ARCHITECTURE})
endif()
if(NOT CMAKE_INSTALL_LIBDIR STREQUAL "lib/${qx_multiarch}")
  message(FATAL_ERROR "QX_PACKAGE: the library goes into Debian's multiarch directory lib/${qx_multiarch}, but CMAKE_INSTALL_LIBDIR is ${CMAKE_INSTALL_LIBDIR}. "
    "Configure with -DCMAKE_INSTALL_LIBDIR=lib/${qx_multiarch} (the default with QX_PACKAGE), "
    "or without QX_PACKAGE for an install into ${CMAKE_INSTALL_LIBDIR}.")
endif()

# Debian's name for the target processor.
set(qx_deb_arch_of_aarch64 arm64)
set(qx_deb_arch_of_arm64 arm64)
set(qx_deb_arch_of_x86_64 amd64)
set(qx_deb_arch_of_amd64 amd64)
set(qx_deb_arch_of_armv7l armhf)
set(qx_deb_arch_of_i686 i386)
string(TOLOWER "${CMAKE_SYSTEM_PROCESSOR}" qx_processor)
set(qx_deb_arch "${qx_deb_arch_of_${qx_processor}}")
if(qx_deb_arch STREQUAL "")
  message(FATAL_ERROR "No Debian architecture known for processor ${CMAKE_SYSTEM_PROCESSOR}")
endif()

# The library is on the loader's default path in /usr/lib/<multiarch>, so
# the installed daemon needs no RUNPATH (and Debian rejects one). The build
# tree keeps $ORIGIN/../lib, so the tests still run the built daemon.
set_target_properties(qx_watchdog PROPERTIES
  BUILD_WITH_INSTALL_RPATH OFF
  BUILD_RPATH "\$ORIGIN/../lib"
  INSTALL_RPATH "")

# Debian wants a copyright file and a compressed changelog in each package.
set(qx_deb_runtime qx-watchdog)
set(qx_deb_lib libqxstd1)
set(qx_deb_dev libqxstd-dev)
add_custom_command(
  OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/changelog.gz
  COMMAND ${QX_GZIP} -9nc ${CMAKE_CURRENT_SOURCE_DIR}/debian/changelog > changelog.gz
  DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/debian/changelog
  WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
  VERBATIM)
add_custom_target(qx_deb_changelog ALL DEPENDS ${CMAKE_CURRENT_BINARY_DIR}/changelog.gz)
if(QX_EXTERNAL_QXSTD)
  set(qx_components runtime)
else()
  set(qx_components runtime lib dev)
endif()
foreach(component IN LISTS qx_components)
  install(FILES ${CMAKE_CURRENT_SOURCE_DIR}/debian/copyright ${CMAKE_CURRENT_BINARY_DIR}/changelog.gz
    DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${qx_deb_${component}} COMPONENT ${component})
endforeach()
# lintian's warnings that stay, each with its reason in the file.
install(FILES ${CMAKE_CURRENT_SOURCE_DIR}/debian/lintian-overrides
  DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides RENAME ${qx_deb_runtime} COMPONENT runtime)
if(NOT QX_EXTERNAL_QXSTD)
  install(FILES ${CMAKE_CURRENT_SOURCE_DIR}/debian/lib/lintian-overrides
    DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides RENAME ${qx_deb_lib} COMPONENT lib)
endif()

# The ELF files of each package, read at cpack time for Depends. Linked
# against the device's own support library (QX_EXTERNAL_QXSTD), the
# library, its header and its development files are the device's.
file(GENERATE OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/deb_elf_runtime.txt
  CONTENT "$<TARGET_FILE:qx_watchdog>\n")
if(QX_EXTERNAL_QXSTD)
  set(CPACK_QX_DEVICE_LIBRARY_NEEDED "${QX_EXTERNAL_QXSTD_NEEDED}")
else()
  file(GENERATE OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/deb_elf_lib.txt
    CONTENT "$<TARGET_FILE:qxstd>\n")
endif()
set(CPACK_COMPONENTS_ALL ${qx_components})

# Maintainer scripts and conffiles of qx-watchdog: the settings file and
# the init script are the administrator's; the purge takes away the
# links that enabled the service.
set(qx_conffiles "")
if(QX_INIT_SCRIPT)
  string(APPEND qx_conffiles "/etc/default/qx_watchdog\n/etc/init.d/${QX_INIT_SCRIPT_NAME}\n")
endif()
file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/deb/runtime/conffiles "${qx_conffiles}")
configure_file(debian/postinst ${CMAKE_CURRENT_BINARY_DIR}/deb/runtime/postinst @ONLY)
configure_file(debian/postrm ${CMAKE_CURRENT_BINARY_DIR}/deb/runtime/postrm @ONLY)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA
  ${CMAKE_CURRENT_BINARY_DIR}/deb/runtime/postinst ${CMAKE_CURRENT_BINARY_DIR}/deb/runtime/postrm)
if(QX_INIT_SCRIPT)
  list(APPEND CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA ${CMAKE_CURRENT_BINARY_DIR}/deb/runtime/conffiles)
endif()
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_STRICT_PERMISSION ON)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ${qx_deb_runtime})
set(CPACK_PACKAGE_VENDOR "qx_watchdog developers")
set(QX_PACKAGE_MAINTAINER "qx_watchdog developers <maintainers@qx-watchdog.example>"
  CACHE STRING "Maintainer field of the Debian packages")
set(CPACK_PACKAGE_CONTACT "${QX_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_FILE_NAME ${qx_deb_runtime}_${PROJECT_VERSION}_${qx_deb_arch})
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR}/packages)
set(CPACK_STRIP_FILES ON)
# Install with DESTDIR, so the unit and the init script land in the
# package's /lib/systemd/system and /etc/init.d.
set(CPACK_SET_DESTDIR ON)
set(CPACK_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_DEB_COMPONENT_INSTALL ON)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${qx_deb_arch})
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${CPACK_PACKAGE_CONTACT}")
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)

set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME ${qx_deb_runtime})
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION admin)
# The other daemons that open /dev/watchdog: Debian's watchdog package
# (watchdog.service, wd_keepalive.service) cannot be installed beside it.
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONFLICTS watchdog)
# The first line of a description is the package's summary.
if(QX_EXTERNAL_QXSTD)
  set(qx_library_sentence "It links the device's own support library.")
else()
  set(qx_library_sentence "Its support library libqxstd.so.1 is in libqxstd1.")
endif()
set(CPACK_COMPONENT_RUNTIME_DESCRIPTION
  "hardware watchdog feeder and qxserver supervisor
Keeps the device's /dev/watchdog fed and checks about once a minute
that the main server qxserver is alive; when it is gone the daemon logs
the failure and reboots the device.
${qx_library_sentence}
Comes with a systemd unit and an init script; the service is not
enabled on installation.")

set(CPACK_DEBIAN_LIB_PACKAGE_NAME ${qx_deb_lib})
set(CPACK_DEBIAN_LIB_PACKAGE_SECTION libs)
# The library and its development files lie in the multiarch directory
# (the header and the documents are the same on every architecture), so
# the packages of several architectures can be installed together.
# cpack writes no Multi-Arch field: DebMultiArch.cmake adds it to the
# built packages.
set(CPACK_QX_MULTIARCH_SAME ${qx_deb_lib} ${qx_deb_dev})
set(CPACK_QX_DPKG_DEB dpkg-deb)
set(CPACK_POST_BUILD_SCRIPTS ${CMAKE_CURRENT_SOURCE_DIR}/DebMultiArch.cmake)
set(CPACK_COMPONENT_LIB_DESCRIPTION
  "device support library of qx_watchdog
libqxstd.so.1: time texts, the log, the debug mask, the shell runner
and the reboot marker, as the qx_watchdog daemon calls them.")
# shlibs for libqxstd.so.1. cpack would also call ldconfig from postinst
# and postrm; the trigger does that once per dpkg run, so the package
# brings its own scripts without it.
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
set(CPACK_DEBIAN_LIB_PACKAGE_CONTROL_EXTRA
  ${CMAKE_CURRENT_SOURCE_DIR}/debian/triggers
  ${CMAKE_CURRENT_SOURCE_DIR}/debian/lib/postinst
  ${CMAKE_CURRENT_SOURCE_DIR}/debian/lib/postrm)
set(CPACK_DEBIAN_LIB_PACKAGE_CONTROL_STRICT_PERMISSION ON)

set(CPACK_DEBIAN_DEV_PACKAGE_NAME ${qx_deb_dev})
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS "${qx_deb_lib} (= ${PROJECT_VERSION})")
set(CPACK_COMPONENT_DEV_DESCRIPTION
  "development files for the qx_watchdog support library
Header qxstd.h, the development link and the pkg-config file for the
device support library libqxstd.so.1 of qx_watchdog.")

# The device's support library belongs to the device, not to Debian: its
# package, when it has one, is the integrator's to name. That and any
# Depends given as CPACK_DEBIAN_RUNTIME_PACKAGE_DEPENDS come first in
# qx-watchdog's Depends, before the ones computed below.
set(QX_EXTERNAL_QXSTD_PACKAGE "" CACHE STRING
  "Package of the device's support library for qx-watchdog's Depends, e.g. \"vendor-libqxstd (>= 2.1)\" (with QX_EXTERNAL_QXSTD; empty: none)")
if(QX_EXTERNAL_QXSTD_PACKAGE AND NOT QX_EXTERNAL_QXSTD)
  message(FATAL_ERROR "QX_EXTERNAL_QXSTD_PACKAGE names the package of the device's support library, but QX_EXTERNAL_QXSTD is not set: the daemon links our libqxstd1")
endif()
set(CPACK_QX_GIVEN_RUNTIME_DEPENDS "${QX_EXTERNAL_QXSTD_PACKAGE}")
if(CPACK_DEBIAN_RUNTIME_PACKAGE_DEPENDS)
  list(APPEND CPACK_QX_GIVEN_RUNTIME_DEPENDS "${CPACK_DEBIAN_RUNTIME_PACKAGE_DEPENDS}")
endif()
list(JOIN CPACK_QX_GIVEN_RUNTIME_DEPENDS ", " CPACK_QX_GIVEN_RUNTIME_DEPENDS)

# Depends of qx-watchdog and libqxstd1, worked out at cpack time from the built
# files: dpkg-shlibdeps needs the target's libc6 in the dpkg database,
# which a cross build does not have.
set(CPACK_QX_ELF_DIR ${CMAKE_CURRENT_BINARY_DIR})
set(CPACK_QX_LIB_PACKAGE "${qx_deb_lib} (>= ${PROJECT_VERSION})")
set(CPACK_QX_READELF ${CMAKE_READELF})
set(CPACK_QX_CXX_COMPILER_VERSION ${CMAKE_CXX_COMPILER_VERSION})
set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_CURRENT_SOURCE_DIR}/DebDepends.cmake)

include(CPack)
