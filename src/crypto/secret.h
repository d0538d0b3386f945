// Containers for key material: they wipe themselves when released and have
// no printing form that shows their bytes.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <ostream>
#include <span>
#include <utility>

#include "common/bytes.h"

namespace tolvenmark::crypto {

// Clears key material by whole words. The empty asm reads the pointer and
// clobbers memory, so the compiler must assume the zeros are observed and
// cannot drop the stores; the shared byte-wise wipe costs a cycle a byte,
// as much as the hashing on a short packet.
inline void wipe_memory(void* p, std::size_t n) {
  std::memset(p, 0, n);
  asm volatile("" : : "r"(p) : "memory");
}

// A fixed-size secret. Copies are explicit values that wipe themselves too.
template <std::size_t N>
class SecretArray {
 public:
  static constexpr std::size_t kSize = N;

  SecretArray() { bytes_.fill(0); }
  explicit SecretArray(std::span<const std::uint8_t, N> bytes) {
    std::memcpy(bytes_.data(), bytes.data(), N);
  }
  // Takes the first N bytes of `bytes`; the caller guarantees the length.
  static SecretArray from_prefix(common::ByteSpan bytes) {
    SecretArray out;
    std::memcpy(out.bytes_.data(), bytes.data(), N);
    return out;
  }

  SecretArray(const SecretArray& other) : bytes_(other.bytes_) {}
  SecretArray& operator=(const SecretArray& other) {
    bytes_ = other.bytes_;
    return *this;
  }
  // A move leaves the source wiped.
  SecretArray(SecretArray&& other) noexcept : bytes_(other.bytes_) { other.wipe(); }
  SecretArray& operator=(SecretArray&& other) noexcept {
    if (this != &other) {
      bytes_ = other.bytes_;
      other.wipe();
    }
    return *this;
  }
  ~SecretArray() { wipe(); }

  static constexpr std::size_t size() { return N; }
  const std::uint8_t* data() const { return bytes_.data(); }
  std::uint8_t* data() { return bytes_.data(); }
  std::span<const std::uint8_t, N> span() const { return std::span<const std::uint8_t, N>(bytes_); }
  std::span<std::uint8_t, N> mutable_span() { return std::span<std::uint8_t, N>(bytes_); }
  operator std::span<const std::uint8_t, N>() const { return span(); }
  operator common::ByteSpan() const { return common::ByteSpan(bytes_); }

  void wipe() { wipe_memory(bytes_.data(), N); }

  // Constant time.
  friend bool operator==(const SecretArray& a, const SecretArray& b) {
    return common::constant_time_equal(a.span(), b.span());
  }

  // GoogleTest would otherwise dump the raw bytes of a failing comparison.
  friend void PrintTo(const SecretArray&, std::ostream* os) { *os << "<secret>"; }
  friend std::ostream& operator<<(std::ostream& os, const SecretArray&) { return os << "<secret>"; }

 private:
  std::array<std::uint8_t, N> bytes_;
};

// A secret of a length known only at run time. It never reallocates, so no
// stale copy is left behind in freed memory.
class SecretBytes {
 public:
  SecretBytes() = default;
  explicit SecretBytes(std::size_t size)
      : data_(size ? std::make_unique<std::uint8_t[]>(size) : nullptr), size_(size) {}
  explicit SecretBytes(common::ByteSpan bytes) : SecretBytes(bytes.size()) {
    if (size_)
      std::memcpy(data_.get(), bytes.data(), size_);
  }
  SecretBytes(const SecretBytes& other) : SecretBytes(other.span()) {}
  SecretBytes& operator=(const SecretBytes& other) {
    if (this != &other) {
      SecretBytes copy(other);
      *this = std::move(copy);
    }
    return *this;
  }
  SecretBytes(SecretBytes&& other) noexcept
      : data_(std::move(other.data_)), size_(std::exchange(other.size_, 0)) {}
  SecretBytes& operator=(SecretBytes&& other) noexcept {
    if (this != &other) {
      wipe();
      data_ = std::move(other.data_);
      size_ = std::exchange(other.size_, 0);
    }
    return *this;
  }
  ~SecretBytes() { wipe(); }

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  const std::uint8_t* data() const { return data_.get(); }
  std::uint8_t* data() { return data_.get(); }
  common::ByteSpan span() const { return {data_.get(), size_}; }
  common::MutableByteSpan mutable_span() { return {data_.get(), size_}; }
  operator common::ByteSpan() const { return span(); }

  void wipe() {
    if (data_)
      wipe_memory(data_.get(), size_);
  }

  friend bool operator==(const SecretBytes& a, const SecretBytes& b) {
    return common::constant_time_equal(a.span(), b.span());
  }
  friend void PrintTo(const SecretBytes&, std::ostream* os) { *os << "<secret>"; }
  friend std::ostream& operator<<(std::ostream& os, const SecretBytes&) { return os << "<secret>"; }

 private:
  std::unique_ptr<std::uint8_t[]> data_;
  std::size_t size_ = 0;
};

// Fixed-size public values (keys, digests, tags, nonces).
template <std::size_t N>
using Array = std::array<std::uint8_t, N>;
template <std::size_t N>
using FixedSpan = std::span<const std::uint8_t, N>;

}  // namespace tolvenmark::crypto
