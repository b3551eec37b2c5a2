# SPDX-License-Identifier: MIT
# Debian packages made by cpack (cpack -G DEB in a build tree):
#   liboxel20231025  the shared library (in the multiarch folder)
#   liboxel-dev      header, liboxel.so link, CMake package, pkg-config file
#   libsimecu-c1     the simulated ECU's C interface, libsimecu_c.so.1
#   libsimecu-c-dev  its header simecu_capi.h, link, CMake and pkg-config files
#   oxeltool         the command-line tester
#   python3-oxel     the Python package and its examples
# Each carries /usr/share/doc/<package>/copyright (the MIT licence) and
# changelog.gz; lintian finds no errors in them (scripts/test-python.sh runs
# it). The packages' version is the release (PROJECT_VERSION); the names of
# the library packages follow their sonames, which stay.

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

# The package finds libsimecu_c.so.1 (libsimecu-c1) and liboxel through the
# system loader.
install(DIRECTORY ${PROJECT_SOURCE_DIR}/python/oxel DESTINATION ${oxel_python_dir}
  COMPONENT python FILES_MATCHING PATTERN "*.py" PATTERN "py.typed" PATTERN "__pycache__" EXCLUDE)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/python/examples/
  DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/python3-oxel/examples COMPONENT python
  FILES_MATCHING PATTERN "*.py" PATTERN "__pycache__" EXCLUDE)

# A wheel that carries both libraries and py.typed, built from a copy of
# python/ in the build tree, so that nothing is written into the source tree:
#   cmake --build build/release --target python-wheel
#   pip install build/release/python/dist/oxel-<version>-py3-none-linux_<arch>.whl
# The package then finds the libraries beside itself. Built by Debian's
# python3 with its setuptools and wheel (no download of a build backend).
set(OXEL_WHEEL_PYTHON /usr/bin/python3 CACHE FILEPATH "The Python that builds the wheel")
if(TARGET simecu_c)
  set(wheel_stage ${PROJECT_BINARY_DIR}/python/stage)
  set(wheel_dist ${PROJECT_BINARY_DIR}/python/dist)
  add_custom_target(python-wheel
    COMMAND ${CMAKE_COMMAND} -E rm -rf ${wheel_stage} ${wheel_dist}
    COMMAND ${CMAKE_COMMAND} -E copy_directory ${PROJECT_SOURCE_DIR}/python/oxel ${wheel_stage}/oxel
    COMMAND ${CMAKE_COMMAND} -E rm -rf ${wheel_stage}/oxel/__pycache__
    COMMAND ${CMAKE_COMMAND} -E copy ${PROJECT_SOURCE_DIR}/python/pyproject.toml
            ${PROJECT_SOURCE_DIR}/python/README.md ${wheel_stage}
    COMMAND ${CMAKE_COMMAND} -E copy $<TARGET_FILE:oxel> $<TARGET_FILE:simecu_c> ${wheel_stage}/oxel
    # setuptools reads pyproject.toml in the folder it runs in: the stage's.
    COMMAND ${CMAKE_COMMAND} -E chdir ${wheel_stage}
            ${OXEL_WHEEL_PYTHON} -c "import setuptools; setuptools.setup()" -q bdist_wheel
            --plat-name linux_${CMAKE_SYSTEM_PROCESSOR} --python-tag py3 -d ${wheel_dist}
    WORKING_DIRECTORY ${PROJECT_BINARY_DIR}
    COMMENT "Building the Python wheel into ${wheel_dist}"
    DEPENDS oxel simecu_c
    VERBATIM)
endif()

# component: package name
set(oxel_packages
  runtime liboxel${OXEL_SOVERSION}
  dev liboxel-dev)
if(TARGET simecu_c)
  list(APPEND oxel_packages simecu libsimecu-c1 simecudev libsimecu-c-dev)
endif()
if(TARGET oxeltool)
  list(APPEND oxel_packages tool oxeltool)
endif()
list(APPEND oxel_packages python python3-oxel)

