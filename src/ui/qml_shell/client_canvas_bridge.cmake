#ClientCanvasBridge : tracker records, selection, pointer interaction, the
#merge of the server state and the relay of the live picture.
target_sources(sw_qml_shell PRIVATE ${CMAKE_CURRENT_LIST_DIR} /
               client_canvas_model.h ${CMAKE_CURRENT_LIST_DIR} /
               client_canvas_model.cpp ${CMAKE_CURRENT_LIST_DIR} /
               client_canvas_bridge.h ${CMAKE_CURRENT_LIST_DIR} / client_canvas_bridge.cpp)
    target_link_libraries(sw_qml_shell PUBLIC sw_client_app)
