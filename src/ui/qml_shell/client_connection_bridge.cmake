# ClientConnectionBridge: discovery list, login fields, connect, reconnection.
target_sources(sw_qml_shell PRIVATE
    ${CMAKE_CURRENT_LIST_DIR}/client_connection_bridge.h
    ${CMAKE_CURRENT_LIST_DIR}/client_connection_bridge.cpp)
target_link_libraries(sw_qml_shell PUBLIC sw_client_app sw_remote)
