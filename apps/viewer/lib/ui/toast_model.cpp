#include "ui/toast_model.h"

#include "core/session_state.h"

#include <algorithm>

namespace talvenor::viewer {

ToastModel::ToastModel(SessionState& session, QObject* parent) : QAbstractListModel(parent), session_(session) {
  connect(&session_, &SessionState::changed, this, &ToastModel::sync);
  sync();
}

void ToastModel::sync() {
  const auto& now = session_.toasts;
  const int before = count();
  auto present = [&](std::int64_t id) {
    return std::any_of(now.begin(), now.end(), [id](const ViewerToast& t) { return t.id == id; });
  };
  for (int i = count() - 1; i >= 0; --i) {
    if (present(rows_[i].id)) continue;
    beginRemoveRows({}, i, i);
    rows_.erase(rows_.begin() + i);
    endRemoveRows();
  }
  // The session only appends, so new toasts follow the ones kept.
  for (const auto& t : now) {
    if (std::any_of(rows_.begin(), rows_.end(), [&](const ViewerToast& r) { return r.id == t.id; })) continue;
    beginInsertRows({}, count(), count());
    rows_.push_back(t);
    endInsertRows();
  }
  if (count() != before) emit countChanged();
}

int ToastModel::rowCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : count(); }

QVariant ToastModel::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || index.row() >= count()) return {};
  const auto& t = rows_[index.row()];
  switch (role) {
    case IdRole: return QVariant::fromValue<qlonglong>(t.id);
    case KindRole: return QString::fromStdString(t.kind);
    case TitleRole: return QString::fromStdString(t.title);
    case DetailRole: return t.detail ? QVariant(QString::fromStdString(*t.detail)) : QVariant(QString());
    case DurationRole: return t.duration_ms;
    default: return {};
  }
}

QHash<int, QByteArray> ToastModel::roleNames() const {
  return {{IdRole, "toastId"}, {KindRole, "kind"}, {TitleRole, "title"}, {DetailRole, "detail"}, {DurationRole, "duration"}};
}

void ToastModel::dismiss(qint64 id) {
  // Called from the card's own animation; the card is destroyed only after it returned.
  QMetaObject::invokeMethod(this, [this, id] { session_.dismiss_toast(id); }, Qt::QueuedConnection);
}

}  // namespace talvenor::viewer
