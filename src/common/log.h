// The program's log: five levels over spdlog, set up once. Lines carry their
// component tag in the text ("[wallet] ...").
#pragma once

#include <fmt/core.h>

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tolvenmark::common::log {

enum class Level { kError, kWarn, kInfo, kDebug, kTrace };

// Installs the console output with `filter` as the lowest level recorded.
// Later calls only change the filter.
void init(Level filter);

bool enabled(Level level);
void write(Level level, std::string_view line);

template <typename... A>
void at(Level level, fmt::format_string<A...> f, A&&... args) {
  if (enabled(level))
    write(level, fmt::format(f, std::forward<A>(args)...));
}
template <typename... A>
void error(fmt::format_string<A...> f, A&&... args) {
  at(Level::kError, f, std::forward<A>(args)...);
}
template <typename... A>
void warn(fmt::format_string<A...> f, A&&... args) {
  at(Level::kWarn, f, std::forward<A>(args)...);
}
template <typename... A>
void info(fmt::format_string<A...> f, A&&... args) {
  at(Level::kInfo, f, std::forward<A>(args)...);
}
template <typename... A>
void debug(fmt::format_string<A...> f, A&&... args) {
  at(Level::kDebug, f, std::forward<A>(args)...);
}
template <typename... A>
void trace(fmt::format_string<A...> f, A&&... args) {
  at(Level::kTrace, f, std::forward<A>(args)...);
}

struct Line {
  Level level;
  std::string text;
};

// For tests: while alive, every line at any level is also kept here.
class CapturedLines {
 public:
  CapturedLines();
  ~CapturedLines();
  CapturedLines(const CapturedLines&) = delete;
  CapturedLines& operator=(const CapturedLines&) = delete;

  std::vector<Line> lines() const;
  bool contains(Level level, std::string_view text) const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace tolvenmark::common::log
