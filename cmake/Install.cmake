# The installable forms of the library, built from the objects of the velk
# object library (the form the tests and the tool link), and what
# `cmake --install` and CPack put where (<libdir> is lib/<multiarch>, e.g.
# lib/x86_64-linux-gnu, where the compiler names one):
#   <libdir>/libvelk.so.1.0.0 (SONAME libvelk.so.1)  Velk::velk, exports Velk only
#   <libdir>/libvelk.a                               Velk::velk_static, linked whole
#   include/velk/...                                 the public headers, lib/'s layout, and version.h
#   <libdir>/cmake/Velk/, <libdir>/pkgconfig/        the CMake package, velk.pc
#   bin/qorma-log2csv, share/man/man1/               the tool and its man page
# The install components are the Debian packages (cmake/Package.cmake):
# runtime (libvelk1), devel (libvelk-dev) and tool (qorma-log2csv).

# Debian's multiarch folder for the libraries under every prefix, where
# GNUInstallDirs gives it for /usr alone: the packages install to
# /usr/lib/<multiarch>, and a local install to <prefix>/lib/<multiarch>,
# which the loader, pkg-config and find_package search as well.
if(NOT DEFINED CMAKE_INSTALL_LIBDIR AND CMAKE_LIBRARY_ARCHITECTURE)
  set(CMAKE_INSTALL_LIBDIR "lib/${CMAKE_LIBRARY_ARCHITECTURE}" CACHE PATH "Object code libraries (LIBDIR)")
endif()
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

# One set of objects for every form: position-independent so that the
# shared library can be made from them. A program that links them directly
# loses nothing worth measuring: the linker turns their thread-local and
# GOT accesses back into direct ones.
set_target_properties(velk PROPERTIES POSITION_INDEPENDENT_CODE ON)

# The headers find each other as "string/basic_buffer.h", relative to the
# folder that holds the subsystem folders. A caller includes
# <velk/string/basic_buffer.h>; the headers' own includes are found through
# a quote-only search path, so that a folder of include/velk/ never stands
# in for a system header (include/velk/time/ beside <time.h>).
set(velk_install_include_options "-iquote$<INSTALL_PREFIX>/${CMAKE_INSTALL_INCLUDEDIR}/velk")

# --- Shared library ---------------------------------------------------------
add_library(velk_shared SHARED $<TARGET_OBJECTS:velk>)
set_target_properties(velk_shared PROPERTIES
  OUTPUT_NAME velk
  EXPORT_NAME velk
  VERSION ${PROJECT_VERSION}
  SOVERSION ${PROJECT_VERSION_MAJOR}
  LINKER_LANGUAGE CXX
  LINK_DEPENDS ${PROJECT_SOURCE_DIR}/cmake/velk.map)
target_link_options(velk_shared PRIVATE
  "LINKER:--version-script=${PROJECT_SOURCE_DIR}/cmake/velk.map"
  "LINKER:--no-undefined"
  "LINKER:--as-needed")
