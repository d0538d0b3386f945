/*
 * Converts the gateway protocol's messages between C++ variants and JSON text, and seals some of
 * them into encrypted envelopes. On reading, parse_with() parses the text, read_tag() turns "type"
 * into an index and TaggedFields hands out the fields by position; on writing, the variant's index
 * selects the tag and a visitor adds the fields. Both directions use the same tag arrays, so their
 * order must match the variant and its Kind. ClientRequest and SensitiveServerResponse use a
 * single-key object instead, and that JSON is the plaintext that gets encrypted.
 */
#include "mixnet/gateway_requests/text.h"

#include <fmt/core.h>

#include <algorithm>
#include <array>
#include <nlohmann/json.hpp>
#include <span>
#include <utility>

#include "common/base64.h"

namespace tolvenmark::mixnet::gateway_requests {

namespace {

using common::JsonError;
using common::JsonField;
using common::JsonRecord;
using common::JsonView;
using common::RecordForm;
using Json = nlohmann::ordered_json;

template <typename T>
using Read = std::expected<T, JsonError>;

// Unwraps one step or returns its error from the enclosing function. var remains the
// std::expected, hence the *var at the uses. The macro expands to several statements, so it must
// not be the sole body of an unbraced if or loop.
#define TRY_JSON(var, expr) \
  auto var = (expr);        \
  if (!var)                 \
  return std::unexpected(std::move(var.error()))

// ---- writing ----

Json bytes_json(common::ByteSpan b) {
  // Bytes are written as a list of numbers, so {1, 255} becomes [1,255]. Starting from an explicit
  // array makes empty input come out as [] and not null.
  Json out = Json::array();
  for (std::uint8_t x : b)
    out.push_back(x);
  return out;
}

// Writes compact JSON (-1 means no indentation) and leaves non-ASCII text unescaped. Invalid UTF-8
// sequences become the replacement character.
std::string dump(const Json& j) {
  // Text fields hold what callers put there; never throw on bad UTF-8.
  return j.dump(-1, ' ', false, Json::error_handler_t::replace);
}

Json tagged(std::string_view tag) {
  Json j = Json::object();
  // Added first because ordered_json keeps insertion order, which puts "type" at the front of the
  // output.
  j["type"] = tag;
  return j;
}

// ---- reading ----

common::JsonReadOptions read_options() {
  // Repeated keys are recorded instead of stopping the parse, so the readers below can decide
  // which repeats matter and name the field in the error.
  return {.duplicate_keys = common::DuplicateKeys::kRecord};
}

// Reverses bytes_json(). An element that is not an integer from 0 to 255 fails the whole read; an
// empty array is valid and gives empty bytes.
Read<Bytes> read_bytes(JsonView v) {
  if (!v.is_array())
    return std::unexpected(v.invalid_type("a sequence"));
  Bytes out;
  out.reserve(v.size());
  for (std::size_t i = 0; i < v.size(); ++i) {
    TRY_JSON(b, v.element(i).as_u8());
    out.push_back(*b);
  }
  return out;
}

template <std::size_t N>
Read<std::array<std::uint8_t, N>> read_fixed(JsonView v) {
  if (!v.is_array())
    return std::unexpected(v.invalid_type(fmt::format("an array of length {}", N)));
  // The length is judged before the elements: for N = 32, an array of 31 reports length 31 even if
  // its contents are wrong as well.
  if (v.size() != N) {
    JsonError e = v.error(JsonError::Kind::kInvalidLength);
    e.length = v.size();
    e.expected = fmt::format("an array of length {}", N);
    return std::unexpected(std::move(e));
  }
  std::array<std::uint8_t, N> out{};
  for (std::size_t i = 0; i < N; ++i) {
    TRY_JSON(b, v.element(i).as_u8());
    out[i] = *b;
  }
  return out;
}

Read<std::string> read_text(JsonView v) {
  TRY_JSON(s, v.as_string());
  // Copies the text, so the result does not depend on the parsed document, which is gone once
  // parse_with() returns.
  return std::string(*s);
}

// A decoding failure is turned into a JSON error raised on this value, so callers handle it like a
// wrong type.
Read<Bytes> read_base64(JsonView v) {
  TRY_JSON(s, v.as_string());
  auto bytes = common::base64_decode(*s);
  if (!bytes)
    return std::unexpected(v.custom(std::string(common::message(bytes.error()))));
  return std::move(*bytes);
}

// Builds the hint for unknown names: {"ForgetMe", "RememberMe"} gives "one of `ForgetMe`,
// `RememberMe`".
std::string one_of(std::span<const std::string_view> names) {
  std::string out = "one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0)
      out += ", ";
    out += "`" + std::string(names[i]) + "`";
  }
  return out;
}

// The kind's fields of a "type"-tagged document: in an object beside "type"
// (anywhere, unknown keys skipped, repeats of known ones refused); in an array
// after the tag.
class TaggedFields {
 public:
  static Read<TaggedFields> open(JsonView root,
                                 std::initializer_list<JsonField> fields,
                                 std::string_view expecting) {
    std::vector<JsonField> all;
    // "type" takes slot 0, which is also where the array form keeps its tag. That is why the
    // accessors below add 1 to the caller's index, and one field list serves both forms.
    all.push_back({"type"});
    all.insert(all.end(), fields.begin(), fields.end());
    TRY_JSON(rec, JsonRecord::open(root, all, RecordForm::kObjectOrArray, expecting));
    return TaggedFields(std::move(*rec));
  }

