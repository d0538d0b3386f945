// JSON reader of payments, in the shape the client writes.
#include "support/signers/json_records.h"

namespace tolvenmark::test_support::signers {

using common::JsonError;
using common::JsonRecord;
using common::JsonView;
using common::RecordForm;
using ecash::G1;
using ecash::G2;
using ecash::Scalar;
using ecash::internal::g1_from_json;
using ecash::internal::g2_from_json;
using ecash::internal::scalar_from_json;

namespace {

// Calls `one` on each element in order and takes the vector's element type from the expected value
// `one` returns. The first element that fails ends the read and its error is returned in place of
// the list; an empty array gives an empty vector.
template <typename F>
auto seq(JsonView v, F&& one)
    -> std::expected<std::vector<typename std::invoke_result_t<F&, JsonView>::value_type>,
                     JsonError> {
  using T = typename std::invoke_result_t<F&, JsonView>::value_type;
  // Checked before size() and element(), so a value of another kind is reported as a type error
  // and not walked as a list.
  if (!v.is_array())
    return std::unexpected(v.invalid_type("a sequence"));
  std::vector<T> out;
  for (std::size_t i = 0; i < v.size(); ++i) {
    auto item = one(v.element(i));
    if (!item)
      return std::unexpected(std::move(item.error()));
    out.push_back(std::move(*item));
  }
  return out;
}

// Reads field `i` of `rec` with `read` into `dst`, or returns the error.
#define READ_FIELD(dst, rec, i, read)                    \
  do {                                                   \
    auto view_ = (rec).require(i);                       \
    if (!view_)                                          \
      return std::unexpected(std::move(view_.error()));  \
    auto value_ = read(*view_);                          \
    if (!value_)                                         \
      return std::unexpected(std::move(value_.error())); \
    dst = std::move(*value_);                            \
  } while (0)

// READ_FIELD calls its reader with the view alone, so seq with its second argument, the from_json
// template and the member functions are wrapped to take just that.
auto g1s = [](JsonView v) { return seq(v, g1_from_json); };
auto g2s = [](JsonView v) { return seq(v, g2_from_json); };
auto scalars = [](JsonView v) { return seq(v, scalar_from_json); };
auto signature = [](JsonView v) { return ecash::from_json<ecash::Signature>(v); };
// Built on `signature`, so that one has to be declared first.
auto signatures = [](JsonView v) { return seq(v, signature); };
auto u64 = [](JsonView v) { return v.as_u64(); };
auto u8 = [](JsonView v) { return v.as_u8(); };

std::expected<ecash::SpendProof, JsonError> spend_proof(JsonView value) {
  // READ_FIELD's numbers are positions in this list: 3 is responses_r_k, 6 is response_o_c. Adding
  // or moving a name shifts the ones after it, and their numbers below have to follow.
  auto rec = JsonRecord::open(value,
                              {{"challenge"},
                               {"response_r"},
                               {"response_r_e"},
                               {"responses_r_k"},
                               {"responses_l"},
                               {"responses_o_a"},
                               {"response_o_c"},
                               {"responses_mu"},
                               {"responses_o_mu"},
                               {"responses_attributes"}},
                              RecordForm::kObjectOrArray, "struct SpendProof");
  if (!rec)
    return std::unexpected(std::move(rec.error()));
  ecash::SpendProof p;
  READ_FIELD(p.challenge, *rec, 0, scalar_from_json);
  READ_FIELD(p.response_r, *rec, 1, scalar_from_json);
  READ_FIELD(p.response_r_e, *rec, 2, scalar_from_json);
  // Lists are taken at the length they come with; a caller that needs matching lengths has to
  // compare them.
  READ_FIELD(p.responses_r_k, *rec, 3, scalars);
  READ_FIELD(p.responses_l, *rec, 4, scalars);
  READ_FIELD(p.responses_o_a, *rec, 5, scalars);
  READ_FIELD(p.response_o_c, *rec, 6, scalar_from_json);
  READ_FIELD(p.responses_mu, *rec, 7, scalars);
  READ_FIELD(p.responses_o_mu, *rec, 8, scalars);
  READ_FIELD(p.responses_attributes, *rec, 9, scalars);
  return p;
}

}  // namespace

// Only reads: no step here verifies the proof against the other fields. The result is either a
// Payment with all thirteen fields filled or the error of the first field that failed.
std::expected<ecash::Payment, JsonError> payment_from_json(JsonView value) {
  auto rec = JsonRecord::open(value,
                              {{"kappa"},
                               {"kappa_e"},
                               {"sig"},
                               {"sig_exp"},
                               {"kappa_k"},
                               {"omega"},
                               {"ss"},
                               {"tt"},
                               {"aa"},
                               {"spend_value"},
                               {"cc"},
                               {"t_type"},
                               {"zk_proof"}},
                              RecordForm::kObjectOrArray, "struct Payment");
  if (!rec)
    return std::unexpected(std::move(rec.error()));
  ecash::Payment p;
  READ_FIELD(p.kappa, *rec, 0, g2_from_json);
  READ_FIELD(p.kappa_e, *rec, 1, g2_from_json);
  READ_FIELD(p.sig, *rec, 2, signature);
  READ_FIELD(p.sig_exp, *rec, 3, signature);
  READ_FIELD(p.kappa_k, *rec, 4, g2s);
  READ_FIELD(p.omega, *rec, 5, signatures);
  READ_FIELD(p.ss, *rec, 6, g1s);
  READ_FIELD(p.tt, *rec, 7, g1s);
  READ_FIELD(p.aa, *rec, 8, g1s);
  READ_FIELD(p.spend_value, *rec, 9, u64);
  READ_FIELD(p.cc, *rec, 10, g1_from_json);
  READ_FIELD(p.t_type, *rec, 11, u8);
  // The nested record is read with the same macro, so an error inside the proof returns from
  // spend_proof first and then from here unchanged.
  READ_FIELD(p.zk_proof, *rec, 12, spend_proof);
  return p;
}

}  // namespace tolvenmark::test_support::signers
