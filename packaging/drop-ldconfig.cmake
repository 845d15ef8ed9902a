# Run by CPack after it has made the Debian package (CPACK_POST_BUILD_SCRIPTS).
# CPack gives a package with a shared library anywhere below usr/lib a postinst
# and a postrm that run ldconfig. The libraries in usr/lib/nelvik are private
# (the program finds them beside itself, by $ORIGIN), so the loader's cache has
# nothing to learn from them: scripts that do nothing else are taken out and
# the package is made again from the same files. A script of the package's
# own, which CPack then does not write, stays as it is.
foreach(deb IN LISTS CPACK_PACKAGE_FILES)
  if(NOT deb MATCHES "\\.deb$")
    continue()
  endif()
  set(tree "${CPACK_TOPLEVEL_DIRECTORY}/drop-ldconfig")
  file(REMOVE_RECURSE "${tree}")
  execute_process(COMMAND dpkg-deb -R "${deb}" "${tree}" COMMAND_ERROR_IS_FATAL ANY)
  set(dropped "")
  foreach(script postinst:configure postrm:remove)
    string(REPLACE ":" ";" script "${script}")
    list(GET script 0 name)
    list(GET script 1 argument)
    set(path "${tree}/DEBIAN/${name}")
    if(NOT EXISTS "${path}")
      continue()
    endif()
    file(READ "${path}" text)
    string(REGEX REPLACE "[ \t\n]+" "" text "${text}")
    if(text STREQUAL "#!/bin/shset-eif[\"$1\"=\"${argument}\"];thenldconfigfi")
      file(REMOVE "${path}")
      list(APPEND dropped ${name})
    endif()
  endforeach()
  if(dropped)
    execute_process(COMMAND dpkg-deb --root-owner-group -Zgzip -b "${tree}" "${deb}"
      OUTPUT_QUIET COMMAND_ERROR_IS_FATAL ANY)
    message(STATUS "CPackDeb: no ldconfig for the private libraries: took out ${dropped}")
  endif()
  file(REMOVE_RECURSE "${tree}")
endforeach()
