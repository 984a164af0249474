# Fails the docs target when Doxygen found a public class, struct, union or
# enum without a comment (its "Compound ... is not documented" warnings);
# the other warnings are only counted.
file(STRINGS "${LOG}" warnings REGEX "warning:")
set(undocumented ${warnings})
list(FILTER undocumented INCLUDE REGEX "warning: Compound .* is not documented")
list(LENGTH warnings all)
list(LENGTH undocumented count)
if(count GREATER 0)
  list(JOIN undocumented "\n" text)
  message(FATAL_ERROR "${count} public classes without a comment:\n${text}")
endif()
message(STATUS "docs: every public class documented (${all} other warnings, see ${LOG})")