  // Absent (key missing or array too short) takes the default.
  template <typename T, typename F>
  Read<T> with_default(std::size_t i, F&& read, T fallback) const {
    // The fallback covers absence alone. A value that is present but of the wrong type is passed
    // to read and fails there.
    auto v = rec_.get(i + 1);
    if (!v)
      return fallback;
    return read(*v);
  }
  // The return type is that of the reader, so a reader has to return a Read<> for the
  // missing-field error to fit into it.
  template <typename F>
  auto required(std::size_t i, F&& read) const -> decltype(read(std::declval<JsonView>())) {
    auto v = rec_.require(i + 1);
    if (!v)
      return std::unexpected(std::move(v.error()));
    return read(*v);
  }

 private:
  explicit TaggedFields(JsonRecord rec) : rec_(std::move(rec)) {}
  JsonRecord rec_;
};

struct Tag {
  // Position in the tag array given to read_tag(); callers cast it to their Kind.
  std::size_t index;
};

// Finds the kind of a "type"-tagged document.
Read<Tag> read_tag(JsonView root,
                   std::span<const std::string_view> tags,
                   std::string_view expecting) {
  // Accepts an object with "type" at any place or an array whose first element is the tag. Just
  // the tag is examined here; the remaining fields are left to TaggedFields.
  std::optional<JsonView> tag;
  if (root.is_object()) {
    tag = root.member("type");
    if (!tag) {
      JsonError e = root.error(JsonError::Kind::kMissingField);
      e.field = "type";
      return std::unexpected(std::move(e));
    }
    // A repeated "type" would leave the kind ambiguous, so it has to fail before dispatch. Repeats
    // of other keys are passed over here. Calling error() directly relies on the record refusing
    // the repeat.
    for (const auto& d : root.duplicate_keys()) {
      if (d.key == "type") {
        // Let the record report it at its place.
        return std::unexpected(
            JsonRecord::open(root, {{"type"}}, RecordForm::kObjectOnly, expecting).error());
      }
    }
  } else if (root.is_array()) {
    // An empty array has no element 0 to read as a tag, so it is reported as length 0.
    if (root.size() == 0) {
      JsonError e = root.error(JsonError::Kind::kInvalidLength);
      e.length = 0;
      e.expected = std::string(expecting);
      return std::unexpected(std::move(e));
    }
    tag = root.element(0);
  } else {
    return std::unexpected(root.invalid_type(expecting));
  }
  if (!tag->is_string())
    return std::unexpected(tag->invalid_type("variant identifier"));
  auto name = *tag->as_string();
  // The match is exact, including case. Among the response tags "register" gives index 1, while
  // "Register" is an unknown variant.
  for (std::size_t i = 0; i < tags.size(); ++i)
    if (tags[i] == name)
      return Tag{i};
  return std::unexpected(tag->unknown_variant(name, one_of(tags)));
}

// This and the three functions after it wrap JsonView members as plain functions, so they can be
// passed as the reader to required() and with_default().
Read<bool> boolean(JsonView v) {
  return v.as_bool();
}
Read<std::uint8_t> u8(JsonView v) {
  return v.as_u8();
}
Read<std::uint64_t> u64(JsonView v) {
  return v.as_u64();
}
Read<std::int64_t> i64(JsonView v) {
  return v.as_i64();
}

// The single member of an externally tagged object.
struct Single {
  std::string name;
  // The enclosing object's view, on which an unknown name is reported.
  JsonView name_at;
  JsonView value;
};

// Reads the form {"Name": value}, in which the key itself selects the variant.
Read<Single> single_member(JsonView v, std::string_view expecting) {
  if (!v.is_object())
    return std::unexpected(v.invalid_type(expecting));
  // Tested before the count, so that a name given twice is reported as a duplicate field and does
  // not depend on what size() makes of it.
  if (!v.duplicate_keys().empty()) {
    JsonError e = v.error(JsonError::Kind::kDuplicateField);
    e.field = v.duplicate_keys().front().key;
    return std::unexpected(std::move(e));
  }
  // Refuses {} as well as objects with two or more keys; the begin() below needs one member to
  // exist.
  if (v.size() != 1)
    return std::unexpected(v.invalid_value("map with a single key"));
  const std::string key = v.json().begin().key();
  return Single{key, v, *v.member(key)};
}

// ---- session type ----

constexpr std::array<std::string_view, 6> kSessionTypes = {"Vpn",    "Mixnet", "Wasm",
                                                           "Native", "Socks5", "Unknown"};

// The position in kSessionTypes is cast straight to the enum, so "Wasm" gives value 2. Reordering
// the array without the enum would silently change the meaning of messages.
Read<SessionType> session_type(JsonView v) {
  if (!v.is_string())
    return std::unexpected(v.invalid_type("a session type name"));
  auto s = *v.as_string();
  for (std::size_t i = 0; i < kSessionTypes.size(); ++i)
    if (kSessionTypes[i] == s)
      return static_cast<SessionType>(i);
  return std::unexpected(v.unknown_variant(s, one_of(kSessionTypes)));
}

// ---- SimpleGatewayRequestsError ----

Read<SimpleGatewayRequestsError> simple_error(JsonView v) {
  constexpr std::array<std::string_view, 2> kNames = {"out_of_bandwidth", "ticket_replay"};
  // The bare string form suits a variant without fields, so "ticket_replay" is complete as it
  // stands.
  if (v.is_string()) {
    auto s = *v.as_string();
    if (s == "ticket_replay")
      return SimpleGatewayRequestsError::ticket_replay();
    // A known name, but it needs its two amounts. The error therefore says that a struct variant
    // was expected and does not call the name unknown.
    if (s == "out_of_bandwidth") {
      JsonError e = v.error(JsonError::Kind::kInvalidType);
      e.unexpected = "unit variant";
      e.expected = "struct variant SimpleGatewayRequestsError::OutOfBandwidth";
      return std::unexpected(std::move(e));
    }
    return std::unexpected(v.unknown_variant(s, one_of(kNames)));
  }
  if (!v.is_object())
    return std::unexpected(v.invalid_type("string or map"));
  TRY_JSON(m, single_member(v, "string or map"));
  if (m->name == "ticket_replay") {
    // {"ticket_replay":null} and {"ticket_replay":{}} are accepted as equal to the bare string,
    // while a value with content is refused.
    if (m->value.is_null() || (m->value.is_object() && m->value.size() == 0))
      return SimpleGatewayRequestsError::ticket_replay();
    return std::unexpected(m->value.invalid_type("unit variant"));
  }
  if (m->name == "out_of_bandwidth") {
    // The amounts can be given by name or by position: {"required":100,"available":40} and
    // [100,40] both read as required 100 and available 40.
    TRY_JSON(rec,
             JsonRecord::open(m->value, {{"required"}, {"available"}}, RecordForm::kObjectOrArray,
                              "struct variant SimpleGatewayRequestsError::OutOfBandwidth"));
    TRY_JSON(required, rec->require(0));
    TRY_JSON(req, required->as_i64());
    TRY_JSON(available, rec->require(1));
    TRY_JSON(avail, available->as_i64());
    return SimpleGatewayRequestsError::out_of_bandwidth(*req, *avail);
  }
  return std::unexpected(m->name_at.unknown_variant(m->name, one_of(kNames)));
}

template <typename T, typename F>
Read<T> parse_with(std::string_view text, F&& read) {
  // doc is local to this call, so a reader must build a result that owns its data and hold views
  // just while it runs.
  TRY_JSON(doc, common::JsonDocument::parse(text, read_options()));
  return read(doc->root());
}

// Shared by the three encrypting methods below. The nonce is chosen here and handed back through
// the reference, because the receiver cannot decrypt without it; after a failure its value has no
// use.
std::expected<Bytes, GatewayRequestsError> seal(common::ByteSpan plaintext,
                                                const SharedSymmetricKey& key,
                                                crypto::Rng& rng,
                                                Nonce& nonce) {
  nonce = SharedSymmetricKey::random_nonce(rng);
  auto ciphertext = key.encrypt(plaintext, nonce);
  if (!ciphertext)
    return std::unexpected(GatewayRequestsError::key_usage_failure(std::move(ciphertext.error())));
  return std::move(*ciphertext);
}

}  // namespace

