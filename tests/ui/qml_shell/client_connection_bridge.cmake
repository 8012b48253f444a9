# ClientConnectionBridge: binds the discovery port and talks to the test
# tracking server on the control port.
sw_add_test(test_client_connection_bridge
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_client_connection_bridge.cpp
    LIBS sw_qml_shell sw_test_support
    LOCKS discovery_port control_port
    TIMEOUT 120)
