# SPDX-License-Identifier: MIT
# The release's date, from its entry at the top of CHANGELOG.md
# ("## 1.0.0 (2027-01-02)"): OXEL_RELEASE_DATE (2027-01-02) for the manual
# page, OXEL_RELEASE_DATE_RFC2822 for the packages' changelog. The entry must
# name PROJECT_VERSION (the docs check fails otherwise; here it is a warning).
file(STRINGS ${PROJECT_SOURCE_DIR}/CHANGELOG.md oxel_release_heading REGEX "^## [0-9]" LIMIT_COUNT 1)
string(REGEX MATCH "^## ([^ ]+) \\(([0-9]+-[0-9]+-[0-9]+)\\)" oxel_release_match
       "${oxel_release_heading}")
if(NOT CMAKE_MATCH_1 STREQUAL PROJECT_VERSION)
  message(WARNING "CHANGELOG.md's newest entry is '${oxel_release_heading}', not ${PROJECT_VERSION}")
endif()
set(OXEL_RELEASE_DATE "${CMAKE_MATCH_2}")
execute_process(COMMAND date -u -R -d "${OXEL_RELEASE_DATE} 00:00:00"
  OUTPUT_VARIABLE OXEL_RELEASE_DATE_RFC2822 OUTPUT_STRIP_TRAILING_WHITESPACE)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/CHANGELOG.md)
