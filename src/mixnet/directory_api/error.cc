// Texts of HttpClientError and of transport errors.
#include "mixnet/directory_api/error.h"

#include <fmt/core.h>

namespace tolvenmark::mixnet::directory_api {
namespace {

// Builds directory API errors and renders each as a readable sentence or as a debug form with the
// variant's name and fields. The static factories start from a value that holds just its kind,
// then fill the members that kind needs; a wrapped lower-level error is flattened into source text
// before the object itself is moved in. message() and debug() later switch on kind and read those
// members, so a factory and both switches must agree on what a kind fills. message() takes causes
// from the flattened text, while debug() prefers the stored transport error.
const char* kind_name(HttpClientError::Kind k) {
  using K = HttpClientError::Kind;
  switch (k) {
    case K::kNoUrlsProvided:
      return "NoUrlsProvided";
    case K::kInnerClientBuildError:
      return "InnerClientBuildError";
    case K::kGenericRequestFailure:
      return "GenericRequestFailure";
    case K::kInnerClientError:
      return "InnerClientError";
    case K::kMalformedUrl:
      return "MalformedUrl";
    case K::kInvalidHeaderValue:
      return "InvalidHeaderValue";
    case K::kRequestSendFailure:
      return "RequestSendFailure";
    case K::kResponseReadFailure:
      return "ResponseReadFailure";
    case K::kResponseDeserialisationFailure:
      return "ResponseDeserialisationFailure";
    case K::kUrlParseFailure:
      return "UrlParseFailure";
    case K::kNotFound:
      return "NotFound";
    case K::kAttemptedToCloneStreamRequest:
      return "AttemptedToCloneStreamRequest";
    case K::kRequestFailure:
      return "RequestFailure";
    case K::kEmptyResponse:
      return "EmptyResponse";
    case K::kEndpointFailure:
      return "EndpointFailure";
    case K::kResponseDecodeFailure:
      return "ResponseDecodeFailure";
    case K::kInternalResponseInconsistency:
      return "InternalResponseInconsistency";
    case K::kDnsLookupFailure:
      return "DnsLookupFailure";
    case K::kBincode:
      return "Bincode";
    case K::kJson:
      return "Json";
    case K::kYaml:
      return "Yaml";
    case K::kPlain:
      return "Plain";
  }
  // Reached just for a value outside the enumerators, as each of them returns above. Leaving out a
  // default label lets a compiler warn when a new kind has no case here.
  return "";
}

// Members other than kind keep the initialisers from the struct, so strings and headers start
// empty, status is 0 and the optionals hold nothing until a factory fills them.
HttpClientError of(HttpClientError::Kind k) {
  return HttpClientError{.kind = k};
}

// The wrapped transport error as this error's cause.
common::ErrorSource transport_source(const TransportError& e) {
  // Uses the long rendering, so the cause text of send and read failures includes the connect,
  // timeout, status and lower-level parts, not just the error's own text.
  return common::ErrorSource(request_error_text(e));
}

// A transport error's own text with its direct cause, for the variants that
// carry it unwrapped.
common::ErrorSource plain_source(const TransportError& e) {
  // With no causes the text stands alone, which also keeps front() from being called on an empty
  // list. Text "builder error" with causes "bad scheme" and "x" gives "builder error: bad scheme";
  // causes after the first are dropped.
  if (e.causes.empty())
    return common::ErrorSource(e.text);
  return common::ErrorSource(e.text + ": " + e.causes.front().text);
}

}  // namespace

// Prefixes come first, then the text, then the two suffixes, which always appear in one form or
// the other. A connect failure with text "send error" and first cause "refused" gives "failed to
// connect: send error unknown status code source: refused".
std::string request_error_text(const TransportError& e) {
  std::string out;
  // The connect and timeout tests are independent, so an error with both flags starts with "failed
  // to connect: timed out: ".
  if (e.connect)
    out += "failed to connect: ";
  if (e.timeout)
    out += "timed out: ";
  // The URL is optional, so it is tested before it is dereferenced; a redirect error without one
  // gets no prefix.
  if (e.cls == TransportError::Class::kRedirect && e.url)
    out += fmt::format("redirect loop at {}: ", *e.url);
  out += e.text;
  // A status is printed just for the status class. An error of another class that happens to carry
  // one still takes the "unknown status code" branch, as does a status error whose code is absent.
  if (e.cls == TransportError::Class::kStatus && e.status)
    out += " status: " + status_text(*e.status);
  else
    out += " unknown status code";
  if (!e.causes.empty())
    out += " source: " + e.causes.front().text;
  else
    out += " unknown lower-level error source";
  return out;
}

HttpClientError HttpClientError::no_urls_provided() {
  return of(Kind::kNoUrlsProvided);
}

HttpClientError HttpClientError::inner_client_build_error(TransportError e) {
  HttpClientError out = of(Kind::kInnerClientBuildError);
  // The cause text must be taken before the move on the next line, because plain_source reads the
  // text and causes that the move may leave empty. The other factories that wrap an error object
  // keep the same order.
  out.source = plain_source(e);
  out.transport = std::move(e);
  return out;
}

HttpClientError HttpClientError::generic_request_failure(std::string text) {
  HttpClientError out = of(Kind::kGenericRequestFailure);
  out.text = std::move(text);
  return out;
}

HttpClientError HttpClientError::inner_client_error(TransportError e) {
  HttpClientError out = of(Kind::kInnerClientError);
  out.source = plain_source(e);
  out.transport = std::move(e);
  return out;
}

HttpClientError HttpClientError::malformed_url(std::string raw, TransportError e) {
  HttpClientError out = of(Kind::kMalformedUrl);
  // Keeps the rejected input beside the transport error, so that both renderings can show what
  // failed to parse.
  out.raw = std::move(raw);
  out.source = plain_source(e);
  out.transport = std::move(e);
  return out;
}

HttpClientError HttpClientError::invalid_header_value() {
  HttpClientError out = of(Kind::kInvalidHeaderValue);
  // inner has to be set before source, which is built by dereferencing it.
  out.inner = "failed to parse header value";
  out.source = common::ErrorSource(*out.inner);
  return out;
}

HttpClientError HttpClientError::request_send_error(const Url& url, TransportError e) {
  HttpClientError out = of(Kind::kRequestSendFailure);
  out.url = url.to_string();
  // Send and read failures flatten the cause with transport_source, unlike the inner client and
  // malformed URL factories, which use the shorter plain_source.
  out.source = transport_source(e);
  out.transport = std::move(e);
  return out;
}

// Headers come before status here, whereas request_failure, empty_response and endpoint_failure
// take status first.
HttpClientError HttpClientError::response_read_failure(std::string url,
                                                       HeaderMap headers,
                                                       std::uint16_t status,
                                                       TransportError e) {
  HttpClientError out = of(Kind::kResponseReadFailure);
  out.url = std::move(url);
  out.headers = std::move(headers);
  out.status = status;
  out.source = transport_source(e);
  out.transport = std::move(e);
  return out;
}

HttpClientError HttpClientError::response_deserialisation_failure(common::JsonError e) {
  HttpClientError out = of(Kind::kResponseDeserialisationFailure);
  // The message is copied into source while e is still whole; the parsed error then moves into
  // json for callers that need more than text.
  out.source = common::ErrorSource(e.message());
  out.json = std::move(e);
  return out;
}

HttpClientError HttpClientError::url_parse_failure(const UrlParseError& e) {
  HttpClientError out = of(Kind::kUrlParseFailure);
  // The argument is a const reference, so its text is copied, once for message(), which reads
  // inner, and once for debug(), which falls back to source.
  out.inner = e.text;
  out.source = common::ErrorSource(e.text);
  return out;
}

HttpClientError HttpClientError::not_found(std::string url) {
  HttpClientError out = of(Kind::kNotFound);
  out.url = std::move(url);
  return out;
}

HttpClientError HttpClientError::attempted_to_clone_stream_request() {
  return of(Kind::kAttemptedToCloneStreamRequest);
}

HttpClientError HttpClientError::request_failure(std::string url,
                                                 std::uint16_t status,
                                                 HeaderMap headers) {
  HttpClientError out = of(Kind::kRequestFailure);
  out.url = std::move(url);
  out.status = status;
  out.headers = std::move(headers);
  return out;
}

HttpClientError HttpClientError::empty_response(std::string url,
                                                std::uint16_t status,
                                                HeaderMap headers) {
  // An empty response carries the same members as a request failure, so that factory fills them
  // and just the kind is replaced afterwards. Without the replacement, both renderings would
  // report RequestFailure.
  HttpClientError out = request_failure(std::move(url), status, std::move(headers));
  out.kind = Kind::kEmptyResponse;
  return out;
}

HttpClientError HttpClientError::endpoint_failure(std::string url,
                                                  std::uint16_t status,
                                                  HeaderMap headers,
                                                  std::string error) {
  HttpClientError out = request_failure(std::move(url), status, std::move(headers));
  out.kind = Kind::kEndpointFailure;
  // The endpoint's own error goes into text, the one member that sets this kind apart from a plain
  // request failure.
  out.text = std::move(error);
  return out;
}

HttpClientError HttpClientError::response_decode_failure(std::string message, std::string content) {
  HttpClientError out = of(Kind::kResponseDecodeFailure);
  out.text = std::move(message);
  out.content = std::move(content);
  return out;
}

HttpClientError HttpClientError::internal_response_inconsistency(std::string url,
                                                                 std::string details) {
  HttpClientError out = of(Kind::kInternalResponseInconsistency);
  out.url = std::move(url);
  out.text = std::move(details);
  return out;
}

HttpClientError HttpClientError::dns_lookup_failure(dns::ResolveError e) {
  HttpClientError out = of(Kind::kDnsLookupFailure);
  // Stored as text as well as in resolve, since message() and debug() both read source for this
  // kind and never look at the resolver error itself.
  out.source = common::ErrorSource(e.message());
  out.resolve = std::move(e);
  return out;
}

HttpClientError HttpClientError::bincode(common::CodecError e) {
  HttpClientError out = of(Kind::kBincode);
  out.source = common::ErrorSource(e.message());
  out.codec = std::move(e);
  return out;
}

HttpClientError HttpClientError::json_error(common::JsonError e) {
  HttpClientError out = of(Kind::kJson);
  out.source = common::ErrorSource(e.message());
  out.json = std::move(e);
  return out;
}

std::string HttpClientError::message() const {
  // Computed once for all the cases that print a cause. An error without a source gives an empty
  // string, so its sentence simply ends after the colon.
  const std::string source_text = source ? source->text() : std::string();
  switch (kind) {
    case Kind::kNoUrlsProvided:
      return "did not provide any valid client URLs";
    case Kind::kInnerClientBuildError:
      return "failed to construct the inner HTTP client: " + source_text;
    case Kind::kGenericRequestFailure:
      return "request failed with error message: " + text;
    case Kind::kInnerClientError:
      return "there was an issue with the REST request: " + source_text;
    case Kind::kMalformedUrl:
      return fmt::format("failed to parse {} as a valid URL: {}", raw, source_text);
    case Kind::kInvalidHeaderValue:
      // This case and the URL parse case print inner rather than source; an unset inner adds
      // nothing after the colon.
      return "failed to parse header value: " + inner.value_or("");
    case Kind::kRequestSendFailure:
      return fmt::format("failed to send request for {}: {}", url, source_text);
    case Kind::kResponseReadFailure:
      return fmt::format("failed to read response body from {}: {}", url, source_text);
    case Kind::kResponseDeserialisationFailure:
      return "failed to deserialize received response: " + source_text;
    case Kind::kUrlParseFailure:
      return "provided url is malformed: " + inner.value_or("");
    case Kind::kNotFound:
      return "the requested resource could not be found at " + url;
    case Kind::kAttemptedToCloneStreamRequest:
      return "attempted to use domain fronting and clone a request containing stream data";
    case Kind::kRequestFailure:
      // A status of 404 with the single header a: 1 ends the sentence as: status '404 Not Found'.
      // no additional error message provided. response headers: {"a": "1"}.
      return fmt::format(
          "the request for {} failed with status '{}'. no additional error message provided. "
          "response headers: {}",
          url, status_text(status), headers_debug(headers));
    case Kind::kEmptyResponse:
      return fmt::format(
          "the returned response from {} was empty. status: '{}'. response "
          "headers: {}",
          url, status_text(status), headers_debug(headers));
    case Kind::kEndpointFailure:
      return fmt::format(
          "failed to resolve request for {}. status: '{}'. response headers: {}. additional "
          "error message: {}",
          url, status_text(status), headers_debug(headers), text);
    case Kind::kResponseDecodeFailure:
      // The content is inserted whole, so the length of this message grows with that of the
      // response body.
      return fmt::format("failed to decode response body: {} from {}", text, content);
    case Kind::kInternalResponseInconsistency:
      return fmt::format("failed to resolve request to {} due to data inconsistency: {}", url,
                         text);
    case Kind::kDnsLookupFailure:
      return "encountered dns failure: " + source_text;
    case Kind::kBincode:
      return "Failed to encode bincode: " + source_text;
    case Kind::kJson:
      return "Failed to json: " + source_text;
    case Kind::kYaml:
      return "Failed to yaml: " + text;
    case Kind::kPlain:
      return "Failed to plain: " + text;
  }
  return {};
}

// Collects "name: value" pairs in fields, then wraps them in the variant's name. Each case fixes
// the order of its own fields, so a read failure lists headers before status while a request
// failure lists status first.
std::string HttpClientError::debug() const {
  std::string fields;
  // The separator depends on whether anything was added before: url then status gives "url: U,
  // status: 404 Not Found". A field with an empty value still counts, since its name is written.
  auto add = [&fields](std::string_view name, const std::string& value) {
    fields += fmt::format("{}{}: {}", fields.empty() ? "" : ", ", name, value);
  };
  switch (kind) {
    case Kind::kRequestSendFailure:
      add("url", url);
      add("source", transport ? transport->debug() : "");
      break;
    case Kind::kResponseReadFailure:
      add("url", url);
      add("headers", headers_debug(headers));
      add("status", status_text(status));
      add("source", transport ? transport->debug() : "");
      break;
    case Kind::kNotFound:
      add("url", url);
      break;
    case Kind::kRequestFailure:
    case Kind::kEmptyResponse:
      add("url", url);
      add("status", status_text(status));
      add("headers", headers_debug(headers));
      break;
    case Kind::kEndpointFailure:
      add("url", url);
      add("status", status_text(status));
      add("headers", headers_debug(headers));
      // The debug format quotes and escapes the string, so quotes or line breaks in the error
      // cannot be confused with the surrounding fields. URLs are added unquoted.
      add("error", fmt::format("{:?}", text));
      break;
    case Kind::kResponseDecodeFailure:
      add("message", fmt::format("{:?}", text));
      add("content", fmt::format("{:?}", content));
      break;
    case Kind::kInternalResponseInconsistency:
      add("url", url);
      add("details", fmt::format("{:?}", text));
      break;
    case Kind::kMalformedUrl:
      add("raw", fmt::format("{:?}", raw));
      add("source", transport ? transport->debug() : "");
      break;
    default:
      // The transport error is preferred because its debug form also shows class, flags and
      // causes. Kinds that hold just a flattened cause, such as DNS and JSON failures, print it as
      // a quoted string.
      if (transport)
        add("source", transport->debug());
      else if (source)
        add("source", fmt::format("{:?}", source->text()));
      break;
  }
  // A kind with nothing to show prints as its bare name, for example NoUrlsProvided, instead of
  // with empty braces.
  if (fields.empty())
    return kind_name(kind);
  return fmt::format("{} {{ {} }}", kind_name(kind), fields);
}

}  // namespace tolvenmark::mixnet::directory_api
