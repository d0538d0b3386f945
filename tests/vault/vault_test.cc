/*
 * Checks the vault store on real temporary folders, with its key coming from an in-memory keyring.
 * A conversation is sealed into a file named after its id, and a sealed summary beside it lets a
 * list show the entry without opening the conversation. Many cases spoil one of the two files and
 * check that the conversation wins. Others cover the pending list kept in the same folder, atomic
 * writes, and threads racing on them. The key is cached process-wide, so tests that use the
 * keyring reset it before and after.
 */
#include "vault/vault.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <map>
#include <thread>
#include <vector>

#include "common/base64.h"
#include "common/log.h"
#include "wallet/envelope.h"
#include "wallet/support.h"

namespace tolvenmark::vault {
namespace {

namespace fs = std::filesystem;

// Puts "id" first and then the members of extra in their own order, which matters where a test
// compares dumped text. An "id" inside extra would replace the given one.
Json session(std::string_view id, std::string_view extra = "{}") {
  Json s = Json::parse(extra);
  Json out = Json::object();
  out["id"] = id;
  for (auto& [k, v] : s.items())
    out[k] = v;
  return out;
}

class Vault : public ::testing::Test {
 protected:
  Vault() {
    // Drops a key cached by an earlier test, so that the first operation reads the one stored on
    // the next line.
    internal::reset_key();
    ring_->put(wallet::kVaultKeyAccount, common::base64_encode(common::Bytes(32, 9)));
  }
  ~Vault() override { internal::reset_key(); }
  fs::path vault_dir() const { return dir_.path() / "vault"; }

