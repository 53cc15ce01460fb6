# Where `cmake --install` puts things: the plug-in bundles where Linux hosts look for them, the
# programs, their man pages (written from the programs' own --help), a desktop entry with icons,
# bash completion, a systemd user unit for headless sharing, and firewall profiles (ufw, firewalld)
# that open what phones need, enabled by no one but the user. scripts/package stages this into the
# Debian package with the prefix /usr.
include(GNUInstallDirs)
set(tidewarden_linux ${PROJECT_SOURCE_DIR}/resources/linux)

install(TARGETS tidewarden RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

if(TIDEWARDEN_PLUGIN)
  # Hosts search lib/vst3 and lib/lv2 under the prefix, never the multiarch library folder.
  install(DIRECTORY "$<PATH:GET_PARENT_PATH,$<PATH:GET_PARENT_PATH,$<TARGET_FILE_DIR:Tidewarden_VST3>>>"
    DESTINATION lib/vst3 USE_SOURCE_PERMISSIONS)
  install(DIRECTORY "$<TARGET_FILE_DIR:Tidewarden_LV2>" DESTINATION lib/lv2 USE_SOURCE_PERMISSIONS)
  # The standalone app's file is named after the product; on the PATH it gets a lowercase name
  # of its own beside the command-line program.
  install(PROGRAMS "$<TARGET_FILE:Tidewarden_Standalone>" DESTINATION ${CMAKE_INSTALL_BINDIR}
    RENAME tidewarden-standalone)
  install(FILES ${tidewarden_linux}/tidewarden.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
  install(FILES ${tidewarden_linux}/man/tidewarden-standalone.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

  find_program(TIDEWARDEN_CONVERT convert REQUIRED)
  set(icons ${CMAKE_CURRENT_BINARY_DIR}/icons)
  add_custom_command(OUTPUT ${icons}/16x16/apps/tidewarden.png
    COMMAND sh ${tidewarden_linux}/make_icons.sh ${PROJECT_SOURCE_DIR}/resources/logo-mark-cream.png ${icons}
    DEPENDS ${tidewarden_linux}/make_icons.sh ${PROJECT_SOURCE_DIR}/resources/logo-mark-cream.png
    COMMENT "Drawing the app icons")
  add_custom_target(tidewarden_icons ALL DEPENDS ${icons}/16x16/apps/tidewarden.png)
  install(DIRECTORY ${icons}/ DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor)
endif()

# Man pages: help2man reads each command's --help (reshaped by help_text.sh) and adds what --help
# does not say from an include file; a small script per page names the page.
find_program(TIDEWARDEN_HELP2MAN help2man REQUIRED)
set(man_pages "")
foreach(page tidewarden tidewarden-share tidewarden-listen)
  string(REGEX REPLACE "^tidewarden-?" "" command "${page}")
  set(wrapper ${CMAKE_CURRENT_BINARY_DIR}/man/bin/${page})
  file(GENERATE OUTPUT ${wrapper}
    CONTENT "#!/bin/sh\nexec sh '${tidewarden_linux}/man/help_text.sh' '$<TARGET_FILE:tidewarden>' ${command} \"$@\"\n"
    FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
  set(out ${CMAKE_CURRENT_BINARY_DIR}/man/${page}.1)
  add_custom_command(OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -E env TIDEWARDEN_UPDATE_URL=off
      ${TIDEWARDEN_HELP2MAN} --no-info --version-string=${PROJECT_VERSION}
      --source=Tidewarden --include=${tidewarden_linux}/man/${page}.h2m --output=${out} ${wrapper}
    DEPENDS tidewarden ${tidewarden_linux}/man/${page}.h2m ${tidewarden_linux}/man/help_text.sh
    COMMENT "Writing the man page ${page}(1)")
  list(APPEND man_pages ${out})
endforeach()
add_custom_target(tidewarden_man_pages ALL DEPENDS ${man_pages})
install(FILES ${man_pages} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

install(FILES ${tidewarden_linux}/tidewarden.bash-completion
  DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions RENAME tidewarden)

# The unit names the program by its full path, so it is written when the prefix is known: at
# install time (`cmake --install --prefix` may change it).
install(CODE "
  set(TIDEWARDEN_BINDIR \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}\")
  set(unit \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/lib/systemd/user/tidewarden-share.service\")
  message(STATUS \"Installing: \${unit}\")
  configure_file(\"${tidewarden_linux}/tidewarden-share.service.in\" \"\${unit}\" @ONLY)
  list(APPEND CMAKE_INSTALL_MANIFEST_FILES \"\${unit}\")")

# Firewall profiles, enabled only by the user: `sudo ufw allow tidewarden`, or
# `sudo firewall-cmd --permanent --add-service=tidewarden`. firewalld looks under the prefix's lib;
# ufw only in /etc (the prefix /usr's configuration folder), decided at install time like the unit's
# path.
install(FILES ${tidewarden_linux}/tidewarden.firewalld.xml DESTINATION lib/firewalld/services RENAME tidewarden.xml)
install(CODE "
  if(\"\${CMAKE_INSTALL_PREFIX}\" STREQUAL \"/usr\")
    set(etc \"/etc\")
  else()
    set(etc \"\${CMAKE_INSTALL_PREFIX}/etc\")
  endif()
  set(profile \"\$ENV{DESTDIR}\${etc}/ufw/applications.d/tidewarden\")
  message(STATUS \"Installing: \${profile}\")
  configure_file(\"${tidewarden_linux}/tidewarden.ufw\" \"\${profile}\" COPYONLY)
  list(APPEND CMAKE_INSTALL_MANIFEST_FILES \"\${profile}\")")
