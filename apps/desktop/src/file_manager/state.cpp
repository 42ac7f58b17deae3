#include "file_manager/state.h"

#include "base/owner.h"
#include "file_manager/service.h"

#include <memory>
#include <mutex>

namespace talvenor::file_manager {

struct Parts : std::enable_shared_from_this<Parts> {
  std::mutex mutex;
  std::shared_ptr<FileManager> service;  // the first installed stays
};

void install_service(std::shared_ptr<FileManager> service) {
  auto parts = base::installed_or_fresh<State::Parts>();
  std::lock_guard lock(parts->mutex);
  if (!parts->service) parts->service = std::move(service);
}

std::shared_ptr<FileManager> installed_service() {
  auto parts = base::installed_or_fresh<State::Parts>();
  std::lock_guard lock(parts->mutex);
  return parts->service;
}

}  // namespace talvenor::file_manager

template class talvenor::base::Owner<talvenor::file_manager::Parts>;
