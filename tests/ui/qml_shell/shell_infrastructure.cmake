# Tests of the QML shell's infrastructure: video tile, QML set-up, engine
# wrapper, window hosts.
sw_add_test(test_video_tile SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_video_tile.cpp
            LIBS sw_qml_shell)
sw_add_test(test_qml_registry SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_qml_registry.cpp
            LIBS sw_qml_shell sw_test_support)
sw_add_test(test_qml_engine SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_qml_engine.cpp
            ${CMAKE_CURRENT_LIST_DIR}/fixture_root.h LIBS sw_qml_shell sw_test_support)
sw_add_test(test_quick_window_host SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_quick_window_host.cpp
            ${CMAKE_CURRENT_LIST_DIR}/fixture_root.h
            LIBS sw_qml_shell sw_test_support)

sw_add_test(test_update_center_host SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_update_center_host.cpp
            ${CMAKE_CURRENT_LIST_DIR}/fixture_root.h LIBS sw_qml_shell sw_test_support)
