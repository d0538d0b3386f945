// Directory API responses end to end: the header lines as libcurl hands them
// over, the status classes and rate-limit check, the media type and charset,
// then the record in the form the Content-Type picks (JSON or the compact
// binary form). The first byte picks the record.
#include "fuzz_input.h"
#include "mixnet/directory_api/http.h"
#include "mixnet/directory_api/models/models.h"
#include "mixnet/directory_api/response.h"

using namespace tolvenmark;
using namespace tolvenmark::mixnet::directory_api;
namespace models = tolvenmark::mixnet::directory_api::models;

namespace {

template <typename T>
void parse_as(Response response, bool accept_empty) {
  auto record = parse_response<T>(std::move(response), accept_empty);
  if (!record)
    (void)record.error().message();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Input in(data, size);
  const std::uint8_t pick = in.byte();
  long status = 0;
  bool head_complete = false;
  HeaderMap headers;
  std::string_view head = in.text_piece();
  while (!head.empty()) {
    const std::size_t end = head.find('\n');
    const std::size_t n = end == std::string_view::npos ? head.size() : end + 1;
    internal::read_header_line(head.substr(0, n), status, head_complete, headers);
    head.remove_prefix(n);
  }
  auto body = in.rest();
  Response response(static_cast<std::uint16_t>(status), headers, "https://directory.invalid/",
                    common::Bytes(body.begin(), body.end()));
  (void)is_http_rate_limit_err(response);
  (void)try_get_mime_type(headers);
  (void)decode_as_text(body, headers);
  const bool accept_empty = pick & 0x80;
  switch (pick % 8) {
    case 0:
      parse_as<models::PaginatedCachedNodesResponseV2>(std::move(response), accept_empty);
      break;
    case 1:
      parse_as<models::RewardedSetResponse>(std::move(response), accept_empty);
      break;
    case 2:
      parse_as<models::KeyRotationInfoResponse>(std::move(response), accept_empty);
      break;
    case 3:
      parse_as<models::VerificationKeyResponse>(std::move(response), accept_empty);
      break;
    case 4:
      parse_as<models::AggregatedCoinIndicesSignatureResponse>(std::move(response), accept_empty);
      break;
    case 5:
      parse_as<models::AggregatedExpirationDateSignatureResponse>(std::move(response),
                                                                 accept_empty);
      break;
    case 6:
      parse_as<models::Interval>(std::move(response), accept_empty);
      break;
    default:
      parse_as<models::SkimmedNodeV1>(std::move(response), accept_empty);
      break;
  }
  return 0;
}
