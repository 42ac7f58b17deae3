import QtQuick
import QtQuick.Window
import Talvenor.Channel 1.0
import Talvenor.Viewer 1.0

// The viewer screen: the remote picture in its snapped rectangle, the input
// over it, the status overlay, the viewer's own panels and the local cursor.
Rectangle {
    id: root
    color: "black"

    ScreenInput {
        id: screen
        objectName: "screen"
        anchors.fill: parent
        viewer: app

        ExternalTexture {
            id: video
            objectName: "video"
            x: screen.videoRect.x
            y: screen.videoRect.y
            width: screen.videoRect.width
            height: screen.videoRect.height
            textureId: app.textureId
            visible: app.textureId >= 0 && app.sourceWidth >= 1
        }

        Rectangle {
            anchors.fill: parent
            visible: app.overlayVisible
            color: app.backgroundColor
            // The viewer's own interface shows the ordinary pointer.
            MouseArea {
                anchors.fill: parent
                acceptedButtons: Qt.NoButton
                cursorShape: Qt.ArrowCursor
            }
            Column {
                anchors.centerIn: parent
                spacing: 10
                width: Math.min(parent.width - 40, 420)
                Text {
                    width: parent.width
                    horizontalAlignment: Text.AlignHCenter
                    wrapMode: Text.WordWrap
                    color: app.textColor
                    font.pixelSize: 17
                    font.weight: Font.DemiBold
                    text: app.overlayTitle
                }
                Text {
                    width: parent.width
                    horizontalAlignment: Text.AlignHCenter
                    wrapMode: Text.WordWrap
                    color: app.mutedColor
                    font.pixelSize: 13
                    text: app.overlayDesc
                    visible: text.length > 0
                }
                Rectangle {
                    visible: app.overlayIsError
                    anchors.horizontalCenter: parent.horizontalCenter
                    width: closeLabel.implicitWidth + 32
                    height: 32
                    radius: 8
                    color: app.accentColor
                    Text {
                        id: closeLabel
                        anchors.centerIn: parent
                        color: "white"
                        font.pixelSize: 13
                        text: app.closeText
                    }
                    MouseArea {
                        anchors.fill: parent
                        onClicked: app.closeWindow()
                    }
                }
            }
        }

        // The toolbar with its reveal strip, the statistics overlay and the
        // toasts stack here; their panels are listed in screen.uiItems.

        LocalCursor {
            objectName: "localCursor"
            viewer: app
            z: 1000
            visible: screen.localCursorVisible
            x: screen.localCursorPos.x - hotspot.x
            y: screen.localCursorPos.y - hotspot.y
        }
    }
}
