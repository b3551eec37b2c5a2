# SPDX-License-Identifier: MIT
# Debian packages made by cpack (cpack -G DEB in a build tree):
#   liboxel20231025  the shared library (in the multiarch folder)
#   liboxel-dev      header, liboxel.so link, CMake package, pkg-config file
#   python3-oxel     the Python package, with libsimecu_c.so beside it, and the examples
# Each carries /usr/share/doc/<package>/copyright and changelog.gz; lintian
# finds no errors in them (scripts/test-python.sh runs it).

# The Python files go where Debian's python3 looks: lib/python3/dist-packages
# under /usr (the packages), lib/python3.X/dist-packages under any other
# prefix (/usr/local ...), chosen when installing, as the prefix may be given
# only then (cmake --install --prefix).
find_package(Python3 COMPONENTS Interpreter)
set(oxel_python_versioned "lib/python3/dist-packages")
if(Python3_FOUND)
  set(oxel_python_versioned "lib/python${Python3_VERSION_MAJOR}.${Python3_VERSION_MINOR}/dist-packages")
endif()
set(OXEL_PYTHON_INSTALL_DIR "" CACHE STRING
  "Where the Python package oxel is installed, relative to the prefix (empty: by the prefix)")
if(OXEL_PYTHON_INSTALL_DIR)
  set(oxel_python_dir "${OXEL_PYTHON_INSTALL_DIR}")
else()
  # Set by the install script, where CMAKE_INSTALL_PREFIX is the final prefix.
  set(oxel_python_dir "\${OXEL_PYTHON_DIR}")
  install(CODE "if(CMAKE_INSTALL_PREFIX STREQUAL \"/usr\")
    set(OXEL_PYTHON_DIR lib/python3/dist-packages)
  else()
    set(OXEL_PYTHON_DIR ${oxel_python_versioned})
  endif()" COMPONENT python)
endif()

install(DIRECTORY ${PROJECT_SOURCE_DIR}/python/oxel DESTINATION ${oxel_python_dir}
  COMPONENT python FILES_MATCHING PATTERN "*.py" PATTERN "py.typed" PATTERN "__pycache__" EXCLUDE)
set(oxel_package_components runtime dev python)
if(TARGET simecu_c)
  # Beside the package, where oxel.sim looks before the system loader.
  install(TARGETS simecu_c LIBRARY DESTINATION ${oxel_python_dir}/oxel COMPONENT python)
endif()

set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME "liboxel${PROJECT_VERSION}")
set(CPACK_DEBIAN_DEV_PACKAGE_NAME "liboxel-dev")
set(CPACK_DEBIAN_PYTHON_PACKAGE_NAME "python3-oxel")

# copyright and changelog.gz of every package, in its doc folder.
foreach(component runtime dev python)
  string(TOUPPER ${component} upper)
  set(package ${CPACK_DEBIAN_${upper}_PACKAGE_NAME})
  set(PKG ${package})
  set(VERSION ${PROJECT_VERSION})
  configure_file(${PROJECT_SOURCE_DIR}/cmake/debian/changelog.in
    ${CMAKE_CURRENT_BINARY_DIR}/debian/${package}/changelog @ONLY)
  execute_process(COMMAND gzip -9nf ${CMAKE_CURRENT_BINARY_DIR}/debian/${package}/changelog)
  install(FILES ${PROJECT_SOURCE_DIR}/cmake/debian/copyright
                ${CMAKE_CURRENT_BINARY_DIR}/debian/${package}/changelog.gz
    DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${package} COMPONENT ${component})
endforeach()
install(DIRECTORY ${PROJECT_SOURCE_DIR}/python/examples/
  DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/python3-oxel/examples COMPONENT python
  FILES_MATCHING PATTERN "*.py" PATTERN "__pycache__" EXCLUDE)

set(CPACK_GENERATOR "DEB")
set(CPACK_PACKAGE_NAME "liboxel")
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_CONTACT "liboxel developers <liboxel@users.noreply.example.org>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "UDS (ISO 14229) tester over ISO-TP on CAN and CAN FD")
set(CPACK_PACKAGING_INSTALL_PREFIX "/usr")
set(CPACK_COMPONENTS_ALL ${oxel_package_components})
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME "DEB-DEFAULT")
set(CPACK_DEBIAN_PACKAGE_SECTION "libs")
set(CPACK_DEBIAN_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_STRIP_FILES ON)
set(oxel_exact_version "(= ${PROJECT_VERSION})")

# One string each (a second argument would join them with a ";"): the
# summary line, then the extended description, lines under 80 characters.
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
# The ldconfig trigger Debian asks of a shared library package (cpack adds
# postinst/postrm scripts calling ldconfig besides: a lintian warning only).
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA ${PROJECT_SOURCE_DIR}/cmake/debian/triggers)
set(CPACK_COMPONENT_RUNTIME_DESCRIPTION
  "UDS (ISO 14229) tester over ISO-TP on CAN and CAN FD: shared library
The host installs a transmit callback and pushes received frames in.")

set(CPACK_DEBIAN_DEV_PACKAGE_SECTION "libdevel")
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS "liboxel${PROJECT_VERSION} ${oxel_exact_version}")
set(CPACK_COMPONENT_DEV_DESCRIPTION
  "UDS tester over ISO-TP on CAN and CAN FD: development files
The header oxel.h, the liboxel.so link, the CMake package and the
pkg-config file.")

set(CPACK_DEBIAN_PYTHON_PACKAGE_SECTION "python")
set(CPACK_DEBIAN_PYTHON_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PYTHON_PACKAGE_DEPENDS
  "python3 (>= 3.9), python3-can (>= 4.1), liboxel${PROJECT_VERSION} ${oxel_exact_version}")
set(CPACK_DEBIAN_PYTHON_PACKAGE_CONTROL_EXTRA
  ${PROJECT_SOURCE_DIR}/cmake/debian/python3-oxel/postinst
  ${PROJECT_SOURCE_DIR}/cmake/debian/python3-oxel/prerm)
set(CPACK_DEBIAN_PYTHON_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_COMPONENT_PYTHON_DESCRIPTION
  "UDS tester over ISO-TP on CAN and CAN FD: Python package for python-can
The library through ctypes, a tester on any python-can bus with the UDS
services, functional requests, a connection for udsoncan's Client, and a
simulated ECU to test scripts without hardware.")

include(CPack)