// ---- ClientControlRequest ----

namespace {
// tag() indexes this with the variant's index and read_control_request() casts a position back to
// Kind. A new request must take the same position in the array, the variant and the enum.
constexpr std::array<std::string_view, 10> kRequestTags = {"authenticateV2",
                                                           "registerHandshakeInitRequest",
                                                           "ecashCredential",
                                                           "upgradeModeJWT",
                                                           "claimFreeTestnetBandwidth",
                                                           "encryptedRequest",
                                                           "supportedProtocol",
                                                           "authenticate",
                                                           "bandwidthCredential",
                                                           "bandwidthCredentialV2"};
}  // namespace

std::string_view ClientControlRequest::tag() const {
  return kRequestTags[value.index()];
}

std::string ClientControlRequest::to_json_text() const {
  Json j = tagged(tag());
  struct Visitor {
    Json& j;
    void operator()(const AuthenticateV2& r) {
      // The body is held through a pointer; when it is null, just the tag is written.
      if (!r.request)
        return;
      const auto& c = r.request->content;
      // This kind uses camelCase keys and mixes encodings: the identity and signature are number
      // arrays, the address ciphertext and nonce are base64. The reader makes the same
      // distinctions, so the two must change together.
      j["protocolVersion"] = c.protocol_version;
      j["clientIdentity"] = bytes_json(c.client_identity);
      j["addressCiphertext"] = common::base64_encode(c.address_ciphertext);
      j["nonce"] = common::base64_encode(c.nonce);
      j["requestUnixTimestamp"] = c.request_unix_timestamp;
      j["requestSignature"] = bytes_json(r.request->request_signature);
    }
    void operator()(const RegisterHandshakeInitRequest& r) {
      j["protocol_version"] = r.protocol_version;
      j["data"] = bytes_json(r.data);
    }
    void operator()(const EcashCredential& r) {
      j["enc_credential"] = bytes_json(r.enc_credential);
      j["iv"] = bytes_json(r.iv);
    }
    void operator()(const UpgradeModeJWT& r) { j["token"] = r.token; }
    void operator()(const ClaimFreeTestnetBandwidth&) {}
    void operator()(const EncryptedRequest& r) {
      j["ciphertext"] = bytes_json(r.ciphertext);
      j["nonce"] = bytes_json(r.nonce);
    }
    void operator()(const SupportedProtocol&) {}
    void operator()(const Authenticate& r) {
      // A missing version is written as an explicit null, which the reader treats the same as a
      // missing key.
      j["protocol_version"] = r.protocol_version ? Json(*r.protocol_version) : Json(nullptr);
      j["address"] = r.address;
      j["enc_address"] = r.enc_address;
      j["iv"] = r.iv;
    }
    void operator()(const BandwidthCredential& r) {
      j["enc_credential"] = bytes_json(r.enc_credential);
      j["iv"] = bytes_json(r.iv);
    }
    // Has the same fields as BandwidthCredential, so the tag alone tells the two apart.
    void operator()(const BandwidthCredentialV2& r) {
      j["enc_credential"] = bytes_json(r.enc_credential);
      j["iv"] = bytes_json(r.iv);
    }
  };
  std::visit(Visitor{j}, value);
  return dump(j);
}

