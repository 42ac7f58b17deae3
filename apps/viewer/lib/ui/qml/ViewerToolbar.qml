import QtQuick

// The band across the top of the screen: what is viewed and how it streams
// on the left, every control of the session on the right.
Item {
    id: bar
    objectName: "toolbar"
    property var state: app.toolbar
    readonly property var colors: state.colors

    // Selection menus close when the toolbar becomes blocked.
    Connections {
        target: bar.state
        function onCloseMenus() {
            displaySelect.dismiss(); fpsSelect.dismiss(); qualitySelect.dismiss(); codecSelect.dismiss()
        }
    }

    // The reveal strip along the top edge.
    Item {
        objectName: "toolbarTrigger"
        visible: !bar.state.blocked
        width: bar.width
        height: bar.state.triggerHeight
        HoverHandler {
            enabled: parent.visible
            onHoveredChanged: bar.state.pointerInStrip(hovered)
        }
    }

    Rectangle {
        id: band
        objectName: "toolbarBand"
        width: bar.width
        height: bar.state.height
        visible: bar.state.rulesLoaded
        readonly property bool showing: bar.state.visible
        enabled: showing
        opacity: showing ? 1 : 0
        y: showing ? 0 : -height
        Behavior on opacity { NumberAnimation { duration: 200 } }
        Behavior on y { NumberAnimation { duration: 200 } }
        color: bar.colors.panel

        Rectangle {
            anchors.bottom: parent.bottom
            width: parent.width
            height: 1
            color: bar.colors.panelBorder
        }
        HoverHandler {
            cursorShape: Qt.ArrowCursor
            onHoveredChanged: bar.state.pointerInToolbar(hovered)
        }
        // Presses on the band's empty parts stay out of the picture.
        MouseArea {
            anchors.fill: parent
            acceptedButtons: Qt.AllButtons
            cursorShape: Qt.ArrowCursor
            onWheel: (wheel) => wheel.accepted = true
        }

        Item {
            id: content
            width: parent.width
            height: parent.height - 1

            Row {
                id: info
                x: 12
                spacing: 8
                anchors.verticalCenter: parent.verticalCenter
                ToolbarIcon {
                    visible: bar.state.osIcon.length > 0
                    name: bar.state.osIcon
                    width: 16
                    height: 16
                    color: bar.colors.textPrimary
                    anchors.verticalCenter: parent.verticalCenter
                }
                Text {
                    objectName: "hostName"
                    text: bar.state.hostName
                    width: Math.min(implicitWidth, 180)
                    elide: Text.ElideRight
                    color: bar.colors.textPrimary
                    font.pixelSize: 13
                    font.weight: Font.DemiBold
                    anchors.verticalCenter: parent.verticalCenter
                }
                Repeater {
                    model: bar.state.chips
                    delegate: Rectangle {
                        required property string modelData
                        anchors.verticalCenter: parent.verticalCenter
                        width: chip.implicitWidth + 12
                        height: 20
                        radius: 10
                        color: bar.colors.hover
                        Text {
                            id: chip
                            anchors.centerIn: parent
                            text: modelData
                            color: bar.colors.textSecondary
                            font.pixelSize: 11
                        }
                    }
                }
            }

            Row {
                id: controls
                anchors.right: parent.right
                anchors.rightMargin: 10
                anchors.verticalCenter: parent.verticalCenter
                spacing: 4

                ToolbarSelect {
                    id: displaySelect
                    objectName: "displaySelect"
                    anchors.verticalCenter: parent.verticalCenter
                    colors: bar.colors
                    items: bar.state.displayItems
                    current: bar.state.activeDisplay
                    onMenuOpen: (open) => bar.state.setMenuOpen(open)
                    onChosen: (value) => bar.state.selectDisplay(value)
                }
                ToolbarSelect {
                    id: fpsSelect
                    objectName: "fpsSelect"
                    anchors.verticalCenter: parent.verticalCenter
                    colors: bar.colors
                    items: bar.state.fpsItems
                    current: bar.state.fps
                    onMenuOpen: (open) => bar.state.setMenuOpen(open)
                    onChosen: (value) => bar.state.setFps(value)
                }
                ToolbarSelect {
                    id: qualitySelect
                    objectName: "qualitySelect"
                    anchors.verticalCenter: parent.verticalCenter
                    colors: bar.colors
                    visible: !bar.state.jpegStream
                    items: bar.state.qualityItems
                    current: bar.state.qualityMode
                    onMenuOpen: (open) => bar.state.setMenuOpen(open)
                    onChosen: (value) => bar.state.setQualityMode(value)
                }
                ToolbarSelect {
                    id: codecSelect
                    objectName: "codecSelect"
                    anchors.verticalCenter: parent.verticalCenter
                    colors: bar.colors
                    items: bar.state.codecItems
                    current: bar.state.codec
                    onMenuOpen: (open) => bar.state.setMenuOpen(open)
                    onChosen: (value) => bar.state.setCodec(value)
                }
                ToolbarButton {
                    objectName: "accurateColorsButton"
                    visible: !bar.state.jpegStream
                    colors: bar.colors
                    icon: "sun"
                    active: bar.state.accurateColors
                    dimmed: !bar.state.accurateColors
                    tip: bar.state.t(bar.state.accurateColors ? "viewer.accurateColorsOn" : "viewer.accurateColorsOff")
                    onTapped: bar.state.toggleAccurateColors()
                }
                ToolbarButton {
                    objectName: "hostCursorButton"
                    visible: !bar.state.jpegStream
                    colors: bar.colors
                    icon: "pointer"
                    active: bar.state.hostCursor
                    dimmed: !bar.state.hostCursor
                    tip: bar.state.t(bar.state.hostCursor ? "viewer.hostCursorOn" : "viewer.hostCursorOff")
                    onTapped: bar.state.toggleHostCursor()
                }
                ToolbarButton {
                    objectName: "lowLatencyButton"
                    visible: !bar.state.jpegStream
                    colors: bar.colors
                    icon: "bolt"
                    active: bar.state.lowLatency
                    dimmed: !bar.state.lowLatency
                    tip: bar.state.t(bar.state.lowLatency ? "viewer.lowLatencyOn" : "viewer.lowLatencyOff")
                    onTapped: bar.state.toggleLowLatency()
                }
                ToolbarButton {
                    objectName: "audioButton"
                    visible: bar.state.hostAudio
                    colors: bar.colors
                    icon: bar.state.audioPlaying ? "speaker" : "speakerMuted"
                    active: bar.state.audioPlaying
                    tip: bar.state.t(bar.state.audioPlaying ? "viewer.audioOn" : "viewer.audioOff")
                    onTapped: bar.state.toggleAudio()
                }
                ToolbarButton {
                    objectName: "statsButton"
                    colors: bar.colors
                    icon: "chart"
                    active: bar.state.statsShown
                    tip: bar.state.t("viewer.stats")
                    onTapped: bar.state.toggleStats()
                }
                ToolbarButton {
                    objectName: "pinButton"
                    colors: bar.colors
                    icon: "pin"
                    active: bar.state.pinned
                    tip: bar.state.t(bar.state.pinned ? "viewer.unpinToolbar" : "viewer.pinToolbar")
                    onTapped: bar.state.togglePin()
                }
                ToolbarButton {
                    objectName: "fitButton"
                    visible: bar.state.fitAvailable
                    colors: bar.colors
                    icon: "aspect"
                    tip: bar.state.t("viewer.fitToHost")
                    onTapped: bar.state.fitToHost()
                }
                ToolbarButton {
                    objectName: "fullscreenButton"
                    colors: bar.colors
                    icon: bar.state.fullscreen ? "fullscreenExit" : "fullscreen"
                    tip: bar.state.t("viewer.fullscreen")
                    onTapped: bar.state.toggleFullscreen()
                }
                ToolbarButton {
                    objectName: "disconnectButton"
                    colors: bar.colors
                    icon: "close"
                    danger: true
                    tip: bar.state.t("viewer.disconnect")
                    onTapped: bar.state.closeViewer()
                }
            }
        }
    }
}
