# The API reference: `cmake --build <build> --target docs` writes HTML to
# <build>/docs/html from the comments of the headers `cmake --install` puts
# in include/velk (velk_headers and the version header, cmake/Install.cmake),
# read through cmake/doxygen_filter.py. Any warning fails the target (every
# header read is a public one): an undocumented public declaration, a
# comment Doxygen cannot read, a declaration it cannot place.
find_package(Doxygen QUIET)
find_package(Python3 QUIET COMPONENTS Interpreter)
if(NOT DOXYGEN_FOUND OR NOT Python3_FOUND)
  message(STATUS "doxygen not found: no docs target")
  return()
endif()

# The interpreter itself, not a version manager's shim that would start
# for every header the filter reads.
execute_process(COMMAND ${Python3_EXECUTABLE} -c "import sys; print(sys.executable)"
                OUTPUT_VARIABLE VELK_DOCS_PYTHON OUTPUT_STRIP_TRAILING_WHITESPACE)
set(VELK_DOCS_DIR ${PROJECT_BINARY_DIR}/docs)
# Doxygen reads lib/ as include/velk/, so that the pages name the headers as
# a program includes them (<velk/process/process.h>).
file(MAKE_DIRECTORY ${VELK_DOCS_DIR}/include)
file(CREATE_LINK ${PROJECT_SOURCE_DIR}/lib ${VELK_DOCS_DIR}/include/velk SYMBOLIC)
set(velk_docs_files "")
foreach(header IN LISTS velk_headers)
  if(header MATCHES "\\.h$")
    list(APPEND velk_docs_files "${VELK_DOCS_DIR}/include/velk/${header}")
  endif()
endforeach()
list(APPEND velk_docs_files ${velk_version_header})
list(JOIN velk_docs_files " \\\n                         " VELK_DOCS_INPUT)
configure_file(${PROJECT_SOURCE_DIR}/docs/Doxyfile.in ${VELK_DOCS_DIR}/Doxyfile @ONLY)

add_custom_target(docs
  COMMAND ${CMAKE_COMMAND} -E rm -rf ${VELK_DOCS_DIR}/html
  COMMAND Doxygen::doxygen ${VELK_DOCS_DIR}/Doxyfile
  COMMAND ${CMAKE_COMMAND} -DLOG=${VELK_DOCS_DIR}/warnings.log -DDOCS_DIR=${VELK_DOCS_DIR}
          -DSOURCE_DIR=${PROJECT_SOURCE_DIR} -P ${PROJECT_SOURCE_DIR}/cmake/check_docs.cmake
  WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
  COMMENT "API reference in ${VELK_DOCS_DIR}/html"
  VERBATIM)
