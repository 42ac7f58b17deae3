import QtQuick
import QtQuick.Controls.Basic

// A drop-down selector: the label of the current item (or of the first one
// when none matches) and a down arrow; the menu opens below it.
Item {
    id: select
    property var items: []
    property var current
    property var colors: ({})
    // Called with the new value, only when it differs from the current one.
    signal chosen(var value)
    // The toolbar's menu-open callback.
    signal menuOpen(bool open)

    readonly property int currentIndex: {
        for (let i = 0; i < items.length; ++i)
            if (items[i].value == current) return i
        return 0
    }
    readonly property string label: items.length > 0 ? items[currentIndex].label : ""
    visible: items.length > 0
    implicitWidth: row.implicitWidth + 16
    implicitHeight: 26
    width: implicitWidth
    height: implicitHeight

    function dismiss() { if (menu.opened) menu.close() }

    Rectangle {
        anchors.fill: parent
        radius: 6
        color: hover.hovered || menu.opened ? select.colors.hover : "transparent"
    }
    Row {
        id: row
        anchors.centerIn: parent
        spacing: 4
        Text {
            text: select.label
            color: select.colors.textPrimary
            font.pixelSize: 12
            anchors.verticalCenter: parent.verticalCenter
        }
        ToolbarIcon {
            name: "chevron"
            width: 10
            height: 10
            color: select.colors.textSecondary
            anchors.verticalCenter: parent.verticalCenter
        }
    }
    HoverHandler {
        id: hover
        cursorShape: Qt.ArrowCursor
    }
    MouseArea {
        anchors.fill: parent
        cursorShape: Qt.ArrowCursor
        onClicked: if (!menu.opened) menu.open()
    }

    Popup {
        id: menu
        objectName: "selectMenu"
        y: select.height + 2
        padding: 4
        closePolicy: Popup.CloseOnEscape | Popup.CloseOnPressOutside
        onAboutToShow: select.menuOpen(true)
        onAboutToHide: select.menuOpen(false)
        background: Rectangle {
            color: select.colors.panel
            border.color: select.colors.border
            radius: 8
        }
        contentItem: Column {
            Repeater {
                model: select.items
                delegate: Rectangle {
                    required property var modelData
                    required property int index
                    objectName: "selectItem" + index
                    width: Math.max(entry.implicitWidth + 24, select.width, 120)
                    height: 30
                    radius: 5
                    color: itemHover.hovered ? select.colors.hover : "transparent"
                    Text {
                        id: entry
                        anchors.verticalCenter: parent.verticalCenter
                        x: 12
                        text: modelData.label
                        font.pixelSize: 12
                        font.weight: index === select.currentIndex ? Font.DemiBold : Font.Normal
                        color: index === select.currentIndex ? select.colors.accent : select.colors.textPrimary
                    }
                    HoverHandler {
                        id: itemHover
                        cursorShape: Qt.ArrowCursor
                    }
                    MouseArea {
                        anchors.fill: parent
                        cursorShape: Qt.ArrowCursor
                        onClicked: {
                            const value = modelData.value
                            const differs = value != select.current
                            menu.close()
                            if (differs) select.chosen(value)
                        }
                    }
                }
            }
        }
    }
}
