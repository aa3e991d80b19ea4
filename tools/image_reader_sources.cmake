# The image readers of the vr8pdf command, for the command and its tests. They
# need PNG::PNG, JPEG::JPEG and TIFF::TIFF and include "tools/image_reader.h"
# from the project's source folder.
set(VR8PDF_IMAGE_READER_SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/image_reader.cpp
    ${CMAKE_CURRENT_LIST_DIR}/read_bmp.cpp
    ${CMAKE_CURRENT_LIST_DIR}/read_jpeg.cpp
    ${CMAKE_CURRENT_LIST_DIR}/read_png.cpp
    ${CMAKE_CURRENT_LIST_DIR}/read_pnm.cpp
    ${CMAKE_CURRENT_LIST_DIR}/read_tiff.cpp)
