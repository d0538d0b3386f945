// Stock summaries, their predicates and display, and the readiness model.
#include "mixnet/bandwidth/ticketbooks.h"
#include "mixnet/bandwidth/readiness.h"

#include <gtest/gtest.h>

#include "common/log.h"
#include "support/bandwidth/fetchers.h"

namespace tolvenmark::mixnet::bandwidth {
namespace {

using namespace std::chrono;
using credential_storage::BasicTicketbookInformation;
using K = BandwidthControllerError::Kind;

// Checks how raw ticketbook rows become stock summaries, how those summaries answer expiry,
// restock and readiness questions, and how a readiness snapshot settles a request. Rows are
// converted one at a time or in bulk, and the time-based predicates then read a virtual clock set
// to a chosen instant, so results do not depend on the real date. In the second half a request
// owns the sending end of a one-shot channel; resolving it either answers there or hands the
// request back, and the test polls the receiving end.
runtime::UtcTime at(sys_days day, nanoseconds time_of_day = {}) {
  return runtime::UtcTime(day.time_since_epoch() + time_of_day);
}

constexpr year_month_day kToday{year(2025), January, day(10)};
const sys_days kTodayDays{kToday};

BasicTicketbookInformation row(std::int64_t id,
                               std::string type,
                               year_month_day expiry,
                               std::uint32_t used,
                               std::uint32_t total = 50) {
  return {.id = id,
          .ticketbook_type = std::move(type),
          .expiration_date = expiry,
          .epoch_id = 1,
          .total_tickets = total,
          .used_tickets = used};
}

// Dereferences the conversion result unchecked, which holds only because the type text is fixed to
// one that parses.
AvailableTicketbook summary(year_month_day expiry, std::uint32_t used, std::uint32_t total = 50) {
  return *AvailableTicketbook::try_from(row(0, "v1-mixnet-entry", expiry, used, total));
}

// Later tests build a default config and rely on these numbers: 10,800 seconds is 3 hours and the
// 43,200 second margin is 12 hours. Changing a default moves the boundaries that their cases sit
// on.
TEST(BandwidthControllerConfig, Defaults) {
  BandwidthControllerConfig c;
  EXPECT_EQ(c.restock_threshold, 20u);
  EXPECT_EQ(c.minimum_ready_tickets, 5u);
  EXPECT_EQ(c.check_interval, seconds(10'800));
  EXPECT_EQ(c.expiring_soon_margin, seconds(43'200));
}

// Type text must match exactly: a capital letter, a leading space or an empty string gives an
// error that carries the offending text.
TEST(AvailableTicketbook, ConversionSizesAndTypes) {
  struct Case {
    const char* text;
    std::optional<TicketType> type;
    std::uint64_t size;
  } cases[] = {
      {"v1-mixnet-entry", TicketType::V1MixnetEntry, 200'000'000},
      {"v1-mixnet-exit", TicketType::V1MixnetExit, 100'000'000},
      {"v1-wireguard-entry", TicketType::V1WireguardEntry, 500'000'000},
      {"v1-wireguard-exit", TicketType::V1WireguardExit, 500'000'000},
      {"v1-mixnet-Entry", std::nullopt, 0},
      {" v1-mixnet-entry", std::nullopt, 0},
      {"", std::nullopt, 0},
  };
  for (const auto& c : cases) {
    auto got = AvailableTicketbook::try_from(row(4, c.text, kToday, 1));
    if (!c.type) {
      ASSERT_FALSE(got) << c.text;
      EXPECT_EQ(got.error().kind, K::ParseTicketType);
      EXPECT_EQ(got.error().message(), std::string("failed to parse ticket type: ") + c.text);
      continue;
    }
    ASSERT_TRUE(got) << c.text;
    EXPECT_EQ(got->ticket_type, *c.type);
    EXPECT_EQ(got->ticket_size, c.size);
    EXPECT_EQ(got->id, 4);
    EXPECT_EQ(got->used_tickets, 1u);
  }
  // V1MixnetExit converts from text like the others yet is absent from this list, so a type that
  // parses is not necessarily one that is listed.
  EXPECT_EQ(AvailableTicketbooks::ticketbook_types(),
            (std::vector<TicketType>{TicketType::V1MixnetEntry, TicketType::V1WireguardEntry,
                                     TicketType::V1WireguardExit}));
}

// One unreadable row costs only itself: the rows around it survive in their input order, and the
// failure shows up as an error log line instead of a failed call.
TEST(AvailableTicketbooks, UnknownRowsAreLoggedAndLeftOut) {
  common::log::CapturedLines lines;
  auto books = AvailableTicketbooks::from({row(0, "v1-mixnet-entry", kToday, 0),
                                           row(1, "v1-mixnet-Entry", kToday, 0),
                                           row(2, "v1-wireguard-exit", kToday, 0)});
  ASSERT_EQ(books.len(), 2u);
  EXPECT_EQ(books.books()[0].id, 0);
  EXPECT_EQ(books.books()[1].id, 2);
  EXPECT_TRUE(lines.contains(common::log::Level::kError,
                             "[zel_bandwidth_controller::ticketbooks] Failed to parse ticketbook "
                             "failed to parse ticket type: v1-mixnet-Entry"));
  // Consumed from the last book to the first.
  EXPECT_EQ(books.next()->id, 2);
  EXPECT_EQ(books.next()->id, 0);
  EXPECT_FALSE(books.next());
}

// Restocking is needed at 20 tickets or fewer, while readiness needs more than 5. The two-book
// case leaves 50 - 40 = 10 and 50 - 39 = 11, and the sum of 21 just clears the restock limit. A
// book with 60 used of 50 counts as 0 rather than wrapping round to a huge unsigned number.
TEST(AvailableTicketbooks, RestockAndReadinessThresholds) {
  // The hour matters to the last case: a book expiring tomorrow still counts at 01:00 but would
  // drop out after 12:00, turning both expected answers round.
  runtime::VirtualClock clock(at(kTodayDays, hours(1)));
  const year_month_day later = kTodayDays + days(30);
  BandwidthControllerConfig config;
  struct Case {
    const char* what;
    std::vector<BasicTicketbookInformation> rows;
    bool restock;
    bool ready;
  } cases[] = {
      {"no books", {}, true, false},
      {"exactly 20 left", {row(0, "v1-mixnet-entry", later, 30)}, true, true},
      {"21 left over two books",
       {row(0, "v1-mixnet-entry", later, 40), row(1, "v1-mixnet-entry", later, 39)},
       false,
       true},
      {"exactly 5 left", {row(0, "v1-mixnet-entry", later, 45)}, true, false},
      {"6 left", {row(0, "v1-mixnet-entry", later, 44)}, true, true},
      {"over-used book counts 0", {row(0, "v1-mixnet-entry", later, 60)}, true, false},
      {"other types do not count", {row(0, "v1-wireguard-entry", later, 0)}, true, false},
      {"expiring today: not ready, soon expired",
       {row(0, "v1-mixnet-entry", kToday, 0)},
       true,
       false},
      {"expiring tomorrow: ready (soon expired from 12:00)",
       {row(0, "v1-mixnet-entry", kTodayDays + days(1), 0)},
       false,
       true},
  };
  for (const auto& c : cases) {
    auto books = AvailableTicketbooks::from(c.rows);
    EXPECT_EQ(books.needs_restock(TicketType::V1MixnetEntry, config, clock), c.restock) << c.what;
    EXPECT_EQ(books.contains_minimal_tickets(TicketType::V1MixnetEntry, config, clock), c.ready)
        << c.what;
  }
}

// A book counts as expired from the start of its expiry date, not the end, so one dated today is
// already expired at 01:00.
TEST(AvailableTicketbook, ExpiryTests) {
  runtime::VirtualClock clock(at(kTodayDays, hours(1)));
  BandwidthControllerConfig config;
  auto today_book = summary(kToday, 0);
  EXPECT_TRUE(today_book.has_expired(clock));
  EXPECT_TRUE(today_book.expired_soon(ecash::OffsetDateTime::from_utc(clock.utc_now()), config));
  EXPECT_FALSE(summary(kTodayDays + days(1), 0).has_expired(clock));
  AvailableTicketbooks books({today_book, summary(kTodayDays + days(1), 0)});
  EXPECT_EQ(books.len_not_expired(clock), 1u);

  // A book expiring tomorrow stops being long-lasting strictly after 12:00 UTC today.
  const auto tomorrow = summary(kTodayDays + days(1), 0);
  // Expiry falls at 00:00 UTC on the 11th, and taking off the 12 hour margin gives 12:00 on the
  // 10th. The noon instant itself is still outside the margin; one nanosecond later is inside.
  const auto noon = ecash::OffsetDateTime::from_utc(kTodayDays + hours(12));
  EXPECT_FALSE(tomorrow.expired_soon(noon, config));
  EXPECT_TRUE(
      tomorrow.expired_soon(ecash::OffsetDateTime::from_utc(noon.utc() + nanoseconds(1)), config));
  // The same instants through the clock the sums read.
  AvailableTicketbooks one({tomorrow});
  runtime::VirtualClock at_noon(at(kTodayDays, hours(12)));
  EXPECT_EQ(one.remaining_tickets_long_lasting(TicketType::V1MixnetEntry, config, at_noon), 50u);
  at_noon.advance(nanoseconds(1));
  EXPECT_EQ(one.remaining_tickets_long_lasting(TicketType::V1MixnetEntry, config, at_noon), 0u);
  // An offset does not change the instant.
  EXPECT_FALSE(
      tomorrow.expired_soon(ecash::OffsetDateTime::from_utc(noon.utc(), hours(5)), config));
}

// Sizes are byte counts shown in binary units: 200,000,000 / 1,048,576 gives 190.73 MiB, and 50
// tickets make 10,000,000,000 bytes, or 9.31 GiB.
TEST(AvailableTicketbook, Display) {
  auto book = *AvailableTicketbook::try_from(
      row(3, "v1-mixnet-entry", year_month_day{year(2025), January, day(31)}, 0));
  runtime::VirtualClock before(at(sys_days(year_month_day{year(2025), January, day(30)})));
  EXPECT_EQ(book.display(before),
            "{ id: 3, type: v1-mixnet-entry, tickets: 50/50, size: 190.73 MiB, remaining: 9.31 "
            "GiB/9.31 GiB, expires: 2025-01-31 }");
  // Midnight at the start of the expiry date is enough to switch the text to EXPIRED ON.
  runtime::VirtualClock on_the_day(at(sys_days(year_month_day{year(2025), January, day(31)})));
  auto used = book;
  used.used_tickets = 60;
  EXPECT_EQ(used.display(on_the_day),
            "{ id: 3, type: v1-mixnet-entry, tickets: 0/50, size: 190.73 MiB, remaining: 0.00 "
            "B/9.31 GiB, EXPIRED ON: 2025-01-31 }");
}

// ---- readiness ----

std::optional<ControllerResult<void>> answer_of(
    runtime::OneshotReceiver<ControllerResult<void>>& rx) {
  // Polls once instead of awaiting, so a request that has had no answer gives an empty result
  // rather than hanging the test.
  auto ev = rx.recv_event();
  auto got = ev.poll(runtime::Waker::create());
  if (!got || !*got)
    return std::nullopt;  // not answered (or the handle is still held)
  return std::move(**got);
}

// Adds no entry for V1MixnetExit, which lets the resolve table ask about a type the snapshot does
// not know.
ReadinessSnapshot snapshot(ReadinessStatus entry,
                           ReadinessStatus wg_entry,
                           ReadinessStatus wg_exit,
                           bool upgrade = false) {
  ReadinessSnapshot s;
  s.upgrade_mode = upgrade;
  s.tickets_readiness.emplace(TicketType::V1MixnetEntry, std::move(entry));
  s.tickets_readiness.emplace(TicketType::V1WireguardEntry, std::move(wg_entry));
  s.tickets_readiness.emplace(TicketType::V1WireguardExit, std::move(wg_exit));
  return s;
}

// Upgrade mode and an empty list succeed whatever the statuses say. Otherwise an unavailable type
// outranks one in flight, and the request is refused rather than kept waiting. Where two fetches
// failed, the last type in request order decides: for {WE, E} the snapshot gives WE "early" and E
// "late", so the reason is "late".
TEST(ReadinessRequest, ResolveTable) {
  using RS = ReadinessStatus;
  const auto E = TicketType::V1MixnetEntry;
  const auto X = TicketType::V1MixnetExit;
  const auto WE = TicketType::V1WireguardEntry;
  const auto WX = TicketType::V1WireguardExit;
  enum class Want { kOk, kWaits, kUnavailable, kFailed };
  struct Case {
    const char* what;
    std::vector<TicketType> types;
    ReadinessSnapshot snap;
    Want want;
    std::string reason = {};
  } cases[] = {
      {"empty list",
       {},
       snapshot(RS::unavailable(), RS::unavailable(), RS::unavailable()),
       Want::kOk},
      {"exit is never in the snapshot",
       {X},
       snapshot(RS::ready(), RS::ready(), RS::ready()),
       Want::kUnavailable},
      {"upgrade mode answers every request",
       {X, WX},
       snapshot(RS::unavailable(), RS::unavailable(), RS::fetch_failed("x"), true),
       Want::kOk},
      {"ready and in flight wait",
       {E, WE},
       snapshot(RS::ready(), RS::in_flight(), RS::ready()),
       Want::kWaits},
      {"in flight and unavailable",
       {E, WX},
       snapshot(RS::in_flight(), RS::ready(), RS::unavailable()),
       Want::kUnavailable},
      {"all ready", {E, WE, WX}, snapshot(RS::ready(), RS::ready(), RS::ready()), Want::kOk},
      {"the later failure wins",
       {WE, E},
       snapshot(RS::fetch_failed("late"), RS::fetch_failed("early"), RS::ready()),
       Want::kFailed,
       "late"},
  };
  for (auto& c : cases) {
    auto [tx, rx] = return_channel<void>();
    auto back = ReadinessRequest::try_resolve(ReadinessRequest(c.types, std::move(tx)), c.snap);
    EXPECT_EQ(back.has_value(), c.want == Want::kWaits) << c.what;
    // A handed-back request still owns its sender, so there is no answer to read yet.
    if (c.want == Want::kWaits)
      continue;
    auto got = answer_of(rx);
    ASSERT_TRUE(got) << c.what;
    switch (c.want) {
      case Want::kOk:
        EXPECT_TRUE(*got) << c.what;
        break;
      case Want::kUnavailable:
        ASSERT_FALSE(*got) << c.what;
        EXPECT_EQ(got->error().kind, K::TicketbooksUnavailable) << c.what;
        break;
      case Want::kFailed:
        ASSERT_FALSE(*got) << c.what;
        EXPECT_EQ(got->error().message(), "a required ticketbook fetch failed : " + c.reason);
        break;
      case Want::kWaits:
        break;
    }
  }

  auto [tx, rx] = return_channel<void>();
  ReadinessRequest::cancel(ReadinessRequest({E}, std::move(tx)));
  auto got = answer_of(rx);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->error().message(),
            "some required ticketbooks are unavailable and none are being fetched");
}

TEST(ReadinessSnapshot, EvaluateAndDebug) {
  auto s = snapshot(ReadinessStatus::ready(), ReadinessStatus::in_flight(),
                    ReadinessStatus::fetch_failed("no \"funds\""));
  // Asking about no types gives no status at all, which is distinct from Ready.
  EXPECT_FALSE(s.evaluate_readiness({}));
  EXPECT_EQ(s.evaluate_readiness({TicketType::V1MixnetEntry})->kind, ReadinessStatus::Kind::Ready);
  EXPECT_EQ(s.evaluate_readiness({TicketType::V1MixnetEntry, TicketType::V1WireguardEntry})->kind,
            ReadinessStatus::Kind::InFlight);
  // Quote marks inside a failure reason are escaped with a backslash in this dump, so the reason
  // still reads as one quoted string.
  EXPECT_EQ(s.debug_pretty(),
            "ReadinessSnapshot {\n"
            "    upgrade_mode: false,\n"
            "    tickets_readiness: {\n"
            "        V1MixnetEntry: Ready,\n"
            "        V1WireguardEntry: InFlight,\n"
            "        V1WireguardExit: FetchFailed(\"no \\\"funds\\\"\"),\n"
            "    },\n"
            "}");
}

}  // namespace
}  // namespace tolvenmark::mixnet::bandwidth
