# mq_library(NAME DIR <dir> DEPS <libs...> [TEST_DEPS <libs...>])
# Every .cpp in DIR (not recursing, *_test.cpp excluded) forms the library; every *_test.cpp forms
# one GoogleTest binary NAME_test registered with CTest.
function(mq_library name)
  cmake_parse_arguments(A "" "DIR" "DEPS;TEST_DEPS" ${ARGN})
  if(NOT A_DIR)
    set(A_DIR ${CMAKE_CURRENT_SOURCE_DIR})
  endif()
  file(GLOB srcs CONFIGURE_DEPENDS ${A_DIR}/*.cpp)
  file(GLOB tests CONFIGURE_DEPENDS ${A_DIR}/*_test.cpp)
  list(REMOVE_ITEM srcs ${tests} "")
  add_library(${name} STATIC ${srcs})
  target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${A_DEPS})
  if(tests)
    add_executable(${name}_test ${tests})
    target_link_libraries(${name}_test PRIVATE ${name} ${A_TEST_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
    set_target_properties(${name}_test PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
    add_test(NAME ${name} COMMAND ${name}_test)
    set_tests_properties(${name} PROPERTIES ENVIRONMENT "MQ_SOURCE_DIR=${CMAKE_SOURCE_DIR};MQ_BIN_DIR=${CMAKE_BINARY_DIR}/bin")
  endif()
endfunction()

# mq_module(NAME SOURCES <files...> DEPS <libs...>)
# A module (base/module.h): a shared library of ours loaded on first use from lib in the program's
# folder, as NAME.so (bin/lib; tests/, bench/ and tools/ reach it through a link). It holds only its own code and its third-party libraries; everything but
# mqModuleTable stays hidden, and every symbol must resolve at link time.
function(mq_module name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  add_library(mqmod_${name} MODULE ${A_SOURCES})
  set_target_properties(mqmod_${name} PROPERTIES PREFIX "" OUTPUT_NAME ${name}
    LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin/lib
    CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)
  target_include_directories(mqmod_${name} PRIVATE ${CMAKE_SOURCE_DIR})
  target_link_libraries(mqmod_${name} PRIVATE ${A_DEPS})
  target_link_options(mqmod_${name} PRIVATE -Wl,-z,defs -Wl,--as-needed)
endfunction()

# mq_uses_modules(TARGET <names...>): whatever builds TARGET (or links it) builds those modules too.
function(mq_uses_modules target)
  foreach(m ${ARGN})
    add_dependencies(${target} mqmod_${m})
  endforeach()
endfunction()

# mq_link_static(<imported target> STATIC <names...> [SHARED <names...>])
# The imported target links lib<name>.a for each STATIC name, in the order given (a library before
# what it needs), then the SHARED ones. Every shared library is one more for the loader to map and
# bind at the start of each of our programs, and most of these serve only a few calls. Libraries
# whose state our code shares with a module's (GLib's types and loop, X11's connections) stay
# shared; the codecs and parsers here hand nothing of theirs across. The archives' symbols stay out
# of the dynamic table (-rdynamic exports ours, for stacks), so where a module's libraries load
# their own shared copy (poppler's libpng, fontconfig's expat) that copy is never bound to ours.
function(mq_link_static target)
  cmake_parse_arguments(A "" "" "STATIC;SHARED" ${ARGN})
  set(items)
  set(hidden)
  foreach(l ${A_STATIC})
    find_library(mq_static_${l} NAMES lib${l}.a REQUIRED)
    list(APPEND items ${mq_static_${l}})
    list(APPEND hidden lib${l}.a)
  endforeach()
  list(APPEND items ${A_SHARED})
  list(JOIN hidden ":" hiddenList)
  get_target_property(type ${target} TYPE)
  if(NOT type STREQUAL "INTERFACE_LIBRARY")
    # A found library (find_package) names its file itself.
    list(POP_FRONT items first)
    set_target_properties(${target} PROPERTIES IMPORTED_LOCATION ${first})
  endif()
  set_target_properties(${target} PROPERTIES INTERFACE_LINK_LIBRARIES "${items}")
  set_property(TARGET ${target} APPEND PROPERTY INTERFACE_LINK_OPTIONS "LINKER:--exclude-libs,${hiddenList}")
endfunction()
