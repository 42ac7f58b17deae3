import QtQuick

// Covers the whole view while there is nothing to control: connecting,
// waiting for the first picture, or after the session failed or ended.
Rectangle {
    id: overlay
    objectName: "statusOverlay"
    property var state: app.toolbar
    readonly property var colors: state.colors
    readonly property string kind: state.overlay
    readonly property bool busy: kind === "connecting" || kind === "waiting"
    visible: kind !== "none"
    color: colors.background

    // Every point belongs to the viewer here: nothing reaches the host.
    MouseArea {
        anchors.fill: parent
        acceptedButtons: Qt.AllButtons
        hoverEnabled: true
        cursorShape: Qt.ArrowCursor
        onWheel: (wheel) => wheel.accepted = true
    }

    Column {
        anchors.centerIn: parent
        spacing: 12
        width: Math.min(parent.width - 40, 420)

        Canvas {
            id: spinner
            objectName: "spinner"
            visible: overlay.busy
            width: 32
            height: 32
            anchors.horizontalCenter: parent.horizontalCenter
            onPaint: {
                const ctx = getContext("2d")
                ctx.reset()
                ctx.strokeStyle = overlay.colors.accent
                ctx.lineWidth = 3
                ctx.lineCap = "round"
                ctx.beginPath()
                ctx.arc(16, 16, 13, 0, Math.PI * 1.5)
                ctx.stroke()
            }
            RotationAnimation on rotation {
                running: spinner.visible
                loops: Animation.Infinite
                from: 0
                to: 360
                duration: 900
            }
        }
        ToolbarIcon {
            visible: overlay.kind === "error"
            name: "warning"
            color: "#F59E0B"
            width: 36
            height: 36
            anchors.horizontalCenter: parent.horizontalCenter
        }
        Text {
            objectName: "overlayTitle"
            width: parent.width
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.WordWrap
            color: overlay.colors.textPrimary
            font.pixelSize: 17
            font.weight: Font.DemiBold
            text: app.overlayTitle
        }
        Text {
            objectName: "overlayDesc"
            width: Math.min(parent.width, 320)
            anchors.horizontalCenter: parent.horizontalCenter
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.WordWrap
            color: overlay.colors.textMuted
            font.pixelSize: 13
            text: app.overlayDesc
            visible: text.length > 0
        }
        Rectangle {
            objectName: "overlayButton"
            visible: overlay.kind === "error"
            anchors.horizontalCenter: parent.horizontalCenter
            width: closeLabel.implicitWidth + 32
            height: 32
            radius: 8
            color: overlay.colors.accent
            Text {
                id: closeLabel
                anchors.centerIn: parent
                color: "white"
                font.pixelSize: 13
                text: app.closeText
            }
            MouseArea {
                anchors.fill: parent
                cursorShape: Qt.ArrowCursor
                onClicked: app.closeWindow()
            }
        }
    }
}
