# The API reference: `cmake --build <build> --target docs` writes HTML to
# <build>/docs/html from the installed (public) headers' comments. A public
# class without a comment fails the target; undocumented members do not.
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
set(velk_docs_files "")
foreach(header IN LISTS velk_headers)
  if(header MATCHES "\\.h$")
    list(APPEND velk_docs_files "${PROJECT_SOURCE_DIR}/lib/${header}")
  endif()
endforeach()
list(JOIN velk_docs_files " \\\n                         " VELK_DOCS_INPUT)
configure_file(${PROJECT_SOURCE_DIR}/docs/Doxyfile.in ${VELK_DOCS_DIR}/Doxyfile @ONLY)

add_custom_target(docs
  COMMAND ${CMAKE_COMMAND} -E rm -rf ${VELK_DOCS_DIR}/html
  COMMAND Doxygen::doxygen ${VELK_DOCS_DIR}/Doxyfile
  COMMAND ${CMAKE_COMMAND} -DLOG=${VELK_DOCS_DIR}/warnings.log -P ${PROJECT_SOURCE_DIR}/cmake/check_docs.cmake
  WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
  COMMENT "API reference in ${VELK_DOCS_DIR}/html"
  VERBATIM)
