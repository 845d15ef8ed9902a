# nelvik_ship_stripped(TARGET): the binaries the installers ship carry no
# debug information. After each link, TARGET's moves into a file beside it
# (Nelvik.dll -> Nelvik.dll.debug), and the binary keeps only a link to that
# file (a .gnu_debuglink section: its name and CRC), through which gdb and
# Wine's debugger find it again for a crash report.
function(nelvik_ship_stripped target)
  set(file $<TARGET_FILE_NAME:${target}>)
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${CMAKE_OBJCOPY} --only-keep-debug ${file} ${file}.debug
    COMMAND ${CMAKE_OBJCOPY} --strip-all --add-gnu-debuglink=${file}.debug ${file}
    WORKING_DIRECTORY $<TARGET_FILE_DIR:${target}>
    COMMENT "Moving the debug information of ${target} beside it"
    VERBATIM)
endfunction()