# copyright and changelog.gz of every package, in its doc folder.
set(oxel_package_components)
while(oxel_packages)
  list(POP_FRONT oxel_packages component package)
  list(APPEND oxel_package_components ${component})
  string(TOUPPER ${component} upper)
  set(CPACK_DEBIAN_${upper}_PACKAGE_NAME ${package})
  set(PKG ${package})
  set(VERSION ${PROJECT_VERSION})
  configure_file(${PROJECT_SOURCE_DIR}/cmake/debian/changelog.in
    ${CMAKE_CURRENT_BINARY_DIR}/debian/${package}/changelog @ONLY)
  execute_process(COMMAND gzip -9nf ${CMAKE_CURRENT_BINARY_DIR}/debian/${package}/changelog)
  install(FILES ${PROJECT_SOURCE_DIR}/cmake/debian/copyright
                ${CMAKE_CURRENT_BINARY_DIR}/debian/${package}/changelog.gz
    DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${package} COMPONENT ${component})
endwhile()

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
set(oxel_runtime "liboxel${OXEL_SOVERSION} ${oxel_exact_version}")
set(oxel_simecu_runtime "libsimecu-c1 ${oxel_exact_version}")

# One string each (a second argument would join them with a ";"): the
# summary line, then the extended description, lines under 80 characters.
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
# The ldconfig trigger Debian asks of a shared library package (cpack adds
# postinst/postrm scripts calling ldconfig besides: a lintian warning only).
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA ${PROJECT_SOURCE_DIR}/cmake/debian/triggers)
set(CPACK_COMPONENT_RUNTIME_DESCRIPTION
  "UDS (ISO 14229) tester over ISO-TP on CAN and CAN FD: shared library
The host installs a transmit callback and pushes received frames in.")

set(CPACK_DEBIAN_DEV_PACKAGE_SECTION "libdevel")
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS "${oxel_runtime}")
set(CPACK_COMPONENT_DEV_DESCRIPTION
  "UDS tester over ISO-TP on CAN and CAN FD: development files
The header oxel.h, the liboxel.so link, the CMake package and the
pkg-config file.")

set(CPACK_DEBIAN_SIMECU_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_SIMECU_PACKAGE_CONTROL_EXTRA ${PROJECT_SOURCE_DIR}/cmake/debian/triggers)
set(CPACK_COMPONENT_SIMECU_DESCRIPTION
  "simulated ECU of liboxel behind a C interface: shared library
An ISO-TP peer with a small UDS server, for testing diagnostic hosts
without hardware: frames in, the ECU's frames out through a callback.")

set(CPACK_DEBIAN_SIMECUDEV_PACKAGE_SECTION "libdevel")
set(CPACK_DEBIAN_SIMECUDEV_PACKAGE_DEPENDS "${oxel_simecu_runtime}, liboxel-dev ${oxel_exact_version}")
set(CPACK_COMPONENT_SIMECUDEV_DESCRIPTION
  "simulated ECU of liboxel behind a C interface: development files
The header simecu_capi.h, the libsimecu_c.so link, the CMake target
oxel::simecu (find_package(oxel COMPONENTS simecu)) and the pkg-config
file oxel-simecu.")

set(CPACK_DEBIAN_TOOL_PACKAGE_SECTION "electronics")
set(CPACK_DEBIAN_TOOL_PACKAGE_SHLIBDEPS ON)
# dpkg-shlibdeps finds liboxel in the build tree; the dependency on its
# package is named here.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${PROJECT_BINARY_DIR}/libUDS)
set(CPACK_DEBIAN_TOOL_PACKAGE_DEPENDS "${oxel_runtime}")
set(CPACK_COMPONENT_TOOL_DESCRIPTION
  "command-line UDS tester over ISO-TP on CAN and CAN FD
oxeltool sends requests, runs scripts, downloads and uploads images, keeps
tester present alive, and decodes, checks and reports candump traces, on
SocketCAN or against its built-in simulated ECU.")

set(CPACK_DEBIAN_PYTHON_PACKAGE_SECTION "python")
set(CPACK_DEBIAN_PYTHON_PACKAGE_DEPENDS
  "python3 (>= 3.9), python3-can (>= 4.1), ${oxel_runtime}, ${oxel_simecu_runtime}")
set(CPACK_DEBIAN_PYTHON_PACKAGE_ARCHITECTURE "all")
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