  testing::TempDir dir_;
  testing::ScopedMemoryKeyring ring_;
};

// An id is 1 to 64 characters from ASCII letters, digits, '-' and '_': 64 times 'a' passes and 65
// does not. The id becomes a file name, so refusing '.' and '/' keeps "../x" from naming a path
// outside the vault folder.
TEST(VaultPath, Ids) {
  struct Case {
    std::string id;
    bool ok;
  };
  const Case cases[] = {
      {std::string(64, 'a'), true},
      {"0b9c0a4e-1f2d-4c5b-9a8e-7d6c5b4a3f2e", true},
      {"A_z-9", true},
      {std::string(65, 'a'), false},
      {"", false},
      {"a.b", false},
      {"../x", false},
      {"caf\u00e9", false},
      {"a b", false},
  };
  for (const Case& c : cases) {
    auto p = path("/data", c.id);
    EXPECT_EQ(p.has_value(), c.ok) << c.id;
    if (c.ok)
      EXPECT_EQ(*p, fs::path("/data/vault") / (c.id + ".json"));
    else
      EXPECT_EQ(p.error().message(), "invalid session id");
  }
}

// Only the id decides whether there is an entry: it must be a string, though it may be empty. The
// rest falls back instead of failing. A missing, empty or non-string title reads "untitled", a
// non-string model is dropped, and messages that are not an array count as 0. The 5 is the
// record's own stamp, passed through as updated.
TEST(VaultMeta, FromSessions) {
  struct Case {
    const char* session;
    std::optional<Meta> meta;
  };
  const Case cases[] = {
      {R"({"id":"a","title":"T","model":"m","messages":[1,2,3]})", Meta{"a", "T", "m", 5, 3}},
      {R"({"id":"a","title":""})", Meta{"a", "untitled", std::nullopt, 5, 0}},
      {R"({"id":"a","title":7,"model":3,"messages":{}})",
       Meta{"a", "untitled", std::nullopt, 5, 0}},
      {R"({"id":""})", Meta{"", "untitled", std::nullopt, 5, 0}},
      {R"({"id":5})", std::nullopt},
      {R"({"title":"x"})", std::nullopt},
      {R"([1])", std::nullopt},
  };
  for (const Case& c : cases)
    EXPECT_EQ(meta_of(Record{5, Json::parse(c.session)}), c.meta) << c.session;
  // A missing model is written as null, not left out, so the members of an entry are the same for
  // every conversation.
  EXPECT_EQ(Meta({"a", "T", std::nullopt, 5, 0}).to_json().dump(),
            R"({"id":"a","title":"T","model":null,"updated":5,"count":0})");
}

// A record may be stored unsealed. It needs "session", which may be null, and "updated" as an
// unsigned 64-bit integer: 18446744073709551615 is the largest that fits, while -1, 1.5 and "1"
// are refused. Unknown members are ignored but a repeated one is an error. The "alg" value is
// compared by case: lower case marks an envelope, upper case is just another member.
TEST(VaultOpen, PlainRecords) {
  struct Case {
    const char* text;
    bool ok;
  };
  const Case cases[] = {
      {R"({"updated":1,"session":null})", true},
      {R"({"session":{},"updated":18446744073709551615,"other":[1]})", true},
      {R"({"alg":"AES-256-GCM","updated":1,"session":2})", true},  // not an envelope
      {R"({"session":{}})", false},
      {R"({"updated":1})", false},
      {R"({"updated":-1,"session":1})", false},
      {R"({"updated":1.5,"session":1})", false},
      {R"({"updated":"1","session":1})", false},
      {R"({"updated":1,"session":1,"updated":2})", false},
      {R"([1,{}])", false},
      {R"({"alg":"aes-256-gcm","updated":1,"session":2})", false},  // an envelope without members
      {R"(not json)", false},
  };
  wallet::Key k(std::span<const std::uint8_t, 32>(common::Bytes(32, 9).data(), 32));
  for (const Case& c : cases)
    EXPECT_EQ(open(k, c.text).has_value(), c.ok) << c.text;
  // The two members may come in either order, and the session keeps its own order of "b" before
  // "a".
  auto record = open(k, R"({"session":{"b":1,"a":2},"updated":7})");
  ASSERT_TRUE(record);
  EXPECT_EQ(record->updated, 7u);
  EXPECT_EQ(record->session.dump(), R"({"b":1,"a":2})");
}

TEST_F(Vault, SaveLoadRemove) {
  Json s = session("conv-1", R"({"title":"Hello","z":1,"a":[{"b":2}],"messages":[{}, {}]})");
  auto meta = save(dir_.path(), s, 0);
  ASSERT_TRUE(meta) << meta.error().message();
  EXPECT_EQ(meta->to_json().dump(),
            R"({"id":"conv-1","title":"Hello","model":null,"updated":0,"count":2})");
  fs::path file = vault_dir() / "conv-1.json";
  EXPECT_EQ(testing::mode_of(file), 0600u);
  // rfind with position 0 can match only at the start, so a result of 0 means the text begins with
  // this prefix.
  EXPECT_EQ(testing::read_file(file).rfind(R"({"v":1,"alg":"aes-256-gcm")", 0), 0u);
  EXPECT_FALSE(fs::exists(vault_dir() / "conv-1.json.tmp"));
  auto loaded = load(dir_.path(), "conv-1");
  ASSERT_TRUE(loaded && *loaded);
  EXPECT_EQ((*loaded)->dump(), s.dump());  // member order kept

  // Without a stamp, save takes the current time in milliseconds. The clock is read after the
  // save, so the stamp cannot be later than now; the lower bound leaves a minute for a slow
  // machine.
  auto stamped = save(dir_.path(), s, std::nullopt);
  auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                 std::chrono::system_clock::now().time_since_epoch())
                 .count();
  EXPECT_LE(static_cast<std::int64_t>(stamped->updated), now);
  EXPECT_GT(static_cast<std::int64_t>(stamped->updated), now - 60'000);

  EXPECT_TRUE(remove(dir_.path(), "conv-1"));
  EXPECT_FALSE(fs::exists(file));
  EXPECT_TRUE(remove(dir_.path(), "conv-1"));
  // A missing conversation is a success holding nothing, not an error. value() would throw on an
  // error, so this line tells the two apart.
  EXPECT_FALSE(load(dir_.path(), "conv-1").value());

  // An id that is missing or not a string gives this text; a string with forbidden characters gets
  // "invalid session id" below.
  EXPECT_EQ(save(dir_.path(), Json::parse(R"({"title":"x"})"), 1).error().message(),
            "session without id");
  EXPECT_EQ(save(dir_.path(), Json::parse(R"({"id":3})"), 1).error().message(),
            "session without id");
  EXPECT_EQ(save(dir_.path(), session("bad.id"), 1).error().message(), "invalid session id");
  EXPECT_EQ(load(dir_.path(), "bad.id").error().message(), "invalid session id");
  EXPECT_EQ(remove(dir_.path(), "").error().message(), "invalid session id");

  // Only a file is deleted: a directory in its place is a failure with the
  // system's text, and it stays.
  fs::create_directories(vault_dir() / "dir.json");
  auto refused = remove(dir_.path(), "dir");
  ASSERT_FALSE(refused);
  // Linux answers an unlink() of a directory with EISDIR, which is error 21.
  EXPECT_EQ(refused.error().message(), "Is a directory (os error 21)");
  EXPECT_TRUE(fs::is_directory(vault_dir() / "dir.json"));
}

// Text that is not UTF-8, such as a lone surrogate's three bytes, is stored
// as U+FFFD rather than refusing the whole conversation.
TEST_F(Vault, TextThatIsNotUtf8IsSavedAsReplacementCharacters) {
  const std::string lone_high = "\xED\xA0\xBD";  // U+D83D on its own
  Json s = session("conv-odd");
  s["title"] = "cut " + lone_high;
  s["messages"] = Json::array({Json{{"role", "you"}, {"text", "a\xFF" + lone_high + "b"}}});
  auto meta = save(dir_.path(), s, 3);
  ASSERT_TRUE(meta) << meta.error().message();
  // After ED, UTF-8 allows only 80 to 9F, so A0 does not continue it. ED, A0 and BD are then three
  // separate bad bytes, and each becomes one U+FFFD.
  const std::string fffd3 = "\uFFFD\uFFFD\uFFFD";
  auto loaded = load(dir_.path(), "conv-odd");
  ASSERT_TRUE(loaded && *loaded) << (loaded ? "" : loaded.error().message());
  EXPECT_EQ((**loaded)["title"], "cut " + fffd3);
  // The FF byte adds one more, making four replacement characters between "a" and "b".
  EXPECT_EQ((**loaded)["messages"][0]["text"], "a\uFFFD" + fffd3 + "b");
  auto listed = list(dir_.path());
  ASSERT_TRUE(listed && listed->size() == 1u);
  EXPECT_EQ(listed->front().title, "cut " + fffd3);
}

// Five entries are expected, newest first: "new" at 30, the two ties at 20, "inside" at 15 and
// "old" at 10. The temporary, the record without an id, the upper-case extension and the pending
// list are passed over silently. The two files that cannot be opened are passed over with a
// warning.
TEST_F(Vault, ListOrderAndSkippedFiles) {
  ASSERT_TRUE(save(dir_.path(), session("old", R"({"title":"Old"})"), 10));
  ASSERT_TRUE(save(dir_.path(), session("new", R"({"title":"New"})"), 30));
  ASSERT_TRUE(save(dir_.path(), session("tie1"), 20));
  ASSERT_TRUE(save(dir_.path(), session("tie2"), 20));
  ASSERT_TRUE(pending_save(dir_.path(), Json::parse(R"([{"invoice":1}])")));
  // A file whose stored id differs from its name lists under the stored id.
  testing::write_file(vault_dir() / "renamed.json",
                      R"({"updated":15,"session":{"id":"inside","title":"plain"}})");
  // Leftovers, a record without an id, and files that do not open.
  testing::write_file(vault_dir() / "left.json.tmp", "partial");
  testing::write_file(vault_dir() / "noid.json", R"({"updated":1,"session":{"title":"x"}})");
  testing::write_file(vault_dir() / "UPPER.JSON", R"({"updated":1,"session":{"id":"u"}})");
  // The text lacks its last closing brace, so parsing fails after the id has been read. The id is
  // a marker phrase: the check on the log lines makes sure that no content of a broken file is
  // quoted there.
  testing::write_file(vault_dir() / "garbage.json",
                      R"({"updated":1,"session":{"id":"conversation text"})");
  // The fixture's key is made of 9s, so this gives a well-formed envelope that fails at decryption
  // and not at parsing.
  wallet::Key other(std::span<const std::uint8_t, 32>(common::Bytes(32, 1).data(), 32));
  testing::write_file(
      vault_dir() / "foreign.json",
      *wallet::encrypt(other, common::as_bytes(R"({"updated":1,"session":{"id":"f"}})")));

  common::log::CapturedLines log;
  auto metas = list(dir_.path());
  ASSERT_TRUE(metas) << metas.error().message();
  std::vector<std::string> ids;
  for (const Meta& m : *metas)
    ids.push_back(m.id);
  ASSERT_EQ(ids.size(), 5u);
  EXPECT_EQ(ids[0], "new");
  EXPECT_EQ(ids[3], "inside");
  EXPECT_EQ(ids[4], "old");
  // Equal stamps keep the order in which the directory yields the files, which is up to the file
  // system, so both orders are accepted.
  EXPECT_TRUE((ids[1] == "tie1" && ids[2] == "tie2") || (ids[1] == "tie2" && ids[2] == "tie1"));

  int warnings = 0;
  for (const auto& line : log.lines()) {
    if (line.level != common::log::Level::kWarn)
      continue;
    ++warnings;
    EXPECT_EQ(line.text.rfind("[vault] skipping unreadable " + vault_dir().string() + "/", 0), 0u)
        << line.text;
    EXPECT_EQ(line.text.find("conversation text"), std::string::npos) << line.text;
  }
  EXPECT_EQ(warnings, 2);  // garbage.json and foreign.json
  EXPECT_TRUE(log.contains(common::log::Level::kWarn,
                           "[vault] skipping unreadable " +
                               (vault_dir() / "foreign.json").string() +
                               ": wallet decryption failed (wrong key or tampered file)"));

  // A failed load moves the file aside and logs a warning of its own, so it has to come after the
  // list and the count of warnings.
  EXPECT_TRUE(load(dir_.path(), "foreign")
                  .error()
                  .message()
                  .starts_with("this conversation cannot be read: wallet decryption failed "
                               "(wrong key or tampered file); its file is kept as "));
  // Loading goes by file name, not by the id stored inside: "renamed" opens and holds "inside",
  // while no file is called inside.json.
  EXPECT_EQ((*load(dir_.path(), "renamed"))->at("id"), "inside");
  EXPECT_FALSE(load(dir_.path(), "inside").value());
  EXPECT_FALSE(load(dir_.path(), "garbage"));
}

// A summary holds the nonce and size of its conversation file, which tie it to one version of that
// file, and the list entry or none. The cases include the largest stamp, an empty id, quotes and
// characters beyond ASCII, and a conversation that has no entry.
TEST(VaultSummary, RoundTrip) {
  wallet::Key k(std::span<const std::uint8_t, 32>(common::Bytes(32, 9).data(), 32));
  const Summary cases[] = {
      {"AAAAAAAAAAAAAAAA", 123, Meta{"a", "T", "m", 5, 3}},
      {"q83vEjRWeJq8", 0, Meta{"", "untitled", std::nullopt, 18446744073709551615u, 0}},
      {"q83vEjRWeJq8", 7, Meta{"b", "caf\u00e9 \U0001F600 \"q\"", std::nullopt, 1, 40000}},
      {"q83vEjRWeJq8", 7, std::nullopt},
  };
  for (const Summary& c : cases) {
    auto sealed = seal_summary(k, c);
    ASSERT_TRUE(sealed);
    EXPECT_EQ(sealed->rfind(R"({"v":1,"alg":"aes-256-gcm")", 0), 0u);
    auto opened = open_summary(k, *sealed);
    ASSERT_TRUE(opened) << opened.error().message();
    EXPECT_EQ(*opened, c);
    // A torn summary never opens.
    EXPECT_FALSE(open_summary(k, sealed->substr(0, sealed->size() / 2)));
  }
  wallet::Key other(std::span<const std::uint8_t, 32>(common::Bytes(32, 1).data(), 32));
  // Opening depends on the key, so a summary sealed under another one is refused even though its
  // form is right.
  EXPECT_FALSE(open_summary(other, *seal_summary(k, cases[0])));
  EXPECT_EQ(summary_path(fs::path("/d/vault/x.json")), fs::path("/d/vault/x.summary"));
}

// What each list entry came from: its summary beside it, checked against
// the conversation file it describes.
class VaultSummaries : public Vault {
 protected:
  fs::path file(std::string_view id) const { return vault_dir() / (std::string(id) + ".json"); }
  // Returns nothing both when the file is missing and when it does not open under the vault key. A
  // filled result therefore means present and readable, but not yet that it matches its
  // conversation.
  std::optional<Summary> summary(std::string_view id) const {
    fs::path p = summary_path(file(id));
    if (!fs::exists(p))
      return std::nullopt;
    auto s = open_summary(*key(), testing::read_file(p));
    return s ? std::optional<Summary>(*s) : std::nullopt;
  }
  // Listing also writes: it builds missing summaries and replaces wrong ones. The order of
  // listed() and summary() calls in a test therefore matters.
  std::vector<Meta> listed() const {
    auto metas = list(dir_.path());
    EXPECT_TRUE(metas) << metas.error().message();
    return metas ? *metas : std::vector<Meta>{};
  }
  // The conversation written as before summaries existed: sealed, alone.
  void write_old_form(std::string_view id, std::string_view record) const {
    // Nothing has been saved yet in tests that start with this form, so the folder may not exist.
    fs::create_directories(vault_dir());
    testing::write_file(file(id), *wallet::encrypt(*key(), common::as_bytes(record)));
  }
};

TEST_F(VaultSummaries, SaveWritesOneThatMatchesItsFile) {
  Json s = session("c", R"({"title":"Hi","model":"m","messages":[1,2]})");
  Meta meta = *save(dir_.path(), s, 9);
  auto written = summary("c");
  ASSERT_TRUE(written);
  EXPECT_EQ(written->meta, meta);
  EXPECT_EQ(written->size, fs::file_size(file("c")));
  // The nonce stands in the conversation file as the same text, so a summary can be matched to its
  // file without decrypting the conversation.
  EXPECT_NE(testing::read_file(file("c")).find(written->nonce), std::string::npos);
  EXPECT_FALSE(fs::exists(vault_dir() / "c.summary.tmp"));
  EXPECT_EQ(testing::mode_of(summary_path(file("c"))), 0600u);
  EXPECT_EQ(listed(), std::vector<Meta>{meta});
  ASSERT_TRUE(remove(dir_.path(), "c"));
  EXPECT_FALSE(fs::exists(summary_path(file("c"))));
}

// Files written before read as they did; the first list builds their
// summaries, and lists after it read the same from them.
TEST_F(VaultSummaries, FilesOfTheOldForm) {
  write_old_form("old", R"({"updated":4,"session":{"id":"old","title":"Before","messages":[{}]}})");
  write_old_form("noid", R"({"updated":5,"session":{"title":"x"}})");
  testing::write_file(vault_dir() / "plain.json",
                      R"({"updated":3,"session":{"id":"plain","model":"p"}})");
  // Ordered by stamp, 4 before 3. "noid" has the highest stamp, 5, but gives no entry.
  const std::vector<Meta> want{Meta{"old", "Before", std::nullopt, 4, 1},
                               Meta{"plain", "untitled", "p", 3, 0}};
  EXPECT_EQ(listed(), want);
  ASSERT_TRUE(summary("old"));
  EXPECT_EQ(summary("old")->meta, want[0]);
  EXPECT_EQ(summary("old")->size, fs::file_size(file("old")));
  ASSERT_TRUE(summary("noid"));  // remembered as having no entry
  EXPECT_FALSE(summary("noid")->meta);
  EXPECT_FALSE(fs::exists(summary_path(file("plain"))));  // no envelope to bind it to
  EXPECT_EQ(listed(), want);
  EXPECT_EQ((*load(dir_.path(), "old"))->at("title"), "Before");
}

// A summary that is not of the file beside it is ignored and replaced: the
// conversation wins.
TEST_F(VaultSummaries, OneThatDisagreesLosesToItsConversation) {
  ASSERT_TRUE(save(dir_.path(), session("a", R"({"title":"First"})"), 1));
  ASSERT_TRUE(save(dir_.path(), session("b", R"({"title":"Other","messages":[1]})"), 2));
  // Kept to be put back later. It opens under the right key and names the right conversation, but
  // the second save gave the file a new nonce, so it no longer matches.
  const std::string first_of_a = testing::read_file(summary_path(file("a")));
  ASSERT_TRUE(save(dir_.path(), session("a", R"({"title":"Second","messages":[1,2,3]})"), 3));
  const Meta a{"a", "Second", std::nullopt, 3, 3};
  const Meta b{"b", "Other", std::nullopt, 2, 1};

  struct Case {
    const char* what;
    std::function<void()> spoil;
  };
  const Case cases[] = {
      {"an earlier version's", [&] { testing::write_file(summary_path(file("a")), first_of_a); }},
      {"another conversation's",
       [&] {
         fs::copy_file(summary_path(file("b")), summary_path(file("a")),
                       fs::copy_options::overwrite_existing);
       }},
      {"the conversation rewritten without it",
       [&] {
         // Seals the same record again. The content is unchanged, but the new envelope has a nonce
         // of its own, which the summary left beside it does not carry.
         testing::write_file(file("a"), *seal(*key(), Record{3, session("a", R"({"title":"Second",
                                                                "messages":[1,2,3]})")}));
       }},
      {"not a summary", [&] { testing::write_file(summary_path(file("a")), "{}"); }},
      {"under another key",
       [&] {
         // Nonce and size are copied from the valid summary, so they match the file. The one thing
         // wrong is the key it was sealed under, and the title "Forged" must not reach the list.
         wallet::Key other(std::span<const std::uint8_t, 32>(common::Bytes(32, 1).data(), 32));
         testing::write_file(
             summary_path(file("a")),
             *seal_summary(other, Summary{summary("a")->nonce, summary("a")->size,
                                          Meta{"a", "Forged", std::nullopt, 9, 0}}));
       }},
  };
  for (const Case& c : cases) {
    // Each round starts from what the list in the round before repaired. The last case relies on
    // it, since it reads the current summary of "a" to copy its nonce and size.
    c.spoil();
    EXPECT_EQ(listed(), (std::vector<Meta>{a, b})) << c.what;
    ASSERT_TRUE(summary("a")) << c.what;
    EXPECT_EQ(summary("a")->meta, a) << c.what;
    EXPECT_EQ(summary("a")->size, fs::file_size(file("a"))) << c.what;
  }
}

// Writes cut short: a torn summary or a leftover temporary is ignored; a
// torn conversation is not hidden by the summary of its whole version.
TEST_F(VaultSummaries, TornWrites) {
  ASSERT_TRUE(save(dir_.path(), session("t", R"({"title":"Whole","messages":[1]})"), 5));
  const Meta whole{"t", "Whole", std::nullopt, 5, 1};
  const std::string summary_text = testing::read_file(summary_path(file("t")));
  // Nine bytes short, the envelope can no longer be read, so the list has to go back to the
  // conversation.
  testing::write_file(summary_path(file("t")), summary_text.substr(0, summary_text.size() - 9));
  testing::write_file(vault_dir() / "t.summary.tmp", summary_text.substr(0, 20));
  EXPECT_EQ(listed(), std::vector<Meta>{whole});
  // The rebuilt summary describes the same file and entry, so it has the same length as the one
  // that was torn.
  EXPECT_EQ(testing::read_file(summary_path(file("t"))).size(), summary_text.size());

  const std::string conversation = testing::read_file(file("t"));
  // Losing 30 bytes changes the file size, so the intact summary no longer matches. The list then
  // opens the conversation itself and finds that it is broken.
  testing::write_file(file("t"), conversation.substr(0, conversation.size() - 30));
  common::log::CapturedLines log;
  EXPECT_EQ(listed(), std::vector<Meta>{});
  EXPECT_TRUE(
      log.contains(common::log::Level::kWarn,
                   "[vault] skipping unreadable " + file("t").string() + ": JSON text ends early"));
  testing::write_file(file("t"), conversation);
  EXPECT_EQ(listed(), std::vector<Meta>{whole});
}

// The files of the vault folder by name, with their bytes.
std::map<std::string, std::string> files_in(const fs::path& dir) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::directory_iterator(dir))
    out[e.path().filename().string()] = testing::read_file(e.path());
  return out;
}

// Damage that keeps the length: the summary's nonce and size still match,
// so the list cannot see it until the conversation is opened. Once that
// fails, the file is kept aside under a new name and the list leaves it out.
TEST_F(VaultSummaries, ADamagedConversationLeavesTheListOnceItFailsToOpen) {
  ASSERT_TRUE(save(dir_.path(), session("ok", R"({"title":"Fine"})"), 1));
  const Meta ok{"ok", "Fine", std::nullopt, 1, 0};
  // Swaps one character for another that is also valid base64. The envelope still parses and keeps
  // its length, so nothing but decryption notices. Returns the damaged bytes for comparison with
  // the file set aside.
  const auto damage = [&] {
    std::string text = testing::read_file(file("d"));
    char& c = text[text.size() / 2];  // inside "ct"
    c = c == 'A' ? 'B' : 'A';
    testing::write_file(file("d"), text);
    return text;
  };
  std::vector<std::string> kept;
  for (int round = 0; round < 2; ++round) {  // the second aside file keeps the first
    SCOPED_TRACE(round);
    // In the second round this writes to a free place, because the failed load of the first round
    // moved the damaged file away.
    ASSERT_TRUE(save(dir_.path(), session("d", R"({"title":"Damaged","messages":[1,2]})"), 2));
    kept.push_back(damage());
    ASSERT_EQ(listed().size(), 2u);  // not yet seen

    common::log::CapturedLines log;
    auto opened = load(dir_.path(), "d");
    ASSERT_FALSE(opened);
    EXPECT_TRUE(opened.error().message().starts_with(
        "this conversation cannot be read: wallet decryption failed (wrong key or tampered "
        "file); its file is kept as d.json.unreadable."))
        << opened.error().message();
    EXPECT_EQ(listed(), std::vector<Meta>{ok});
    EXPECT_FALSE(load(dir_.path(), "d").value());  // gone from its place
    const std::string said = "[vault] set aside unreadable " + file("d").string() + " as d.json";
    const auto lines = log.lines();
    // The end of the new name is not fixed, so the line is matched by its beginning only.
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const auto& l) {
      return l.level == common::log::Level::kWarn && l.text.starts_with(said);
    }));
  }
  // Nothing was deleted: each damaged version is kept whole; no summary of
  // it is left.
  std::vector<std::string> aside;
  for (const auto& [name, bytes] : files_in(vault_dir())) {
    EXPECT_EQ(name.find("d.summary"), std::string::npos) << name;
    if (name.starts_with("d.json.unreadable."))
      aside.push_back(bytes);
  }
  // Files come in name order and the kept texts in order of rounds. Sorting both makes the
  // comparison independent of how the aside names are made.
  std::sort(aside.begin(), aside.end());
  std::sort(kept.begin(), kept.end());
  EXPECT_EQ(aside, kept);
}

