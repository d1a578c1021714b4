# Installation and the Debian packages. Included once from the top-level
# CMakeLists.txt, after the plug-in and the logger are defined and before
# tools/drvhost, which installs drvhost with MQTT_PLUGIN_DIR.
#
#   mqtt-driver          drvhost, the plug-in, the logger stand-in, the examples
#   mqtt-driver-dev      the host interface header, a pkg-config file, a CMake
#                        package configuration
#   mqtt-driver-dbgsym   the debug symbols of the stripped binaries
#
# tools/package.sh builds them from a build folder without the test suites.
#
# The plug-in and the logger stand-in go into a private folder,
# lib/<multiarch>/mqtt-driver: the stand-in must not shadow the host
# platform's own logger in the system's library path, and the plug-in has no
# soname of its own, since hosts load it by path. The plug-in finds the
# logger beside it through its $ORIGIN run path, drvhost through its own
# run path; so nothing lands in a folder that ldconfig caches and the
# packages need no ldconfig trigger.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

if(CMAKE_LIBRARY_ARCHITECTURE)
  set(MQTT_INSTALL_LIBDIR lib/${CMAKE_LIBRARY_ARCHITECTURE})
else()
  set(MQTT_INSTALL_LIBDIR ${CMAKE_INSTALL_LIBDIR})
endif()
set(MQTT_PLUGIN_DIR ${MQTT_INSTALL_LIBDIR}/mqtt-driver)
set(MQTT_HEADER_DIR ${CMAKE_INSTALL_INCLUDEDIR}/mqtt-driver)
set(MQTT_PACKAGE_CONTACT "MQTT driver team <dev@mqtt-driver.example.org>"
    CACHE STRING "Maintainer of the Debian packages (name <address>)")

install(TARGETS mqtt_driver LIBRARY DESTINATION ${MQTT_PLUGIN_DIR} COMPONENT runtime)
install(TARGETS OrvikLogger LIBRARY DESTINATION ${MQTT_PLUGIN_DIR} COMPONENT runtime)
install(FILES include/IDDriver.h DESTINATION ${MQTT_HEADER_DIR} COMPONENT dev)

# pkg-config: the prefix is found from the file's own place.
file(RELATIVE_PATH MQTT_PC_TO_PREFIX /${MQTT_INSTALL_LIBDIR}/pkgconfig /)
string(REGEX REPLACE "/$" "" MQTT_PC_TO_PREFIX "${MQTT_PC_TO_PREFIX}")
configure_file(packaging/mqtt-driver.pc.in ${CMAKE_BINARY_DIR}/packaging/mqtt-driver.pc @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/packaging/mqtt-driver.pc DESTINATION ${MQTT_INSTALL_LIBDIR}/pkgconfig COMPONENT dev)

# CMake: find_package(mqtt-driver CONFIG) gives mqtt-driver::interface.
set(MQTT_CMAKE_DIR ${MQTT_INSTALL_LIBDIR}/cmake/mqtt-driver)
configure_package_config_file(packaging/mqtt-driver-config.cmake.in
                              ${CMAKE_BINARY_DIR}/packaging/mqtt-driver-config.cmake
                              INSTALL_DESTINATION ${MQTT_CMAKE_DIR} PATH_VARS MQTT_HEADER_DIR MQTT_PLUGIN_DIR)
write_basic_package_version_file(${CMAKE_BINARY_DIR}/packaging/mqtt-driver-config-version.cmake
                                 COMPATIBILITY SameMajorVersion ARCH_INDEPENDENT)
install(FILES ${CMAKE_BINARY_DIR}/packaging/mqtt-driver-config.cmake
              ${CMAKE_BINARY_DIR}/packaging/mqtt-driver-config-version.cmake
        DESTINATION ${MQTT_CMAKE_DIR} COMPONENT dev)

# Each package carries the copyright file and the changelog, compressed as
# Debian wants it (gzip -9, no name or time stamp inside).
set(MQTT_CHANGELOG_GZ ${CMAKE_BINARY_DIR}/packaging/changelog.gz)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/packaging/debian/changelog)
execute_process(COMMAND gzip -9nc ${CMAKE_SOURCE_DIR}/packaging/debian/changelog OUTPUT_FILE ${MQTT_CHANGELOG_GZ}
                RESULT_VARIABLE gzip_status)
if(NOT gzip_status EQUAL 0)
  message(FATAL_ERROR "gzip of packaging/debian/changelog failed: ${gzip_status}")
endif()
# drvhost's manual page, compressed the same way.
set(MQTT_MANPAGE_GZ ${CMAKE_BINARY_DIR}/packaging/drvhost.1.gz)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/packaging/drvhost.1)
execute_process(COMMAND gzip -9nc ${CMAKE_SOURCE_DIR}/packaging/drvhost.1 OUTPUT_FILE ${MQTT_MANPAGE_GZ}
                RESULT_VARIABLE gzip_status)
if(NOT gzip_status EQUAL 0)
  message(FATAL_ERROR "gzip of packaging/drvhost.1 failed: ${gzip_status}")
endif()
install(FILES ${MQTT_MANPAGE_GZ} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT runtime)

foreach(component IN ITEMS runtime dev)
  set(package mqtt-driver)
  if(component STREQUAL "dev")
    set(package mqtt-driver-dev)
  endif()
  install(FILES packaging/debian/copyright ${MQTT_CHANGELOG_GZ} DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${package}
          COMPONENT ${component})
endforeach()

# ---- Debian packages ----
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME mqtt-driver)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "${MQTT_PACKAGE_CONTACT}")
set(CPACK_RESOURCE_FILE_LICENSE ${CMAKE_SOURCE_DIR}/LICENSE)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL runtime dev)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
# Stripped by the debug-symbol step, which first copies the symbols into the
# -dbgsym package (CPACK_STRIP_FILES would strip them before it sees them);
# the toolchain's own tools, so that a cross build's binaries are read too.
set(CPACK_OBJCOPY_EXECUTABLE ${CMAKE_OBJCOPY})
set(CPACK_READELF_EXECUTABLE ${CMAKE_READELF})
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${CMAKE_BINARY_DIR})

set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME mqtt-driver)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION net)
set(CPACK_DEBIAN_RUNTIME_DEBUGINFO_PACKAGE ON)
set(CPACK_DEBIAN_RUNTIME_DESCRIPTION
    "MQTT client driver plug-in for data-acquisition hosts
A plug-in shared library that a host data-acquisition runtime loads to bridge
its tags to MQTT brokers. It reads one XML configuration file, keeps every
session connected (failing over along a chain of brokers, optionally over
TLS), publishes tag values as JSON or raw text and decodes arriving payloads
(JSON paths, little-endian binary slices, plain numbers) into tag values with
quality codes.
.
The package also holds drvhost, which checks a configuration, decodes and
encodes payloads offline and runs the plug-in the way a host does, and
commented example configurations. The plug-in and a stand-in for the host
platform's logger are in a private folder:
 /usr/${MQTT_PLUGIN_DIR}")

set(CPACK_DEBIAN_DEV_PACKAGE_NAME mqtt-driver-dev)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS "mqtt-driver (= ${PROJECT_VERSION})")
set(CPACK_DEBIAN_DEV_DESCRIPTION
    "MQTT client driver plug-in for data-acquisition hosts (host interface)
The header IDDriver.h that a host includes to load and drive the MQTT client
driver plug-in, with a pkg-config file (mqtt-driver; its variable plugindir
names the plug-in's folder) and a CMake package configuration
(find_package(mqtt-driver), target mqtt-driver::interface).")
include(CPack)
