// The gateway registration store: lookups, the active gateway, replacement,
// published-data updates, the seven-day expiry and the error texts.
#include "mixnet/storage/gateways_details.h"

#include <gtest/gtest.h>

#include <chrono>

#include "runtime/harness.h"

namespace tolvenmark::mixnet::storage {
namespace {

using namespace std::chrono_literals;
using runtime::testing::Harness;

// Derives the key from a secret of 32 equal bytes, so the same seed gives the same identity and a
// test can name a gateway again without keeping it.
packets::ed25519::PublicKey identity(std::uint8_t seed) {
  crypto::Array<32> secret{};
  secret.fill(seed);
  return packets::ed25519::PrivateKey(secret).public_key();
}

std::shared_ptr<const SharedSymmetricKey> key(std::uint8_t fill) {
  common::Bytes bytes(32, fill);
  return std::make_shared<const SharedSymmetricKey>(*SharedSymmetricKey::try_from_bytes(bytes));
}

// Uses one seed for both the identity and the shared key. Two calls with equal seeds and different
// addresses are therefore two registrations of one gateway.
GatewayRegistration remote(std::uint8_t seed, std::string primary, const runtime::Clock& clock) {
  return GatewayRegistration::from(
      GatewayDetails::remote(GatewayPublishedData::create({std::move(primary), std::nullopt}, clock),
                             key(seed), identity(seed)),
      clock);
}

// Runs one store operation to its end on the harness.
template <typename T>
T run(Harness& h, asio::awaitable<T> op) {
  // An optional, because T may have no default constructor and the value arrives from the
  // coroutine.
  std::optional<T> out;
  struct Body {
    // Takes op and out as parameters, which the coroutine frame keeps, and not as lambda captures,
    // which would end with the closure. out points at a local of run(), so the coroutine must end
    // before run() returns.
    static asio::awaitable<void> go(asio::awaitable<T> op, std::optional<T>* out) {
      out->emplace(co_await std::move(op));
    }
  };
  auto done = h.start(Body::go(std::move(op), &out));
  // The operation is expected to finish inside start(). out is filled at that point, and the move
  // below relies on it.
  EXPECT_TRUE(*done);
  return std::move(*out);
}

TEST(GatewaysDetailsTest, NewStoreIsEmpty) {
  Harness h;
  InMemGatewaysDetails store;
  EXPECT_TRUE(run(h, store.all_gateways())->empty());
  // Having no active gateway is a successful answer with an empty registration, not an error.
  EXPECT_FALSE(run(h, store.active_gateway())->registration.has_value());
  // Texts that are no valid key at all give a plain false as well, not a decoding error.
  for (const std::string& text : std::vector<std::string>{"", "abc", identity(1).to_base58_string()})
    EXPECT_FALSE(*run(h, store.has_gateway_details(text))) << text;
  EXPECT_TRUE(run(h, all_gateways_identities(store))->empty());
}

TEST(GatewaysDetailsTest, UnknownIdentityFailsAndLeavesTheActiveGateway) {
  Harness h;
  InMemGatewaysDetails store;
  const auto a = identity(1);
  ASSERT_TRUE(run(h, store.store_gateway_details(remote(1, "ws://1.1.1.1:9000", h.clock))));
  ASSERT_TRUE(run(h, store.set_active_gateway(a.to_base58_string())));

  const std::string missing = identity(2).to_base58_string();
  auto set = run(h, store.set_active_gateway(missing));
  ASSERT_FALSE(set);
  EXPECT_EQ(set.error().kind, InMemStorageError::Kind::GatewayDoesNotExist);
  EXPECT_EQ(set.error().message(), "gateway " + missing + " does not exist");
  // The error carries the id and a ready text but no source, as no other error lies behind it.
  EXPECT_FALSE(set.error().source);
  auto load = run(h, store.load_gateway_details(missing));
  ASSERT_FALSE(load);
  EXPECT_EQ(load.error().gateway_id, missing);

  auto active = run(h, store.active_gateway());
  ASSERT_TRUE(active->registration);
  EXPECT_EQ(active->registration->gateway_id(), a);
}

TEST(GatewaysDetailsTest, KeysAreComparedAsTextWithoutDecoding) {
  Harness h;
  InMemGatewaysDetails store;
  ASSERT_TRUE(run(h, store.store_gateway_details(remote(1, "ws://1.1.1.1:9000", h.clock))));
  const std::string text = identity(1).to_base58_string();
  EXPECT_TRUE(*run(h, store.has_gateway_details(text)));
  // One blank before or after makes a different key, so callers must pass the exact base58 text.
  EXPECT_FALSE(*run(h, store.has_gateway_details(text + " ")));
  EXPECT_FALSE(*run(h, store.has_gateway_details(" " + text)));
}

TEST(GatewaysDetailsTest, StoringTheSameIdentityTwiceKeepsTheSecond) {
  Harness h;
  InMemGatewaysDetails store;
  ASSERT_TRUE(run(h, store.store_gateway_details(remote(1, "ws://1.1.1.1:9000", h.clock))));
  ASSERT_TRUE(run(h, store.set_active_gateway(identity(1).to_base58_string())));
  // Replaces the entry of the active gateway. The active lookup below returns the new address
  // without another set_active_gateway(), so the choice follows the identity and not the
  // registration held when it was made.
  ASSERT_TRUE(run(h, store.store_gateway_details(remote(1, "ws://2.2.2.2:9000", h.clock))));
  ASSERT_TRUE(run(h, store.store_gateway_details(remote(3, "ws://3.3.3.3:9000", h.clock))));

  auto all = run(h, store.all_gateways());
  ASSERT_EQ(all->size(), 2u);
  auto active = run(h, store.active_gateway());
  ASSERT_TRUE(active->registration);
  EXPECT_EQ(active->registration->details.as_remote()->published_data.listeners.primary,
            "ws://2.2.2.2:9000");
  auto ids = run(h, all_gateways_identities(store));
  ASSERT_EQ(ids->size(), 2u);
  // The test accepts either order, so callers should not rely on one.
  EXPECT_TRUE((*ids)[0] == identity(1) || (*ids)[1] == identity(1));
  EXPECT_TRUE((*ids)[0] == identity(3) || (*ids)[1] == identity(3));
}

// Sends the same new data to a remote gateway, a custom one and one that was not stored. The call
// succeeds for the three of them but changes just the remote entry, so success does not tell a
// caller that anything was written.
TEST(GatewaysDetailsTest, UpdatingPublishedData) {
  Harness h;
  InMemGatewaysDetails store;
  const auto custom_id = identity(5);
  ASSERT_TRUE(run(h, store.store_gateway_details(remote(1, "ws://1.1.1.1:9000", h.clock))));
  ASSERT_TRUE(run(h, store.store_gateway_details(GatewayRegistration::from(
                         GatewayDetails::custom(common::Bytes{9, 8}, custom_id), h.clock))));
  const auto before = *run(h, store.load_gateway_details(identity(1).to_base58_string()));

  // Without this hour the new expiry would equal the old one, and its check would prove nothing.
  h.advance(1h);
  auto fresh = GatewayPublishedData::create({"ws://4.4.4.4:9000", "ws://5.5.5.5:9000"}, h.clock);
  struct Case {
    packets::ed25519::PublicKey id;
    bool changes;
  };
  for (const Case& c : {Case{identity(1), true}, Case{custom_id, false}, Case{identity(7), false}})
    EXPECT_TRUE(run(h, store.update_gateway_published_data(c.id, fresh)));

  const auto after = *run(h, store.load_gateway_details(identity(1).to_base58_string()));
  const auto* r = after.details.as_remote();
  EXPECT_EQ(r->published_data.listeners.primary, "ws://4.4.4.4:9000");
  EXPECT_EQ(r->published_data.listeners.fallback, "ws://5.5.5.5:9000");
  EXPECT_EQ(r->published_data.expiration_timestamp, fresh.expiration_timestamp);
  // The key and the registration time stay.
  EXPECT_EQ(r->shared_key, before.details.as_remote()->shared_key);
  EXPECT_EQ(after.registration_timestamp, before.registration_timestamp);

  const auto custom = *run(h, store.load_gateway_details(custom_id.to_base58_string()));
  ASSERT_TRUE(custom.details.as_custom());
  EXPECT_EQ(custom.details.as_custom()->data, (common::Bytes{9, 8}));
  // The update does not create an entry for an unknown identity.
  EXPECT_FALSE(*run(h, store.has_gateway_details(identity(7).to_base58_string())));
}

TEST(GatewaysDetailsTest, CopiesShareTheKeyAndTheState) {
  Harness h;
  InMemGatewaysDetails store;
  InMemGatewaysDetails copy = store;
  auto reg = remote(1, "ws://1.1.1.1:9000", h.clock);
  // Writing through one copy and reading through the other shows that they share one state.
  ASSERT_TRUE(run(h, copy.store_gateway_details(reg)));
  auto loaded = *run(h, store.load_gateway_details(identity(1).to_base58_string()));
  // Compares addresses: the loaded registration points at the very key object that was stored, not
  // at an equal copy of it.
  EXPECT_EQ(loaded.details.as_remote()->shared_key.get(), reg.details.as_remote()->shared_key.get());
}

TEST(GatewaysDetailsTest, PublishedDataExpiresSevenDaysLaterAtTheSameTime) {
  using namespace std::chrono;
  // 2026-12-31 10:00 UTC.
  const runtime::UtcTime made = sys_days(2026y / December / 31) + 10h;
  runtime::VirtualClock clock(made);
  auto data = GatewayPublishedData::create({"ws://1.1.1.1:9000", std::nullopt}, clock);
  // Seven days from 31 December cross the year end and give 7 January, with the hour kept at
  // 10:00.
  EXPECT_EQ(data.expiration_timestamp, runtime::UtcTime(sys_days(2027y / January / 7) + 10h));
}

TEST(GatewaysDetailsTest, BadGatewayTexts) {
  packets::Ed25519RecoveryError key_error{packets::Ed25519RecoveryError::Kind::BytesLengthError};
  auto shared_error = SharedKeyConversionError::decode_error(common::Base58Error::kInvalidCharacter);
  // The second string ends up at the tail of the two listener messages.
  directory_api::UrlParseError url_error{"nope", "relative URL without a base"};
  struct Case {
    BadGateway bad;
    std::string text;
    // True where the error was built from another one, which the wrapped error must then hand on
    // as its source.
    bool has_cause;
  };
  const Case cases[] = {
      {BadGateway::invalid_gateway_type("weird"), "weird is not a valid gateway type", false},
      {BadGateway::malformed_gateway_identity("gw", key_error),
       "the provided gateway identity gw is malformed: " + key_error.message(), true},
      {BadGateway::malformed_shared_keys("gw", shared_error),
       "the shared keys provided for gateway gw are malformed: " + shared_error.message(), true},
      {BadGateway::missing_shared_key("gw"), "could not find any valid shared keys for gateway gw",
       false},
      {BadGateway::malformed_listener("gw", "nope", url_error),
       "the listening address of gateway gw (nope) is malformed: relative URL without a base", true},
      {BadGateway::malformed_listener_no_id("nope", url_error),
       "the listening address (nope) is malformed: relative URL without a base", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.bad.message(), c.text);
    // Wrapping keeps the text word for word and exposes the inner error, if there is one, as
    // source.
    auto wrapped = InMemStorageError::malformed_gateway(c.bad);
    EXPECT_EQ(wrapped.message(), c.text);
    EXPECT_EQ(wrapped.source.has_value(), c.has_cause) << c.text;
  }
}

}  // namespace
}  // namespace tolvenmark::mixnet::storage
