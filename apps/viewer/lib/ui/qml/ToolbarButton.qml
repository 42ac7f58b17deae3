import QtQuick
import QtQuick.Controls.Basic

// A round toolbar button: accent when active, faded when dimmed, red on
// hover when it is a danger button; the tooltip follows a 500 ms rest.
Item {
    id: button
    property string icon
    property string tip
    property bool active: false
    property bool dimmed: false
    property bool danger: false
    property var colors: ({})
    signal tapped()
    width: 28
    height: 28

    readonly property bool hovered: hover.hovered
    readonly property color iconColor: danger && hovered ? "#FF3B30"
                                       : active ? colors.accent : colors.textPrimary

    Rectangle {
        anchors.fill: parent
        radius: width / 2
        color: button.danger && button.hovered ? Qt.rgba(1, 0.231, 0.188, 0.18)
               : button.hovered ? button.colors.hover : "transparent"
    }
    ToolbarIcon {
        anchors.centerIn: parent
        width: 15
        height: 15
        name: button.icon
        color: button.iconColor
        opacity: button.dimmed && !button.active ? 0.4 : 1
    }
    HoverHandler {
        id: hover
        cursorShape: Qt.ArrowCursor
    }
    MouseArea {
        anchors.fill: parent
        cursorShape: Qt.ArrowCursor
        onClicked: button.tapped()
    }
    ToolTip.visible: hover.hovered && tip.length > 0
    ToolTip.delay: 500
    ToolTip.text: tip
}