// A list reads a conversation whole, then writes its summary; a delete in
// between must not leave that summary behind for a conversation that is
// gone (it would keep its title and count on disk).
TEST_F(VaultSummaries, AListRacingDeletesLeavesNoSummaryBehind) {
  std::atomic<bool> done{false};
  // Lists without pause until told to stop. The result is ignored, because files vanish under it
  // and what counts is what is left on disk.
  std::thread lister([&] {
    while (!done)
      (void)list(dir_.path());
  });
  // Long enough that reading one takes a while: the delete lands inside.
  std::string messages;
  for (int i = 0; i < 100000; ++i)
    messages += "1,";
  messages += "1";
  for (int i = 0; i < 100; ++i) {
    const std::string id = "r" + std::to_string(i);
    // Written without a summary, so a list that meets the file must read all of it and then write
    // one, which is the window the delete has to hit.
    write_old_form(
        id, R"({"updated":1,"session":{"id":")" + id + R"(","messages":[)" + messages + "]}}");
    // The pause cycles through nine steps from 0 to 4 milliseconds (500 × 8 microseconds), so
    // deletes land before, during and after the reading.
    std::this_thread::sleep_for(std::chrono::microseconds(500 * (i % 9)));
    ASSERT_TRUE(remove(dir_.path(), id));
  }
  done = true;
  lister.join();
  std::vector<std::string> left;
  for (const auto& [name, bytes] : files_in(vault_dir()))
    left.push_back(name);
  // Expects the folder to be entirely empty, so a leftover temporary would fail the test as well
  // as a summary.
  EXPECT_EQ(left, std::vector<std::string>{});
}

