import QtQuick

// Line icons drawn in a 24 × 24 unit box scaled to the item's size, stroked
// in `color`; redrawn only when the name, the colour or the size changes.
Canvas {
    id: icon
    property string name
    property color color: "white"
    implicitWidth: 16
    implicitHeight: 16
    onNameChanged: requestPaint()
    onColorChanged: requestPaint()
    onWidthChanged: requestPaint()
    onHeightChanged: requestPaint()

    function poly(ctx, pts, close) {
        ctx.beginPath()
        ctx.moveTo(pts[0], pts[1])
        for (let i = 2; i < pts.length; i += 2) ctx.lineTo(pts[i], pts[i + 1])
        if (close) ctx.closePath()
        ctx.stroke()
    }
    function circle(ctx, x, y, r) {
        ctx.beginPath()
        ctx.arc(x, y, r, 0, Math.PI * 2)
        ctx.stroke()
    }
    function rect(ctx, x, y, w, h) {
        ctx.beginPath()
        ctx.rect(x, y, w, h)
        ctx.stroke()
    }

    onPaint: {
        const ctx = getContext("2d")
        ctx.reset()
        ctx.scale(width / 24, height / 24)
        ctx.strokeStyle = icon.color
        ctx.fillStyle = icon.color
        ctx.lineWidth = 2
        ctx.lineCap = "round"
        ctx.lineJoin = "round"
        switch (name) {
        case "bolt":
            poly(ctx, [13, 2, 3, 14, 12, 14, 11, 22, 21, 10, 12, 10], true)
            break
        case "apple":
            ctx.beginPath()
            ctx.moveTo(12, 7)
            ctx.bezierCurveTo(8, 5, 4, 7, 4, 12)
            ctx.bezierCurveTo(4, 17, 7, 21, 9, 21)
            ctx.bezierCurveTo(10.5, 21, 11, 20.2, 12, 20.2)
            ctx.bezierCurveTo(13, 20.2, 13.5, 21, 15, 21)
            ctx.bezierCurveTo(17, 21, 20, 17, 20, 12)
            ctx.bezierCurveTo(20, 7, 16, 5, 12, 7)
            ctx.stroke()
            poly(ctx, [12, 7, 13, 3], false)
            break
        case "windows":
            rect(ctx, 3, 3, 8, 8); rect(ctx, 13, 3, 8, 8); rect(ctx, 3, 13, 8, 8); rect(ctx, 13, 13, 8, 8)
            break
        case "android":
            ctx.beginPath(); ctx.arc(12, 12, 7, Math.PI, 0); ctx.closePath(); ctx.stroke()
            rect(ctx, 5, 14, 14, 7)
            poly(ctx, [8, 6, 6, 3], false); poly(ctx, [16, 6, 18, 3], false)
            break
        case "computer":
            rect(ctx, 2, 3, 20, 13)
            poly(ctx, [8, 21, 16, 21], false); poly(ctx, [12, 16, 12, 21], false)
            break
        case "sun":
            circle(ctx, 12, 12, 4)
            for (let i = 0; i < 8; ++i) {
                const a = i * Math.PI / 4
                poly(ctx, [12 + Math.cos(a) * 7, 12 + Math.sin(a) * 7, 12 + Math.cos(a) * 10, 12 + Math.sin(a) * 10], false)
            }
            break
        case "pointer":
            poly(ctx, [5, 3, 5, 19, 9.5, 14.5, 12.5, 21, 15, 20, 12, 13.5, 18, 13.5], true)
            break
        case "speaker":
        case "speakerMuted":
            poly(ctx, [3, 9, 7, 9, 12, 5, 12, 19, 7, 15, 3, 15], true)
            if (name === "speaker") {
                ctx.beginPath(); ctx.arc(13, 12, 4, -Math.PI / 3, Math.PI / 3); ctx.stroke()
                ctx.beginPath(); ctx.arc(13, 12, 8, -Math.PI / 3, Math.PI / 3); ctx.stroke()
            } else {
                poly(ctx, [16, 9, 22, 15], false); poly(ctx, [22, 9, 16, 15], false)
            }
            break
        case "chart":
            poly(ctx, [3, 21, 21, 21], false)
            poly(ctx, [6, 17, 6, 11], false); poly(ctx, [12, 17, 12, 5], false); poly(ctx, [18, 17, 18, 9], false)
            break
        case "pin":
            poly(ctx, [9, 3, 15, 3, 14, 9, 18, 13, 6, 13, 10, 9], true)
            poly(ctx, [12, 13, 12, 21], false)
            break
        case "aspect":
            rect(ctx, 2, 5, 20, 14)
            poly(ctx, [6, 12, 6, 9, 9, 9], false); poly(ctx, [18, 12, 18, 15, 15, 15], false)
            break
        case "fullscreen":
            poly(ctx, [3, 8, 3, 3, 8, 3], false); poly(ctx, [16, 3, 21, 3, 21, 8], false)
            poly(ctx, [21, 16, 21, 21, 16, 21], false); poly(ctx, [8, 21, 3, 21, 3, 16], false)
            break
        case "fullscreenExit":
            poly(ctx, [8, 3, 8, 8, 3, 8], false); poly(ctx, [16, 3, 16, 8, 21, 8], false)
            poly(ctx, [21, 16, 16, 16, 16, 21], false); poly(ctx, [8, 21, 8, 16, 3, 16], false)
            break
        case "close":
            poly(ctx, [6, 6, 18, 18], false); poly(ctx, [18, 6, 6, 18], false)
            break
        case "chevron":
            poly(ctx, [6, 9, 12, 15, 18, 9], false)
            break
        case "check":
            circle(ctx, 12, 12, 10); poly(ctx, [7.5, 12, 10.5, 15, 16.5, 9], false)
            break
        case "warning":
            poly(ctx, [12, 3, 22, 20, 2, 20], true)
            poly(ctx, [12, 9, 12, 13], false); poly(ctx, [12, 17, 12, 17.2], false)
            break
        case "error":
            circle(ctx, 12, 12, 10); poly(ctx, [9, 9, 15, 15], false); poly(ctx, [15, 9, 9, 15], false)
            break
        case "info":
            circle(ctx, 12, 12, 10); poly(ctx, [12, 11, 12, 16], false); poly(ctx, [12, 8, 12, 8.2], false)
            break
        }
    }
}
