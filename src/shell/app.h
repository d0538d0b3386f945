// What the shell hands to command bodies: the application handle (events,
// paths) and the calling web view.
#pragma once

#include <nlohmann/json.hpp>

#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace tolvenmark::runtime {
class Runtime;
}

namespace tolvenmark::shell {

using Json = nlohmann::ordered_json;

class App {
 public:
  virtual ~App() = default;
  // Posts the event to the page; never waits for it. False when it could not
  // be posted (callers ignore that).
  virtual bool emit(std::string_view event, const Json& payload) = 0;
  // The per-user application data directory; not created here.
  virtual std::expected<std::filesystem::path, std::string> app_data_dir() const = 0;
  virtual std::expected<std::filesystem::path, std::string> resource_dir() const = 0;
  // The runtime every task runs on, with its blocking pool; none in tests
  // that do not need one.
  virtual runtime::Runtime* runtime() const { return nullptr; }
};

class WebView {
 public:
  virtual ~WebView() = default;
  // Clears every kind of browsing data of this view; `done` runs once, on
  // any thread, with the error text on failure.
  virtual void clear_browsing_data(std::function<void(std::expected<void, std::string>)> done) = 0;
};

}  // namespace tolvenmark::shell
