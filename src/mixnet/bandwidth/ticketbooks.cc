// Stock summaries: conversion from the store's listing, expiry tests, display.
#include "mixnet/bandwidth/ticketbooks.h"

#include <fmt/chrono.h>
#include <fmt/core.h>

#include <limits>

#include "common/byte_size.h"
#include "common/log.h"

namespace tolvenmark::mixnet::bandwidth {
namespace {

using std::chrono::year_month_day;

// Turns the store's ticket-book rows into typed records and answers stock questions about them.
// Rows are parsed one by one through try_from, and the resulting books are then filtered by type
// and expiry and their remaining tickets summed. Two expiry rules are in use: a whole-day one,
// against today's ecash date, for what is valid now, and an instant with a margin for what still
// counts when deciding on a restock. The ticket sums saturate instead of wrapping.
year_month_day today(const runtime::Clock& clock) {
  return ecash::ecash_date(credentials::ecash_today(clock));
}

// Compares against max - b, which cannot wrap, before adding. With a = max - 1 and b = 3 the limit
// is max - 3, so the result is max.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b
             ? std::numeric_limits<std::uint64_t>::max()
             : a + b;
}

std::optional<TicketType> parse_ticket_type(std::string_view text) {
  // Tries codes 0 to 3 and compares whole texts, case included. A type with a higher code is not
  // found unless this bound is raised.
  for (std::uint8_t code = 0; code < 4; ++code) {
    auto t = TicketType::try_from_repr(code);
    if (t && t->to_string() == text)
      return t;
  }
  return std::nullopt;
}

std::string date_text(year_month_day d) {
  return fmt::format("{:04}-{:02}-{:02}", static_cast<int>(d.year()),
                     static_cast<unsigned>(d.month()), static_cast<unsigned>(d.day()));
}

std::string size_text(std::uint64_t bytes) {
  return common::format_byte_size(static_cast<double>(bytes));
}

}  // namespace

std::uint64_t ticket_size(TicketType type) {
  switch (type.to_repr()) {
    case 0:
      return 200'000'000;
    case 1:
      return 100'000'000;
    // Codes other than 0 and 1 share this size, so a new type gets it without any compile error.
    default:
      return 500'000'000;
  }
}

std::expected<AvailableTicketbook, BandwidthControllerError> AvailableTicketbook::try_from(
    const credential_storage::BasicTicketbookInformation& row) {
  auto type = parse_ticket_type(row.ticketbook_type);
  if (!type)
    return std::unexpected(BandwidthControllerError::with_text(
        BandwidthControllerError::Kind::ParseTicketType, row.ticketbook_type));
  // The namespace in front of ticket_size selects the free function; inside this member the bare
  // name is the field.
  return AvailableTicketbook{
      .id = row.id,
      .ticket_type = *type,
      .expiration_date = row.expiration_date,
      .total_tickets = row.total_tickets,
      .used_tickets = row.used_tickets,
      .ticket_size = bandwidth::ticket_size(*type),
  };
}

bool AvailableTicketbook::has_expired(const runtime::Clock& clock) const {
  // A book counts as expired on its expiration date itself: one dated 7 March is good through 6
  // March.
  return std::chrono::sys_days(expiration_date) <= std::chrono::sys_days(today(clock));
}

bool AvailableTicketbook::expired_soon(const ecash::OffsetDateTime& now,
                                       const BandwidthControllerConfig& config) const {
  // Compares instants, not days, and strictly: a book expiring exactly at now plus the margin is
  // not yet soon. With a margin of zero or more, one already past its instant is soon as well.
  return ecash::ecash_datetime(expiration_date).utc() < now.utc() + config.expiring_soon_margin;
}