target_link_libraries(velk_shared PUBLIC Threads::Threads PRIVATE ${CMAKE_DL_LIBS})
target_include_directories(velk_shared INTERFACE
  $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/lib>
  $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
target_compile_options(velk_shared INTERFACE $<INSTALL_INTERFACE:${velk_install_include_options}>)
target_compile_features(velk_shared INTERFACE cxx_std_20)
add_library(Velk::velk ALIAS velk_shared)

# --- Static archive ---------------------------------------------------------
# A plain archive gives a program only the members it references, and the
# start-up code of the others would never run. Velk::velk_static links the
# archive whole, after the program's own objects, as the tool links the
# objects.
add_library(velk_static_archive STATIC $<TARGET_OBJECTS:velk>)
set_target_properties(velk_static_archive PROPERTIES
  OUTPUT_NAME velk
  EXPORT_NAME velk_static_archive
  LINKER_LANGUAGE CXX)
target_link_libraries(velk_static_archive INTERFACE Threads::Threads ${CMAKE_DL_LIBS})
# By its exported name, which the export writes unchanged into the genex.
add_library(Velk::velk_static_archive ALIAS velk_static_archive)

add_library(velk_static INTERFACE)
target_link_libraries(velk_static INTERFACE "$<LINK_LIBRARY:WHOLE_ARCHIVE,Velk::velk_static_archive>")
target_include_directories(velk_static INTERFACE
  $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/lib>
  $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
target_compile_options(velk_static INTERFACE $<INSTALL_INTERFACE:${velk_install_include_options}>)
target_compile_features(velk_static INTERFACE cxx_std_20)
add_library(Velk::velk_static ALIAS velk_static)

# --- Headers ----------------------------------------------------------------
# Every header of lib/ but those only the library's own units (and the
# tests) include: the regex engine's insides, the registry's locking, walks
# and text forms, the printf conversions, the seams the tests replace, and
# the system helpers behind the public classes. No installed header includes
# one of them; the install check compiles every installed header to see.
set(velk_private_headers
  io/dir_calls.h io/dir_mount_sources.h io/dir_steps.h io/dir_temp_sources.h io/path_walk.h io/sysfile_posix.h
  regex/rx_backref_shape.h regex/rx_byte_scan.h regex/rx_charset.h regex/rx_colour.h regex/rx_common.h
  regex/rx_context.h regex/rx_dfa.h regex/rx_dissect.h regex/rx_driver.h regex/rx_ends.h regex/rx_execute.h
  regex/rx_feasible.h regex/rx_lexer.h regex/rx_literal_pairs.h regex/rx_literal_shape.h regex/rx_nfa.h
  regex/rx_optimise.h regex/rx_parser.h regex/rx_prefilter.h regex/rx_prefilter_scan.h regex/rx_replace.h
  regex/rx_reverse.h regex/rx_thread_cache.h regex/rx_wide_classes.h
  rows/row_errors.h
  string/escape_table_rows.h string/sanitizer_build.h
  os/child_signals.h os/exclusive_create.h os/fatal_line.h os/system_file.h os/system_text.h
  process/exit_table.h process/process_spawn_child.h
  registry/reg_text_value.h registry/registry_lock.h registry/registry_tables.h registry/registry_walk.h
  string/float_format.h string/printf_args.h
  textconv/conv_selection.h textconv/conversion_steps.h textconv/encoding_rows.h textconv/settings_cache.h
  textconv/sys_default_conv.h
  thread/clock_probe.h thread/event_core.h thread/record_mark.h thread/sanitizer_sync.h thread/thread_imp.h)
file(GLOB_RECURSE velk_headers RELATIVE ${PROJECT_SOURCE_DIR}/lib CONFIGURE_DEPENDS
  ${PROJECT_SOURCE_DIR}/lib/*.h ${PROJECT_SOURCE_DIR}/lib/*.inc ${PROJECT_SOURCE_DIR}/lib/*.tpp)
list(REMOVE_ITEM velk_headers ${velk_private_headers})
foreach(header IN LISTS velk_headers)
  get_filename_component(folder ${header} DIRECTORY)
  install(FILES lib/${header} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/velk/${folder} COMPONENT devel)
endforeach()
# The generated version header is installed beside them (the reference reads
# it too).
set(velk_version_header ${PROJECT_BINARY_DIR}/include/velk/version.h)
install(FILES ${velk_version_header} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/velk COMPONENT devel)

# --- Libraries, tool, man page ----------------------------------------------
install(TARGETS velk_shared EXPORT VelkTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime NAMELINK_COMPONENT devel)
install(TARGETS velk_static_archive velk_static EXPORT VelkTargets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT devel)
# CMake strips programs and shared libraries (`cmake --install --strip`,
# CPACK_STRIP_FILES for the packages) but not archives: without this the
# archive keeps its debug sections, some 108 of its 115 MB, and a program
# linked from it carries them along (40 MB for a few calls, 2 without). As
# distributions' packaging does, its debug sections go and its symbol
# table stays, so that it links as before.
install(CODE "
  if(CMAKE_INSTALL_DO_STRIP)
    set(velk_archive_dir \"${CMAKE_INSTALL_LIBDIR}\")
    if(NOT IS_ABSOLUTE \"\${velk_archive_dir}\")
      set(velk_archive_dir \"\${CMAKE_INSTALL_PREFIX}/\${velk_archive_dir}\")
    endif()
    execute_process(COMMAND \"${CMAKE_STRIP}\" --strip-debug --enable-deterministic-archives
                            \"\$ENV{DESTDIR}\${velk_archive_dir}/$<TARGET_FILE_NAME:velk_static_archive>\"
                    COMMAND_ERROR_IS_FATAL ANY)
  endif()" COMPONENT devel)
# The tool as built in the tree, from the objects: its unit must start
# before every library unit, which a program that loads libvelk.so cannot
# have (the loader starts a library before the program).
install(TARGETS qorma-log2csv RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT tool)
# Man pages are installed compressed.
execute_process(COMMAND gzip -9nc ${PROJECT_SOURCE_DIR}/tool/qorma-log2csv.1
                OUTPUT_FILE ${PROJECT_BINARY_DIR}/qorma-log2csv.1.gz COMMAND_ERROR_IS_FATAL ANY)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/tool/qorma-log2csv.1)
install(FILES ${PROJECT_BINARY_DIR}/qorma-log2csv.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT tool)

# --- CMake package and pkg-config -------------------------------------------
set(velk_cmake_dir ${CMAKE_INSTALL_LIBDIR}/cmake/Velk)
install(EXPORT VelkTargets NAMESPACE Velk:: DESTINATION ${velk_cmake_dir} COMPONENT devel)
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/VelkConfig.cmake.in ${PROJECT_BINARY_DIR}/VelkConfig.cmake
  INSTALL_DESTINATION ${velk_cmake_dir})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/VelkConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/VelkConfig.cmake ${PROJECT_BINARY_DIR}/VelkConfigVersion.cmake
  DESTINATION ${velk_cmake_dir} COMPONENT devel)

# The prefix is written in when installing, so that a package or a
# `cmake --install --prefix` elsewhere gets its own.
set(VELK_PC_PREFIX "@prefix@")
configure_file(${PROJECT_SOURCE_DIR}/cmake/velk.pc.in ${PROJECT_BINARY_DIR}/velk.pc.in @ONLY)
configure_file(${PROJECT_SOURCE_DIR}/cmake/velk-static.pc.in ${PROJECT_BINARY_DIR}/velk-static.pc.in @ONLY)
install(CODE "
  foreach(form velk velk-static)
    file(READ \"${PROJECT_BINARY_DIR}/\${form}.pc.in\" text)
    string(REPLACE \"@prefix@\" \"\${CMAKE_INSTALL_PREFIX}\" text \"\${text}\")
    file(WRITE \"${PROJECT_BINARY_DIR}/pc/\${form}.pc\" \"\${text}\")
  endforeach()" COMPONENT devel)
install(FILES ${PROJECT_BINARY_DIR}/pc/velk.pc ${PROJECT_BINARY_DIR}/pc/velk-static.pc
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT devel)

include(${PROJECT_SOURCE_DIR}/cmake/Package.cmake)
