# The button bitmaps as a static library (nelvik_bitmaps) for the add-in
# library to link. Included from addin/CMakeLists.txt. To change a picture,
# edit make_bitmaps.py, rerun it and commit the .bmp files with it.
set(NELVIK_BITMAPS_DIR ${PROJECT_SOURCE_DIR}/resources)
# id=path pairs, "|"-separated (a ";" would split the command's argument).
set(NELVIK_BITMAPS
  "101=${NELVIK_BITMAPS_DIR}/button_picture_101.bmp|111=${NELVIK_BITMAPS_DIR}/button_mask_111.bmp")
set(NELVIK_BITMAPS_CPP ${CMAKE_BINARY_DIR}/generated/resources/bitmaps_data.cpp)
add_custom_command(
  OUTPUT ${NELVIK_BITMAPS_CPP}
  COMMAND ${CMAKE_COMMAND} "-DOUTPUT=${NELVIK_BITMAPS_CPP}" "-DBITMAPS=${NELVIK_BITMAPS}"
          -P ${NELVIK_BITMAPS_DIR}/embed_bitmaps.cmake
  DEPENDS ${NELVIK_BITMAPS_DIR}/embed_bitmaps.cmake
          ${NELVIK_BITMAPS_DIR}/button_picture_101.bmp ${NELVIK_BITMAPS_DIR}/button_mask_111.bmp
  COMMENT "Embedding the button bitmaps"
  VERBATIM)
if(WIN32)
  # On Windows the bitmaps are BITMAP resources of the module (nelvik.rc),
  # which nelvik_resources brings into every binary that links it.
  add_library(nelvik_bitmaps STATIC ${NELVIK_BITMAPS_DIR}/bitmaps_win32.cpp ${NELVIK_BITMAPS_DIR}/bitmaps.h)
  target_link_libraries(nelvik_bitmaps PUBLIC nelvik_resources)
else()
  add_library(nelvik_bitmaps STATIC ${NELVIK_BITMAPS_CPP} ${NELVIK_BITMAPS_DIR}/bitmaps.h)
endif()
target_include_directories(nelvik_bitmaps PUBLIC ${PROJECT_SOURCE_DIR})
