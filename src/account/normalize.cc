// Phrase normalisation with ICU: the White_Space property and full Unicode
// lower-casing, so that a phrase typed in any case and spacing reads the same.
#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <cstring>

#include "account/account.h"

namespace tolvenmark::account {
namespace {

void wipe(icu::UnicodeString& s) {
  int32_t n = s.length();
  if (n == 0)
    return;
  char16_t* buffer = s.getBuffer(n);
  if (buffer != nullptr) {
    common::secure_wipe(buffer, static_cast<std::size_t>(n) * sizeof(char16_t));
    s.releaseBuffer(0);
  }
}

}  // namespace

wallet::SecretText normalize_phrase(std::string_view phrase) {
  icu::UnicodeString text = icu::UnicodeString::fromUTF8(
      icu::StringPiece(phrase.data(), static_cast<int32_t>(phrase.size())));
  text.toLower(icu::Locale::getRoot());

  icu::UnicodeString joined;
  bool pending_space = false;
  for (int32_t i = 0; i < text.length();) {
    UChar32 c = text.char32At(i);
    i += U16_LENGTH(c);
    if (u_isUWhiteSpace(c)) {
      pending_space = !joined.isEmpty();
      continue;
    }
    if (pending_space) {
      joined.append(static_cast<char16_t>(u' '));
      pending_space = false;
    }
    joined.append(c);
  }
  std::string out;
  joined.toUTF8String(out);
  wipe(text);
  wipe(joined);
  return wallet::SecretText::adopt(std::move(out));
}

}  // namespace tolvenmark::account
