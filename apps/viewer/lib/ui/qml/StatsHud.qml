import QtQuick

// The host's latest streaming statistics, one line per row of the rules.
Rectangle {
    id: hud
    objectName: "statsHud"
    property var rows: []
    property var colors: ({})
    readonly property real lineWidth: {
        let widest = 0
        for (let i = 0; i < measures.count; ++i) {
            const m = measures.itemAt(i)
            if (m) widest = Math.max(widest, m.needed)
        }
        return widest
    }
    width: lineWidth + 20
    height: lines.implicitHeight + 12
    radius: 8
    color: colors.hudBackground

    // Presses and wheel turns on the panel stay out of the picture.
    MouseArea {
        anchors.fill: parent
        acceptedButtons: Qt.AllButtons
        hoverEnabled: true
        cursorShape: Qt.ArrowCursor
        onWheel: (wheel) => wheel.accepted = true
    }

    Column {
        id: lines
        x: 10
        y: 6
        Repeater {
            id: measures
            model: hud.rows
            delegate: Item {
                required property var modelData
                readonly property real needed: label.implicitWidth + 16 + value.implicitWidth
                objectName: "hudRow"
                width: hud.lineWidth
                height: Math.max(label.height, value.height)
                Text {
                    id: label
                    text: modelData.label
                    color: hud.colors.textMuted
                    font.pointSize: 10
                    lineHeight: 1.6
                }
                Text {
                    id: value
                    objectName: "hudValue"
                    anchors.right: parent.right
                    text: modelData.value
                    color: hud.colors.textPrimary
                    font.pointSize: 10
                    lineHeight: 1.6
                }
            }
        }
    }
}
