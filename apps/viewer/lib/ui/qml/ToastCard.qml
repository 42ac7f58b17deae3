import QtQuick

// One toast: slides in from the right, leaves by itself after its time,
// stays while the pointer rests on it, and leaves when clicked.
Item {
    id: card
    property var colors: ({})
    required property var toastId
    required property string kind
    required property string title
    required property string detail
    required property int duration
    property bool leaving: false
    signal dismissed(var id)

    readonly property color kindColor: kind === "success" ? "#34C759"
                                       : kind === "warning" ? "#FF9500"
                                       : kind === "error" ? "#FF3B30" : "#0A84FF"
    readonly property string kindIcon: kind === "success" ? "check"
                                       : kind === "warning" ? "warning"
                                       : kind === "error" ? "error" : "info"

    width: Math.min(380, Math.max(280, body.implicitWidth + 52))
    height: body.implicitHeight + 20

    function leave() {
        if (leaving) return
        leaving = true
        timer.stop()
        slideIn.stop()
        slideOut.start()
    }

    Timer {
        id: timer
        objectName: "dismissTimer"
        interval: card.duration
        onTriggered: card.leave()
    }
    Component.onCompleted: {
        slideIn.start()
        timer.start()
    }
    Component.onDestruction: timer.stop()

    Item {
        id: face
        width: card.width
        height: card.height
        x: card.width * 1.1
        opacity: 0
        Rectangle {
            anchors.fill: parent
            radius: 8
            color: card.colors.panel
            border.color: card.colors.panelBorder
        }
        Rectangle {
            width: 3
            height: parent.height
            radius: 1.5
            color: card.kindColor
        }
        Row {
            x: 14
            y: 10
            spacing: 10
            ToolbarIcon {
                name: card.kindIcon
                color: card.kindColor
                width: 18
                height: 18
            }
            Column {
                id: body
                spacing: 2
                Text {
                    text: card.title
                    color: card.colors.textPrimary
                    font.pixelSize: 13
                    font.weight: Font.DemiBold
                    width: Math.min(implicitWidth, 310)
                    wrapMode: Text.WordWrap
                }
                Text {
                    visible: card.detail.length > 0
                    text: card.detail
                    color: card.colors.textSecondary
                    font.pixelSize: 12
                    width: Math.min(implicitWidth, 310)
                    wrapMode: Text.WordWrap
                }
            }
        }
    }

    ParallelAnimation {
        id: slideIn
        NumberAnimation { target: face; property: "x"; to: 0; duration: 250; easing.type: Easing.OutCubic }
        NumberAnimation { target: face; property: "opacity"; to: 1; duration: 250; easing.type: Easing.OutCubic }
    }
    SequentialAnimation {
        id: slideOut
        ParallelAnimation {
            NumberAnimation { target: face; property: "x"; to: card.width * 1.1; duration: 200; easing.type: Easing.InCubic }
            NumberAnimation { target: face; property: "opacity"; to: 0; duration: 200; easing.type: Easing.InCubic }
        }
        ScriptAction { script: card.dismissed(card.toastId) }
    }

    MouseArea {
        anchors.fill: parent
        hoverEnabled: true
        acceptedButtons: Qt.AllButtons
        cursorShape: Qt.ArrowCursor
        onEntered: timer.stop()
        onExited: {
            if (card.leaving) return
            timer.interval = 1500
            timer.restart()
        }
        onClicked: card.leave()
        onWheel: (wheel) => wheel.accepted = true
    }
}
