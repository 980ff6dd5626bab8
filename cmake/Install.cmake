# Installation. `cmake --install BUILD --prefix P` gives P/bin/ndi-track and P/bin/ndi-sim, the plugin
# module and the host libraries it and the runner use in P/lib/ndi-track (where the runner looks for
# the module, beside itself), the sample tool definitions in P/share/ndi-track/roms, the manual pages
# in P/share/man/man1, the plugin's public headers in P/include/ZentarikNDI and the Python module in
# P/lib/python3/dist-packages/zentarik_ndi (python/CMakeLists.txt). `cpack -G DEB` in the
# build folder packs the same (scripts/package-deb.sh).

set(ZNDI_INSTALL_LIBDIR lib/ndi-track)

foreach(library IN ITEMS ZentarikCore ZentarikLib ZentarikStream)
  if(TARGET ${library})
    set_target_properties(${library} PROPERTIES INSTALL_RPATH "$ORIGIN")
    install(TARGETS ${library} LIBRARY DESTINATION ${ZNDI_INSTALL_LIBDIR})
  endif()
endforeach()
if(TARGET ZentarikNDIPlugin)
  set_target_properties(ZentarikNDIPlugin PROPERTIES INSTALL_RPATH "$ORIGIN")
  install(TARGETS ZentarikNDIPlugin LIBRARY DESTINATION ${ZNDI_INSTALL_LIBDIR})
endif()

# What host-side code reads of the plugin (snapshot components, link state, hooks).
install(DIRECTORY ${CMAKE_SOURCE_DIR}/include/ZentarikNDI DESTINATION include)

set(man_pages "")
# Debian's help2man makes the pages from --help and --version, with the sections --help has not (EXIT
# STATUS, FILES, SEE ALSO) from docs/man/PROGRAM.h2m.
find_program(ZNDI_HELP2MAN help2man)
# Made by running the program: not in sanitizer or fuzzing builds, whose programs are not installed.
function(zndi_man_page program summary)
  if(ZNDI_SANITIZE OR ZNDI_FUZZ)
    return()
  endif()
  if(NOT ZNDI_HELP2MAN)
    message(STATUS "help2man not found (scripts/install-deps.sh installs it): no manual page of ${program}")
    return()
  endif()
  file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/share/man/man1)
  set(page ${CMAKE_BINARY_DIR}/share/man/man1/${program}.1)
  set(include ${CMAKE_SOURCE_DIR}/docs/man/${program}.h2m)
  add_custom_command(OUTPUT ${page}
    COMMAND ${CMAKE_COMMAND} -DHELP2MAN=${ZNDI_HELP2MAN} -DPROGRAM=$<TARGET_FILE:${program}> "-DSUMMARY=${summary}"
            -DINCLUDE=${include} -DOUTPUT=${page} -P ${CMAKE_SOURCE_DIR}/cmake/ManPage.cmake
    DEPENDS ${program} ${CMAKE_SOURCE_DIR}/cmake/ManPage.cmake ${include}
    COMMENT "Manual page of ${program}"
    VERBATIM)
  set(man_pages ${man_pages} ${page} PARENT_SCOPE)
  install(FILES ${page} DESTINATION share/man/man1)
endfunction()

if(TARGET ndi-track)
  set_target_properties(ndi-track PROPERTIES INSTALL_RPATH "$ORIGIN/../${ZNDI_INSTALL_LIBDIR}")
  install(TARGETS ndi-track RUNTIME DESTINATION bin)
  install(FILES ${CMAKE_SOURCE_DIR}/tests/data/roms/tool_8700339.rom ${CMAKE_SOURCE_DIR}/tests/data/roms/tool_8700340.rom
                ${CMAKE_SOURCE_DIR}/tests/data/roms/tool_8700449.rom
          DESTINATION share/ndi-track/roms)
  zndi_man_page(ndi-track "stream tool poses from NDI tracking systems through the ZentarikNDIPlugin module")
endif()
if(TARGET ndi-sim)
  install(TARGETS ndi-sim RUNTIME DESTINATION bin)
  zndi_man_page(ndi-sim "simulated NDI tracking system on a loopback port or a pseudo-terminal")
endif()
if(man_pages)
  add_custom_target(man_pages ALL DEPENDS ${man_pages})
endif()

set(CPACK_PACKAGE_NAME ndi-track)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "NDI tracking plugin for the Zentarik host, its runner ndi-track and simulator ndi-sim")
set(CPACK_PACKAGE_CONTACT "Zentarik <support@zentarik.invalid>")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION science)
# The package's dependencies (Qt, OpenIGTLink, the C++ runtime) from the binaries' own.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# What dpkg-shlibdeps cannot see: the Python module's interpreter and numpy (python/CMakeLists.txt).
get_property(zndi_deb_depends GLOBAL PROPERTY ZNDI_DEB_DEPENDS)
if(zndi_deb_depends)
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "${zndi_deb_depends}")
endif()
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${CMAKE_BINARY_DIR}/lib)
include(CPack)
