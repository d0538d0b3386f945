// Debug spans of the directory client: a named scope with fields under a
// target, opened inside its parent's scope. Each span writes one debug line
// when it opens and one when it closes, both naming the whole chain of spans
// ("get_json{path=[...]}:get_response{path=[...]}: new"), so a reader sees
// which request built, sent and parsed what.
#pragma once

#include <string>
#include <string_view>

#include "common/log.h"

namespace tolvenmark::mixnet::directory_api {

class DebugSpan {
 public:
  static constexpr std::string_view kHttpTarget = "zel_http_api_client";
  static constexpr std::string_view kApiTarget = "zel_validator_client::zel_api";

  // `fields` is "a=1 b=2" or empty. Without debug lines wanted the span stays
  // silent and costs nothing more; its children then have no parent to name.
  DebugSpan(std::string_view target,
            std::string_view name,
            std::string_view fields,
            const DebugSpan* parent = nullptr)
      : active_(common::log::enabled(common::log::Level::kDebug)) {
    if (!active_)
      return;
    target_ = target;
    if (parent && parent->active_)
      chain_ = parent->chain_ + ":";
    chain_ += name;
    if (!fields.empty()) {
      chain_ += '{';
      chain_ += fields;
      chain_ += '}';
    }
    common::log::debug("[{}] {}: new", target_, chain_);
  }
  ~DebugSpan() {
    if (active_)
      common::log::debug("[{}] {}: close", target_, chain_);
  }
  DebugSpan(const DebugSpan&) = delete;
  DebugSpan& operator=(const DebugSpan&) = delete;

  // The chain of names down to this span; empty when silent.
  const std::string& chain() const { return chain_; }

 private:
  bool active_;
  std::string target_;
  std::string chain_;
};

}  // namespace tolvenmark::mixnet::directory_api