// All six share stamp 7, so sorting by stamp has nothing to go by and must leave the directory's
// order alone. An unstable sort could make equal entries change places between lists.
TEST_F(Vault, StableOrderForEqualStamps) {
  for (int i = 0; i < 6; ++i)
    ASSERT_TRUE(save(dir_.path(), session("s" + std::to_string(i)), 7));
  std::vector<std::string> directory_order;
  // The folder also holds a summary for each conversation, which must not be counted.
  for (const auto& e : fs::directory_iterator(vault_dir()))
    if (e.path().extension() == ".json")
      directory_order.push_back(e.path().stem().string());
  std::vector<std::string> listed;
  auto metas = list(dir_.path());
  ASSERT_TRUE(metas);
  for (const Meta& m : *metas)
    listed.push_back(m.id);
  EXPECT_EQ(listed, directory_order);
}

// A missing file reads as an empty array, and saving an empty array deletes the file, so "no file"
// and "nothing pending" are the same state. Null is not treated as empty: it is stored and read
// back as null. Saving an empty array again with no file there still succeeds.
TEST_F(Vault, PendingList) {
  EXPECT_EQ(*pending_load(dir_.path()), Json::array());
  Json pending = Json::parse(R"([{"id":"inv","amount":5}])");
  ASSERT_TRUE(pending_save(dir_.path(), pending));
  EXPECT_EQ(testing::mode_of(vault_dir() / "pending.enc"), 0600u);
  EXPECT_EQ(*pending_load(dir_.path()), pending);
  ASSERT_TRUE(pending_save(dir_.path(), nullptr));
  EXPECT_EQ(*pending_load(dir_.path()), Json(nullptr));
  ASSERT_TRUE(pending_save(dir_.path(), Json::array()));
  EXPECT_FALSE(fs::exists(vault_dir() / "pending.enc"));
  EXPECT_EQ(*pending_load(dir_.path()), Json::array());
  EXPECT_TRUE(pending_save(dir_.path(), Json::array()));
}

