#ClientWorkspace : the owner of the main window, its bridges and the update
#objects.
target_sources(sw_qml_shell PRIVATE ${CMAKE_CURRENT_LIST_DIR} /
               client_workspace.h ${CMAKE_CURRENT_LIST_DIR} / client_workspace.cpp)
    target_link_libraries(sw_qml_shell PUBLIC sw_update)