std::string AvailableTicketbook::display(const runtime::Clock& clock) const {
  const std::uint64_t remaining = remaining_tickets();
  // Products in 64 bits, as the listing's counts are 32-bit.
  const std::uint64_t remaining_bytes = remaining * ticket_size;
  // For 50 tickets of 200,000,000 bytes this is 10,000,000,000, more than 32 bits can hold.
  const std::uint64_t total_bytes = std::uint64_t{total_tickets} * ticket_size;
  // The exact opposite of has_expired, so on the expiration date the text already says EXPIRED ON.
  const bool before = std::chrono::sys_days(today(clock)) < std::chrono::sys_days(expiration_date);
  return fmt::format("{{ id: {}, type: {}, tickets: {}/{}, size: {}, remaining: {}/{}, {}{} }}", id,
                     ticket_type.to_string(), remaining, total_tickets, size_text(ticket_size),
                     size_text(remaining_bytes), size_text(total_bytes),
                     before ? "expires: " : "EXPIRED ON: ", date_text(expiration_date));
}

AvailableTicketbooks AvailableTicketbooks::from(
    const std::vector<credential_storage::BasicTicketbookInformation>& rows) {
  std::vector<AvailableTicketbook> books;
  books.reserve(rows.size());
  for (const auto& row : rows) {
    auto book = AvailableTicketbook::try_from(row);
    // An unknown type costs only its own row: it is logged and skipped, so the result can be
    // shorter than rows.
    if (!book) {
      common::log::error("[zel_bandwidth_controller::ticketbooks] Failed to parse ticketbook {}",
                         book.error().message());
      continue;
    }
    books.push_back(*book);
  }
  return AvailableTicketbooks(std::move(books));
}

std::vector<TicketType> AvailableTicketbooks::ticketbook_types() {
  return {TicketType::V1MixnetEntry, TicketType::V1WireguardEntry, TicketType::V1WireguardExit};
}

std::uint64_t AvailableTicketbooks::len_not_expired(const runtime::Clock& clock) const {
  // The day is read once, so every book is judged against the same date. Books with no tickets
  // left are counted too.
  const auto now = std::chrono::sys_days(today(clock));
  std::uint64_t n = 0;
  for (const auto& b : books_)
    if (std::chrono::sys_days(b.expiration_date) > now)
      ++n;
  return n;
}

std::vector<AvailableTicketbook> AvailableTicketbooks::tickets_by_type(TicketType type) const {
  std::vector<AvailableTicketbook> out;
  for (const auto& b : books_)
    if (b.ticket_type == type)
      out.push_back(b);
  return out;
}

std::uint64_t AvailableTicketbooks::remaining_tickets_long_lasting(
    TicketType type,
    const BandwidthControllerConfig& config,
    const runtime::Clock& clock) const {
  std::uint64_t sum = 0;
  for (const auto& b : books_) {
    if (b.ticket_type != type)
      continue;
    const auto now = ecash::OffsetDateTime::from_utc(clock.utc_now());
    if (b.expired_soon(now, config))
      continue;
    sum = saturating_add(sum, b.remaining_tickets());
  }
  return sum;
}

bool AvailableTicketbooks::needs_restock(TicketType type,
                                         const BandwidthControllerConfig& config,
                                         const runtime::Clock& clock) const {
  // Reaching the threshold already counts as low: with a threshold of 10, a sum of 10 restocks and
  // 11 does not. With no matching books the sum is 0.
  return remaining_tickets_long_lasting(type, config, clock) <= config.restock_threshold;
}

bool AvailableTicketbooks::contains_minimal_tickets(TicketType type,
                                                    const BandwidthControllerConfig& config,
                                                    const runtime::Clock& clock) const {
  const auto now = std::chrono::sys_days(today(clock));
  std::uint64_t sum = 0;
  // No margin is applied here, unlike in remaining_tickets_long_lasting, so a book expiring
  // tomorrow can make a type ready while needs_restock holds as well.
  for (const auto& b : books_)
    if (b.ticket_type == type && std::chrono::sys_days(b.expiration_date) > now)
      sum = saturating_add(sum, b.remaining_tickets());
  // Strictly more than the minimum is needed: if it is 10, 10 tickets are not enough and 11 are.
  return sum > config.minimum_ready_tickets;
}

}  // namespace tolvenmark::mixnet::bandwidth