namespace {

// Reads the body common to the three credential kinds. T is brace-initialised by position, so it
// must declare enc_credential before iv.
template <typename T>
Read<T> credential_fields(JsonView root, std::string_view expecting) {
  TRY_JSON(f, TaggedFields::open(root, {{"enc_credential"}, {"iv"}}, expecting));
  TRY_JSON(enc, f->required(0, read_bytes));
  TRY_JSON(iv, f->required(1, read_bytes));
  return T{std::move(*enc), std::move(*iv)};
}

Read<ClientControlRequest> read_control_request(JsonView root) {
  using R = ClientControlRequest;
  TRY_JSON(tag, read_tag(root, kRequestTags, "internally tagged enum ClientControlRequest"));
  // The cast is in range because read_tag() returns an index within kRequestTags.
  switch (static_cast<R::Kind>(tag->index)) {
    case R::Kind::AuthenticateV2: {
      TRY_JSON(f, TaggedFields::open(root,
                                     {{"protocolVersion"},
                                      {"clientIdentity"},
                                      {"addressCiphertext"},
                                      {"nonce"},
                                      {"requestUnixTimestamp"},
                                      {"requestSignature"}},
                                     "struct AuthenticateRequest"));
      TRY_JSON(version, f->required(0, u8));
      TRY_JSON(identity, f->required(1, read_fixed<32>));
      TRY_JSON(ciphertext, f->required(2, read_base64));
      // Returns the view along with the decoded bytes, so that the length check after it can raise
      // its error on the nonce field.
      TRY_JSON(nonce_view, f->required(3, [](JsonView v) -> Read<std::pair<Bytes, JsonView>> {
        TRY_JSON(b, read_base64(v));
        return std::pair<Bytes, JsonView>(std::move(*b), v);
      }));
      // The decoded length counts, not the text's: 12 bytes are 16 base64 characters. It must hold
      // before the copy below, which writes into a fixed 12-byte array.
      if (nonce_view->first.size() != kNonceLength)
        return std::unexpected(nonce_view->second.invalid_value("a 12-byte nonce"));
      TRY_JSON(timestamp, f->required(4, u64));
      TRY_JSON(signature, f->required(5, read_fixed<64>));
      // Created after the fields have been read, so a bad one returns without building a partial
      // request.
      auto req = std::make_shared<AuthenticateRequest>();
      req->content.protocol_version = *version;
      req->content.client_identity = *identity;
      req->content.address_ciphertext = std::move(*ciphertext);
      std::copy(nonce_view->first.begin(), nonce_view->first.end(), req->content.nonce.begin());
      req->content.request_unix_timestamp = *timestamp;
      req->request_signature = *signature;
      return R(R::AuthenticateV2{std::move(req)});
    }
    case R::Kind::RegisterHandshakeInitRequest: {
      TRY_JSON(f, TaggedFields::open(
                      root, {{"protocol_version"}, {"data"}},
                      "struct variant ClientControlRequest::RegisterHandshakeInitRequest"));
      TRY_JSON(version, f->required(0, u8));
      TRY_JSON(data, f->required(1, read_bytes));
      return R(R::RegisterHandshakeInitRequest{*version, std::move(*data)});
    }
    case R::Kind::EcashCredential: {
      TRY_JSON(c, credential_fields<R::EcashCredential>(
                      root, "struct variant ClientControlRequest::EcashCredential"));
      return R(std::move(*c));
    }
    case R::Kind::UpgradeModeJWT: {
      TRY_JSON(f, TaggedFields::open(root, {{"token"}},
                                     "struct variant ClientControlRequest::UpgradeModeJWT"));
      TRY_JSON(token, f->required(0, read_text));
      return R(R::UpgradeModeJWT{std::move(*token)});
    }
    case R::Kind::ClaimFreeTestnetBandwidth: {
      // There are no fields to fetch, but opening the record still applies its checks to the
      // document.
      TRY_JSON(f, TaggedFields::open(root, {}, "ClientControlRequest::ClaimFreeTestnetBandwidth"));
      return R(R::ClaimFreeTestnetBandwidth{});
    }
    case R::Kind::EncryptedRequest: {
      TRY_JSON(f, TaggedFields::open(root, {{"ciphertext"}, {"nonce"}},
                                     "struct variant ClientControlRequest::EncryptedRequest"));
      TRY_JSON(ciphertext, f->required(0, read_bytes));
      TRY_JSON(nonce, f->required(1, read_bytes));
      return R(R::EncryptedRequest{std::move(*ciphertext), std::move(*nonce)});
    }
    case R::Kind::SupportedProtocol: {
      TRY_JSON(f, TaggedFields::open(root, {}, "ClientControlRequest::SupportedProtocol"));
      return R(R::SupportedProtocol{});
    }
    case R::Kind::Authenticate: {
      TRY_JSON(
          f, TaggedFields::open(root, {{"protocol_version"}, {"address"}, {"enc_address"}, {"iv"}},
                                "struct variant ClientControlRequest::Authenticate"));
      // Three inputs are told apart: a missing key and null both give an empty optional, a number
      // gives its value, and another type or a number outside 0 to 255 is an error.
      TRY_JSON(version, f->with_default(
                            0,
                            [](JsonView v) -> Read<std::optional<std::uint8_t>> {
                              if (v.is_null())
                                return std::nullopt;
                              TRY_JSON(n, v.as_u8());
                              return *n;
                            },
                            std::optional<std::uint8_t>()));
      TRY_JSON(address, f->required(1, read_text));
      TRY_JSON(enc_address, f->required(2, read_text));
      TRY_JSON(iv, f->required(3, read_text));
      return R(
          R::Authenticate{*version, std::move(*address), std::move(*enc_address), std::move(*iv)});
    }
    case R::Kind::BandwidthCredential: {
      TRY_JSON(c, credential_fields<R::BandwidthCredential>(
                      root, "struct variant ClientControlRequest::BandwidthCredential"));
      return R(std::move(*c));
    }
    case R::Kind::BandwidthCredentialV2: {
      TRY_JSON(c, credential_fields<R::BandwidthCredentialV2>(
                      root, "struct variant ClientControlRequest::BandwidthCredentialV2"));
      return R(std::move(*c));
    }
  }
  // Every tag has its case above; this return serves a Kind value that none of them handles.
  return std::unexpected(root.custom("unreachable request kind"));
}

}  // namespace

