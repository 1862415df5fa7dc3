# One library per package folder under src/, built from every .cpp file in
# it (and in the SUBDIRS it names); one test program per folder under
# tests/. The libraries are static unless the build folder sets
# BUILD_SHARED_LIBS, as the test command's folders do: there each of the
# many test programs would otherwise carry its own copy of most of the code.
function(tavix_package name)
  cmake_parse_arguments(ARG "" "" "DEPS;SUBDIRS" ${ARGN})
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
  set_property(GLOBAL APPEND PROPERTY TAVIX_LIBRARIES tavix_${name})
  target_include_directories(tavix_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(tavix_${name} PUBLIC ${ARG_DEPS})
endfunction()

# RACES names the files (relative to the folder) that hold the tests of
# racing threads: a ThreadSanitizer build runs only those (scripts/test.sh
# names them) and compiles only their files, not the whole program.
function(tavix_tests name)
  cmake_parse_arguments(ARG "" "UBSAN_SUPPRESSIONS" "DEPS;RACES" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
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
  set(extra)
  if(ARG_UBSAN_SUPPRESSIONS)
    list(APPEND extra ENVIRONMENT_MODIFICATION
         "UBSAN_OPTIONS=string_append::suppressions=${CMAKE_CURRENT_SOURCE_DIR}/${ARG_UBSAN_SUPPRESSIONS}")
  endif()
  gtest_discover_tests(test_${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
                       PROPERTIES TIMEOUT 300 ENVIRONMENT "TAVIX_SOURCE_DIR=${PROJECT_SOURCE_DIR}" ${extra})
endfunction()
