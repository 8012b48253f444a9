import QtQuick 2.15

Item {
    objectName: "fixture shell"
}