std::expected<ClientControlRequest, JsonError> ClientControlRequest::try_from(
    std::string_view text) {
  return parse_with<ClientControlRequest>(text, read_control_request);
}

std::expected<ClientControlRequest, GatewayRequestsError>
ClientControlRequest::new_enc_ecash_credential(credentials::CredentialSpendingData credential,
                                               const SharedSymmetricKey& key,
                                               crypto::Rng& nonce_rng) {
  // The serialised credential exists in the clear in this buffer just long enough to be encrypted.
  Bytes plaintext = credential.to_bytes();
  Nonce nonce;
  auto ciphertext = seal(plaintext, key, nonce_rng, nonce);
  // Wiped before the result is tested, so the plaintext is cleared on the failure path too.
  common::secure_wipe(plaintext.data(), plaintext.size());
  if (!ciphertext)
    return std::unexpected(std::move(ciphertext.error()));
  // The nonce travels in the field named iv, and the receiver needs it to open enc_credential.
  return ClientControlRequest(
      EcashCredential{std::move(*ciphertext), Bytes(nonce.begin(), nonce.end())});
}

// ---- ClientRequest ----

std::string ClientRequest::to_json_text() const {
  // Produces, for example, {"ForgetMe":{"client":true,"stats":false}}. There is no "type" key
  // here, unlike the control requests.
  Json j = Json::object();
  if (const auto* f = std::get_if<ForgetMe>(&value)) {
    Json inner = Json::object();
    inner["client"] = f->client;
    inner["stats"] = f->stats;
    j["ForgetMe"] = std::move(inner);
  } else {
    const auto& r = std::get<RememberMe>(value);
    Json inner = Json::object();
    // try_from() looks this name up in kSessionTypes, so the two spellings must agree for a
    // message to survive the round trip.
    inner["session_type"] = statistics::name(r.session_type);
    j["RememberMe"] = std::move(inner);
  }
  return dump(j);
}

std::string ClientRequest::debug() const {
  if (const auto* f = std::get_if<ForgetMe>(&value))
    return fmt::format("ForgetMe {{ client: {}, stats: {} }}", f->client, f->stats);
  return fmt::format("RememberMe {{ session_type: {} }}",
                     statistics::debug_string(std::get<RememberMe>(value).session_type));
}

