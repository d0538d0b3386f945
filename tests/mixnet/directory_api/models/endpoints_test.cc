// The endpoint catalogue and the paged-listing walk.
#include "mixnet/directory_api/models/endpoints.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

namespace tolvenmark::mixnet::directory_api::models {
namespace {

using Query = std::vector<std::pair<std::string, std::string>>;
using Path = std::vector<std::string>;

// Queries are compared as ordered lists, not as maps, so a parameter that moved would fail even if
// all values were right.
TEST(Endpoints, PathsAndQueryOrder) {
  struct Case {
    const char* name;
    Endpoint endpoint;
    Path path;
    Query query;
  };
  const Path skimmed = {"v2", "unstable", "zel-nodes", "skimmed"};
  // The rows fix what is left out and what is sent. A false flag and an unset option add nothing,
  // but page 0 and epoch 0 are real values and do appear. The largest 32-bit page size and 64-bit
  // epoch show that numbers are written in full.
  const Case cases[] = {
      {"rewarded set", endpoints::get_rewarded_set(), {"v1", "zel-nodes", "rewarded-set"}, {}},
      {"nodes, nothing set",
       endpoints::get_basic_nodes_v2(false, std::nullopt, std::nullopt, false),
       skimmed,
       {}},
      {"nodes, all set",
       endpoints::get_basic_nodes_v2(true, 2, 50, true),
       skimmed,
       {{"no_legacy", "true"}, {"page", "2"}, {"per_page", "50"}, {"output", "bincode"}}},
      {"nodes, no page size",
       endpoints::get_basic_nodes_v2(true, 2, std::nullopt, true),
       skimmed,
       {{"no_legacy", "true"}, {"page", "2"}, {"output", "bincode"}}},
      {"entry gateways",
       endpoints::get_basic_entry_assigned_nodes_v2(false, 0, std::nullopt, false),
       {"v2", "unstable", "zel-nodes", "skimmed", "entry-gateways"},
       {{"page", "0"}}},
      {"active mixing",
       endpoints::get_basic_active_mixing_assigned_nodes_v2(false, std::nullopt, 4294967295u,
                                                            false),
       {"v2", "unstable", "zel-nodes", "skimmed", "mixnodes", "active"},
       {{"per_page", "4294967295"}}},
      {"key rotation",
       endpoints::get_key_rotation_info(),
       {"v1", "epoch", "key-rotation-info"},
       {}},
      {"master key, no epoch",
       endpoints::master_verification_key(std::nullopt),
       {"v1", "ecash", "master-verification-key"},
       {}},
      {"master key, epoch 5",
       endpoints::master_verification_key(5),
       {"v1", "ecash", "master-verification-key"},
       {{"epoch_id", "5"}}},
      {"coin indices",
       endpoints::global_coin_indices_signatures(18446744073709551615ULL),
       {"v1", "ecash", "aggregated-coin-indices-signatures"},
       {{"epoch_id", "18446744073709551615"}}},
      {"expiration, both",
       endpoints::global_expiration_date_signatures(CalendarDate{2025, 1, 7}, 0),
       {"v1", "ecash", "aggregated-expiration-date-signatures"},
       {{"expiration_date", "2025-01-07"}, {"epoch_id", "0"}}},
      {"expiration, epoch only",
       endpoints::global_expiration_date_signatures(std::nullopt, 12),
       {"v1", "ecash", "aggregated-expiration-date-signatures"},
       {{"epoch_id", "12"}}},
      {"expiration, neither",
       endpoints::global_expiration_date_signatures(std::nullopt, std::nullopt),
       {"v1", "ecash", "aggregated-expiration-date-signatures"},
       {}},
  };
  for (const auto& c : cases) {
    // The row's name is added to the message because the compared lists do not say which call they
    // came from.
    EXPECT_EQ(c.endpoint.path, c.path) << c.name;
    EXPECT_EQ(c.endpoint.query, c.query) << c.name;
  }
}

TEST(Endpoints, OnlyKeyRotationIsJsonOnly) {
  // Asking for binary is a separate matter from this flag: the node listing below is built with
  // binary output on and is still not marked as JSON only.
  EXPECT_TRUE(endpoints::get_key_rotation_info().json_only);
  EXPECT_FALSE(endpoints::get_basic_nodes_v2(false, 0, std::nullopt, true).json_only);
  EXPECT_FALSE(endpoints::master_verification_key(1).json_only);
  EXPECT_FALSE(endpoints::get_rewarded_set().json_only);
}

// The node listings go through get_response, every other operation through get_json.
TEST(Endpoints, TypedGetEntry) {
  // All eight operations are listed, so a change to how any one of them is fetched has to be made
  // here too. The choice is visible in the logs, as it decides whether a get_json span is opened.
  const std::pair<Endpoint, bool> cases[] = {
      {endpoints::get_rewarded_set(), true},
      {endpoints::get_basic_nodes_v2(false, 0, std::nullopt, true), false},
      {endpoints::get_basic_entry_assigned_nodes_v2(false, 0, std::nullopt, false), false},
      {endpoints::get_basic_active_mixing_assigned_nodes_v2(false, 0, std::nullopt, false), false},
      {endpoints::get_key_rotation_info(), true},
      {endpoints::master_verification_key(1), true},
      {endpoints::global_coin_indices_signatures(1), true},
      {endpoints::global_expiration_date_signatures(std::nullopt, 1), true},
  };
  for (const auto& [endpoint, via_get_json] : cases)
    EXPECT_EQ(endpoint.via_get_json, via_get_json) << endpoint.operation;
}

TEST(Endpoints, SpanFields) {
  // Unlike the query, the span text shows every argument: a false flag is printed, and an unset
  // option reads None instead of being left out.
  EXPECT_EQ(endpoints::get_basic_nodes_v2(false, 2, std::nullopt, true).span_text(),
            "get_basic_nodes_v2{no_legacy=false page=Some(2) per_page=None use_binary=true}");
  EXPECT_EQ(endpoints::global_expiration_date_signatures(CalendarDate{2025, 3, 7}, std::nullopt)
                .span_text(),
            "global_expiration_date_signatures{expiration_date=Some(2025-03-07) epoch_id=None}");
  // An operation without arguments prints just its name, with no empty braces.
  EXPECT_EQ(endpoints::get_rewarded_set().span_text(), "get_rewarded_set");
}

// --- paging ---

SkimmedNodeV1 node(std::uint32_t id) {
  // Deriving a public key costs time and the tests build hundreds of nodes, so it is done once and
  // shared.
  static const auto identity = packets::ed25519::PrivateKey(crypto::Array<32>{}).public_key();
  // The values are matched to fields by position, so a field added to or moved within the type
  // needs the same change here.
  return SkimmedNodeV1{id,
                       identity,
                       {*IpAddress::parse("10.0.0.1")},
                       1789,
                       packets::x25519::PublicKey(crypto::Array<32>{}),
                       NodeRole{NodeRole::Kind::Standby},
                       {},
                       std::nullopt,
                       Percent::hundred()};
}

// The status is present rather than empty, which lets a test make a page disagree by clearing it.
// Calling this with no argument also gives the value that results are compared with.
NodesResponseMetadata metadata(std::uint32_t rotation = 5) {
  return NodesResponseMetadata{TopologyRequestStatus{TopologyRequestStatus::NoUpdates{}}, 120,
                               rotation, *parse_rfc3339("2024-05-01T09:30:00Z")};
}

// A listing of `total` nodes served `per_page` at a time; `tweak` may alter a page.
struct Server {
  // The two sizes come first so that a plain listing can be written as {250, 100}; the members
  // after them have defaults.
  std::uint64_t total;
  std::uint64_t per_page;
  // Called last, after the nodes and pagination are filled in, so it can override either. An empty
  // function means the page is served as built.
  std::function<void(std::uint32_t, PaginatedCachedNodesResponseV2&)> tweak = {};
  // Page numbers in the order they were requested. Serving changes this, which is why the case
  // tables holding a Server are not const.
  std::vector<std::uint32_t> asked = {};

