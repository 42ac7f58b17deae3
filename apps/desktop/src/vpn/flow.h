// Transport flows of one viewer, keyed as the viewer sent them.
#pragma once

#include "talvenor/rt/clock.h"

#include <cstdint>
#include <expected>
#include <functional>
#include <unordered_map>

namespace talvenor::vpn::flow {

struct FlowKey {
  std::uint32_t src = 0, dst = 0;  // host order
  std::uint16_t src_port = 0, dst_port = 0;
  std::uint8_t proto = 0;
  bool operator==(const FlowKey&) const = default;
};

struct FlowKeyHash {
  std::size_t operator()(const FlowKey& k) const {
    std::uint64_t a = (std::uint64_t{k.src} << 32) | k.dst;
    std::uint64_t b = (std::uint64_t{k.src_port} << 24) | (std::uint64_t{k.dst_port} << 8) | k.proto;
    return std::hash<std::uint64_t>{}(a * 0x9E3779B97F4A7C15ULL ^ b);
  }
};

template <typename T>
struct Row {
  T item;
  rt::TimePoint last;
};

template <typename T>
class FlowTable {
 public:
  explicit FlowTable(std::size_t limit) : limit_(limit) {}
  // The item back when the table is full.
  std::expected<void, T> insert(const FlowKey& key, T item, rt::TimePoint now) {
    if (auto it = rows_.find(key); it != rows_.end()) {
      it->second = Row<T>{std::move(item), now};
      return {};
    }
    if (rows_.size() >= limit_) return std::unexpected(std::move(item));
    rows_.emplace(key, Row<T>{std::move(item), now});
    return {};
  }
  Row<T>* find(const FlowKey& key) {
    auto it = rows_.find(key);
    return it == rows_.end() ? nullptr : &it->second;
  }
  std::size_t size() const { return rows_.size(); }
  std::size_t limit() const { return limit_; }
  std::unordered_map<FlowKey, Row<T>, FlowKeyHash>& rows() { return rows_; }

 private:
  std::size_t limit_;
  std::unordered_map<FlowKey, Row<T>, FlowKeyHash> rows_;
};

}  // namespace talvenor::vpn::flow
