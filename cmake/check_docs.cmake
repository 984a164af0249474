# Fails the docs target on any warning Doxygen wrote to its log: every
# header it reads is a public one, so an undocumented declaration, a comment
# it cannot read or a declaration it cannot place is a fault of the
# reference. The warnings name the headers as lib/... (Doxygen reads lib/
# through DOCS_DIR/include/velk).
file(STRINGS "${LOG}" lines)
list(FILTER lines EXCLUDE REGEX "^[ \t]*$")
list(TRANSFORM lines REPLACE "${DOCS_DIR}/include/velk/" "lib/")
list(TRANSFORM lines REPLACE "${SOURCE_DIR}/" "")
list(TRANSFORM lines PREPEND "  ")
set(warnings ${lines})
list(FILTER warnings INCLUDE REGEX "(warning|error):")
list(LENGTH warnings count)
if(NOT lines STREQUAL "")
  list(JOIN lines "\n" text)
  message(FATAL_ERROR "docs: the public headers give ${count} Doxygen warning(s):\n${text}")
endif()
file(GLOB pages "${DOCS_DIR}/html/*.html")
list(LENGTH pages page_count)
message(STATUS "docs: ${page_count} pages, no warning")