  PaginatedCachedNodesResponseV2 serve(std::uint32_t page) {
    asked.push_back(page);
    PaginatedCachedNodesResponseV2 out{metadata(), {{total, page, per_page}, {}}};
    // The slice stops at the total, so page 2 of 250 nodes at 100 per page has 50 entries, and a
    // page past the end has none.
    for (std::uint64_t i = page * per_page; i < total && i < (page + 1) * per_page; ++i)
      out.nodes.data.push_back(node(static_cast<std::uint32_t>(i)));
    if (tweak)
      tweak(page, out);
    return out;
  }
};

// Plays the part of the HTTP client: it fetches the page the walk names and hands it back until
// the walk is finished or refuses a page.
std::expected<SkimmedNodesWithMetadata, PagingError> walk(Server& server, NodeListing listing) {
  PageWalk w(listing);
  // The loop has no limit of its own. It relies on the walk to end, whether by reaching the total,
  // by an error on a bad page or by its cap on pages.
  for (;;) {
    // There are three outcomes: an error ends the walk, true means the listing is complete, and
    // false means the next page is needed.
    auto done = w.accept(server.serve(w.next_page()));
    if (!done)
      return std::unexpected(done.error());
    // Taking the result uses up the walk, so it is done only once the walk has said it is
    // complete.
    if (*done)
      return std::move(w).take();
  }
}

// Checks that nodes keep their order across pages and that differing refresh times are accepted.
TEST(PageWalk, GathersPagesInOrderWithTheFirstPagesMetadata) {
  Server server{250, 100};
  server.tweak = [](std::uint32_t page, PaginatedCachedNodesResponseV2& p) {
    // Later pages may have been refreshed at another time.
    if (page > 0)
      p.metadata.refreshed_at = *parse_rfc3339("2024-05-01T10:00:00Z");
  };
  auto got = walk(server, NodeListing::kAll);
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(server.asked, (std::vector<std::uint32_t>{0, 1, 2}));
  ASSERT_EQ(got->nodes.size(), 250u);
  for (std::uint32_t i = 0; i < 250; ++i)
    ASSERT_EQ(got->nodes[i].node_id, i);
  // The expected value has the 09:30 refresh time of page 0, so this would fail if a later page's
  // 10:00 had replaced it.
  EXPECT_EQ(got->metadata, metadata());
}

TEST(PageWalk, OneRequestWhenThePageHoldsEverything) {
  // The totals cover an empty listing, a partly filled page and an exactly full one. For 100 of
  // 100, the total is reached on page 0, so a full page alone must not cause another request.
  for (std::uint64_t total : {0, 1, 100}) {
    Server server{total, 100};
    auto got = walk(server, NodeListing::kEntry);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(server.asked, std::vector<std::uint32_t>{0}) << total;
    EXPECT_EQ(got->nodes.size(), total);
  }
}

TEST(PageWalk, Failures) {
  struct Case {
    const char* name;
    Server server;
    PagingError::Kind kind;
    // Pages expected to be requested. An empty list means that the walk should run into its page
    // limit instead.
    std::vector<std::uint32_t> asked;
  };
  Case cases[] = {
      {"another rotation on page 1",
       {250, 100,
        [](std::uint32_t page, PaginatedCachedNodesResponseV2& p) {
          // Page 0 set rotation 5, so the walk stops here and page 2 is not asked for.
          if (page == 1)
            p.metadata.rotation_id = 6;
        }},
       PagingError::Kind::kInconsistentMetadata,
       {0, 1}},
      {"status gone on page 2",
       {250, 100,
        [](std::uint32_t page, PaginatedCachedNodesResponseV2& p) {
          // The status belongs to the compared metadata as well, and its loss on the last page is
          // enough to reject everything gathered so far.
          if (page == 2)
            p.metadata.status.reset();
        }},
       PagingError::Kind::kInconsistentMetadata,
       {0, 1, 2}},
      // A server that keeps announcing nodes it never sends.
      {"empty later pages",
       {250, 100,
        [](std::uint32_t page, PaginatedCachedNodesResponseV2& p) {
          // After page 0 there are 100 of 250 nodes. An empty page would leave that count
          // unchanged forever, so the walk fails at page 1.
          if (page > 0)
            p.nodes.data.clear();
        }},
       PagingError::Kind::kEmptyPage,
       {0, 1}},
      {"total that keeps growing",
       {1, 1,
        [](std::uint32_t page, PaginatedCachedNodesResponseV2& p) {
          // The total stays one ahead of the count: after page 0 there is 1 node of 2, after page
          // 1 there are 2 of 3. Each page brings a node, so the empty-page check does not help and
          // only the page limit ends the walk.
          p.nodes.pagination.total = page + 2ULL;
          p.nodes.data = {node(page)};
        }},
       PagingError::Kind::kTooManyPages,
       {}},
  };
  for (auto& c : cases) {
    auto got = walk(c.server, NodeListing::kActiveMixing);
    ASSERT_FALSE(got.has_value()) << c.name;
    EXPECT_EQ(got.error().kind, c.kind) << c.name;
    // The limit is compared by count through kMaxPages, so changing that constant needs no change
    // here.
    if (!c.asked.empty()) {
      EXPECT_EQ(c.server.asked, c.asked) << c.name;
    } else {
      EXPECT_EQ(c.server.asked.size(), PageWalk::kMaxPages) << c.name;
    }
  }
  // The client wraps this text in its own error message, so it is fixed word for word.
  EXPECT_EQ((PagingError{PagingError::Kind::kInconsistentMetadata, 1}).message(),
            "Inconsistent paged metadata");
}

// The stop rule looks at the gathered count against the latest page's total, so an
// empty page whose total is already reached ends the walk rather than failing it.
TEST(PageWalk, EmptyPageThatReachesItsTotalEndsTheWalk) {
  struct Case {
    const char* name;
    Server server;
    std::size_t nodes;
  };
  Case cases[] = {
      {"total shrank to what was gathered",
       {250, 100,
        [](std::uint32_t page, PaginatedCachedNodesResponseV2& p) {
          // Pages 0 and 1 gave 200 nodes. With the total lowered to 200 the walk is complete,
          // although the same empty page with a total of 250 would be an error.
          if (page == 2) {
            p.nodes.pagination.total = 200;
            p.nodes.data.clear();
          }
        }},
       200},
      {"first page held more than its total",
       {50, 100,
        [](std::uint32_t page, PaginatedCachedNodesResponseV2& p) {
          // The server itself puts ids 0 to 49 on the page, and these 50 more make 100 against a
          // total of 50. The walk ends because the count is at least the total, and the surplus
          // nodes are kept rather than cut off.
          if (page == 0)
            for (std::uint32_t i = 50; i < 100; ++i)
              p.nodes.data.push_back(node(i));
        }},
       100},
  };
  for (auto& c : cases) {
    auto got = walk(c.server, NodeListing::kAll);
    ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().message();
    // The count gathered is what matters in both cases, not the total the server announced.
    EXPECT_EQ(got->nodes.size(), c.nodes) << c.name;
  }
}

TEST(PageWalk, RequestsFollowTheListing) {
  struct Case {
    NodeListing listing;
    Path path;
    Query query;
  };
  // Only the full listing asks for binary output; the other two send just the page number.
  const Case cases[] = {
      {NodeListing::kAll,
       {"v2", "unstable", "zel-nodes", "skimmed"},
       {{"page", "0"}, {"output", "bincode"}}},
      {NodeListing::kEntry,
       {"v2", "unstable", "zel-nodes", "skimmed", "entry-gateways"},
       {{"page", "0"}}},
      {NodeListing::kActiveMixing,
       {"v2", "unstable", "zel-nodes", "skimmed", "mixnodes", "active"},
       {{"page", "0"}}},
  };
  // The request is asked for twice in a row and must stay on page 0: reading it does not move the
  // walk forward.
  for (const auto& c : cases) {
    PageWalk w(c.listing);
    EXPECT_EQ(w.next_request().path, c.path);
    EXPECT_EQ(w.next_request().query, c.query);
  }
  PageWalk w(NodeListing::kEntry);
  Server server{3, 1};
  // The inner false says that more pages are needed, as only 1 of 3 nodes has arrived. It is
  // accepting a page that moves the walk on, so the next request names page 1.
  ASSERT_FALSE(*w.accept(server.serve(0)));
  EXPECT_EQ(w.next_request().query, (Query{{"page", "1"}}));
}

}  // namespace
}  // namespace tolvenmark::mixnet::directory_api::models
