# Run by CPack once the packages' files are staged (CPACK_PRE_BUILD_SCRIPTS),
# for libvelk1: its symbols file, made from the staged shared library by
# dpkg-gensymbols with every exported symbol at the package's version, and
# its dependencies, from dpkg-shlibdeps. CPack would find the dependencies
# itself, but then also give the package a postinst and a postrm that call
# ldconfig, which dpkg's ldconfig trigger does instead.
file(GLOB_RECURSE velk_library "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/*/libvelk.so.*.*.*")
list(LENGTH velk_library found)
if(NOT found EQUAL 1)
  message(FATAL_ERROR "debian_symbols: expected one staged libvelk.so, found '${velk_library}'")
endif()
# dpkg-gensymbols would take an existing output file as its starting point.
file(REMOVE "${CPACK_VELK_SYMBOLS_FILE}")
execute_process(
  COMMAND dpkg-gensymbols -q -plibvelk1 -v${CPACK_PACKAGE_VERSION} -e${velk_library} -O${CPACK_VELK_SYMBOLS_FILE}
  COMMAND_ERROR_IS_FATAL ANY)
# The package whose presence at build time dpkg-shlibdeps checks the minimal
# version against.
file(READ "${CPACK_VELK_SYMBOLS_FILE}" symbols)
string(FIND "${symbols}" "\n" first_line_end)
math(EXPR rest_start "${first_line_end} + 1")
string(SUBSTRING "${symbols}" 0 ${rest_start} head)
string(SUBSTRING "${symbols}" ${rest_start} -1 rest)
file(WRITE "${CPACK_VELK_SYMBOLS_FILE}" "${head}* Build-Depends-Package: libvelk-dev\n${rest}")

# dpkg-shlibdeps wants to run where a debian/control is.
set(work "${CPACK_TEMPORARY_DIRECTORY}/velk-shlibdeps")
file(MAKE_DIRECTORY "${work}/debian")
file(TOUCH "${work}/debian/control")
execute_process(
  COMMAND dpkg-shlibdeps -O ${velk_library}
  WORKING_DIRECTORY "${work}"
  OUTPUT_VARIABLE depends OUTPUT_STRIP_TRAILING_WHITESPACE
  COMMAND_ERROR_IS_FATAL ANY)
file(REMOVE_RECURSE "${work}")
string(REGEX REPLACE "^shlibs:Depends=" "" depends "${depends}")
if(depends STREQUAL "")
  message(FATAL_ERROR "debian_symbols: dpkg-shlibdeps found no dependencies of ${velk_library}")
endif()
set(CPACK_DEBIAN_RUNTIME_PACKAGE_DEPENDS "${depends}")
