# Precompiled headers. string/basic_buffer.h and what it includes make some
# 110 000 lines, whose parsing is most of the compile time of a library unit
# that includes it (nine in ten do) and a good part of a test's or a
# benchmark's; the test and benchmark frameworks' headers add more. Each
# target parses them once instead, and its files load the result.
#
# A file gets precompiled only headers that it includes anyway, directly or
# through others (found from the #include lines when configuring), so that
# it sees nothing it does not include itself: only their place in it
# changes. The test suites are the exception: their precompiled headers
# (tests/CMakeLists.txt) hold a few standard headers more, and are left out
# with VELK_UNITY_TESTS=OFF, whose build shows a test file that includes too
# little.
option(VELK_PCH "Compile the library, the tool, the test suites and the benchmarks with precompiled headers" ON)

# velk_precompile_headers(<target> <include>...): <target>'s files are
# compiled with the includes (as written in an #include line:
# "string/basic_buffer.h" or <gtest/gtest.h>) precompiled. CMake includes
# them from a header of its own that it marks as a system header, which
# would make the compilers keep quiet about every warning in them and in the
# templates they instantiate; the line marker of the wrapper written here
# (without flag 3: no system header) ends that, so that they warn as when
# included by hand.
function(velk_precompile_headers target)
  set(wrapper ${CMAKE_CURRENT_BINARY_DIR}/pch/${target}.h)
  set(text "// The precompiled headers of ${target} (cmake/Precompiled.cmake).\n# 3 \"${wrapper}\"\n")
  foreach(include IN LISTS ARGN)
    string(APPEND text "#include ${include}\n")
  endforeach()
  file(CONFIGURE OUTPUT ${wrapper} CONTENT "${text}")
  target_precompile_headers(${target} PRIVATE ${wrapper})
endfunction()

# Whether <file> is <wanted> (both paths) or includes it, directly or through
# other headers. A quoted include is looked for beside the file that names
# it, then in the project's include folders. Memoised per file in global
# properties.
function(velk_file_reaches file wanted out)
  set(key "velk_reaches_${wanted}_${file}")
  get_property(known GLOBAL PROPERTY "${key}" SET)
  if(known)
    get_property(result GLOBAL PROPERTY "${key}")
    set(${out} ${result} PARENT_SCOPE)
    return()
  endif()
  # An include cycle (which pragma once cuts at build time) ends here.
  set_property(GLOBAL PROPERTY "${key}" FALSE)
  set(result FALSE)
  if(file STREQUAL wanted)
    set(result TRUE)
  else()
    get_filename_component(folder ${file} DIRECTORY)
    file(STRINGS ${file} lines REGEX "^[ \t]*#[ \t]*include[ \t]*\"")
    foreach(line IN LISTS lines)
      string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*\"([^\"]+)\".*" "\\1" included "${line}")
      foreach(place ${folder} ${PROJECT_SOURCE_DIR}/lib ${PROJECT_SOURCE_DIR}/tool ${PROJECT_SOURCE_DIR}/bench
                    ${PROJECT_SOURCE_DIR}/tests)
        if(EXISTS ${place}/${included})
          velk_file_reaches(${place}/${included} ${wanted} reaches)
          if(reaches)
            set(result TRUE)
          endif()
          break()
        endif()
      endforeach()
      if(result)
        break()
      endif()
    endforeach()
  endif()
  set_property(GLOBAL PROPERTY "${key}" ${result})
  set(${out} ${result} PARENT_SCOPE)
endfunction()

# velk_precompile_included(<target> [REUSE <owner>] HEADERS <header>...):
# <target>'s files that include every header (paths) take them precompiled:
# its own, or with REUSE those of <owner>, a target with the same flags that
# precompiles the same headers; its other files parse what they include.
function(velk_precompile_included target)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "REUSE" "HEADERS")
  get_target_property(sources ${target} SOURCES)
  get_target_property(folder ${target} SOURCE_DIR)
  set(with "")
  set(without "")
  foreach(source IN LISTS sources)
    get_filename_component(source ${source} ABSOLUTE BASE_DIR ${folder})
    set(reaches_all TRUE)
    foreach(header IN LISTS arg_HEADERS)
      velk_file_reaches(${source} ${header} reaches)
      if(NOT reaches)
        set(reaches_all FALSE)
        break()
      endif()
    endforeach()
    if(reaches_all)
      list(APPEND with ${source})
    else()
      list(APPEND without ${source})
    endif()
  endforeach()
  if(NOT with)
    return()
  endif()
  if(arg_REUSE)
    target_precompile_headers(${target} REUSE_FROM ${arg_REUSE})
  else()
    set(includes "")
    foreach(header IN LISTS arg_HEADERS)
      list(APPEND includes "\"${header}\"")
    endforeach()
    velk_precompile_headers(${target} ${includes})
  endif()
  if(without)
    set_source_files_properties(${without} TARGET_DIRECTORY ${target} PROPERTIES SKIP_PRECOMPILE_HEADERS ON)
  endif()
endfunction()

# The library's and the tool's units.
if(VELK_PCH)
  set(velk_pch_strings ${PROJECT_SOURCE_DIR}/lib/string/basic_buffer.h)
  velk_precompile_included(velk HEADERS ${velk_pch_strings})
  velk_precompile_included(qorma_log2csv_scan HEADERS ${velk_pch_strings})
  velk_precompile_included(qorma_log2csv_unit REUSE qorma_log2csv_scan HEADERS ${velk_pch_strings})
endif()
