// Reads a fuzz input as a little script: bytes, small numbers and pieces
// of a length the input itself gives. Past its end everything reads as zero.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "common/bytes.h"

namespace tolvenmark::fuzz {

class Input {
 public:
  Input(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}

  bool empty() const { return at_ >= size_; }
  std::uint8_t byte() { return empty() ? 0 : data_[at_++]; }
  std::uint16_t u16() { return static_cast<std::uint16_t>(byte() << 8 | byte()); }
  // A piece of up to `limit` bytes whose length the next two bytes give.
  common::ByteSpan piece(std::size_t limit = 65535) {
    return take(std::min<std::size_t>(u16(), limit));
  }
  std::string_view text_piece(std::size_t limit = 65535) { return as_text(piece(limit)); }
  common::ByteSpan rest() { return take(size_ - std::min(at_, size_)); }
  std::string_view text_rest() { return as_text(rest()); }

 private:
  common::ByteSpan take(std::size_t n) {
    n = std::min(n, size_ - std::min(at_, size_));
    common::ByteSpan out(data_ + at_, n);
    at_ += n;
    return out;
  }
  static std::string_view as_text(common::ByteSpan b) {
    return std::string_view(reinterpret_cast<const char*>(b.data()), b.size());
  }

  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t at_ = 0;
};

// A broken invariant: libFuzzer records the input as a crash.
[[noreturn]] inline void fail() {
  std::abort();
}

}  // namespace tolvenmark::fuzz
