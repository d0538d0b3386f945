// The gateway registration records and the in-memory registration store.
#include "mixnet/storage/gateways_details.h"

#include <fmt/core.h>

namespace tolvenmark::mixnet::storage {

// Builds gateway registration records, turns malformed gateway data into readable errors, and
// keeps registrations in a map behind one read-write lock. Each store method hands a copy of the
// shared state pointer to a static coroutine, which waits for the read or write lock, works on the
// map and returns copies. The active gateway's id sits behind the same lock as the map and can
// only be set to a gateway already stored, so a registration has to be stored before it can be
// made active.
GatewayPublishedData GatewayPublishedData::create(GatewayListeners listeners,
                                                  const runtime::Clock& clock) {
  return GatewayPublishedData{std::move(listeners), clock.utc_now() + kPublishedDataValidity};
}

// The lambda's explicit reference return type matters: with a deduced type it would return a copy,
// and this method would hand back a reference to a dead temporary. The reference points into this
// object and is valid only as long as the details are neither destroyed nor reassigned.
const packets::ed25519::PublicKey& GatewayDetails::gateway_id() const {
  return std::visit([](const auto& d) -> const packets::ed25519::PublicKey& { return d.gateway_id; },
                    value);
}

// The time is read once here. A later update of the published data changes the listeners and their
// expiry but leaves this registration time alone.
GatewayRegistration GatewayRegistration::from(GatewayDetails details, const runtime::Clock& clock) {
  return GatewayRegistration{std::move(details), clock.utc_now()};
}

BadGateway BadGateway::invalid_gateway_type(std::string typ) {
  BadGateway b{Kind::InvalidGatewayType};
  b.typ = std::move(typ);
  return b;
}

// The identity is kept as the raw text that failed to decode, since no public key exists to print.
BadGateway BadGateway::malformed_gateway_identity(std::string gateway_id,
                                                  const packets::Ed25519RecoveryError& e) {
  BadGateway b{Kind::MalformedGatewayIdentity};
  b.gateway_id = std::move(gateway_id);
  b.source = common::ErrorSource(e.message());
  return b;
}

BadGateway BadGateway::malformed_shared_keys(std::string gateway_id,
                                             const SharedKeyConversionError& e) {
  BadGateway b{Kind::MalformedSharedKeys};
  b.gateway_id = std::move(gateway_id);
  b.source = common::ErrorSource(e.message());
  return b;
}

// No source is set, because a key that is absent has no decoding error beneath it.
BadGateway BadGateway::missing_shared_key(std::string gateway_id) {
  BadGateway b{Kind::MissingSharedKey};
  b.gateway_id = std::move(gateway_id);
  return b;
}

BadGateway BadGateway::malformed_listener(std::string gateway_id,
                                          std::string raw_listener,
                                          const directory_api::UrlParseError& e) {
  BadGateway b{Kind::MalformedListener};
  b.gateway_id = std::move(gateway_id);
  b.raw_listener = std::move(raw_listener);
  b.source = common::ErrorSource(e.message());
  return b;
}

// For a listener whose gateway is unknown: gateway_id stays empty, and the separate kind keeps
// message() from printing a blank identity.
BadGateway BadGateway::malformed_listener_no_id(std::string raw_listener,
                                                const directory_api::UrlParseError& e) {
  BadGateway b{Kind::MalformedListenerNoId};
  b.raw_listener = std::move(raw_listener);
  b.source = common::ErrorSource(e.message());
  return b;
}

std::string BadGateway::message() const {
  // An error without a source gives an empty cause, so the texts that end in a cause then stop
  // after the colon.
  const std::string cause = source ? source->text() : std::string();
  switch (kind) {
    case Kind::InvalidGatewayType:
      return fmt::format("{} is not a valid gateway type", typ);
    case Kind::MalformedGatewayIdentity:
      return fmt::format("the provided gateway identity {} is malformed: {}", gateway_id, cause);
    case Kind::MalformedSharedKeys:
      return fmt::format("the shared keys provided for gateway {} are malformed: {}", gateway_id,
                         cause);
    case Kind::MissingSharedKey:
      return fmt::format("could not find any valid shared keys for gateway {}", gateway_id);
    case Kind::MalformedListener:
      return fmt::format("the listening address of gateway {} ({}) is malformed: {}", gateway_id,
                         raw_listener, cause);
    case Kind::MalformedListenerNoId:
      return fmt::format("the listening address ({}) is malformed: {}", raw_listener, cause);
  }
  // Reached only if kind holds a value outside the enumerators. With no default case in the
  // switch, compilers can warn when a new kind lacks a text.
  return "malformed gateway";
}

std::string InMemStorageError::message() const {
  switch (kind) {
    case Kind::GatewayDoesNotExist:
      return fmt::format("gateway {} does not exist", gateway_id);
    case Kind::MalformedGateway:
      // The wrapped error's text is passed on unchanged, so a missing shared key reads the same
      // here as from BadGateway itself.
      return bad ? bad->message() : std::string("malformed gateway");
  }
  return "gateway store failure";
}

InMemGatewaysDetails::InMemGatewaysDetails()
    : inner_(std::make_shared<runtime::RwLock<InMemStorageInner>>()) {}

InMemGatewaysDetails::Result<std::vector<GatewayRegistration>> InMemGatewaysDetails::all_gateways()
    const {
  // The shared pointer is copied into the coroutine's frame. A member coroutine would keep only
  // `this`, which may dangle if the handle is destroyed before the awaitable finishes.
  return all_in(inner_);
}
InMemGatewaysDetails::Result<ActiveGateway> InMemGatewaysDetails::active_gateway() const {
  return active_in(inner_);
}
InMemGatewaysDetails::Result<void> InMemGatewaysDetails::set_active_gateway(
    std::string gateway_id) const {
  return set_active_in(inner_, std::move(gateway_id));
}
InMemGatewaysDetails::Result<bool> InMemGatewaysDetails::has_gateway_details(
    std::string gateway_id) const {
  return has_in(inner_, std::move(gateway_id));
}
InMemGatewaysDetails::Result<GatewayRegistration> InMemGatewaysDetails::load_gateway_details(
    std::string gateway_id) const {
  return load_from(inner_, std::move(gateway_id));
}
InMemGatewaysDetails::Result<void> InMemGatewaysDetails::store_gateway_details(
    GatewayRegistration registration) const {
  return store_into(inner_, std::move(registration));
}
InMemGatewaysDetails::Result<void> InMemGatewaysDetails::update_gateway_published_data(
    packets::ed25519::PublicKey gateway_id,
    GatewayPublishedData published_data) const {
  return update_in(inner_, gateway_id, std::move(published_data));
}

InMemGatewaysDetails::Result<std::vector<GatewayRegistration>> InMemGatewaysDetails::all_in(
    Shared inner) {
  auto guard = co_await inner->read();
  std::vector<GatewayRegistration> out;
  out.reserve(guard->gateways.size());
  // The map is ordered by key, so the result is sorted by base58 identity, not by registration
  // time.
  for (const auto& [id, registration] : guard->gateways)
    out.push_back(registration);
  co_return out;
}

InMemGatewaysDetails::Result<ActiveGateway> InMemGatewaysDetails::active_in(Shared inner) {
  auto guard = co_await inner->read();
  // Having no active gateway is a normal answer: the registration stays empty and the call still
  // succeeds.
  ActiveGateway out;
  if (guard->active_id) {
    auto it = guard->gateways.find(*guard->active_id);
    if (it != guard->gateways.end())
      out.registration = it->second;
  }
  co_return out;
}

InMemGatewaysDetails::Result<void> InMemGatewaysDetails::set_active_in(Shared inner,
                                                                       std::string gateway_id) {
  auto guard = co_await inner->write();
  // Check and assignment share one write lock, so the id is known to be stored at the moment it
  // becomes active. On failure the previous active gateway stays in place.
  if (!guard->gateways.contains(gateway_id))
    co_return std::unexpected(InMemStorageError::gateway_does_not_exist(std::move(gateway_id)));
  guard->active_id = std::move(gateway_id);
  co_return std::expected<void, InMemStorageError>{};
}

InMemGatewaysDetails::Result<bool> InMemGatewaysDetails::has_in(Shared inner,
                                                                std::string gateway_id) {
  auto guard = co_await inner->read();
  // An unknown id is a plain false here, while load_from reports it as an error.
  co_return guard->gateways.contains(gateway_id);
}

InMemGatewaysDetails::Result<GatewayRegistration> InMemGatewaysDetails::load_from(
    Shared inner,
    std::string gateway_id) {
  auto guard = co_await inner->read();
  auto it = guard->gateways.find(gateway_id);
  if (it == guard->gateways.end())
    co_return std::unexpected(InMemStorageError::gateway_does_not_exist(std::move(gateway_id)));
  co_return it->second;
}

InMemGatewaysDetails::Result<void> InMemGatewaysDetails::store_into(
    Shared inner,
    GatewayRegistration registration) {
  // The key must be taken before the registration is moved into the map. Encoding it ahead of the
  // lock also keeps that work out of the exclusive section.
  auto key = registration.gateway_id().to_base58_string();
  auto guard = co_await inner->write();
  // Storing the same identity again replaces the whole record. If that gateway is active it stays
  // so, and active_in returns the new record, because only the id is remembered.
  guard->gateways.insert_or_assign(std::move(key), std::move(registration));
  co_return std::expected<void, InMemStorageError>{};
}

InMemGatewaysDetails::Result<void> InMemGatewaysDetails::update_in(
    Shared inner,
    packets::ed25519::PublicKey gateway_id,
    GatewayPublishedData published_data) {
  const auto key = gateway_id.to_base58_string();
  auto guard = co_await inner->write();
  auto it = guard->gateways.find(key);
  // Only a remote gateway has published data. An unknown identity or a custom gateway is left as
  // it is, and the call still reports success. For a remote one, the shared key and the
  // registration time are kept.
  if (it != guard->gateways.end()) {
    if (auto* remote = it->second.details.as_remote())
      remote->published_data = std::move(published_data);
  }
  co_return std::expected<void, InMemStorageError>{};
}

}  // namespace tolvenmark::mixnet::storage
