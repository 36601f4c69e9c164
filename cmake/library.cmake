# libtorvek.so.1: the engine for programs of one's own (include/torvek/torvek.h), with its
# pkg-config file and the Python module over it. The library is built from a second,
# position-independent copy of the core with every symbol hidden, so the executables keep
# the code they have and the library exports nothing but torvek_*.
include(GNUInstallDirs)

set(TORVEK_SONAME_VERSION 1)
set(TORVEK_LIBRARY_VERSION 1.0.0)

add_library(torvek_core_pic STATIC ${TORVEK_SOURCES} ${TORVEK_ENGINE_SOURCES})
target_include_directories(torvek_core_pic PUBLIC ${CMAKE_SOURCE_DIR}/src ${CURSES_INCLUDE_DIRS})
# libpq's header only: the library calls nothing of the serial database, so it needs no libpq.
target_include_directories(torvek_core_pic PRIVATE ${LIBPQ_INCLUDE_DIRS})
target_compile_definitions(torvek_core_pic PUBLIC NCURSES_WIDECHAR=1 _XOPEN_SOURCE_EXTENDED=1
  PRIVATE TORVEK_LOCALEDIR="${CMAKE_INSTALL_FULL_LOCALEDIR}")
target_link_libraries(torvek_core_pic PUBLIC ${CURSES_LIBRARIES} Threads::Threads util nlohmann_json::nlohmann_json)
target_compile_options(torvek_core_pic PRIVATE -ffunction-sections -fdata-sections)
set_target_properties(torvek_core_pic PROPERTIES POSITION_INDEPENDENT_CODE ON
  CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)

file(GLOB TORVEK_LIBRARY_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/lib/*.cpp)
add_library(torvek_shared SHARED ${TORVEK_LIBRARY_SOURCES})
target_include_directories(torvek_shared PUBLIC ${CMAKE_SOURCE_DIR}/include)
target_link_libraries(torvek_shared PRIVATE torvek_core_pic)
target_compile_options(torvek_shared PRIVATE -ffunction-sections -fdata-sections)
set(TORVEK_VERSION_SCRIPT ${CMAKE_SOURCE_DIR}/src/lib/torvek.map)
# Unused code dropped (--gc-sections), only torvek_* exported (the version script), no
# symbol left unresolved, and only the libraries really used recorded as needed.
target_link_options(torvek_shared PRIVATE -Wl,--gc-sections -Wl,--version-script=${TORVEK_VERSION_SCRIPT}
  -Wl,--no-undefined -Wl,--as-needed)
if(TORVEK_DEBIAN_BUILDFLAGS)
  separate_arguments(torvek_ldflags UNIX_COMMAND "${flags_LDFLAGS}")
  target_link_options(torvek_shared PRIVATE ${torvek_ldflags})
endif()
set_target_properties(torvek_shared PROPERTIES OUTPUT_NAME torvek VERSION ${TORVEK_LIBRARY_VERSION}
  SOVERSION ${TORVEK_SONAME_VERSION} CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON
  LINK_DEPENDS ${TORVEK_VERSION_SCRIPT})

# The pkg-config file, relative to its own prefix so that --prefix and DESTDIR both work.
file(RELATIVE_PATH TORVEK_PC_TO_PREFIX ${CMAKE_INSTALL_FULL_LIBDIR}/pkgconfig ${CMAKE_INSTALL_PREFIX})
string(REGEX REPLACE "/$" "" TORVEK_PC_TO_PREFIX "${TORVEK_PC_TO_PREFIX}")
configure_file(${CMAKE_SOURCE_DIR}/packaging/torvek.pc.in ${CMAKE_BINARY_DIR}/torvek.pc @ONLY)

# The Python module finds the library at the path the install gives it, relative to itself.
set(TORVEK_PYTHON_DIR lib/python3/dist-packages CACHE STRING
  "Directory for the Python module, relative to the install prefix")
file(RELATIVE_PATH TORVEK_PYTHON_TO_LIBRARY ${CMAKE_INSTALL_PREFIX}/${TORVEK_PYTHON_DIR}/torvek
  ${CMAKE_INSTALL_FULL_LIBDIR}/libtorvek.so.${TORVEK_SONAME_VERSION})
configure_file(${CMAKE_SOURCE_DIR}/python/torvek/_location.py.in ${CMAKE_BINARY_DIR}/python/torvek/_location.py @ONLY)

install(TARGETS torvek_shared LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT library NAMELINK_SKIP)
# A stripped install drops the compilers' identification strings too, as for the programs.
if(CMAKE_OBJCOPY)
  install(CODE "
    set(path \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR}/libtorvek.so.${TORVEK_LIBRARY_VERSION}\")
    if(CMAKE_INSTALL_DO_STRIP AND EXISTS \"\${path}\")
      execute_process(COMMAND \"${CMAKE_OBJCOPY}\" --remove-section=.comment \"\${path}\")
    endif()" COMPONENT library)
endif()
install(TARGETS torvek_shared LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT development NAMELINK_ONLY)
install(FILES ${CMAKE_SOURCE_DIR}/include/torvek/torvek.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/torvek
  COMPONENT development)
install(FILES ${CMAKE_BINARY_DIR}/torvek.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT development)
install(FILES ${CMAKE_SOURCE_DIR}/python/torvek/__init__.py ${CMAKE_BINARY_DIR}/python/torvek/_location.py
  DESTINATION ${TORVEK_PYTHON_DIR}/torvek COMPONENT python)

if(TORVEK_TESTS)
  find_program(TORVEK_PYTHON3 NAMES python3 PATHS /usr/bin NO_DEFAULT_PATH)
  # Only torvek_* leave the library; what it still needs is printed for the record.
  add_test(NAME library_exports COMMAND bash ${CMAKE_SOURCE_DIR}/tests/library/exports.sh $<TARGET_FILE:torvek_shared>
    ${CMAKE_SOURCE_DIR}/packaging/libtorvek1/symbols)
  # A C and a C++ program built against the installed header and pkg-config file alone,
  # run against emulators; then the Python module as installed, under pytest.
  add_test(NAME library_installed COMMAND bash ${CMAKE_SOURCE_DIR}/tests/library/installed.sh ${CMAKE_BINARY_DIR})
  add_test(NAME library_python COMMAND bash ${CMAKE_SOURCE_DIR}/tests/library/python.sh ${CMAKE_BINARY_DIR}
    ${TORVEK_PYTHON3})
  set_tests_properties(library_exports library_installed library_python PROPERTIES TIMEOUT 300 LABELS library)
  # A sanitized library needs its runtimes loaded first in programs built without them.
  if(TORVEK_SANITIZE)
    set(preload)
    foreach(runtime libasan.so libubsan.so)
      execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=${runtime}
        OUTPUT_VARIABLE found OUTPUT_STRIP_TRAILING_WHITESPACE)
      list(APPEND preload ${found})
    endforeach()
    list(JOIN preload " " preload)
    set_tests_properties(library_installed library_python PROPERTIES ENVIRONMENT "TORVEK_TEST_PRELOAD=${preload}")
  endif()
endif()
