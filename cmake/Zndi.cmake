# Project-wide helpers.

# Warnings for our own targets (not for generated or third-party code).
function(zndi_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic)
  if(ZNDI_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()

# zndi_add_test(NAME name SOURCES ... [LIBS ...] [LABELS ...] [TIMEOUT seconds])
# One GoogleTest executable; each test case becomes a CTest test.
# Label 'threads' marks tests that exercise threads (also run under ThreadSanitizer);
# label 'e2e' marks whole-system runs.
function(zndi_add_test)
  cmake_parse_arguments(T "" "NAME;TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  if(ZNDI_THREAD_TESTS_ONLY AND NOT "threads" IN_LIST T_LABELS)
    return()
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  add_executable(${T_NAME} ${T_SOURCES})
  zndi_warnings(${T_NAME})
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
  target_compile_definitions(${T_NAME} PRIVATE ZNDI_TEST_DATA_DIR="${CMAKE_SOURCE_DIR}/tests/data"
                                               ZNDI_BIN_DIR="${CMAKE_BINARY_DIR}/bin"
                                               ZNDI_LIB_DIR="${CMAKE_BINARY_DIR}/lib")
  # The property list is flattened on its way to the discovered tests, so an empty LABELS value
  # would shift it and a list would lose all but its first entry: labels travel as one
  # comma-joined label ("e2e,threads"), which `ctest -L threads` still matches.
  set(props TIMEOUT ${T_TIMEOUT} ENVIRONMENT "QT_QPA_PLATFORM=offscreen")
  if(T_LABELS)
    string(REPLACE ";" "," label "${T_LABELS}")
    list(APPEND props LABELS "${label}")
  endif()
  gtest_discover_tests(${T_NAME}
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 60
    PROPERTIES ${props})
endfunction()

# The OpenIGTLink library (Debian: libopenigtlink-dev) as the target OpenIGTLink::OpenIGTLink, when
# installed. Its package names include and library folders only, so the target is made here.
function(zndi_find_openigtlink)
  if(TARGET OpenIGTLink::OpenIGTLink)
    return()
  endif()
  find_package(OpenIGTLink QUIET)
  if(NOT OpenIGTLink_FOUND)
    return()
  endif()
  find_library(ZNDI_OPENIGTLINK_LIBRARY NAMES ${OpenIGTLink_LIBRARIES} HINTS ${OpenIGTLink_LIBRARY_DIRS})
  if(NOT ZNDI_OPENIGTLINK_LIBRARY)
    return()
  endif()
  add_library(OpenIGTLink::OpenIGTLink UNKNOWN IMPORTED GLOBAL)
  set_target_properties(OpenIGTLink::OpenIGTLink PROPERTIES IMPORTED_LOCATION ${ZNDI_OPENIGTLINK_LIBRARY})
  # SYSTEM: the library's headers are not held to our warnings.
  target_include_directories(OpenIGTLink::OpenIGTLink SYSTEM INTERFACE ${OpenIGTLink_INCLUDE_DIRS})
endfunction()

# ITK's MetaIO library (Debian: libinsighttoolkit5-dev) as the target ITK::MetaIO, when installed: the
# tests read the runner's sequence files back with it. Found by hand: ITK's own package config wants
# every ITK module's files present.
function(zndi_find_itk_metaio)
  if(TARGET ITK::MetaIO)
    return()
  endif()
  find_path(ZNDI_ITK_INCLUDE_DIR metaImage.h PATH_SUFFIXES ITK-5.3 ITK-5.2 ITK-5.1)
  find_library(ZNDI_ITK_METAIO_LIBRARY NAMES ITKMetaIO-5.3 ITKMetaIO-5.2 ITKMetaIO-5.1)
  if(NOT ZNDI_ITK_INCLUDE_DIR OR NOT ZNDI_ITK_METAIO_LIBRARY)
    return()
  endif()
  find_package(ZLIB QUIET)
  add_library(ITK::MetaIO UNKNOWN IMPORTED GLOBAL)
  set_target_properties(ITK::MetaIO PROPERTIES IMPORTED_LOCATION ${ZNDI_ITK_METAIO_LIBRARY})
  target_include_directories(ITK::MetaIO SYSTEM INTERFACE ${ZNDI_ITK_INCLUDE_DIR})
  if(TARGET ZLIB::ZLIB)
    target_link_libraries(ITK::MetaIO INTERFACE ZLIB::ZLIB)
  endif()
endfunction()