std::expected<ClientRequest, JsonError> ClientRequest::try_from(std::string_view text) {
  constexpr std::array<std::string_view, 2> kNames = {"ForgetMe", "RememberMe"};
  return parse_with<ClientRequest>(text, [&](JsonView root) -> Read<ClientRequest> {
    TRY_JSON(m, single_member(root, "enum ClientRequest"));
    if (m->name == "ForgetMe") {
      // The flags are accepted by name or as an array in this order, so [true,false] means client
      // yes, stats no.
      TRY_JSON(rec, JsonRecord::open(m->value, {{"client"}, {"stats"}}, RecordForm::kObjectOrArray,
                                     "struct variant ClientRequest::ForgetMe"));
      TRY_JSON(client, rec->require(0));
      TRY_JSON(c, client->as_bool());
      TRY_JSON(stats, rec->require(1));
      TRY_JSON(s, stats->as_bool());
      return ClientRequest(ForgetMe{*c, *s});
    }
    if (m->name == "RememberMe") {
      TRY_JSON(rec, JsonRecord::open(m->value, {{"session_type"}}, RecordForm::kObjectOrArray,
                                     "struct variant ClientRequest::RememberMe"));
      TRY_JSON(st, rec->require(0));
      TRY_JSON(t, session_type(*st));
      return ClientRequest(RememberMe{*t});
    }
    return std::unexpected(m->name_at.unknown_variant(m->name, one_of(kNames)));
  });
}

// The JSON text is sealed under a fresh nonce, and both go into an EncryptedRequest. The variant's
// name is inside the ciphertext, so the outer message does not show which request it holds.
std::expected<ClientControlRequest, GatewayRequestsError> ClientRequest::encrypt(
    const SharedSymmetricKey& key,
    crypto::Rng& nonce_rng) const {
  const std::string plaintext = to_json_text();
  Nonce nonce;
  auto ciphertext = seal(common::as_bytes(plaintext), key, nonce_rng, nonce);
  if (!ciphertext)
    return std::unexpected(std::move(ciphertext.error()));
  return ClientControlRequest(ClientControlRequest::EncryptedRequest{
      std::move(*ciphertext), Bytes(nonce.begin(), nonce.end())});
}

// ---- ServerResponse ----

namespace {
// Indexed by the variant's position for writing and cast to Kind after reading. The names array
// below follows the same order; a mismatch would label one response as another.
constexpr std::array<std::string_view, 8> kResponseTags = {
    "authenticate",      "register", "encryptedResponse", "bandwidth", "send",
    "supportedProtocol", "error",    "typedError"};
constexpr std::array<std::string_view, 8> kResponseNames = {
    "Authenticate",      "Register", "EncryptedResponse", "Bandwidth", "Send",
    "SupportedProtocol", "Error",    "TypedError"};

// Writes the forms that simple_error() reads: a bare string for the replay case, and a one-key
// object holding both amounts otherwise.
Json simple_error_json(const SimpleGatewayRequestsError& e) {
  if (e.kind == SimpleGatewayRequestsError::Kind::TicketReplay)
    return "ticket_replay";
  Json inner = Json::object();
  inner["required"] = e.required;
  inner["available"] = e.available;
  Json j = Json::object();
  j["out_of_bandwidth"] = std::move(inner);
  return j;
}

Read<ServerResponse> read_server_response(JsonView root) {
  using S = ServerResponse;
  TRY_JSON(tag, read_tag(root, kResponseTags, "internally tagged enum ServerResponse"));
  switch (static_cast<S::Kind>(tag->index)) {
    case S::Kind::Authenticate: {
      // In the array form the listed order gives the positions: ["authenticate",3,true,500] reads
      // as version 3, status true, 500 remaining and, the last element being absent, upgrade_mode
      // false.
      TRY_JSON(f, TaggedFields::open(
                      root,
                      {{"protocol_version"}, {"status"}, {"bandwidth_remaining"}, {"upgrade_mode"}},
                      "struct variant ServerResponse::Authenticate"));
      // A missing version reads as 0 and is not an error, whereas status and the remaining
      // bandwidth must be present.
      TRY_JSON(version, f->with_default(0, u8, std::uint8_t{0}));
      TRY_JSON(status, f->required(1, boolean));
      TRY_JSON(remaining, f->required(2, i64));
      TRY_JSON(upgrade, f->with_default(3, boolean, false));
      return S(S::Authenticate{*version, *status, *remaining, *upgrade});
    }
    case S::Kind::Register: {
      TRY_JSON(f, TaggedFields::open(root, {{"protocol_version"}, {"status"}, {"upgrade_mode"}},
                                     "struct variant ServerResponse::Register"));
      // The default helps the object form. In an array this slot comes before status, so it cannot
      // be left out without shifting the fields after it.
      TRY_JSON(version, f->with_default(0, u8, std::uint8_t{0}));
      TRY_JSON(status, f->required(1, boolean));
      TRY_JSON(upgrade, f->with_default(2, boolean, false));
      return S(S::Register{*version, *status, *upgrade});
    }
    case S::Kind::EncryptedResponse: {
      TRY_JSON(f, TaggedFields::open(root, {{"ciphertext"}, {"nonce"}},
                                     "struct variant ServerResponse::EncryptedResponse"));
      TRY_JSON(ciphertext, f->required(0, read_bytes));
      // Any length passes at this stage; SensitiveServerResponse::decrypt() is where the 12 bytes
      // are enforced.
      TRY_JSON(nonce, f->required(1, read_bytes));
      return S(S::EncryptedResponse{std::move(*ciphertext), std::move(*nonce)});
    }
    case S::Kind::Bandwidth: {
      TRY_JSON(f, TaggedFields::open(root, {{"available_total"}, {"upgrade_mode"}},
                                     "struct BandwidthResponse"));
      // Signed, so a negative amount is carried through and not refused.
      TRY_JSON(total, f->required(0, i64));
      TRY_JSON(upgrade, f->with_default(1, boolean, false));
      return S(BandwidthResponse{*total, *upgrade});
    }
    case S::Kind::Send: {
      TRY_JSON(f, TaggedFields::open(root, {{"remaining_bandwidth"}, {"upgrade_mode"}},
                                     "struct SendResponse"));
      TRY_JSON(remaining, f->required(0, i64));
      TRY_JSON(upgrade, f->with_default(1, boolean, false));
      return S(SendResponse{*remaining, *upgrade});
    }
    case S::Kind::SupportedProtocol: {
      TRY_JSON(f, TaggedFields::open(root, {{"version"}},
                                     "struct variant ServerResponse::SupportedProtocol"));
      TRY_JSON(version, f->required(0, u8));
      return S(S::SupportedProtocol{*version});
    }
    case S::Kind::Error: {
      TRY_JSON(f, TaggedFields::open(root, {{"message"}}, "struct variant ServerResponse::Error"));
      TRY_JSON(message, f->required(0, read_text));
      return S(S::Error{std::move(*message)});
    }
    case S::Kind::TypedError: {
      TRY_JSON(f,
               TaggedFields::open(root, {{"error"}}, "struct variant ServerResponse::TypedError"));
      // The error has its own string-or-object form, so it gets its own reader while the outer tag
      // is handled as usual.
      TRY_JSON(error, f->required(0, simple_error));
      return S(S::TypedError{*error});
    }
  }
  return std::unexpected(root.custom("unreachable response kind"));
}

}  // namespace

