# ClientCanvasBridge: tracker records, selection, pointer interaction, the
# merge of the server state and the relay of the live picture.
target_sources(sw_qml_shell PRIVATE
    ${CMAKE_CURRENT_LIST_DIR}/client_canvas_model.h
    ${CMAKE_CURRENT_LIST_DIR}/client_canvas_model.cpp)
