// The construction of a folder's State (see base::Owner), for the one file
// that completes the folder's Parts; elsewhere `Parts` is incomplete.
#pragma once

#include "base/installed.h"

#include <memory>

namespace talvenor::base {

template <class P>
Owner<P>::Owner() : parts_(std::make_shared<Parts>()), installed_(*parts_) {}

}  // namespace talvenor::base
