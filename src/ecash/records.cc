// JSON forms of the e-cash records and the binary readers of signer records.
#include "ecash/records.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "common/hex.h"
#include "ecash/primitives.h"

namespace tolvenmark::ecash {

using common::JsonError;
using common::JsonRecord;
using common::JsonView;
using common::RecordForm;

namespace {

// Converts e-cash records to and from JSON and the signer binary encoding. Each to_json builds an
// ordered object from hex strings, numbers and nested records, and to_json_text dumps it. In the
// other direction from_json opens a record with a list of field names, fetches the fields by their
// position in that list and stops at the first error. The binary readers have no names to go by,
// so they must consume fields in exactly the order the writers emit them. Adding or moving a field
// therefore means changing the writer, the name list and the indexes together.
std::string hex_of(common::ByteSpan bytes) {
  return common::hex_encode(bytes);
}

Json g1_json(const G1& p) {
  return hex_of(p.to_compressed());
}
Json g2_json(const G2& p) {
  return hex_of(p.to_compressed());
}
// Both the raw bytes and the temporary hex text are cleared here, because a scalar may be secret.
// The returned Json keeps its own copy of the digits, so it needs the same care from the caller.
Json scalar_json(const Scalar& s) {
  auto bytes = s.to_bytes();
  std::string text = hex_of(bytes);
  common::secure_wipe(bytes.data(), bytes.size());
  // Assigning from the named string copies it, so wiping text afterwards leaves the returned value
  // intact.
  Json out = text;
  common::secure_wipe(text.data(), text.size());
  return out;
}
template <typename T, typename F>
Json list_json(const std::vector<T>& items, F&& one) {
  // Starting from an explicit array makes an empty vector come out as [] and not as null, which
  // seq_from_json would refuse.
  Json out = Json::array();
  for (const T& item : items)
    out.push_back(one(item));
  return out;
}

// Both cases are accepted, though the writers produce lower case. Plain range tests do not depend
// on the locale and are well defined for negative char values.
bool is_hex_digit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// The value's bytes from exactly 2·N hex digits; the text is never echoed.
template <std::size_t N>
std::expected<std::array<std::uint8_t, N>, JsonError> hex_value(JsonView v) {
  auto text = v.as_string();
  if (!text)
    return std::unexpected(v.invalid_type(fmt::format("a string of length {}", 2 * N)));
  // Digits are checked before the length, so "zz" is reported as a bad digit and "ab" as a bad
  // length when N is 48.
  for (char c : *text) {
    if (!is_hex_digit(c)) {
      JsonError e = v.invalid_value("a sequence of hex digits (0-9,a-f,A-F)");
      // Replaces whatever the error would say was found, since the text may be a mistyped secret
      // and errors tend to end up in logs.
      e.unexpected = "<potentially secret hex string>";
      return std::unexpected(std::move(e));
    }
  }
  if (text->size() != 2 * N) {
    JsonError e = v.error(JsonError::Kind::kInvalidLength);
    // The length is counted in characters, not bytes: a 32-byte scalar needs 64 of them.
    e.length = text->size();
    e.expected = "an even number of hex digits";
    return std::unexpected(std::move(e));
  }
  // The decode result can be dropped because the checks above have already established 2·N valid
  // digits for N output bytes.
  std::array<std::uint8_t, N> out;
  (void)common::hex_decode_into(*text, out);
  return out;
}

// Takes the digit count from the point type: 96 digits for G1 and 192 for G2. A string of the
// right shape can still fail in from_compressed, and that failure is reported with the same text
// as in the binary reader.
template <typename P>
std::expected<P, JsonError> point_from_json(JsonView v) {
  auto bytes = hex_value<P::kCompressedSize>(v);
  if (!bytes)
    return std::unexpected(std::move(bytes.error()));
  auto p = P::from_compressed(*bytes);
  if (!p)
    return std::unexpected(v.custom(kBadGroupElement));
  return *p;
}

std::expected<Scalar, JsonError> scalar_from_json(JsonView v) {
  auto bytes = hex_value<32>(v);
  if (!bytes)
    return std::unexpected(std::move(bytes.error()));
  auto s = Scalar::from_bytes(*bytes);
  // Wiping comes before the test of s, so the bytes are cleared whether or not they form a valid
  // scalar.
  common::secure_wipe(bytes->data(), bytes->size());
  if (!s)
    return std::unexpected(v.custom(kBadScalar));
  return *s;
}

// Reads a JSON array with one reader for all elements and deduces the element type from what that
// reader returns. The first bad element ends the read and the items gathered so far are dropped;
// an empty array gives an empty vector.
template <typename F>
auto seq_from_json(JsonView v, F&& one)
    -> std::expected<std::vector<typename std::invoke_result_t<F&, JsonView>::value_type>,
                     JsonError> {
  using T = typename std::invoke_result_t<F&, JsonView>::value_type;
  if (!v.is_array())
    return std::unexpected(v.invalid_type("a sequence"));
  std::vector<T> out;
  out.reserve(v.size());
  for (std::size_t i = 0; i < v.size(); ++i) {
    auto item = one(v.element(i));
    if (!item)
      return std::unexpected(std::move(item.error()));
    out.push_back(std::move(*item));
  }
  return out;
}

// Unwraps an expected into `dst` or returns its error from the enclosing function.
#define ECASH_TRY(dst, expr)                                 \
  auto dst##_result = (expr);                                \
  if (!dst##_result)                                         \
    return std::unexpected(std::move(dst##_result.error())); \
  auto& dst = *dst##_result

}  // namespace

// dump() without arguments adds no whitespace, and ordered_json keeps insertion order, so the text
// of a record is determined by its values and the order of assignments in to_json.
std::string to_json_text(const Json& value) {
  return value.dump();
}
std::string to_json_text(const Signature& v) {
  return to_json(v).dump();
}
std::string to_json_text(const BlindedSignature& v) {
  return to_json(v).dump();
}
std::string to_json_text(const VerificationKeyAuth& v) {
  return to_json(v).dump();
}
// The text holds the user's secret scalar in plain hex, so the caller must treat the string as a
// secret.
std::string to_json_text(const SecretKeyUser& v) {
  return to_json(v).dump();
}
std::string to_json_text(const PublicKeyUser& v) {
  return to_json(v).dump();
}
std::string to_json_text(const KeyPairUser& v) {
  return to_json(v).dump();
}
std::string to_json_text(const WalletSignatures& v) {
  return to_json(v).dump();
}
std::string to_json_text(const Wallet& v) {
  return to_json(v).dump();
}
std::string to_json_text(const Payment& v) {
  return to_json(v).dump();
}
std::string to_json_text(const SpendProof& v) {
  return to_json(v).dump();
}
std::string to_json_text(const WithdrawalRequest& v) {
  return to_json(v).dump();
}
std::string to_json_text(const WithdrawalReqProof& v) {
  return to_json(v).dump();
}

// Insertion order here is the output order, and it matches the name list in the reader: h, then s.
Json to_json(const Signature& v) {
  Json out = Json::object();
  out["h"] = g1_json(v.h);
  out["s"] = g1_json(v.s);
  return out;
}

Json to_json(const BlindedSignature& v) {
  Json out = Json::object();
  out["h"] = g1_json(v.h);
  out["c"] = g1_json(v.c);
  return out;
}

Json to_json(const VerificationKeyAuth& v) {
  Json out = Json::object();
  out["alpha"] = g2_json(v.alpha);
  out["beta_g1"] = list_json(v.beta_g1, g1_json);
  out["beta_g2"] = list_json(v.beta_g2, g2_json);
  return out;
}

Json to_json(const SecretKeyUser& v) {
  Json out = Json::object();
  out["sk"] = scalar_json(v.sk());
  return out;
}

Json to_json(const PublicKeyUser& v) {
  Json out = Json::object();
  out["pk"] = g1_json(v.pk);
  return out;
}

// Nests the two halves as records of their own, giving
// {"secret_key":{"sk":"…"},"public_key":{"pk":"…"}}. The reader relies on this nesting.
Json to_json(const KeyPairUser& v) {
  Json out = Json::object();
  out["secret_key"] = to_json(v.secret_key);
  out["public_key"] = to_json(v.public_key);
  return out;
}

// The scalar v is written as hex, while the expiration timestamp and t_type are written directly
// as numbers. The reader expects the same split, with as_u32 and as_u8 for the last two.
Json to_json(const WalletSignatures& v) {
  Json out = Json::object();
  out["sig"] = to_json(v.sig());
  out["v"] = scalar_json(v.v());
  out["expiration_date_timestamp"] = v.expiration_date_timestamp();
  out["t_type"] = v.t_type();
  return out;
}

// The signatures stay a nested object beside the spending counter, for example
// {"signatures":{…},"tickets_spent":3}.
Json to_json(const Wallet& v) {
  Json out = Json::object();
  out["signatures"] = to_json(v.signatures);
  out["tickets_spent"] = v.tickets_spent;
  return out;
}

// Single responses become hex strings and the lists become arrays in vector order. A list with one
// entry is still an array, so its shape does not depend on its length.
Json to_json(const SpendProof& v) {
  Json out = Json::object();
  out["challenge"] = scalar_json(v.challenge);
  out["response_r"] = scalar_json(v.response_r);
  out["response_r_e"] = scalar_json(v.response_r_e);
  out["responses_r_k"] = list_json(v.responses_r_k, scalar_json);
  out["responses_l"] = list_json(v.responses_l, scalar_json);
  out["responses_o_a"] = list_json(v.responses_o_a, scalar_json);
  out["response_o_c"] = scalar_json(v.response_o_c);
  out["responses_mu"] = list_json(v.responses_mu, scalar_json);
  out["responses_o_mu"] = list_json(v.responses_o_mu, scalar_json);
  out["responses_attributes"] = list_json(v.responses_attributes, scalar_json);
  return out;
}

Json to_json(const Payment& v) {
  Json out = Json::object();
  out["kappa"] = g2_json(v.kappa);
  out["kappa_e"] = g2_json(v.kappa_e);
  out["sig"] = to_json(v.sig);
  out["sig_exp"] = to_json(v.sig_exp);
  out["kappa_k"] = list_json(v.kappa_k, g2_json);
  // A lambda is needed because to_json is overloaded and its bare name cannot be deduced as a
  // template argument; g1_json and g2_json have one form and can be passed directly.
  out["omega"] = list_json(v.omega, [](const Signature& s) { return to_json(s); });
  out["ss"] = list_json(v.ss, g1_json);
  out["tt"] = list_json(v.tt, g1_json);
  out["aa"] = list_json(v.aa, g1_json);
  out["spend_value"] = v.spend_value;
  out["cc"] = g1_json(v.cc);
  out["t_type"] = v.t_type;
  out["zk_proof"] = to_json(v.zk_proof);
  return out;
}

Json to_json(const WithdrawalReqProof& v) {
  Json out = Json::object();
  out["challenge"] = scalar_json(v.challenge);
  out["response_opening"] = scalar_json(v.response_opening);
  out["response_openings"] = list_json(v.response_openings, scalar_json);
  out["response_attributes"] = list_json(v.response_attributes, scalar_json);
  return out;
}

// The proof is embedded as an object under zk_proof, so a change to the fields of
// WithdrawalReqProof also changes the form of this record.
Json to_json(const WithdrawalRequest& v) {
  Json out = Json::object();
  out["joined_commitment_hash"] = g1_json(v.joined_commitment_hash);
  out["joined_commitment"] = g1_json(v.joined_commitment);
  out["private_attributes_commitments"] = list_json(v.private_attributes_commitments, g1_json);
  out["zk_proof"] = to_json(v.zk_proof);
  return out;
}

// Here expiration_date and t_type are scalars and come out as 64 hex digits, unlike the numbers of
// similar name in WalletSignatures. The two forms cannot be read in place of one another.
Json to_json(const RequestInfo& v) {
  Json out = Json::object();
  out["joined_commitment_hash"] = g1_json(v.joined_commitment_hash);
  out["joined_commitment_opening"] = scalar_json(v.joined_commitment_opening);
  out["private_attributes_openings"] = list_json(v.private_attributes_openings, scalar_json);
  out["v"] = scalar_json(v.v);
  out["expiration_date"] = scalar_json(v.expiration_date);
  out["t_type"] = scalar_json(v.t_type);
  return out;
}

// The call inside the loop picks the overload for one record. An empty span gives [].
Json to_json(std::span<const Signature> list) {
  Json out = Json::array();
  for (const Signature& s : list) out.push_back(to_json(s));
  return out;
}

Json to_json(std::span<const VerificationKeyAuth> list) {
  Json out = Json::array();
  for (const VerificationKeyAuth& vk : list) out.push_back(to_json(vk));
  return out;
}

// Accepts {"h":…,"s":…} or the array [h, s]. The index given to require is the position in the
// name list passed to open, so reordering that list without the indexes would swap the two points
// unnoticed, as both are G1.
template <>
std::expected<Signature, JsonError> from_json(JsonView value) {
  // ECASH_TRY expands to several statements and declares two names, here rec and rec_result, so
  // each use in a scope needs a fresh name and cannot be the body of an if without braces. The
  // resulting name is a reference into the _result variable. Commas inside the braces do not split
  // the macro arguments because the parentheses of the call enclose them.
  ECASH_TRY(
      rec, JsonRecord::open(value, {{"h"}, {"s"}}, RecordForm::kObjectOrArray, "struct Signature"));
  ECASH_TRY(hv, rec.require(0));
  ECASH_TRY(h, point_from_json<G1>(hv));
  ECASH_TRY(sv, rec.require(1));
  ECASH_TRY(s, point_from_json<G1>(sv));
  return Signature{h, s};
}

// An object written for Signature fails here, since its "s" is skipped as unknown and "c" is then
// absent. The array form carries no names, so [point, point] reads as either type.
template <>
std::expected<BlindedSignature, JsonError> from_json(JsonView value) {
  ECASH_TRY(rec, JsonRecord::open(value, {{"h"}, {"c"}}, RecordForm::kObjectOrArray,
                                  "struct BlindedSignature"));
  ECASH_TRY(hv, rec.require(0));
  ECASH_TRY(h, point_from_json<G1>(hv));
  ECASH_TRY(cv, rec.require(1));
  ECASH_TRY(c, point_from_json<G1>(cv));
  return BlindedSignature{h, c};
}

// The two beta lists are read independently of each other, and their lengths are not compared at
// this point. Elements of beta_g1 need 96 digits and those of beta_g2 need 192.
template <>
std::expected<VerificationKeyAuth, JsonError> from_json(JsonView value) {
  ECASH_TRY(rec, JsonRecord::open(value, {{"alpha"}, {"beta_g1"}, {"beta_g2"}},
                                  RecordForm::kObjectOrArray, "struct VerificationKeyAuth"));
  ECASH_TRY(av, rec.require(0));
  ECASH_TRY(alpha, point_from_json<G2>(av));
  ECASH_TRY(b1v, rec.require(1));
  ECASH_TRY(beta_g1, seq_from_json(b1v, point_from_json<G1>));
  ECASH_TRY(b2v, rec.require(2));
  ECASH_TRY(beta_g2, seq_from_json(b2v, point_from_json<G2>));
  return VerificationKeyAuth{alpha, std::move(beta_g1), std::move(beta_g2)};
}

template <>
std::expected<SecretKeyUser, JsonError> from_json(JsonView value) {
  ECASH_TRY(rec,
            JsonRecord::open(value, {{"sk"}}, RecordForm::kObjectOrArray, "struct SecretKeyUser"));
  ECASH_TRY(skv, rec.require(0));
  ECASH_TRY(sk, scalar_from_json(skv));
  SecretKeyUser out(sk);
  // sk refers to the value inside sk_result, so this clears the holder itself. It has to come
  // after out is built from it, or the key would be made from the wiped value.
  wipe(sk);
  return out;
}

template <>
std::expected<PublicKeyUser, JsonError> from_json(JsonView value) {
  ECASH_TRY(rec,
            JsonRecord::open(value, {{"pk"}}, RecordForm::kObjectOrArray, "struct PublicKeyUser"));
  ECASH_TRY(pkv, rec.require(0));
  ECASH_TRY(pk, point_from_json<G1>(pkv));
  return PublicKeyUser{pk};
}

// Reads the halves separately through their own readers. The public key is taken as given, not
// derived from the secret one.
template <>
std::expected<KeyPairUser, JsonError> from_json(JsonView value) {
  ECASH_TRY(rec, JsonRecord::open(value, {{"secret_key"}, {"public_key"}},
                                  RecordForm::kObjectOrArray, "struct KeyPairUser"));
  ECASH_TRY(skv, rec.require(0));
  ECASH_TRY(sk, from_json<SecretKeyUser>(skv));
  ECASH_TRY(pkv, rec.require(1));
  ECASH_TRY(pk, from_json<PublicKeyUser>(pkv));
  return KeyPairUser{sk, pk};
}

template <>
std::expected<WalletSignatures, JsonError> from_json(JsonView value) {
  ECASH_TRY(rec,
            JsonRecord::open(value, {{"sig"}, {"v"}, {"expiration_date_timestamp"}, {"t_type"}},
                             RecordForm::kObjectOrArray, "struct WalletSignatures"));
  ECASH_TRY(sigv, rec.require(0));
  ECASH_TRY(sig, from_json<Signature>(sigv));
  ECASH_TRY(vv, rec.require(1));
  ECASH_TRY(v, scalar_from_json(vv));
  // ECASH_TRY returns from the function around it, which here is the lambda. A bad expiration or
  // t_type thus ends only the lambda, and the wipe of v below still runs. Written straight into
  // the outer function, those errors would return past it.
  auto rest = [&]() -> std::expected<WalletSignatures, JsonError> {
    ECASH_TRY(ev, rec.require(2));
    ECASH_TRY(exp, ev.as_u32());
    ECASH_TRY(tv, rec.require(3));
    ECASH_TRY(t, tv.as_u8());
    return WalletSignatures(sig, v, exp, t);
  }();
  // Runs after the lambda has built its result or failed. v is captured by reference, so wiping it
  // any earlier would put a cleared scalar into the record.
  wipe(v);
  return rest;
}

// The nested signatures are read first, so when both fields are bad, the error reported is the one
// from signatures.
template <>
std::expected<Wallet, JsonError> from_json(JsonView value) {
  ECASH_TRY(rec, JsonRecord::open(value, {{"signatures"}, {"tickets_spent"}},
                                  RecordForm::kObjectOrArray, "struct Wallet"));
  ECASH_TRY(sv, rec.require(0));
  ECASH_TRY(sigs, from_json<WalletSignatures>(sv));
  ECASH_TRY(tv, rec.require(1));
  ECASH_TRY(spent, tv.as_u64());
  return Wallet{sigs, spent};
}

// The signature is a nested record, not h and s beside index, so the array form is [[h, s],
// index].
template <>
std::expected<AnnotatedCoinIndexSignature, JsonError> from_json(JsonView value) {
  ECASH_TRY(rec, JsonRecord::open(value, {{"signature"}, {"index"}}, RecordForm::kObjectOrArray,
                                  "struct AnnotatedCoinIndexSignature"));
  ECASH_TRY(sv, rec.require(0));
  ECASH_TRY(sig, from_json<Signature>(sv));
  ECASH_TRY(iv, rec.require(1));
  ECASH_TRY(index, iv.as_u64());
  return AnnotatedCoinIndexSignature{sig, index};
}

// Both timestamps are plain u32 values and would parse just as well the wrong way round. In the
// array form only the order signature, expiration, spending tells them apart.
template <>
std::expected<AnnotatedExpirationDateSignature, JsonError> from_json(JsonView value) {
  ECASH_TRY(rec, JsonRecord::open(
                     value, {{"signature"}, {"expiration_timestamp"}, {"spending_timestamp"}},
                     RecordForm::kObjectOrArray, "struct AnnotatedExpirationDateSignature"));
  ECASH_TRY(sv, rec.require(0));
  ECASH_TRY(sig, from_json<Signature>(sv));
  ECASH_TRY(ev, rec.require(1));
  ECASH_TRY(exp, ev.as_u32());
  ECASH_TRY(pv, rec.require(2));
  ECASH_TRY(spending, pv.as_u32());
  return AnnotatedExpirationDateSignature{sig, exp, spending};
}

template <>
std::expected<WithdrawalReqProof, JsonError> from_json(JsonView value) {
  ECASH_TRY(rec, JsonRecord::open(value,
                                  {{"challenge"},
                                   {"response_opening"},
                                   {"response_openings"},
                                   {"response_attributes"}},
                                  RecordForm::kObjectOrArray, "struct WithdrawalReqProof"));
  WithdrawalReqProof p;
  ECASH_TRY(cv, rec.require(0));
  ECASH_TRY(challenge, scalar_from_json(cv));
  ECASH_TRY(ov, rec.require(1));
  ECASH_TRY(opening, scalar_from_json(ov));
  ECASH_TRY(osv, rec.require(2));
  // scalar_from_json serves as the element reader, so one malformed response rejects the entire
  // proof.
  ECASH_TRY(openings, seq_from_json(osv, scalar_from_json));
  ECASH_TRY(av, rec.require(3));
  ECASH_TRY(attributes, seq_from_json(av, scalar_from_json));
  // The members are set by name after the last read has succeeded, so no partly filled proof is
  // returned and the result does not depend on the order in which the struct declares them.
  p.challenge = challenge;
  p.response_opening = opening;
  p.response_openings = std::move(openings);
  p.response_attributes = std::move(attributes);
  return p;
}

// The commitments are an array of G1 points and the proof goes through its own reader, which means
// zk_proof may itself be an object or an array, whatever form the outer record has.
template <>
std::expected<WithdrawalRequest, JsonError> from_json(JsonView value) {
  ECASH_TRY(rec, JsonRecord::open(value,
                                  {{"joined_commitment_hash"},
                                   {"joined_commitment"},
                                   {"private_attributes_commitments"},
                                   {"zk_proof"}},
                                  RecordForm::kObjectOrArray, "struct WithdrawalRequest"));
  WithdrawalRequest r;
  ECASH_TRY(hv, rec.require(0));
  ECASH_TRY(hash, point_from_json<G1>(hv));
  ECASH_TRY(jv, rec.require(1));
  ECASH_TRY(joined, point_from_json<G1>(jv));
  ECASH_TRY(cv, rec.require(2));
  ECASH_TRY(commitments, seq_from_json(cv, point_from_json<G1>));
  ECASH_TRY(pv, rec.require(3));
  ECASH_TRY(proof, from_json<WithdrawalReqProof>(pv));
  r.joined_commitment_hash = hash;
  r.joined_commitment = joined;
  r.private_attributes_commitments = std::move(commitments);
  r.zk_proof = std::move(proof);
  return r;
}

template <>
std::expected<RequestInfo, JsonError> from_json(JsonView value) {
  // The indexes 0 to 5 below follow this list. Four of the six fields are single scalars, so a
  // mistaken index among them would not show up as a type error.
  ECASH_TRY(rec, JsonRecord::open(value,
                                  {{"joined_commitment_hash"},
                                   {"joined_commitment_opening"},
                                   {"private_attributes_openings"},
                                   {"v"},
                                   {"expiration_date"},
                                   {"t_type"}},
                                  RecordForm::kObjectOrArray, "struct RequestInfo"));
  RequestInfo i;
  ECASH_TRY(hv, rec.require(0));
  ECASH_TRY(hash, point_from_json<G1>(hv));
  ECASH_TRY(ov, rec.require(1));
  ECASH_TRY(opening, scalar_from_json(ov));
  ECASH_TRY(osv, rec.require(2));
  ECASH_TRY(openings, seq_from_json(osv, scalar_from_json));
  ECASH_TRY(vv, rec.require(3));
  ECASH_TRY(v, scalar_from_json(vv));
  ECASH_TRY(ev, rec.require(4));
  // Read as a scalar, so a JSON number is refused here: hex_value wants a string of 64 digits.
  ECASH_TRY(expiration, scalar_from_json(ev));
  ECASH_TRY(tv, rec.require(5));
  ECASH_TRY(t_type, scalar_from_json(tv));
  i.joined_commitment_hash = hash;
  i.joined_commitment_opening = opening;
  i.private_attributes_openings = std::move(openings);
  i.v = v;
  i.expiration_date = expiration;
  i.t_type = t_type;
  return i;
}

// The encoding has no field names or tags; alpha, beta_g1 and beta_g2 are told apart by position
// alone. Any change of order must be made in read_verification_key too.
void write_verification_key(common::CodecWriter& w, const VerificationKeyAuth& vk) {
  write_g2(w, vk.alpha);
  write_g1_list(w, vk.beta_g1);
  write_g2_list(w, vk.beta_g2);
}

common::CodecResult<VerificationKeyAuth> read_verification_key(common::CodecReader& r) {
  auto alpha = read_g2(r);
  if (!alpha)
    return std::unexpected(std::move(alpha.error()));
  // Takes back what write_g1_list produced: the count, then that many points. Reading the wrong
  // number would leave the reader in the middle of a point when beta_g2 begins.
  auto beta_g1 = common::read_sequence(r, read_g1);
  if (!beta_g1)
    return std::unexpected(std::move(beta_g1.error()));
  auto beta_g2 = common::read_sequence(r, read_g2);
  if (!beta_g2)
    return std::unexpected(std::move(beta_g2.error()));
  return VerificationKeyAuth{*alpha, std::move(*beta_g1), std::move(*beta_g2)};
}

void write_secret_key_user(common::CodecWriter& w, const SecretKeyUser& sk) {
  write_scalar(w, sk.sk());
}

// Unlike the JSON form, there is no wrapper around the scalar, so these bytes are the same as
// those of a bare scalar field.
common::CodecResult<SecretKeyUser> read_secret_key_user(common::CodecReader& r) {
  auto s = read_scalar(r);
  if (!s)
    return std::unexpected(std::move(s.error()));
  SecretKeyUser out(*s);
  // As in the JSON reader, the decoded scalar is cleared once out has been built from it.
  wipe(*s);
  return out;
}

void write_annotated_coin_index_signature(common::CodecWriter& w,
                                          const AnnotatedCoinIndexSignature& s) {
  write_signature(w, s.signature);
  w.write_u64(s.index);
}

// Reads the signature and then the index, in the writer's order. Bytes after the index are left in
// the reader, which lets this record be embedded in a larger one.
common::CodecResult<AnnotatedCoinIndexSignature> read_annotated_coin_index_signature(
    common::CodecReader& r) {
  auto sig = read_signature(r);
  if (!sig)
    return std::unexpected(std::move(sig.error()));
  auto index = r.read_u64();
  if (!index)
    return std::unexpected(std::move(index.error()));
  return AnnotatedCoinIndexSignature{*sig, *index};
}

// The expiration goes before the spending timestamp. Both have the same encoding, so a swap on one
// side would decode without an error and exchange the dates.
void write_annotated_expiration_date_signature(common::CodecWriter& w,
                                               const AnnotatedExpirationDateSignature& s) {
  write_signature(w, s.signature);
  w.write_u32(s.expiration_timestamp);
  w.write_u32(s.spending_timestamp);
}

common::CodecResult<AnnotatedExpirationDateSignature> read_annotated_expiration_date_signature(
    common::CodecReader& r) {
  auto sig = read_signature(r);
  if (!sig)
    return std::unexpected(std::move(sig.error()));
  // The same helper reads both timestamps, and its codec errors are passed on unchanged.
  auto exp = read_u32_field(r);
  if (!exp)
    return std::unexpected(std::move(exp.error()));
  auto spending = read_u32_field(r);
  if (!spending)
    return std::unexpected(std::move(spending.error()));
  return AnnotatedExpirationDateSignature{*sig, *exp, *spending};
}

namespace {

// Decodes a buffer that must hold exactly one record and deduces the result type from the reader
// passed in. Codec errors become CompactEcashError values that carry type_name, so callers can
// tell which record failed.
template <typename F>
auto whole_le(common::ByteSpan bytes, const char* type_name, F&& read)
    -> std::expected<typename std::invoke_result_t<F&, common::CodecReader&>::value_type,
                     CompactEcashError> {
  // kRefuse makes trailing bytes an error: a valid record followed by one extra byte is rejected.
  // The read_ functions do not check this themselves, as an embedded record is normally followed
  // by more data.
  auto out = common::decode(bytes, common::ByteOrder::kLittle, common::Leftover::kRefuse, read);
  if (!out)
    return std::unexpected(
        CompactEcashError::binary_deserialisation_failure(type_name, out.error()));
  return std::move(*out);
}

}  // namespace

// The string literal is used for error reporting and has no influence on how the bytes are
// decoded.
std::expected<VerificationKeyAuth, CompactEcashError> verification_key_from_binary_le(
    common::ByteSpan bytes) {
  return whole_le(bytes, "VerificationKeyAuth", read_verification_key);
}

std::expected<Signature, CompactEcashError> signature_from_binary_le(common::ByteSpan bytes) {
  return whole_le(bytes, "Signature", read_signature);
}

std::expected<AnnotatedCoinIndexSignature, CompactEcashError>
annotated_coin_index_signature_from_binary_le(common::ByteSpan bytes) {
  return whole_le(bytes, "AnnotatedCoinIndexSignature", read_annotated_coin_index_signature);
}

// Fixes the byte order as little-endian through whole_le; the reader passed in takes its order
// from the CodecReader it is handed.
std::expected<AnnotatedExpirationDateSignature, CompactEcashError>
annotated_expiration_date_signature_from_binary_le(common::ByteSpan bytes) {
  return whole_le(bytes, "AnnotatedExpirationDateSignature",
                  read_annotated_expiration_date_signature);
}

namespace internal {

// Gives code outside this translation unit access to a reader that has internal linkage here, with
// the same checks and error texts as from_json.
std::expected<G1, JsonError> g1_from_json(JsonView v) {
  return point_from_json<G1>(v);
}
std::expected<G2, JsonError> g2_from_json(JsonView v) {
  return point_from_json<G2>(v);
}
std::expected<Scalar, JsonError> scalar_from_json(JsonView v) {
  // The ecash:: qualifier is essential: an unqualified call would find this very function first
  // and recurse without end.
  return ecash::scalar_from_json(v);
}

}  // namespace internal

}  // namespace tolvenmark::ecash
