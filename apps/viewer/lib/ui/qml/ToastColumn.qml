import QtQuick

// The toasts stacked in the top-right corner, oldest first.
Column {
    id: column
    objectName: "toasts"
    property var colors: ({})
    spacing: 8
    Repeater {
        model: app.toasts
        delegate: ToastCard {
            objectName: "toast-" + toastId
            anchors.right: parent ? parent.right : undefined
            colors: column.colors
            onDismissed: (id) => app.toasts.dismiss(id)
        }
    }
}
