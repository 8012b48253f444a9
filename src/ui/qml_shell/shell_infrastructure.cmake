# The QML shell's infrastructure: the home video tile, the QML set-up (fonts,
# typography, item types, paths), the main engine wrapper and the standalone
# window hosts (the update centre among them).
target_sources(sw_qml_shell PRIVATE
    ${CMAKE_CURRENT_LIST_DIR}/video_tile.h ${CMAKE_CURRENT_LIST_DIR}/video_tile.cpp
    ${CMAKE_CURRENT_LIST_DIR}/qml_paths.h ${CMAKE_CURRENT_LIST_DIR}/qml_paths.cpp
    ${CMAKE_CURRENT_LIST_DIR}/registry.h ${CMAKE_CURRENT_LIST_DIR}/registry.cpp
    ${CMAKE_CURRENT_LIST_DIR}/context_properties.h ${CMAKE_CURRENT_LIST_DIR}/context_properties.cpp
    ${CMAKE_CURRENT_LIST_DIR}/engine.h ${CMAKE_CURRENT_LIST_DIR}/engine.cpp
    ${CMAKE_CURRENT_LIST_DIR}/pages/dialog_controller.h
    ${CMAKE_CURRENT_LIST_DIR}/pages/dialog_controller.cpp
    ${CMAKE_CURRENT_LIST_DIR}/pages/quick_window_host.h
    ${CMAKE_CURRENT_LIST_DIR}/pages/quick_window_host.cpp
    ${CMAKE_CURRENT_LIST_DIR}/pages/update_center_host.h
    ${CMAKE_CURRENT_LIST_DIR}/pages/update_center_host.cpp
)
target_link_libraries(sw_qml_shell PUBLIC sw_video_quick sw_update Qt6::Widgets)