TEST(VaultKeyring, UnavailableKeyring) {
  testing::TempDir dir;
  testing::ScopedMemoryKeyring ring;
  internal::reset_key();
  ring->fail_open("no keyring");
  // A list needs the key even when there is nothing to list. The three calls after it do without:
  // there is no file to open, and an empty pending list has nothing to seal.
  EXPECT_EQ(list(dir.path()).error().message(), "no keyring");
  EXPECT_EQ(*pending_load(dir.path()), Json::array());
  EXPECT_TRUE(pending_save(dir.path(), Json::array()));
  EXPECT_FALSE(load(dir.path(), "none").value());
  EXPECT_EQ(save(dir.path(), session("a"), 1).error().message(), "no keyring");
  // The refused save asked for the key before it touched the disk, so not even the folder was
  // made.
  EXPECT_FALSE(fs::exists(dir.path() / "vault"));

  // The next operation asks the keyring again, and then keeps the key.
  ring->fail_open(std::nullopt);
  ASSERT_TRUE(list(dir.path()));
  ASSERT_TRUE(save(dir.path(), session("a"), 1));
  ring->fail_open("gone again");
  // The keyring fails again, yet the load works, because the key was cached by the list above.
  EXPECT_TRUE(load(dir.path(), "a"));
  // The keyring started out empty, so a key was made and stored, and the later operations used
  // that one instead of storing another.
  EXPECT_EQ(ring->stores(), 1);
  // There is no fixture here to do this. A key left in the cache would be used by the next test in
  // place of its own.
  internal::reset_key();
}

