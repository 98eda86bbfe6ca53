# Runs at install time (cmake --install, CPack): writes the desktop entry for
# the program as installed under the prefix of this install, which
# `cmake --install --prefix` may choose only now, and installs it into
# <prefix>/<datadir>/applications (DESTDIR applies as to every installed
# file). Set by the caller: ENTRY_TEMPLATE, ENTRY_WORK_DIR, ENTRY_BINDIR,
# ENTRY_DATADIR (both relative to the prefix or absolute), ENTRY_PROGRAM,
# VARROWICK_PRODUCT_NAME and VARROWICK_IDENTIFIER.
foreach(dir_var IN ITEMS ENTRY_BINDIR ENTRY_DATADIR)
  if(IS_ABSOLUTE "${${dir_var}}")
    set(${dir_var}_FULL "${${dir_var}}")
  else()
    set(${dir_var}_FULL "${CMAKE_INSTALL_PREFIX}/${${dir_var}}")
  endif()
endforeach()
set(ENTRY_TRY_EXEC "${ENTRY_BINDIR_FULL}/${ENTRY_PROGRAM}")
if(ENTRY_TRY_EXEC MATCHES "[\n\r]")
  message(FATAL_ERROR "a desktop entry cannot start a program at ${ENTRY_TRY_EXEC}")
endif()
# An Exec argument with a character the Exec rules reserve goes in quotes,
# with the quoted characters escaped and then every backslash doubled (the
# string rule), as the autostart entry writes it.
set(ENTRY_EXEC "${ENTRY_TRY_EXEC}")
if(ENTRY_EXEC MATCHES "[^A-Za-z0-9_./+,@:=-]")
  string(REGEX REPLACE "([\"`$\\\\])" "\\\\\\1" quoted "${ENTRY_EXEC}")
  string(REPLACE "\\" "\\\\" quoted "${quoted}")
  string(REPLACE "%" "%%" quoted "${quoted}")
  set(ENTRY_EXEC "\"${quoted}\"")
endif()
set(entry "${ENTRY_WORK_DIR}/${VARROWICK_IDENTIFIER}.desktop")
configure_file("${ENTRY_TEMPLATE}" "${entry}" @ONLY)
file(INSTALL DESTINATION "${ENTRY_DATADIR_FULL}/applications" TYPE FILE PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ
     WORLD_READ FILES "${entry}")
