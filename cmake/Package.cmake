# `cpack -G DEB` in the build folder: the Debian packages, one for each
# install component, split as Debian splits a library:
#   libvelk1       runtime  the shared library in /usr/lib/<multiarch>, with
#                           its symbols and shlibs files
#   libvelk-dev    devel    headers, static archive, the libvelk.so link, the
#                           CMake package and velk.pc; needs libvelk1 of the
#                           same version
#   qorma-log2csv  tool     the tool and its man page (linked from the
#                           objects, so it needs no libvelk1)
# The API reference is not packaged. Dependencies on the system's libraries
# come from dpkg-shlibdeps.
set(CPACK_PACKAGE_NAME velk)
set(CPACK_PACKAGE_VENDOR "Velk developers")
set(CPACK_PACKAGE_CONTACT "Velk developers <velk@example.org>")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_GENERATOR DEB)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL runtime devel tool)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SOURCE velk)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(velk_about "Velk is a C++20 system library for Linux: copy-on-write strings, an
advanced regular-expression engine, text conversion, files and
directories, threads and time, logging with a crash handler, processes,
the ISXF binary format and a file-backed registry.")

set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME libvelk1)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
set(CPACK_COMPONENT_RUNTIME_DESCRIPTION "C++20 system library (shared library)
${velk_about}

This package holds the shared library.")

set(CPACK_DEBIAN_DEVEL_PACKAGE_NAME libvelk-dev)
set(CPACK_DEBIAN_DEVEL_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEVEL_PACKAGE_DEPENDS "libvelk1 (= ${PROJECT_VERSION})")
set(CPACK_COMPONENT_DEVEL_DESCRIPTION "C++20 system library (development files)
${velk_about}

This package holds the headers, the static archive, the CMake package
and the pkg-config files.")

set(CPACK_DEBIAN_TOOL_PACKAGE_NAME qorma-log2csv)
set(CPACK_DEBIAN_TOOL_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_TOOL_PACKAGE_SHLIBDEPS ON)
set(CPACK_COMPONENT_TOOL_DESCRIPTION "statistics of QORMA service logs as CSV rows
qorma-log2csv reads the log files of the QORMA service, picks out their
periodic statistics blocks and writes one CSV row per block; on request
it prints the total peer-to-peer download volume.")

# libvelk1's control files and dependencies. The symbols file and the
# dependencies come from the staged library (cmake/debian_symbols.cmake:
# dpkg-gensymbols, each symbol at this version, and dpkg-shlibdeps); the
# shlibs file names the same lowest version. The loader's cache is brought
# up to date by dpkg's ldconfig trigger.
set(velk_debian_dir ${PROJECT_BINARY_DIR}/deb-control)
file(MAKE_DIRECTORY ${velk_debian_dir})
file(WRITE ${velk_debian_dir}/shlibs "libvelk ${PROJECT_VERSION_MAJOR} libvelk1 (>= ${PROJECT_VERSION})\n")
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA
  ${velk_debian_dir}/symbols ${velk_debian_dir}/shlibs ${PROJECT_SOURCE_DIR}/cmake/debian/triggers)
set(CPACK_VELK_SYMBOLS_FILE ${velk_debian_dir}/symbols)
set(CPACK_PRE_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/cmake/debian_symbols.cmake)

# What Debian asks of every package: its copyright and a compressed
# changelog in /usr/share/doc/<package>. Packages only: a plain install
# leaves them out.
execute_process(COMMAND gzip -9nc ${PROJECT_SOURCE_DIR}/cmake/debian/changelog
                OUTPUT_FILE ${PROJECT_BINARY_DIR}/changelog.gz COMMAND_ERROR_IS_FATAL ANY)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/cmake/debian/changelog)
set(velk_packages libvelk1 libvelk-dev qorma-log2csv)
foreach(component package IN ZIP_LISTS CPACK_COMPONENTS_ALL velk_packages)
  install(FILES ${PROJECT_SOURCE_DIR}/cmake/debian/copyright ${PROJECT_BINARY_DIR}/changelog.gz
          DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${package} COMPONENT ${component} EXCLUDE_FROM_ALL)
endforeach()

include(CPack)
