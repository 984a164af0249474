# `cpack -G DEB` in the build folder: one Debian package with the library,
# its headers, the CMake and pkg-config files, the tool and its man page.
# The package's dependencies come from dpkg-shlibdeps.
set(CPACK_PACKAGE_NAME velk)
set(CPACK_PACKAGE_VENDOR "Velk developers")
set(CPACK_PACKAGE_CONTACT "Velk developers <velk@example.org>")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "C++20 system library and the qorma-log2csv tool")
set(CPACK_PACKAGE_DESCRIPTION "Velk is a C++20 system library for Linux: copy-on-write strings,
an advanced regular-expression engine, text conversion, files and
directories, threads and time, logging with a crash handler, processes,
the ISXF binary format and a file-backed registry. The package also holds
qorma-log2csv, which turns the statistics blocks of QORMA service logs
into CSV rows.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_GENERATOR DEB)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# The loader's cache is brought up to date by dpkg's ldconfig trigger.
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${PROJECT_SOURCE_DIR}/cmake/debian/triggers)

# What Debian asks of every package: its copyright and a compressed
# changelog under share/doc.
execute_process(COMMAND gzip -9nc ${PROJECT_SOURCE_DIR}/cmake/debian/changelog
                OUTPUT_FILE ${PROJECT_BINARY_DIR}/changelog.gz COMMAND_ERROR_IS_FATAL ANY)
install(FILES ${PROJECT_SOURCE_DIR}/cmake/debian/copyright ${PROJECT_BINARY_DIR}/changelog.gz
        DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT runtime)

include(CPack)
