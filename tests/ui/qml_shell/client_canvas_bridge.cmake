# Tests of the canvas bridge and its tracker records.
sw_add_test(test_client_canvas_model
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_client_canvas_model.cpp
    LIBS sw_qml_shell)
