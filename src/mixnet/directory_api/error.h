// HttpClientError, the error of every directory API operation, and the text form
// of the inner client's transport errors inside it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "common/codec.h"
#include "common/error.h"
#include "common/json_reader.h"
#include "mixnet/directory_api/dns/dns.h"
#include "mixnet/directory_api/http.h"
#include "mixnet/directory_api/url.h"

namespace tolvenmark::mixnet::directory_api {

// Renders a transport error: "failed to connect: ", "timed out: ", "redirect loop
// at {}: " as they apply, its text, its status (or " unknown status code") and its
// direct cause (or " unknown lower-level error source").
std::string request_error_text(const TransportError& e);

struct HttpClientError {
  enum class Kind {
    kNoUrlsProvided,
    kInnerClientBuildError,
    kGenericRequestFailure,
    kInnerClientError,
    kMalformedUrl,
    kInvalidHeaderValue,
    kRequestSendFailure,
    kResponseReadFailure,
    kResponseDeserialisationFailure,
    kUrlParseFailure,
    kNotFound,
    kAttemptedToCloneStreamRequest,
    kRequestFailure,
    kEmptyResponse,
    kEndpointFailure,
    kResponseDecodeFailure,
    kInternalResponseInconsistency,
    kDnsLookupFailure,
    kBincode,
    kJson,
    kYaml,
    kPlain,
  };

  Kind kind;
  std::string url = {};  // the URL's full text, where the kind has one
  std::string raw = {};  // kMalformedUrl: the text that did not parse
  std::uint16_t status = 0;
  HeaderMap headers = {};
  // kGenericRequestFailure's text, kEndpointFailure's `error`, kResponseDecodeFailure's
  // `message`, kInternalResponseInconsistency's `details`, kYaml/kPlain's error text.
  std::string text = {};
  std::string content = {};                        // kResponseDecodeFailure
  std::optional<TransportError> transport = {};    // kinds 1, 3, 4, 6, 7
  std::optional<dns::ResolveError> resolve = {};   // kDnsLookupFailure
  std::optional<common::JsonError> json = {};      // kResponseDeserialisationFailure, kJson
  std::optional<common::CodecError> codec = {};    // kBincode
  std::optional<std::string> inner = {};           // kInvalidHeaderValue, kUrlParseFailure
  std::optional<common::ErrorSource> source = {};  // the cause, as text

  static HttpClientError no_urls_provided();
  static HttpClientError inner_client_build_error(TransportError e);
  static HttpClientError generic_request_failure(std::string text);
  static HttpClientError inner_client_error(TransportError e);
  static HttpClientError malformed_url(std::string raw, TransportError e);
  static HttpClientError invalid_header_value();
  static HttpClientError request_send_error(const Url& url, TransportError e);
  static HttpClientError response_read_failure(std::string url,
                                               HeaderMap headers,
                                               std::uint16_t status,
                                               TransportError e);
  static HttpClientError response_deserialisation_failure(common::JsonError e);
  static HttpClientError url_parse_failure(const UrlParseError& e);
  static HttpClientError not_found(std::string url);
  static HttpClientError attempted_to_clone_stream_request();
  static HttpClientError request_failure(std::string url, std::uint16_t status, HeaderMap headers);
  static HttpClientError empty_response(std::string url, std::uint16_t status, HeaderMap headers);
  static HttpClientError endpoint_failure(std::string url,
                                          std::uint16_t status,
                                          HeaderMap headers,
                                          std::string error);
  static HttpClientError response_decode_failure(std::string message, std::string content);
  static HttpClientError internal_response_inconsistency(std::string url, std::string details);
  static HttpClientError dns_lookup_failure(dns::ResolveError e);
  static HttpClientError bincode(common::CodecError e);
  static HttpClientError json_error(common::JsonError e);

  std::string message() const;
  // The variant's name and fields.
  std::string debug() const;
};

}  // namespace tolvenmark::mixnet::directory_api
