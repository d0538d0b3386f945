// The small JSON helpers the uploads and downloads share.
#include "documents/chat_link.h"

namespace tolvenmark::documents {

bool is_unsigned_integer(const Json& value) {
  if (value.is_number_unsigned())
    return true;
  return value.is_number_integer() && value.get<std::int64_t>() >= 0;
}

}  // namespace tolvenmark::documents
