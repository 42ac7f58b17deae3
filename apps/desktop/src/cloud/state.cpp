#include "cloud/state_parts.h"

namespace talvenor::cloud {

State::State() : parts_(std::make_shared<Parts>()), installed_(*parts_) {}

State::~State() = default;

std::shared_ptr<State::Parts> state_parts() {
  if (State::Parts* p = base::Installed<State::Parts>::current()) {
    if (auto owned = p->weak_from_this().lock()) return owned;
  }
  return std::make_shared<State::Parts>();
}

}  // namespace talvenor::cloud
