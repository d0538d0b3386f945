// Texts of the resolver's errors.
#include <fmt/core.h>

#include "mixnet/directory_api/dns/dns.h"

namespace tolvenmark::mixnet::directory_api::dns {
namespace {

// Builds the two error values of a lookup, DnsError for what the resolver and its transports
// report and ResolveError for what a host lookup returns, and renders both as text. Factories set
// a kind plus the fields that belong to it, and the readers switch on that kind to choose which
// fields to print. A ResolveError can wrap a DnsError, in which case its texts nest the inner
// one's.
std::string rcode_name(std::uint8_t rcode) {
  switch (rcode) {
    case 0:
      return "No Error";
    case 1:
      return "Form Error";
    case 2:
      return "Server Failure";
    case 3:
      return "Non-Existent Domain";
    case 4:
      return "Not Implemented";
    case 5:
      return "Query Refused";
    default:
      return fmt::format("Unknown({})", rcode);
  }
}

}  // namespace

DnsError DnsError::of(Kind kind, std::string detail) {
  DnsError e;
  e.kind = kind;
  e.detail = std::move(detail);
  return e;
}

// The resolver's chain passes name and record type together as the query, as in "example.org. A".
// The code stays numeric so that ResolveError::response_code can hand it on.
DnsError DnsError::no_records(std::string query, std::uint8_t response_code) {
  DnsError e = of(Kind::kNoRecordsFound);
  e.query = std::move(query);
  e.response_code = response_code;
  return e;
}

// Query "example.org. A" with code 3 gives "no records found for example.org. A, response code:
// Non-Existent Domain".
std::string DnsError::message() const {
  switch (kind) {
    case Kind::kNoRecordsFound:
      return fmt::format("no records found for {}, response code: {}", query,
                         rcode_name(response_code));
    case Kind::kTimeout:
      return "request timed out";
    case Kind::kIo:
      return fmt::format("io error: {}", detail);
    case Kind::kProto:
      return fmt::format("proto error: {}", detail);
    case Kind::kNoConnections:
      return "no connections available";
    case Kind::kBuild:
      return fmt::format("could not build resolver: {}", detail);
  }
  // Reached only when kind holds none of the values listed above.
  return {};
}

// Unlike message(), this prints the response code as a number. The doubled braces are fmt escapes
// for single ones.
std::string DnsError::debug() const {
  switch (kind) {
    case Kind::kNoRecordsFound:
      return fmt::format("NoRecordsFound {{ query: \"{}\", response_code: {} }}", query,
                         response_code);
    case Kind::kTimeout:
      return "Timeout";
    case Kind::kIo:
      return fmt::format("Io(\"{}\")", detail);
    case Kind::kProto:
      return fmt::format("Proto(\"{}\")", detail);
    case Kind::kNoConnections:
      return "NoConnections";
    case Kind::kBuild:
      return fmt::format("Build(\"{}\")", detail);
  }
  return {};
}

namespace {

ResolveError of_kind(ResolveError::Kind kind) {
  ResolveError r;
  r.kind = kind;
  return r;
}

}  // namespace

ResolveError ResolveError::invalid_name(std::string name) {
  ResolveError r = of_kind(Kind::kInvalidNameError);
  r.name = std::move(name);
  return r;
}

ResolveError ResolveError::resolver(DnsError e) {
  ResolveError r = of_kind(Kind::kResolveError);
  // The text must be taken before e is moved into r.dns; afterwards message() would read
  // moved-from strings.
  r.source.emplace(e.message());
  r.dns = std::move(e);
  return r;
}

ResolveError ResolveError::timeout() {
  return of_kind(Kind::kTimeout);
}

ResolveError ResolveError::static_lookup_miss() {
  return of_kind(Kind::kStaticLookupMiss);
}

std::string ResolveError::message() const {
  switch (kind) {
    case Kind::kInvalidNameError:
      return fmt::format("invalid name: {}", name);
    case Kind::kResolveError:
      // dns is optional, so without one the inner text is empty rather than a read of a missing
      // value.
      return fmt::format("dns resolver error: {}", dns ? dns->message() : std::string());
    case Kind::kTimeout:
      return "high level lookup timed out";
    case Kind::kStaticLookupMiss:
      return "hostname not found in static lookup table";
  }
  return {};
}

std::string ResolveError::debug() const {
  switch (kind) {
    case Kind::kInvalidNameError:
      return fmt::format("InvalidNameError(\"{}\")", name);
    case Kind::kResolveError:
      return fmt::format("ResolveError({})", dns ? dns->debug() : std::string());
    case Kind::kTimeout:
      return "Timeout";
    case Kind::kStaticLookupMiss:
      return "StaticLookupMiss";
  }
  return {};
}

// Gives a code for a reply without records, such as 3 for a non-existent domain. A time-out or I/O
// error yields nothing, because its response_code was not set from a reply.
std::optional<std::uint8_t> ResolveError::response_code() const {
  if (kind == Kind::kResolveError && dns && dns->kind == DnsError::Kind::kNoRecordsFound)
    return dns->response_code;
  return std::nullopt;
}

}  // namespace tolvenmark::mixnet::directory_api::dns
