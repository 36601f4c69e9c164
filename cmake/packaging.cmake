# Installation (`cmake --install`, with --prefix and DESTDIR) and the Debian package
# (`cpack -G DEB` in the build directory). Installs the two programs, their manual pages,
# the README and the bash completion, and the library's parts (cmake/library.cmake);
# nothing of the tests or benchmarks.
include(GNUInstallDirs)

install(TARGETS torvek RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
if(TARGET torvek-sim)
  install(TARGETS torvek-sim RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()
# A stripped install (the package's, or --strip) also drops the compilers' identification
# strings, as Debian's own packages are stripped.
if(CMAKE_OBJCOPY)
  install(CODE "
    if(CMAKE_INSTALL_DO_STRIP)
      foreach(bin torvek torvek-sim)
        set(path \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/\${bin}\")
        if(EXISTS \"\${path}\")
          execute_process(COMMAND \"${CMAKE_OBJCOPY}\" --remove-section=.comment \"\${path}\")
        endif()
      endforeach()
    endif()")
endif()

# Manual pages go in compressed with gzip -9n, as Debian wants them (and man reads them so
# everywhere); -n leaves out the name and time stamp so the package is reproducible.
find_program(TORVEK_GZIP gzip)
set(TORVEK_MAN_PAGES torvek.1 torvek-sim.1)
set(man_installed)
foreach(page ${TORVEK_MAN_PAGES})
  set(source ${CMAKE_SOURCE_DIR}/man/${page})
  if(TORVEK_GZIP)
    set(out ${CMAKE_BINARY_DIR}/man/${page}.gz)
    add_custom_command(OUTPUT ${out}
      COMMAND ${CMAKE_COMMAND} -E copy ${source} ${CMAKE_BINARY_DIR}/man/${page}
      COMMAND ${TORVEK_GZIP} -9nf ${CMAKE_BINARY_DIR}/man/${page}
      DEPENDS ${source} VERBATIM)
    list(APPEND man_installed ${out})
  else()
    list(APPEND man_installed ${source})
  endif()
endforeach()

# The package's own documents: the copyright file and the Debian changelog.
set(TORVEK_DEB_RELEASE 1 CACHE STRING "Debian revision of the package (the N of 1.01-N)")
set(TORVEK_MAINTAINER "TORVEK maintainers <maintainers@users.noreply.c-seed-48d65826.example>"
  CACHE STRING "Maintainer field of the Debian package")
set(TORVEK_DEB_VERSION ${PROJECT_VERSION}-${TORVEK_DEB_RELEASE})
configure_file(${CMAKE_SOURCE_DIR}/packaging/changelog.Debian.in
  ${CMAKE_BINARY_DIR}/packaging/changelog.Debian @ONLY)
set(package_docs ${CMAKE_SOURCE_DIR}/packaging/copyright)
if(TORVEK_GZIP)
  set(changelog_gz ${CMAKE_BINARY_DIR}/packaging/changelog.Debian.gz)
  add_custom_command(OUTPUT ${changelog_gz}
    COMMAND ${TORVEK_GZIP} -9nkf ${CMAKE_BINARY_DIR}/packaging/changelog.Debian
    DEPENDS ${CMAKE_BINARY_DIR}/packaging/changelog.Debian VERBATIM)
  list(APPEND package_docs ${changelog_gz})
endif()
add_custom_target(torvek_docs ALL DEPENDS ${man_installed} ${package_docs})

install(FILES ${man_installed} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${CMAKE_SOURCE_DIR}/README.md DESTINATION ${CMAKE_INSTALL_DOCDIR})

# Where bash-completion looks, relative to the prefix so that --prefix and DESTDIR work:
# its pkg-config file's directory under our prefix, else the usual place.
set(completion_dir ${CMAKE_INSTALL_DATADIR}/bash-completion/completions)
find_program(TORVEK_PKG_CONFIG NAMES pkg-config pkgconf)
if(TORVEK_PKG_CONFIG)
  execute_process(
    COMMAND ${TORVEK_PKG_CONFIG} --define-variable=prefix=${CMAKE_INSTALL_PREFIX}
            --define-variable=datadir=${CMAKE_INSTALL_FULL_DATADIR}
            --variable=completionsdir bash-completion
    OUTPUT_VARIABLE found OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE status ERROR_QUIET)
  if(status EQUAL 0 AND found MATCHES "^${CMAKE_INSTALL_PREFIX}/(.+)$")
    set(completion_dir ${CMAKE_MATCH_1})
  endif()
endif()
set(TORVEK_BASH_COMPLETION_DIR ${completion_dir} CACHE STRING
  "Directory for the bash completion, relative to the install prefix")
install(FILES ${CMAKE_SOURCE_DIR}/completion/torvek DESTINATION ${TORVEK_BASH_COMPLETION_DIR})

# Only the package carries these; a plain `cmake --install` leaves them out.
install(FILES ${package_docs} DESTINATION ${CMAKE_INSTALL_DOCDIR}
  COMPONENT debian EXCLUDE_FROM_ALL)

# Checks of the manual pages and the completion that need no package.
if(BUILD_TESTING OR NOT DEFINED BUILD_TESTING)
  add_test(NAME man_pages_lint COMMAND bash ${CMAKE_SOURCE_DIR}/scripts/man-lint.sh)
  add_test(NAME bash_completion COMMAND bash ${CMAKE_SOURCE_DIR}/tests/completion/completion_test.sh)
  set_tests_properties(man_pages_lint bash_completion PROPERTIES TIMEOUT 120)
  # --port completes from this build's torvek --list-ports.
  set_tests_properties(bash_completion PROPERTIES ENVIRONMENT "PATH=${CMAKE_BINARY_DIR}:$ENV{PATH}")
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME torvek)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "TORVEK")
set(CPACK_PACKAGE_CONTACT ${TORVEK_MAINTAINER})
# The summary is each description's first line: CPack would put a common one before them all.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
"programmer for the Zilog Z86E02/E04/E08 OTP microcontrollers
TORVEK drives a serial-attached programmer for the Zilog Z86E02 (512 bytes),
Z86E04 (1 KB) and Z86E08 (2 KB) one-time-programmable microcontrollers.
The full-screen text-mode program keeps the chip's code in a 4 KB buffer,
shows and edits it as a hexadecimal dump, loads and saves Intel HEX and
binary files, and runs the device operations over a serial port at 9600
baud: blank test, write with read-back check and option bits, read,
compare and checksums. A batch mode runs the same operations from scripts,
Makefiles and production lines.
.
The package also holds torvek-sim, an emulated programmer on a
pseudo-terminal for trying the program and rehearsing faults without
hardware.")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${TORVEK_MAINTAINER})
set(CPACK_DEBIAN_PACKAGE_SECTION electronics)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_RELEASE ${TORVEK_DEB_RELEASE})
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
  OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
# The packages are split as Debian splits a library: torvek (the default install but the
# library's parts, and the package-only documents), libtorvek1 (the shared library),
# libtorvek-dev (its header, pkg-config file and link) and python3-torvek (the module).
# Each of the three carries the copyright file and the changelog in a folder of its own.
set(TORVEK_LIBRARY_PACKAGES lib:libtorvek1 dev:libtorvek-dev python:python3-torvek)
foreach(entry ${TORVEK_LIBRARY_PACKAGES})
  string(REPLACE ":" ";" entry ${entry})
  list(GET entry 0 group)
  list(GET entry 1 name)
  install(FILES ${package_docs} DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${name}
    COMPONENT ${group}-docs EXCLUDE_FROM_ALL)
endforeach()
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_GROUPING ONE_PER_GROUP)
set(CPACK_COMPONENTS_ALL Unspecified debian library lib-docs development dev-docs python python-docs)
set(CPACK_DEBIAN_PACKAGE_SOURCE torvek)
set(CPACK_DEBIAN_PROGRAM_PACKAGE_NAME torvek)
set(CPACK_DEBIAN_PROGRAM_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_LIB_PACKAGE_NAME libtorvek1)
set(CPACK_DEBIAN_LIB_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_LIB_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)  # only libtorvek1 has a shared library
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")  # later versions keep the ABI of .so.1
# The ldconfig trigger, as Debian's own libraries have it, instead of CPack's ldconfig calls
# (taken out again after the build), and the symbols file of every call with the version
# that brought it (library_exports checks it against the library).
set(CPACK_DEBIAN_LIB_PACKAGE_CONTROL_EXTRA ${CMAKE_SOURCE_DIR}/packaging/libtorvek1/triggers
  ${CMAKE_SOURCE_DIR}/packaging/libtorvek1/symbols)
set(CPACK_POST_BUILD_SCRIPTS ${CMAKE_SOURCE_DIR}/packaging/drop-ldconfig-calls.cmake)
set(CPACK_DEBIAN_LIB_DESCRIPTION "Zilog Z86E02/E04/E08 OTP programmer library
libtorvek drives the serial-attached programmer of the torvek program for
the Zilog Z86E02, Z86E04 and Z86E08 one-time-programmable microcontrollers
from a program of one's own: blank test, write with read-back check and
option bits, verify, read and checksum over a zone, with progress
callbacks, cancellation and named return codes.
.
This package holds the shared library.")
set(CPACK_DEBIAN_DEV_PACKAGE_NAME libtorvek-dev)
set(CPACK_DEBIAN_DEV_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS "libtorvek1 (= ${TORVEK_DEB_VERSION})")
set(CPACK_DEBIAN_DEV_DESCRIPTION "Zilog Z86E02/E04/E08 OTP programmer library (development files)
libtorvek drives the serial-attached programmer of the torvek program for
the Zilog Z86E02, Z86E04 and Z86E08 one-time-programmable microcontrollers
from a program of one's own.
.
This package holds the C header (usable from C and C++) and the
pkg-config file.")
set(CPACK_DEBIAN_PYTHON_PACKAGE_NAME python3-torvek)
set(CPACK_DEBIAN_PYTHON_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PYTHON_PACKAGE_SECTION python)
set(CPACK_DEBIAN_PYTHON_PACKAGE_ARCHITECTURE all)
set(CPACK_DEBIAN_PYTHON_PACKAGE_DEPENDS "python3:any, libtorvek1 (>= ${TORVEK_DEB_VERSION})")
set(CPACK_DEBIAN_PYTHON_DESCRIPTION "Zilog Z86E02/E04/E08 OTP programmer (Python 3 module)
The torvek module drives the serial-attached programmer of the torvek
program for the Zilog Z86E02, Z86E04 and Z86E08 one-time-programmable
microcontrollers from Python: a Programmer per port, as a context
manager, with progress callbacks, cancellation from another thread and
an exception for every failure. It calls libtorvek through ctypes.")
include(CPack)
cpack_add_component_group(program)
cpack_add_component_group(lib)
cpack_add_component_group(dev)
cpack_add_component_group(python)
cpack_add_component(Unspecified GROUP program)
cpack_add_component(debian GROUP program)
cpack_add_component(library GROUP lib)
cpack_add_component(lib-docs GROUP lib)
cpack_add_component(development GROUP dev)
cpack_add_component(dev-docs GROUP dev)
cpack_add_component(python GROUP python)
cpack_add_component(python-docs GROUP python)
