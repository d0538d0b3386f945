// The texts of HttpClientError and of wrapped transport errors.
#include <gtest/gtest.h>

#include "mixnet/directory_api/directory_api.h"

namespace tolvenmark::mixnet::directory_api {
namespace {

// A refused connection as the transport reports it: the connect flag, a text of its own and one
// operating system cause. ECONNREFUSED is 111 on Linux, which is the number the expected message
// prints.
TransportError refused() {
  TransportError e;
  e.connect = true;
  e.text = "Failed to connect";
  e.causes.push_back(TransportCause::os_error(ECONNREFUSED));
  return e;
}

TEST(HttpClientError, Texts) {
  // The order here matters, because the rendered header list is compared as text and keeps it. The
  // second header is a plain entry like the first and gets no special wording in these messages.
  const HeaderMap headers = {{"content-type", "text/html"}, {"x-vercel-mitigated", "challenge"}};
  const std::string h = R"({"content-type": "text/html", "x-vercel-mitigated": "challenge"})";
  const std::string u = "https://api.test/v1/x";
  // With no flags, status or causes, this error shows which messages use its text alone and which
  // go through the longer rendering. The build error ends in just "oops", while the read failure
  // adds both "unknown" phrases after it.
  TransportError bare;
  bare.text = "oops";
  // Only the text reaches the messages; the kind is not printed by either of the two errors built
  // from this value.
  const common::JsonError json_error{.kind = common::JsonError::Kind::kCustom, .text = "bad json"};
  struct Case {
    HttpClientError error;
    std::string want;
  };
  // Some rows pin fallbacks. Status 599 has no standard reason phrase, so it prints "<unknown
  // status code>", and an empty header map prints as {}. In the refused row "failed to connect"
  // appears twice: first as the prefix the connect flag adds, then as the error's own text.
  const Case cases[] = {
      {HttpClientError::no_urls_provided(), "did not provide any valid client URLs"},
      {HttpClientError::inner_client_build_error(bare),
       "failed to construct the inner HTTP client: oops"},
      {HttpClientError::generic_request_failure("x"), "request failed with error message: x"},
      {HttpClientError::inner_client_error(bare), "there was an issue with the REST request: oops"},
      {HttpClientError::malformed_url("raw", bare), "failed to parse raw as a valid URL: oops"},
      {HttpClientError::invalid_header_value(),
       "failed to parse header value: failed to parse header value"},
      {HttpClientError::request_send_error(*Url::parse(u), refused()),
       "failed to send request for https://api.test/v1/x: failed to connect: Failed to connect "
       "unknown status code source: Connection refused (os error 111)"},
      {HttpClientError::response_read_failure(u, headers, 200, bare),
       "failed to read response body from https://api.test/v1/x: oops unknown status code "
       "unknown lower-level error source"},
      {HttpClientError::url_parse_failure({"x", "bad"}), "provided url is malformed: bad"},
      {HttpClientError::not_found(u), "the requested resource could not be found at " + u},
      {HttpClientError::attempted_to_clone_stream_request(),
       "attempted to use domain fronting and clone a request containing stream data"},
      {HttpClientError::request_failure(u, 403, headers),
       "the request for " + u +
           " failed with status '403 Forbidden'. no additional error message provided. response "
           "headers: " +
           h},
      {HttpClientError::empty_response(u, 599, {}),
       "the returned response from " + u +
           " was empty. status: '599 <unknown status code>'. response headers: {}"},
      {HttpClientError::endpoint_failure(u, 500, headers, "boom"),
       "failed to resolve request for " + u +
           ". status: '500 Internal Server Error'. response headers: " + h +
           ". additional error message: boom"},
      {HttpClientError::response_decode_failure("m", "c"),
       "failed to decode response body: m from c"},
      {HttpClientError::internal_response_inconsistency(u, "Inconsistent paged metadata"),
       "failed to resolve request to " + u +
           " due to data inconsistency: Inconsistent paged metadata"},
      {HttpClientError::dns_lookup_failure(dns::ResolveError::timeout()),
       "encountered dns failure: high level lookup timed out"},
      {HttpClientError::response_deserialisation_failure(json_error),
       "failed to deserialize received response: bad json"},
      {HttpClientError::bincode(common::CodecError::custom("short")),
       "Failed to encode bincode: short"},
      {HttpClientError::json_error(json_error), "Failed to json: bad json"},
  };
  // EXPECT lets the loop go on after a mismatch, so one run lists each wrong text. The rows carry
  // no names; the expected string in the failure output tells them apart.
  for (const Case& c : cases)
    EXPECT_EQ(c.error.message(), c.want);
}

// A rendered error has four parts in a fixed order: prefixes from the flags or class, the error's
// own text, the status, and the first cause. A missing status or cause is replaced by its own
// "unknown" phrase, so the last two parts are present in each text here.
TEST(RequestErrorText, Prefixes) {
  TransportError timeout;
  // Both flags are set at once to fix the order of the prefixes: connect comes before timed out.
  timeout.connect = true;
  timeout.timeout = true;
  timeout.text = "t";
  EXPECT_EQ(request_error_text(timeout),
            "failed to connect: timed out: t unknown status code unknown lower-level error source");
  // The redirect prefix carries the URL, so the message names the address that looped even though
  // the error's own text does not.
  TransportError redirect;
  redirect.cls = TransportError::Class::kRedirect;
  redirect.url = "http://a.test/loop";
  redirect.text = "error following redirect";
  redirect.causes.push_back(TransportCause::other("too many redirects"));
  EXPECT_EQ(request_error_text(redirect),
            "redirect loop at http://a.test/loop: error following redirect unknown status code "
            "source: too many redirects");
  // A known status replaces the "unknown status code" phrase and brings its reason phrase along.
  // The class itself adds no prefix, so the message starts with the error's text.
  TransportError status;
  status.cls = TransportError::Class::kStatus;
  status.status = 502;
  status.text = "s";
  EXPECT_EQ(request_error_text(status),
            "s status: 502 Bad Gateway unknown lower-level error source");
}

}  // namespace
}  // namespace tolvenmark::mixnet::directory_api
