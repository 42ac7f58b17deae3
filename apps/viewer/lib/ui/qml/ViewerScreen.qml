import QtQuick
import QtQuick.Window
import Talvenor.Channel 1.0

// The remote picture, fitted inside the window, and the viewer's interface over it.
Rectangle {
    id: root
    color: app.backgroundColor

    ExternalTexture {
        id: video
        objectName: "video"
        readonly property real sw: app.sourceWidth > 0 ? app.sourceWidth : root.width
        readonly property real sh: app.sourceHeight > 0 ? app.sourceHeight : root.height
        readonly property real fit: Math.min(root.width / Math.max(sw, 1), root.height / Math.max(sh, 1))
        readonly property real dpr: Screen.devicePixelRatio
        // Edges on device pixels, so the picture is not resampled twice.
        width: Math.round(sw * fit * dpr) / dpr
        height: Math.round(sh * fit * dpr) / dpr
        x: Math.round((root.width - width) / 2 * dpr) / dpr
        y: Math.round((root.height - height) / 2 * dpr) / dpr
        textureId: app.textureId
        visible: app.textureId >= 0
        onWidthChanged: report()
        onHeightChanged: report()
        function report() {
            if (app.sourceWidth > 0 && app.sourceHeight > 0)
                app.reportViewport(Math.round(width * dpr), Math.round(height * dpr))
        }
        Connections {
            target: app
            function onRedraw() { video.report() }
        }
    }

    // The viewer's own interface over the picture.
    ViewerChrome { anchors.fill: parent }
}