// The first save creates the data directory itself and "vault" inside it.
TEST_F(Vault, SaveIntoMissingDataDirectory) {
  fs::path data = dir_.path() / "not" / "yet";
  ASSERT_TRUE(save(data, session("first"), 1));
  EXPECT_EQ(testing::mode_of(data / "vault" / "first.json"), 0600u);
  // The sealed plaintext is the compact record, "updated" first.
  auto doc = common::JsonDocument::parse(testing::read_file(data / "vault" / "first.json"));
  ASSERT_TRUE(doc);
  // Decrypts by hand instead of calling load(), because parsing would hide the order of members
  // and any spaces between them.
  auto plain = wallet::decrypt(*key(), *wallet::read_envelope(doc->root()));
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->view(), R"({"updated":1,"session":{"id":"first"}})");
}

TEST(VaultWrite, NoParentAndMissingDirectories) {
  // A bare file name has no directory part, so there is nowhere to put the temporary, and it is
  // refused. Missing parent directories, on the other hand, are created.
  EXPECT_EQ(write_atomic("file.json", "x").error().message(), "vault path has no parent");
  testing::TempDir dir;
  fs::path target = dir.path() / "a" / "b" / "pending.enc";
  ASSERT_TRUE(write_atomic(target, "x"));
  EXPECT_EQ(testing::read_file(target), "x");
  // The temporary takes the target's stem plus ".json.tmp", so pending.enc is written through
  // pending.json.tmp. That is the name a conversation called "pending" uses too.
  EXPECT_FALSE(fs::exists(dir.path() / "a" / "b" / "pending.json.tmp"));
}

