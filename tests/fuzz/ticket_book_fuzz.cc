// Packed ticket books: what unpacks packs to bytes that unpack to the same book.
#include <cstdlib>

#include "mixnet/credentials/ticket_book.h"

using namespace tolvenmark::mixnet::credentials;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto book = IssuedTicketBook::try_unpack_current(tolvenmark::common::ByteSpan(data, size));
  if (!book) {
    if (book.error().kind != Error::Kind::SerializationFailure || book.error().revision != 1)
      std::abort();
    return 0;
  }
  auto packed = book->pack();
  auto again = IssuedTicketBook::try_unpack_current(packed.data.span());
  if (!again || !(*again == *book))
    std::abort();
  return 0;
}
