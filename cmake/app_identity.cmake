# The program's identity as desktop/context/app_info.hpp states it, read
# before project() so that the project's version is the program's:
# VARROWICK_PRODUCT_NAME, VARROWICK_VERSION, VARROWICK_IDENTIFIER and
# VARROWICK_PACKAGE_NAME. A constant missing from the header stops the
# configuration.
set(varrowick_app_info ${CMAKE_CURRENT_LIST_DIR}/../desktop/context/app_info.hpp)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${varrowick_app_info})
file(STRINGS ${varrowick_app_info} varrowick_identity_lines
  REGEX "^inline constexpr std::string_view [A-Z_]+ = \"[^\"]*\";")
foreach(constant IN ITEMS PRODUCT_NAME VERSION IDENTIFIER PACKAGE_NAME)
  set(VARROWICK_${constant})
  foreach(line IN LISTS varrowick_identity_lines)
    if(line MATCHES "std::string_view ${constant} = \"([^\"]*)\";")
      set(VARROWICK_${constant} "${CMAKE_MATCH_1}")
    endif()
  endforeach()
  if(VARROWICK_${constant} STREQUAL "")
    message(FATAL_ERROR "desktop/context/app_info.hpp states no ${constant}")
  endif()
endforeach()
