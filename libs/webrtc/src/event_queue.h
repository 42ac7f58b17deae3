// Delivers events to user code on the application's executor, one at a time
// and in the order they were raised, whatever thread raised them.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include <exception>
#include <functional>
#include <utility>

#include "talvenor/log/log.h"

namespace talvenor::webrtc::detail {

class EventQueue {
 public:
  explicit EventQueue(boost::asio::any_io_executor executor)
      : strand_(boost::asio::make_strand(std::move(executor))) {}

  template <typename Fn>
  void post(Fn&& fn) {
    boost::asio::post(strand_, [fn = std::forward<Fn>(fn)]() mutable {
      try {
        fn();
      } catch (const std::exception& e) {
        TLOG_TARGET("talvenor_webrtc::events");
        LOG_ERROR("[WebRTC] event handler threw: {}", e.what());
      }
    });
  }

  const boost::asio::strand<boost::asio::any_io_executor>& strand() const { return strand_; }

 private:
  boost::asio::strand<boost::asio::any_io_executor> strand_;
};

}  // namespace talvenor::webrtc::detail
