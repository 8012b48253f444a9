# Tests of the canvas bridge and its tracker records. The bridge tests run a
# session against the test tracking server on an ephemeral port of 127.0.0.1.
sw_add_test(test_client_canvas_model
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_client_canvas_model.cpp
    LIBS sw_qml_shell)
sw_add_test(test_client_canvas_bridge
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_client_canvas_bridge.cpp
            ${CMAKE_CURRENT_LIST_DIR}/canvas_harness.h ${CMAKE_CURRENT_LIST_DIR}/canvas_harness.cpp
    LIBS sw_qml_shell sw_test_support)
sw_add_test(test_client_canvas_video
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_client_canvas_video.cpp
            ${CMAKE_CURRENT_LIST_DIR}/canvas_harness.h ${CMAKE_CURRENT_LIST_DIR}/canvas_harness.cpp
    LIBS sw_qml_shell sw_test_support sw_video_quick)
sw_add_test(test_client_canvas_workspace_wiring
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_client_canvas_workspace_wiring.cpp
    LIBS sw_qml_shell sw_test_support)