std::string ServerResponse::name() const {
  return std::string(kResponseNames[value.index()]);
}

// Optional fields such as upgrade_mode are written even when they hold the default, so a reader
// sees the value explicitly.
std::string ServerResponse::to_json_text() const {
  Json j = tagged(kResponseTags[value.index()]);
  struct Visitor {
    Json& j;
    void operator()(const Authenticate& r) {
      j["protocol_version"] = r.protocol_version;
      j["status"] = r.status;
      j["bandwidth_remaining"] = r.bandwidth_remaining;
      j["upgrade_mode"] = r.upgrade_mode;
    }
    void operator()(const Register& r) {
      j["protocol_version"] = r.protocol_version;
      j["status"] = r.status;
      j["upgrade_mode"] = r.upgrade_mode;
    }
    void operator()(const EncryptedResponse& r) {
      j["ciphertext"] = bytes_json(r.ciphertext);
      j["nonce"] = bytes_json(r.nonce);
    }
    void operator()(const BandwidthResponse& r) {
      j["available_total"] = r.available_total;
      j["upgrade_mode"] = r.upgrade_mode;
    }
    void operator()(const SendResponse& r) {
      j["remaining_bandwidth"] = r.remaining_bandwidth;
      j["upgrade_mode"] = r.upgrade_mode;
    }
    void operator()(const SupportedProtocol& r) { j["version"] = r.version; }
    void operator()(const Error& r) { j["message"] = r.message; }
    void operator()(const TypedError& r) { j["error"] = simple_error_json(r.error); }
  };
  std::visit(Visitor{j}, value);
  return dump(j);
}

std::expected<ServerResponse, JsonError> ServerResponse::try_from(std::string_view text) {
  return parse_with<ServerResponse>(text, read_server_response);
}

// ---- SensitiveServerResponse ----

namespace {
// Indexed by Kind when writing and cast back to it when reading, so the order must be that of the
// enum.
constexpr std::array<std::string_view, 2> kSensitiveNames = {"ForgetMeAck", "RememberMeAck"};
}  // namespace

std::string SensitiveServerResponse::to_json_text() const {
  Json j = Json::object();
  // An acknowledgement has no fields; its name maps to an empty object, as in {"ForgetMeAck":{}}.
  j[std::string(kSensitiveNames[static_cast<std::size_t>(kind)])] = Json::object();
  return dump(j);
}

