# The client workspace: page rule, main window loading, start-up update check,
# raising and shutdown. Binds the discovery port and logs in on the control
# port, so it takes both locks.
sw_add_test(test_client_workspace
            SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_client_workspace.cpp
            LIBS sw_qml_shell sw_test_support
            LOCKS control_port discovery_port)
