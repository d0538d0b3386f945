// Commitments, challenge and responses of the spend proof.
#include "ecash/spend_proof.h"

#include <algorithm>

#include "ecash/primitives.h"

namespace tolvenmark::ecash {

using common::ByteOrder;

// spend_challenge hashes these bytes, so the field order is part of the proof: swapping two writes
// changes the challenge, and proofs made with the old order no longer verify.
common::Bytes SpendInstance::to_bytes() const {
  return common::encode(ByteOrder::kBig, [&](common::CodecWriter& w) {
    write_g2(w, kappa);
    write_g1(w, cc);
    write_g1_list(w, aa);
    write_g1_list(w, ss);
    write_g1_list(w, tt);
    write_g2_list(w, kappa_k);
    write_g2(w, kappa_e);
  });
}

// Runs on every exit path, including the early returns in spend_signatures, so a failed spend
// leaves no secrets here. A new secret field needs its own wipe.
SpendWitness::~SpendWitness() {
  for (Scalar& a : attributes)
    wipe(a);
  wipe(r);
  wipe(o_c);
  wipe(r_e);
  wipe(l);
  wipe(o_a);
  wipe(mu);
  wipe(o_mu);
  wipe(r_k);
}

WitnessReplacement::~WitnessReplacement() {
  for (Scalar& a : attributes)
    wipe(a);
  wipe(r);
  wipe(r_e);
  wipe(o_c);
  wipe(l);
  wipe(o_a);
  wipe(mu);
  wipe(o_mu);
  wipe(r_k);
}

WitnessReplacement generate_witness_replacement(const SpendWitness& witness) {
  WitnessReplacement out;
  for (Scalar& a : out.attributes)
    a = GroupParameters::random_scalar();
  out.r = GroupParameters::random_scalar();
  out.r_e = GroupParameters::random_scalar();
  out.o_c = GroupParameters::random_scalar();
  // List lengths follow the witness, so produce_responses later pairs entries one to one; an empty
  // witness list gives an empty replacement list.
  out.l = GroupParameters::n_random_scalars(witness.l.size());
  out.o_a = GroupParameters::n_random_scalars(witness.o_a.size());
  out.mu = GroupParameters::n_random_scalars(witness.mu.size());
  out.o_mu = GroupParameters::n_random_scalars(witness.o_mu.size());
  out.r_k = GroupParameters::n_random_scalars(witness.r_k.size());
  return out;
}

InstanceCommitments compute_instance_commitments(const WitnessReplacement& rep,
                                                 const SpendInstance& instance,
                                                 const VerificationKeyAuth& vk,
                                                 std::span<const Scalar> r) {
  const GroupParameters& grp = ecash_group_parameters();
  const G1FixedBase& g1 = grp.g1_table();
  const G2FixedBase& g2 = grp.g2_table();
  const G1FixedBase& gamma1 = grp.gamma1_table();
  // The shared pointer is kept in a local because beta0 refers into the table until the function
  // ends. The key needs at least one beta_g2 entry, which spend_signatures checks first.
  const std::shared_ptr<const G2FixedBase> beta0_table = g2_table_for(vk.beta_g2.at(0));
  const G2FixedBase& beta0 = *beta0_table;
  InstanceCommitments c;

  c.kappa = vk.alpha + g2 * rep.r;
  // The bound 3 is the size of the attributes array. compute_kappa stops at the same point for
  // three attributes, so both sums have the same terms even for a shorter or longer key.
  for (std::size_t i = 0; i < std::min<std::size_t>(vk.beta_g2.size(), 3); ++i)
    c.kappa += *g2_table_for(vk.beta_g2[i]) * rep.attributes[i];
  // attributes[1] also appears in kappa above, which shows that cc commits to the same v.
  // attributes[2] does the same for the expiration date in kappa and kappa_e.
  c.cc = g1 * rep.o_c + gamma1 * rep.attributes[1];
  c.kappa_e = vk.alpha + g2 * rep.r_e + beta0 * rep.attributes[2];
  for (std::size_t j = 0; j < std::min(rep.o_a.size(), rep.l.size()); ++j)
    c.aa.push_back(g1 * rep.o_a[j] + gamma1 * rep.l[j]);
  for (const Scalar& mu : rep.mu)
    c.ss.push_back(grp.delta_table() * mu);
  for (std::size_t j = 0; j < std::min(rep.l.size(), rep.r_k.size()); ++j)
    c.kappa_k.push_back(vk.alpha + beta0 * rep.l[j] + g2 * rep.r_k[j]);
  const std::size_t n_mu = std::min({instance.aa.size(), rep.mu.size(), rep.o_mu.size()});
  const G1 gamma1_point = grp.gammas()[1];
  // With the real witness this expression equals gamma1. For v = 4 and l = 2, the bracket is
  // g1·(o_a + o_c) + gamma1·7; times mu = 1/7 it leaves gamma1 plus a g1 part, which o_mu cancels.
  // gamma1_table must therefore belong to the same point as gammas()[1].
  for (std::size_t j = 0; j < n_mu; ++j)
    c.mu.push_back((instance.aa[j] + instance.cc + gamma1_point) * rep.mu[j] + g1 * rep.o_mu[j]);
  // g1·a~0 + (g1·R_j)·mu~_j, as one multiplication of g1.
  for (std::size_t j = 0; j < std::min(r.size(), rep.mu.size()); ++j) {
    Scalar k = rep.attributes[0] + r[j] * rep.mu[j];
    c.tt.push_back(g1 * k);
    wipe(k);
  }
  return c;
}

// Binds the proof to the group parameters, key, statement, commitments, pay info and ticket count.
// A verifier must feed the same items in the same order, or its challenge differs.
Scalar spend_challenge(const SpendInstance& instance,
                       const VerificationKeyAuth& vk,
                       const InstanceCommitments& c,
                       std::span<const std::uint8_t, 72> pay_info,
                       std::uint64_t spend_value) {
  const GroupParameters& grp = ecash_group_parameters();
  ChallengeHasher h;
  h.update(grp.g1_bytes());
  h.update(grp.g2_bytes());
  h.update(grp.gammas_bytes());
  h.update(vk.to_bytes());
  h.update(instance.to_bytes());
  h.update(c.kappa.to_compressed());
  h.update(c.kappa_e.to_compressed());
  h.update(c.cc.to_compressed());
  for (const G1& p : c.aa)
    h.update(p.to_compressed());
  for (const G1& p : c.ss)
    h.update(p.to_compressed());
  for (const G2& p : c.kappa_k)
    h.update(p.to_compressed());
  for (const G1& p : c.mu)
    h.update(p.to_compressed());
  for (const G1& p : c.tt)
    h.update(p.to_compressed());
  h.update(pay_info);
  std::array<std::uint8_t, 8> count;
  // Least significant byte first, unlike the big-endian instance bytes: a spend_value of 258 is
  // hashed as 02 01 followed by six zero bytes.
  for (int i = 0; i < 8; ++i)
    count[i] = static_cast<std::uint8_t>(spend_value >> (8 * i));
  h.update(count);
  return h.finalize();
}

SpendProof SpendProof::construct(const SpendInstance& instance,
                                 const SpendWitness& witness,
                                 const VerificationKeyAuth& verification_key,
                                 std::span<const Scalar> r,
                                 std::span<const std::uint8_t, 72> pay_info,
                                 std::uint64_t spend_value) {
  const WitnessReplacement rep = generate_witness_replacement(witness);
  const InstanceCommitments commitments =
      compute_instance_commitments(rep, instance, verification_key, r);
  const Scalar c = spend_challenge(instance, verification_key, commitments, pay_info, spend_value);
  return SpendProof{
      .challenge = c,
      .response_r = produce_response(rep.r, c, witness.r),
      .response_r_e = produce_response(rep.r_e, c, witness.r_e),
      .responses_r_k = produce_responses(rep.r_k, c, witness.r_k),
      .responses_l = produce_responses(rep.l, c, witness.l),
      .responses_o_a = produce_responses(rep.o_a, c, witness.o_a),
      .response_o_c = produce_response(rep.o_c, c, witness.o_c),
      .responses_mu = produce_responses(rep.mu, c, witness.mu),
      .responses_o_mu = produce_responses(rep.o_mu, c, witness.o_mu),
      .responses_attributes = produce_responses(rep.attributes, c, witness.attributes),
  };
}

// Also used by write_payment, so a change of order here alters both encodings. The 132 bytes per
// ticket come from one entry in each of l, o_a, mu and o_mu, at 33 bytes apiece.
void write_spend_proof(common::CodecWriter& w, const SpendProof& p) {
  write_scalar(w, p.challenge);
  write_scalar(w, p.response_r);
  write_scalar(w, p.response_r_e);
  write_scalar_list(w, p.responses_r_k);
  write_scalar_list(w, p.responses_l);
  write_scalar_list(w, p.responses_o_a);
  write_scalar(w, p.response_o_c);
  write_scalar_list(w, p.responses_mu);
  write_scalar_list(w, p.responses_o_mu);
  write_scalar_list(w, p.responses_attributes);
}

common::Bytes SpendProof::to_bytes() const {
  return common::encode(ByteOrder::kBig,
                        [&](common::CodecWriter& w) { write_spend_proof(w, *this); });
}

}  // namespace tolvenmark::ecash
