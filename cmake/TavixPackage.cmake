# One library per package folder under src/, built from every .cpp file in
# it (and in the SUBDIRS it names); one test program per folder under
# tests/ (the gateway's: one per area). The libraries are static unless the build folder sets
# BUILD_SHARED_LIBS, as the test command's folders do: there each of the
# many test programs would otherwise carry its own copy of most of the code.
#
# APART names files (relative to the folder) that a one-file build compiles
# on their own beside the library's one file: each takes long enough to
# compile that, inside the one file, it would keep a build on many
# processors waiting on that file alone.
function(tavix_package name)
  cmake_parse_arguments(ARG "" "" "DEPS;SUBDIRS;APART" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  foreach(dir IN LISTS ARG_SUBDIRS)
    file(GLOB more CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/*.cpp)
    list(APPEND sources ${more})
  endforeach()
  if(NOT sources)
    # A package of headers only (or one still being written).
    add_library(tavix_${name} INTERFACE)
    target_include_directories(tavix_${name} INTERFACE ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(tavix_${name} INTERFACE ${ARG_DEPS})
    return()
  endif()
  add_library(tavix_${name} ${sources})
  foreach(file IN LISTS ARG_APART)
    if(NOT EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${file})
      message(FATAL_ERROR "tavix_package(${name}): no file ${file} to compile apart")
    endif()
    set_source_files_properties(${file} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
  endforeach()
  # The deferred call would read ${name} only when it runs.
  cmake_language(EVAL CODE "cmake_language(DEFER CALL tavix_file_check [[tavix_${name}]])")
  target_include_directories(tavix_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(tavix_${name} PUBLIC ${ARG_DEPS})
endfunction()

# RACES names the files (relative to the folder) that hold the tests of
# racing threads: a ThreadSanitizer build runs only those (scripts/test.sh
# names them) and compiles only their files, not the whole program.
# RECURSE takes the .cpp files of the folders below too.
function(tavix_tests name)
  cmake_parse_arguments(ARG "RECURSE" "UBSAN_SUPPRESSIONS" "DEPS;RACES" ${ARGN})
  if(ARG_RECURSE)
    file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  else()
    file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  endif()
  if(TAVIX_TSAN)
    if(NOT ARG_RACES)
      return()
    endif()
    list(TRANSFORM ARG_RACES PREPEND ${CMAKE_CURRENT_SOURCE_DIR}/ OUTPUT_VARIABLE sources)
  endif()
  if(NOT sources)
    return()
  endif()
  add_executable(test_${name} ${sources})
  target_include_directories(test_${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(test_${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  target_compile_definitions(test_${name} PRIVATE TAVIX_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
                                                  TAVIX_BINARY_DIR="${PROJECT_BINARY_DIR}")
  set(properties "TIMEOUT 900 ENVIRONMENT [[TAVIX_SOURCE_DIR=${PROJECT_SOURCE_DIR}]]")
  if(ARG_UBSAN_SUPPRESSIONS)
    string(APPEND properties " ENVIRONMENT_MODIFICATION [[UBSAN_OPTIONS=string_append::suppressions="
           "${CMAKE_CURRENT_SOURCE_DIR}/${ARG_UBSAN_SUPPRESSIONS}]]")
  endif()
  tavix_suite_tests(test_${name} "${properties}")
endfunction()

# One test entry per suite of TARGET (a GoogleTest program), listed when
# ctest runs, with PROPERTIES (set_tests_properties arguments) on each. A
# process per suite rather than per test: each start of a test program
# built with the sanitizers and linked to the shared libraries costs one to
# three processor-seconds (the loader relocates millions of words of
# sanitizer data), which for 850 tests was most of the C++ tests' processor
# time. A suite's tests then share a process, as they do whenever the
# program runs whole.
function(tavix_suite_tests target properties)
  set(program "$<TARGET_FILE:${target}>")
  configure_file(${PROJECT_SOURCE_DIR}/cmake/suite_tests.cmake.in
                 ${CMAKE_CURRENT_BINARY_DIR}/${target}_suites.cmake.in @ONLY)
  file(GENERATE OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/${target}_suites.cmake
       INPUT ${CMAKE_CURRENT_BINARY_DIR}/${target}_suites.cmake.in)
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${CMAKE_CURRENT_BINARY_DIR}/${target}_suites.cmake)
endfunction()

# A one-file build hides a missing include or declaration that an earlier
# file of the same library supplies. Target tavix_file_check compiles each
# file of the libraries on its own with their flags, front end only
# (-fsyntax-only: no code, so a small part of a compile), which catches such
# a file in a unity build folder without a second, file-by-file build.
add_custom_target(tavix_file_check)

# Adds LIB's files to tavix_file_check. Runs once LIB's folder is read
# whole (tavix_package defers it), so that links added after the library
# count; the imported targets they name are seen in that folder only.
function(tavix_file_check lib)
  if(NOT CMAKE_UNITY_BUILD)
    # The build itself compiles each file on its own.
    return()
  endif()
  get_target_property(dir ${lib} SOURCE_DIR)
  get_target_property(listed ${lib} SOURCES)
  get_target_property(batch ${lib} UNITY_BUILD_BATCH_SIZE)
  # The one-file build takes the files in this order, in batches of `batch`
  # (0: all in one); the first file of a batch has nothing before it, so
  # only the others need the check.
  set(sources)
  set(index 0)
  foreach(source IN LISTS listed)
    if(NOT IS_ABSOLUTE ${source})
      set(source ${dir}/${source})
    endif()
    if(NOT source MATCHES "\\.(cpp|cc|cxx)$")
      continue()
    endif()
    # A file compiled apart is compiled on its own already.
    get_source_file_property(apart ${source} SKIP_UNITY_BUILD_INCLUSION)
    if(apart)
      continue()
    endif()
    if(batch GREATER 0)
      math(EXPR position "${index} % ${batch}")
    else()
      set(position ${index})
    endif()
    if(position GREATER 0)
      list(APPEND sources ${source})
    endif()
    math(EXPR index "${index} + 1")
  endforeach()
  if(NOT sources)
    return()
  endif()
  add_library(${lib}_alone OBJECT EXCLUDE_FROM_ALL ${sources})
  foreach(property LINK_LIBRARIES INCLUDE_DIRECTORIES COMPILE_DEFINITIONS COMPILE_OPTIONS)
    get_target_property(value ${lib} ${property})
    if(NOT value)
      set(value)
    endif()
    set_property(TARGET ${lib}_alone PROPERTY ${property} ${value})
  endforeach()
  target_compile_options(${lib}_alone PRIVATE -fsyntax-only)
  # The compiler writes no object with -fsyntax-only; the launcher leaves an
  # empty one so that the build tool checks a file again only when it or a
  # header it reads changes. No compiler cache: it keeps nothing of a run
  # that writes nothing.
  set_target_properties(${lib}_alone PROPERTIES UNITY_BUILD OFF CXX_COMPILER_LAUNCHER
                                                ${PROJECT_SOURCE_DIR}/cmake/syntax_only.sh)
  add_dependencies(tavix_file_check ${lib}_alone)
endfunction()
