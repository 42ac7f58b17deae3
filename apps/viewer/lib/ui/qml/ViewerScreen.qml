import QtQuick
import QtQuick.Window
import Talvenor.Channel 1.0
import Talvenor.Viewer 1.0

// The viewer screen: the remote picture in its snapped rectangle, the input
// over it, the viewer's own interface and the local cursor.
Rectangle {
    id: root
    color: "black"

    ScreenInput {
        id: screen
        objectName: "screen"
        anchors.fill: parent
        viewer: app
        toolbarShown: app.toolbar.shown
        uiItems: [chrome.hud, chrome.toasts]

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

        // The viewer's own interface over the picture; its panels are the
        // viewer's, not the remote screen's.
        ViewerChrome {
            id: chrome
            anchors.fill: parent
        }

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
