// A text that holds a secret (a recovery phrase, a sealed file's plaintext):
// wiped when released, and with no printing form that shows it.
#pragma once

#include <cstring>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/bytes.h"

namespace tolvenmark::wallet {

class SecretText {
 public:
  SecretText() = default;
  explicit SecretText(std::string_view text) : text_(text) {}
  // Takes the string's buffer; the caller's string is left empty.
  static SecretText adopt(std::string&& text) {
    SecretText out;
    out.text_.swap(text);
    return out;
  }

  SecretText(const SecretText& other) : text_(other.text_) {}
  SecretText& operator=(const SecretText& other) {
    if (this != &other) {
      wipe();
      text_ = other.text_;
    }
    return *this;
  }
  SecretText(SecretText&& other) noexcept { text_.swap(other.text_); }
  SecretText& operator=(SecretText&& other) noexcept {
    if (this != &other) {
      wipe();
      text_.clear();
      text_.swap(other.text_);
    }
    return *this;
  }
  ~SecretText() { wipe(); }

  std::string_view view() const { return text_; }
  common::ByteSpan bytes() const { return common::as_bytes(text_); }
  std::size_t size() const { return text_.size(); }
  bool empty() const { return text_.empty(); }

  // Not constant time: for tests and for comparing public forms.
  friend bool operator==(const SecretText& a, const SecretText& b) { return a.text_ == b.text_; }

  friend void PrintTo(const SecretText&, std::ostream* os) { *os << "<secret>"; }
  friend std::ostream& operator<<(std::ostream& os, const SecretText&) { return os << "<secret>"; }

 private:
  // Wipes the whole capacity: a short string lives inside the object itself.
  void wipe() {
    if (text_.capacity() > 0) {
      text_.resize(text_.capacity());
      common::secure_wipe(text_.data(), text_.size());
    }
    text_.clear();
  }

  std::string text_;
};

// Wipes the string's whole capacity: a short one lives inside the object.
inline void wipe_string(std::string& s) {
  if (s.capacity() > 0) {
    s.resize(s.capacity());
    common::secure_wipe(s.data(), s.size());
  }
  s.clear();
}

// A list of texts that hold secrets (the records of withdrawals on their
// way): each text is wiped when the list lets it go, through clear, erase,
// assignment or its end. Otherwise a plain vector of strings.
class SecretTexts : public std::vector<std::string> {
  using Base = std::vector<std::string>;

 public:
  using Base::Base;
  SecretTexts() = default;
  SecretTexts(Base&& texts) noexcept : Base(std::move(texts)) {}  // NOLINT: converts
  SecretTexts(const SecretTexts&) = default;
  SecretTexts(SecretTexts&&) noexcept = default;
  SecretTexts& operator=(const SecretTexts& other) {
    if (this != &other) {
      wipe();
      Base::operator=(other);
    }
    return *this;
  }
  SecretTexts& operator=(SecretTexts&& other) noexcept {
    if (this != &other) {
      wipe();
      Base::operator=(std::move(other));
    }
    return *this;
  }
  ~SecretTexts() { wipe(); }

  void clear() noexcept {
    wipe();
    Base::clear();
  }
  iterator erase(const_iterator at) {
    wipe_string(*begin_plus(at));
    return Base::erase(at);
  }
  iterator erase(const_iterator first, const_iterator last) {
    for (auto it = begin_plus(first); it != begin_plus(last); ++it)
      wipe_string(*it);
    return Base::erase(first, last);
  }

 private:
  iterator begin_plus(const_iterator at) { return begin() + (at - cbegin()); }
  void wipe() noexcept {
    for (std::string& s : static_cast<Base&>(*this))
      wipe_string(s);
  }
};

}  // namespace tolvenmark::wallet
