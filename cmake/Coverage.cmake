# Clang's source-based coverage (VELK_COVERAGE): every object of the build
# is instrumented, the library, the tool and the test suites alike (the
# suites' own files are left out of the report, but the library's inline
# and template code they instantiate is measured). Every process writes
# its profile into <build>/profiles, named by process id and program
# (%p-%m: a process id that comes again merges into its file), the pattern
# compiled into the programs so that a child started with an environment
# of its own writes there too (LLVM_PROFILE_FILE still overrides it).
# tests/shims/profile_flush.c, linked into every program, writes the
# profile of a process that ends without exit handlers or replaces itself.
#
# The test run starts from empty profiles (a fixture that every test
# requires); the target coverage_report merges them and writes the report:
# <build>/table.txt (lines, functions and branches per folder), <build>/html
# and the functions no test reached, <build>/uncalled.txt.
if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang" OR NOT CMAKE_C_COMPILER_ID MATCHES "Clang")
  message(FATAL_ERROR "VELK_COVERAGE needs clang and clang++")
endif()
if(VELK_SANITIZE OR VELK_TSAN OR VELK_FUZZ)
  message(FATAL_ERROR "VELK_COVERAGE is a build of its own: no sanitizer, no fuzzer")
endif()

set(VELK_COVERAGE_PROFILES ${PROJECT_BINARY_DIR}/profiles)
set(velk_profile_pattern ${VELK_COVERAGE_PROFILES}/%p-%m.profraw)
# Counters updated atomically: threads that run the same code at once
# would lose increments, and a region whose count is derived from others
# (entry minus branches taken) would then show a count it never had, even
# a "run" for code that never ran.
add_compile_options(-fprofile-instr-generate=${velk_profile_pattern} -fcoverage-mapping -fprofile-update=atomic)
add_link_options(-fprofile-instr-generate=${velk_profile_pattern})

# The same LLVM release as the compiler: the profile formats change with it.
string(REGEX MATCH "^[0-9]+" velk_llvm_major ${CMAKE_CXX_COMPILER_VERSION})
find_program(VELK_LLVM_PROFDATA NAMES llvm-profdata-${velk_llvm_major} llvm-profdata REQUIRED)
find_program(VELK_LLVM_COV NAMES llvm-cov-${velk_llvm_major} llvm-cov REQUIRED)
find_package(Python3 REQUIRED COMPONENTS Interpreter)

# Added to every test's properties (tests/CMakeLists.txt gives them to its
# tests and to the suites' discovered ones).
set(velk_test_properties FIXTURES_REQUIRED velk_coverage)

# Every target of a directory and the directories below it.
function(velk_targets_below dir out)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub IN LISTS subdirs)
    velk_targets_below(${sub} below)
    list(APPEND targets ${below})
  endforeach()
  set(${out} ${targets} PARENT_SCOPE)
endfunction()

# Called once every target exists: the flush into every program, the
# fixture's set-up and the report.
function(velk_coverage_finish)
  add_library(velk_profile_flush OBJECT ${PROJECT_SOURCE_DIR}/tests/shims/profile_flush.c)
  # Not measured itself: it runs at the ends of processes.
  set_target_properties(velk_profile_flush PROPERTIES COMPILE_OPTIONS "" LINK_OPTIONS "")
  target_compile_options(velk_profile_flush PRIVATE -Wall -Wextra $<$<BOOL:${VELK_WERROR}>:-Werror>)
  target_compile_definitions(velk_profile_flush PRIVATE VELK_PROFILE_PATTERN="${velk_profile_pattern}")
  target_link_libraries(velk_profile_flush INTERFACE Threads::Threads ${CMAKE_DL_LIBS})

  velk_targets_below(${PROJECT_SOURCE_DIR} targets)
  set(programs)
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    if(type STREQUAL "EXECUTABLE")
      target_link_libraries(${target} PRIVATE velk_profile_flush)
      list(APPEND programs $<TARGET_FILE:${target}>)
    endif()
  endforeach()

  set(report ${Python3_EXECUTABLE} ${PROJECT_SOURCE_DIR}/scripts/coverage_report.py
             --source ${PROJECT_SOURCE_DIR} --profiles ${VELK_COVERAGE_PROFILES})
  add_test(NAME coverage_profiles_cleared COMMAND ${report} --clear)
  set_tests_properties(coverage_profiles_cleared PROPERTIES FIXTURES_SETUP velk_coverage)

  # The programs by a list file, not on the command: a target named there
  # would be built again first, and a program rebuilt since the run no
  # longer matches its profiles.
  string(JOIN "\n" listed ${programs})
  file(GENERATE OUTPUT ${PROJECT_BINARY_DIR}/coverage_programs.txt CONTENT "${listed}\n")
  add_custom_target(coverage_report
    COMMAND ${report} --profdata ${VELK_LLVM_PROFDATA} --cov ${VELK_LLVM_COV} --out ${PROJECT_BINARY_DIR}
            --programs ${PROJECT_BINARY_DIR}/coverage_programs.txt
    COMMENT "Coverage report in ${PROJECT_BINARY_DIR}"
    USES_TERMINAL VERBATIM)
endfunction()