std::expected<SensitiveServerResponse, JsonError> SensitiveServerResponse::try_from(
    std::string_view text) {
  return parse_with<SensitiveServerResponse>(
      text, [](JsonView root) -> Read<SensitiveServerResponse> {
        TRY_JSON(m, single_member(root, "enum SensitiveServerResponse"));
        std::optional<Kind> kind;
        for (std::size_t i = 0; i < kSensitiveNames.size(); ++i)
          if (kSensitiveNames[i] == m->name)
            kind = static_cast<Kind>(i);
        // The loop above leaves kind empty when no name matched, which is the sole way to get here
        // with an unknown variant.
        if (!kind)
          return std::unexpected(m->name_at.unknown_variant(m->name, one_of(kSensitiveNames)));
        const JsonView v = m->value;
        // Both {} and [] count as an empty body. An array with elements is refused with its
        // length, while the members of an object are not looked at.
        if (v.is_array() && v.size() != 0) {
          JsonError e = v.error(JsonError::Kind::kInvalidLength);
          e.length = v.size();
          e.expected = "struct variant with 0 elements";
          return std::unexpected(std::move(e));
        }
        if (!v.is_object() && !v.is_array())
          return std::unexpected(v.invalid_type("struct variant"));
        return SensitiveServerResponse{*kind};
      });
}

std::expected<SensitiveServerResponse, GatewayRequestsError> SensitiveServerResponse::decrypt(
    common::ByteSpan ciphertext,
    common::ByteSpan nonce,
    const SharedSymmetricKey& key) {
  // Must precede the copy into the fixed array, as the nonce comes from a message whose reader
  // accepts any length. An 11-byte nonce returns MalformedNonce and the cipher is not called.
  if (nonce.size() != kNonceLength) {
    return std::unexpected(GatewayRequestsError::key_usage_failure(
        SharedKeyUsageError::of(SharedKeyUsageError::Kind::MalformedNonce)));
  }
  Nonce n;
  std::copy(nonce.begin(), nonce.end(), n.begin());
  auto plaintext = key.decrypt(ciphertext, n);
  if (!plaintext)
    return std::unexpected(GatewayRequestsError::key_usage_failure(std::move(plaintext.error())));
  // Parsing starts only once the tag has verified, so a failure here means the key holder sent
  // text this reader does not accept. It is reported as malformed_request, distinct from the key
  // errors above.
  auto response = try_from(common::to_string(*plaintext));
  if (!response)
    return std::unexpected(GatewayRequestsError::malformed_request(std::move(response.error())));
  return *response;
}

// The counterpart of decrypt(): it seals the JSON text and returns it inside an EncryptedResponse
// together with the nonce that decrypt() asks for.
std::expected<ServerResponse, GatewayRequestsError> SensitiveServerResponse::encrypt(
    const SharedSymmetricKey& key,
    crypto::Rng& nonce_rng) const {
  const std::string plaintext = to_json_text();
  Nonce nonce;
  auto ciphertext = seal(common::as_bytes(plaintext), key, nonce_rng, nonce);
  if (!ciphertext)
    return std::unexpected(std::move(ciphertext.error()));
  return ServerResponse(
      ServerResponse::EncryptedResponse{std::move(*ciphertext), Bytes(nonce.begin(), nonce.end())});
}

// ---- RegistrationHandshake ----

namespace {
// Position 0 is the payload and 1 the error, matching the variant; from_str() tests for 0 and
// treats what remains as the error.
constexpr std::array<std::string_view, 2> kHandshakeTags = {"handshakePayload", "handshakeError"};
}  // namespace

std::string RegistrationHandshake::to_json_text() const {
  Json j = tagged(kHandshakeTags[value.index()]);
  if (const auto* p = std::get_if<HandshakePayload>(&value)) {
    j["protocol_version"] = p->protocol_version;
    // The handshake's binary messages travel as number arrays, so an 80-byte Initialisation
    // becomes 80 JSON numbers.
    j["data"] = bytes_json(p->data);
  } else {
    j["message"] = std::get<HandshakeError>(value).message;
  }
  return dump(j);
}

std::expected<RegistrationHandshake, JsonError> RegistrationHandshake::from_str(
    std::string_view text) {
  return parse_with<RegistrationHandshake>(text, [](JsonView root) -> Read<RegistrationHandshake> {
    TRY_JSON(tag, read_tag(root, kHandshakeTags, "internally tagged enum RegistrationHandshake"));
    if (tag->index == 0) {
      TRY_JSON(f, TaggedFields::open(root, {{"protocol_version"}, {"data"}},
                                     "struct variant RegistrationHandshake::HandshakePayload"));
      // A payload without a version is accepted as version 0. The client handshake sees that as
      // below its minimum of 4 and keeps its own suggestion.
      TRY_JSON(version, f->with_default(0, u8, std::uint8_t{0}));
      TRY_JSON(data, f->required(1, read_bytes));
      return RegistrationHandshake(HandshakePayload{*version, std::move(*data)});
    }
    // The index can be nothing but 1 here, because read_tag() has already refused names outside
    // the two tags.
    TRY_JSON(f, TaggedFields::open(root, {{"message"}},
                                   "struct variant RegistrationHandshake::HandshakeError"));
    TRY_JSON(message, f->required(0, read_text));
    return RegistrationHandshake(HandshakeError{std::move(*message)});
  });
}

}  // namespace tolvenmark::mixnet::gateway_requests
