# Debian packages made by cpack (cpack -G DEB in a build tree):
#   liboxel20231025  the shared library
#   liboxel-dev      header, liboxel.so link, CMake package, pkg-config file
#   python3-oxel     the Python package, with libsimecu_c.so beside it
# The Python files go where Debian's python3 looks for packages of the system.
set(OXEL_PYTHON_INSTALL_DIR "lib/python3/dist-packages" CACHE STRING
    "Where the Python package oxel is installed, relative to the prefix")

install(DIRECTORY ${PROJECT_SOURCE_DIR}/python/oxel DESTINATION ${OXEL_PYTHON_INSTALL_DIR}
  COMPONENT python FILES_MATCHING PATTERN "*.py" PATTERN "__pycache__" EXCLUDE)
set(oxel_package_components runtime dev python)
if(TARGET simecu_c)
  # Beside the package, where oxel.sim looks before the system loader.
  install(TARGETS simecu_c LIBRARY DESTINATION ${OXEL_PYTHON_INSTALL_DIR}/oxel COMPONENT python)
endif()

set(CPACK_GENERATOR "DEB")
set(CPACK_PACKAGE_NAME "liboxel")
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_CONTACT "liboxel developers <liboxel@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "UDS (ISO 14229) tester over ISO-TP on CAN and CAN FD")
set(CPACK_PACKAGING_INSTALL_PREFIX "/usr")
set(CPACK_COMPONENTS_ALL ${oxel_package_components})
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME "DEB-DEFAULT")
set(CPACK_DEBIAN_PACKAGE_SECTION "libs")
set(CPACK_DEBIAN_PACKAGE_VERSION "${PROJECT_VERSION}")
set(oxel_exact_version "(= ${PROJECT_VERSION})")

set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME "liboxel${PROJECT_VERSION}")
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SHLIBDEPS ON)
set(CPACK_COMPONENT_RUNTIME_DESCRIPTION
  "UDS (ISO 14229) tester over ISO-TP on CAN and CAN FD: shared library\n"
  "The host installs a transmit callback and pushes received frames in.")

set(CPACK_DEBIAN_DEV_PACKAGE_NAME "liboxel-dev")
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION "libdevel")
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS "liboxel${PROJECT_VERSION} ${oxel_exact_version}")
set(CPACK_COMPONENT_DEV_DESCRIPTION
  "UDS tester over ISO-TP on CAN and CAN FD: development files\n"
  "The header oxel.h, the liboxel.so link, the CMake package and the pkg-config file.")

set(CPACK_DEBIAN_PYTHON_PACKAGE_NAME "python3-oxel")
set(CPACK_DEBIAN_PYTHON_PACKAGE_SECTION "python")
set(CPACK_DEBIAN_PYTHON_PACKAGE_ARCHITECTURE "amd64")
set(CPACK_DEBIAN_PYTHON_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PYTHON_PACKAGE_DEPENDS
  "python3 (>= 3.9), python3-can (>= 4.1), liboxel${PROJECT_VERSION} ${oxel_exact_version}")
set(CPACK_COMPONENT_PYTHON_DESCRIPTION
  "UDS tester over ISO-TP on CAN and CAN FD: Python package for python-can\n"
  "The library through ctypes, a tester on any python-can bus with the UDS services,\n"
  "functional requests and a simulated ECU to test scripts without hardware.")

include(CPack)
