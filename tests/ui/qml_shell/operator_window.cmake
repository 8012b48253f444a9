# The operator's main window: the tile's picture rectangle that marks and
# pointer handling follow, and lint of the QML module.
sw_add_test(test_video_tile_picture_rect
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_video_tile_picture_rect.cpp
    LIBS sw_qml_shell)

# Every document of the QML module passes qmllint without a warning, with the
# module's types (and the C++ item types' description) resolved.
find_program(SW_QMLLINT qmllint HINTS /usr/lib/qt6/bin ${QT6_INSTALL_PREFIX}/bin)
if(SW_QMLLINT)
    add_test(NAME qmllint_spotwarden_module
             COMMAND ${CMAKE_COMMAND} -DQMLLINT=${SW_QMLLINT}
                     -DQML_DIR=${PROJECT_SOURCE_DIR}/assets/qml -DTYPES_DIR=${SW_QML_TYPES_DIR}
                     -P ${CMAKE_CURRENT_LIST_DIR}/qmllint_module.cmake)
else()
    message(WARNING "qmllint not found (qt6-declarative-dev-tools): the QML lint test is not built")
endif()
