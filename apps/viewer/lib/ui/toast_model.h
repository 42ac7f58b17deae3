// The session's toasts as a list model: rows are inserted and removed by
// identifier, so a card that stays keeps its timer and animation.
#pragma once

#include <QAbstractListModel>

#include <vector>

namespace talvenor::viewer {

class SessionState;
struct ViewerToast;

class ToastModel : public QAbstractListModel {
  Q_OBJECT
  Q_PROPERTY(int count READ count NOTIFY countChanged)
 public:
  enum Role { IdRole = Qt::UserRole + 1, KindRole, TitleRole, DetailRole, DurationRole };
  explicit ToastModel(SessionState& session, QObject* parent = nullptr);

  int rowCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  QHash<int, QByteArray> roleNames() const override;
  int count() const { return static_cast<int>(rows_.size()); }

  // A card finished leaving: the toast goes from the session.
  Q_INVOKABLE void dismiss(qint64 id);

 signals:
  void countChanged();

 private:
  void sync();
  SessionState& session_;
  std::vector<ViewerToast> rows_;
};

}  // namespace talvenor::viewer
