// The client core's tasks as its start-up spawns them, read back from the
// task layer's log lines.
#pragma once

#include <string>
#include <vector>

#include "common/log.h"

namespace tolvenmark::testing {

// In spawning order, with loop cover off.
inline const std::vector<std::string> kTasksWithoutCover = {
    "EventControl",
    "StatisticsControl",
    "BandwidthController",
    "TopologyRefresher",
    "PersistentReplyStorage::flush_on_shutdown",
    "ReceivedMessagesBufferController::FragmentedMessageReceiver",
    "ReceivedMessagesBufferController::RequestReceiver",
    "MixTrafficController",
    "RealMessagesController::OutQueueControl",
    "RealMessagesController::ReplyController",
    "AcknowledgementController::AcknowledgementListener",
    "AcknowledgementController::InputMessageListener",
    "AcknowledgementController::RetransmissionRequestListener",
    "AcknowledgementController::SentNotificationListener",
    "AcknowledgementController::ActionController",
};

// The names of the tasks spawned while the lines were captured, in order.
inline std::vector<std::string> spawned(const common::log::CapturedLines& lines) {
  const std::string prefix = "[task] attempting to spawn task ";
  const std::string suffix = " (with top-level cancellation)";
  std::vector<std::string> out;
  for (const auto& line : lines.lines()) {
    if (!line.text.starts_with(prefix))
      continue;
    std::string name = line.text.substr(prefix.size());
    if (name.ends_with(suffix))
      name.resize(name.size() - suffix.size());
    out.push_back(name);
  }
  return out;
}

}  // namespace tolvenmark::testing
