import QtQuick

// The viewer's own interface over the picture, bottom to top: the status
// overlay, the statistics overlay, the toolbar with its reveal strip and the
// toasts. `hud` and `toasts` are the panels whose rectangles belong to the
// viewer rather than to the remote screen.
Item {
    id: chrome
    property alias hud: hud
    property alias toasts: toasts
    onWidthChanged: app.toolbar.setViewSize(width, height)
    onHeightChanged: app.toolbar.setViewSize(width, height)
    Component.onCompleted: app.toolbar.setViewSize(width, height)

    StatusOverlay { anchors.fill: parent }
    StatsHud {
        id: hud
        visible: app.toolbar.hudPresent
        anchors.right: parent.right
        anchors.rightMargin: 12
        anchors.bottom: parent.bottom
        anchors.bottomMargin: 12
        rows: app.toolbar.hudRows
        colors: app.toolbar.colors
    }
    ViewerToolbar { width: parent.width }
    ToastColumn {
        id: toasts
        y: app.toolbar.toastTop
        anchors.right: parent.right
        anchors.rightMargin: 16
        colors: app.toolbar.colors
    }
}
