#include "rtp/fu_assembler.h"

#include <algorithm>

namespace talvenor::rtp::fu_assembler {

namespace {
// No unit has more fragments than there are sequence numbers; duplicates
// beyond that are a peer filling memory.
constexpr std::size_t kMaxFragments = 65536;
}  // namespace

FuAssembler::FuAssembler(std::size_t max_bytes) : max_bytes_(max_bytes) {}

void FuAssembler::reset() {
  fragments_.clear();
  bytes_.clear();
  has_end_ = false;
  active_ = false;
  sorted_ = false;
}

bool FuAssembler::start(std::uint16_t seq) {
  const bool threw_away = active_ && !fragments_.empty();
  reset();
  start_ = seq;
  end_ = 0;
  active_ = true;
  return threw_away;
}

PushOutcome FuAssembler::push_fragment(std::uint16_t seq, std::span<const std::uint8_t> bytes, bool is_end) {
  if (!active_) return PushOutcome::Stored;
  if (bytes_.size() + bytes.size() > max_bytes_ || fragments_.size() >= kMaxFragments) {
    reset();
    return PushOutcome::Overflow;
  }
  fragments_.push_back({seq, static_cast<std::uint32_t>(bytes_.size()), static_cast<std::uint32_t>(bytes.size())});
  bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
  sorted_ = false;
  if (is_end) {
    has_end_ = true;
    end_ = seq;
  }
  return PushOutcome::Stored;
}

std::optional<std::vector<std::uint8_t>> FuAssembler::try_complete(std::span<const std::uint8_t> header) {
  if (!has_end_) return std::nullopt;
  const std::size_t n = static_cast<std::uint16_t>(end_ - start_ + 1);
  // An end fragment just before the start belongs to an earlier unit.
  if (n == 0 || fragments_.size() < n) return std::nullopt;
  if (!sorted_) {
    const std::uint16_t start = start_;
    std::stable_sort(fragments_.begin(), fragments_.end(), [start](const Fragment& a, const Fragment& b) {
      return static_cast<std::uint16_t>(a.seq - start) < static_cast<std::uint16_t>(b.seq - start);
    });
    fragments_.erase(std::unique(fragments_.begin(), fragments_.end(),
                                 [](const Fragment& a, const Fragment& b) { return a.seq == b.seq; }),
                     fragments_.end());
    sorted_ = true;
  }
  // After sorting and removing repeats, offsets 0 .. n-1 are all present
  // exactly when the first n fragments are start, start + 1, ...
  if (fragments_.size() < n) return std::nullopt;
  for (std::size_t i = 0; i < n; ++i) {
    if (fragments_[i].seq != static_cast<std::uint16_t>(start_ + i)) return std::nullopt;
  }
  // Fragments past the end fragment belong to another unit and stay out.
  std::size_t total = header.size();
  for (std::size_t i = 0; i < n; ++i) total += fragments_[i].size;
  std::vector<std::uint8_t> unit;
  unit.reserve(total);
  unit.insert(unit.end(), header.begin(), header.end());
  for (std::size_t i = 0; i < n; ++i) {
    const auto* p = bytes_.data() + fragments_[i].offset;
    unit.insert(unit.end(), p, p + fragments_[i].size);
  }
  reset();
  return unit;
}

}  // namespace talvenor::rtp::fu_assembler
