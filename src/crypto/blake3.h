// BLAKE3 in its three modes (hash, keyed hash, derive_key), with output of
// any length.
#pragma once

#include <cstdint>
#include <string_view>

#include "common/bytes.h"
#include "crypto/secret.h"

namespace tolvenmark::crypto {

inline constexpr std::size_t kBlake3OutLength = 32;
inline constexpr std::size_t kBlake3KeyLength = 32;
inline constexpr std::size_t kBlake3BlockLength = 64;

// Incremental hasher. finalize() may be called more than once and does not
// change the state, so more data can follow.
class Blake3 {
 public:
  Blake3();
  static Blake3 keyed(FixedSpan<32> key);
  // The key-derivation mode: the context string is hashed first, then the
  // key material is fed with update().
  static Blake3 derive_key(std::string_view context);

  Blake3& update(common::ByteSpan data);
  Array<32> finalize() const;
  // Extendable output: fills `out` from output byte `seek` on.
  void finalize_xof(common::MutableByteSpan out, std::uint64_t seek = 0) const;

  ~Blake3();
  Blake3(const Blake3&) = default;
  Blake3& operator=(const Blake3&) = default;

 private:
  struct ChunkState {
    std::uint32_t cv[8];
    std::uint64_t chunk_counter;
    std::uint8_t block[64];
    std::uint8_t block_len;
    std::uint8_t blocks_compressed;
    std::uint32_t flags;
  };
  Blake3(const std::uint32_t key[8], std::uint32_t flags);
  void add_chunk_cv(std::uint32_t new_cv[8], std::uint64_t total_chunks);

  std::uint32_t key_[8];
  std::uint32_t flags_;
  ChunkState chunk_;
  std::uint32_t cv_stack_[54][8];
  std::uint8_t cv_stack_len_ = 0;
  std::uint8_t cv_stack_used_ = 0;  // high-water mark, for wiping
};

Array<32> blake3(common::ByteSpan data);
Array<32> blake3_keyed(FixedSpan<32> key, common::ByteSpan data);
SecretArray<32> blake3_derive_key(std::string_view context, common::ByteSpan key_material);

}  // namespace tolvenmark::crypto
