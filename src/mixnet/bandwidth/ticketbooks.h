// The controller's thresholds and the per-book stock summaries it decides on.
// Every expiry test reads the given clock.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "ecash/wallet.h"
#include "mixnet/bandwidth/error.h"
#include "mixnet/credential_storage/storage.h"
#include "mixnet/credentials/ticket_book.h"
#include "runtime/clock.h"

namespace tolvenmark::mixnet::bandwidth {

using credentials::TicketType;

struct BandwidthControllerConfig {
  // Restock when the long-lasting remaining tickets are at most this many.
  std::uint64_t restock_threshold = 20;
  // Ready when the unexpired remaining tickets are more than this many.
  std::uint64_t minimum_ready_tickets = 5;
  std::chrono::nanoseconds check_interval = std::chrono::seconds(10'800);
  // A book expiring within this time no longer counts as long-lasting.
  std::chrono::nanoseconds expiring_soon_margin = std::chrono::seconds(43'200);
};

// Bytes one ticket of the type is worth.
std::uint64_t ticket_size(TicketType type);

struct AvailableTicketbook {
  std::int64_t id = 0;
  TicketType ticket_type = TicketType::V1MixnetEntry;
  std::chrono::year_month_day expiration_date{};
  std::uint32_t total_tickets = 0;
  std::uint32_t used_tickets = 0;
  std::uint64_t ticket_size = 0;

  // Fails with ParseTicketType on a type text other than the four.
  static std::expected<AvailableTicketbook, BandwidthControllerError> try_from(
      const credential_storage::BasicTicketbookInformation& row);

  std::uint32_t remaining_tickets() const {
    return used_tickets > total_tickets ? 0 : total_tickets - used_tickets;
  }
  // The expiration day itself counts as expired here.
  bool has_expired(const runtime::Clock& clock = runtime::Clock::system()) const;
  bool expired_soon(const ecash::OffsetDateTime& now,
                    const BandwidthControllerConfig& config) const;
  // "{ id: 3, type: v1-mixnet-entry, tickets: 50/50, size: 190.73 MiB, ... }"
  std::string display(const runtime::Clock& clock = runtime::Clock::system()) const;

  bool operator==(const AvailableTicketbook&) const = default;
};

class AvailableTicketbooks {
 public:
  AvailableTicketbooks() = default;
  explicit AvailableTicketbooks(std::vector<AvailableTicketbook> books)
      : books_(std::move(books)) {}
  // Rows that do not convert are logged and left out.
  static AvailableTicketbooks from(
      const std::vector<credential_storage::BasicTicketbookInformation>& rows);

  // The default ticket types: every type but "v1-mixnet-exit".
  static std::vector<TicketType> ticketbook_types();

  std::uint64_t len() const { return books_.size(); }
  std::uint64_t len_not_expired(const runtime::Clock& clock = runtime::Clock::system()) const;
  std::vector<AvailableTicketbook> tickets_by_type(TicketType type) const;
  std::uint64_t remaining_tickets_long_lasting(
      TicketType type,
      const BandwidthControllerConfig& config,
      const runtime::Clock& clock = runtime::Clock::system()) const;
  bool needs_restock(TicketType type,
                     const BandwidthControllerConfig& config,
                     const runtime::Clock& clock = runtime::Clock::system()) const;
  bool contains_minimal_tickets(TicketType type,
                                const BandwidthControllerConfig& config,
                                const runtime::Clock& clock = runtime::Clock::system()) const;

  const std::vector<AvailableTicketbook>& books() const { return books_; }
  // Consumes the list from the last book to the first.
  std::optional<AvailableTicketbook> next() {
    if (books_.empty())
      return std::nullopt;
    AvailableTicketbook last = books_.back();
    books_.pop_back();
    return last;
  }

  bool operator==(const AvailableTicketbooks&) const = default;

 private:
  std::vector<AvailableTicketbook> books_;
};

}  // namespace tolvenmark::mixnet::bandwidth