// A conversation called "pending" and the pending list share one temporary
// name; writes racing on it must each leave a complete file.
TEST_F(Vault, SharedTemporaryNameNeverMixesWrites) {
  std::string big_list = "[" + std::string(200000, ' ') + "1]";
  Json list_value = Json::parse(big_list);
  std::atomic<bool> failed{false};
  std::vector<std::thread> threads;
  // Threads 0 and 2 save the conversation, threads 1 and 3 the pending list, 20 times each, so 80
  // writes compete for one temporary name.
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20; ++i) {
        bool ok =
            t % 2 == 0
                ? save(dir_.path(),
                       session("pending", R"({"blob":")" + std::string(100000, 'x') + "\"}"), 1)
                      .has_value()
                : pending_save(dir_.path(), list_value).has_value();
        // A failed write counts as well: one writer renaming the temporary away under another
        // would show up here as an error. The flag is atomic because four threads may set it.
        if (!ok)
          failed = true;
      }
    });
  for (auto& th : threads)
    th.join();
  EXPECT_FALSE(failed);
  // Both files must open and hold their own kind of content, which would fail if bytes of one
  // write had ended up in the other's file.
  EXPECT_EQ(*pending_load(dir_.path()), list_value);
  EXPECT_EQ((*load(dir_.path(), "pending"))->at("id"), "pending");
}

}  // namespace
}  // namespace tolvenmark::vault
