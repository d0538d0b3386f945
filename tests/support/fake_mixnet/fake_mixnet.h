// A mix network in memory: a client factory whose clients take messages
// through a capacity-1 input queue, hand them to the chat server double and
// deliver its replies in batches, all on a virtual clock. Connect delays,
// failures, send failures, the end of the stream and a slow disconnect are
// scripted per test.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "runtime/clock.h"
#include "runtime/sync.h"
#include "support/chat_server/chat_server.h"
#include "transport/mixnet_client.h"

namespace tolvenmark::testing {

struct SentMessage {
  std::string recipient;
  std::string bytes;
  std::uint32_t surbs = 0;
};

class FakeMixnet : public std::enable_shared_from_this<FakeMixnet> {
 public:
  static std::shared_ptr<FakeMixnet> create(runtime::Clock& clock, ChatServer* server);

  // --- scripting (before the step it concerns)
  void set_connect_delay(runtime::Duration d);
  void fail_build(std::optional<std::string> text);
  void fail_connect(std::optional<std::string> text);
  void set_disconnect_delay(runtime::Duration d);
  // Every later send of the live client fails.
  void fail_sends(bool on);
  // Later sends never complete: the client never takes the message (until
  // the send is cancelled). Sends already waiting stay stuck.
  void stall_sends(bool on);
  // The live client's stream of received messages ends (after what is queued).
  void end_stream();
  // Puts a batch straight into the live client's received messages.
  void deliver(std::vector<std::string> batch);
  // Messages to this address (a server the user has left) are recorded and
  // answered by nobody.
  void unreachable(std::string recipient);

  // --- observations
  // "build", "connect", "disconnect", "drop" in the order they happened.
  std::vector<std::string> log() const;
  std::vector<transport::BuildOptions> builds() const;
  std::vector<SentMessage> sent() const;
  int live_clients() const;

  std::shared_ptr<transport::MixnetClientFactory> factory();

  // The gateway identity of a client that asked for none (or for a text
  // that is not a key).
  static std::string default_gateway();

  struct Core;

 private:
  FakeMixnet(runtime::Clock& clock, ChatServer* server) : clock_(clock), server_(server) {}
  friend class FakeFactory;
  friend class FakeDisconnected;
  friend class FakeClient;
  friend class FakeSender;

  void record(std::string event);

  runtime::Clock& clock_;
  ChatServer* server_;
  mutable std::mutex mutex_;
  runtime::Duration connect_delay_{};
  runtime::Duration disconnect_delay_{};
  std::optional<std::string> build_failure_, connect_failure_;
  bool fail_sends_ = false;
  bool stall_sends_ = false;
  runtime::Notify never_;  // never notified
  std::vector<std::string> log_;
  std::vector<transport::BuildOptions> builds_;
  std::vector<SentMessage> sent_;
  std::vector<std::string> unreachable_;
  std::weak_ptr<Core> live_;
  int live_clients_ = 0;
};

}  // namespace tolvenmark::testing
