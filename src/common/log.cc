// spdlog behind the log interface, plus the capturing sink tests use.
#include "common/log.h"

#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

#include <atomic>

namespace tolvenmark::common::log {
namespace {

// Routes log lines through one spdlog logger whose console sink applies the filter, while capture
// sinks on the same logger take lines of every level. The enabled check lets a line through when
// the filter admits it or a capture is alive, and each sink then decides by its own level. The
// filter and the capture count are shared atomics.
spdlog::level::level_enum to_spdlog(Level level) {
  switch (level) {
    case Level::kError:
      return spdlog::level::err;
    case Level::kWarn:
      return spdlog::level::warn;
    case Level::kInfo:
      return spdlog::level::info;
    case Level::kDebug:
      return spdlog::level::debug;
    case Level::kTrace:
      return spdlog::level::trace;
  }
  return spdlog::level::trace;
}

Level from_spdlog(spdlog::level::level_enum level) {
  switch (level) {
    case spdlog::level::critical:
    case spdlog::level::err:
      return Level::kError;
    case spdlog::level::warn:
      return Level::kWarn;
    case spdlog::level::info:
      return Level::kInfo;
    case spdlog::level::debug:
      return Level::kDebug;
    default:
      return Level::kTrace;
  }
}

std::atomic<int> g_filter{static_cast<int>(Level::kWarn)};
std::atomic<int> g_captures{0};

std::shared_ptr<spdlog::logger> logger() {
  static std::shared_ptr<spdlog::logger> instance = [] {
    auto console = std::make_shared<spdlog::sinks::stderr_color_sink_mt>();
    console->set_level(to_spdlog(static_cast<Level>(g_filter.load())));
    auto l = std::make_shared<spdlog::logger>("tolvenmark", console);
    // The logger itself passes everything, so a capture can receive a trace line that the
    // console's own level drops.
    l->set_level(spdlog::level::trace);
    l->set_pattern("%Y-%m-%dT%H:%M:%S%z %^%l%$ %v");
    return l;
  }();
  return instance;
}

}  // namespace

void init(Level filter) {
  g_filter = static_cast<int>(filter);
  // The console stays the first sink because captures are appended behind it.
  logger()->sinks().front()->set_level(to_spdlog(filter));
}

bool enabled(Level level) {
  // Levels rise from error at 0 to trace at 4: with the filter at warn (1), an info line (2)
  // passes only while a capture is alive.
  return static_cast<int>(level) <= g_filter.load() || g_captures.load() > 0;
}

void write(Level level, std::string_view line) {
  logger()->log(to_spdlog(level), line);
}

struct CapturedLines::Impl : spdlog::sinks::base_sink<std::mutex> {
  std::vector<Line> lines;

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    // The payload is the message without the pattern's time and level; it is copied because msg
    // only borrows the text.
    lines.push_back({from_spdlog(msg.level), std::string(msg.payload.data(), msg.payload.size())});
  }
  void flush_() override {}

  friend class CapturedLines;
};

CapturedLines::CapturedLines() : impl_(std::make_shared<Impl>()) {
  logger()->sinks().push_back(impl_);
  ++g_captures;
}

CapturedLines::~CapturedLines() {
  auto& sinks = logger()->sinks();
  std::erase(sinks, std::static_pointer_cast<spdlog::sinks::sink>(impl_));
  --g_captures;
}

std::vector<Line> CapturedLines::lines() const {
  // base_sink holds this same mutex around sink_it_, so the copy cannot meet a half-done append.
  std::lock_guard lock(impl_->mutex_);
  return impl_->lines;
}

bool CapturedLines::contains(Level level, std::string_view text) const {
  // Matches the whole text, not a substring, against a snapshot of the lines.
  for (const auto& l : lines())
    if (l.level == level && l.text == text)
      return true;
  return false;
}

}  // namespace tolvenmark::common::log
