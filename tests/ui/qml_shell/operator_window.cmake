# The operator's main window: the tile's picture rectangle that marks and
# pointer handling follow, and lint of the QML module.
sw_add_test(test_video_tile_picture_rect
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_video_tile_picture_rect.cpp
    LIBS sw_qml_shell)
