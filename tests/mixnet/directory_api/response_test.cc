// Media types, charsets, the rate-limit check and the response pipeline.
#include <gtest/gtest.h>

#include "common/log.h"
#include "mixnet/directory_api/test_support.h"

namespace tolvenmark::mixnet::directory_api {
namespace {

using testing::Sample;
using Kind = HttpClientError::Kind;

// Takes a view with an explicit length, so bodies that contain zero bytes, such as the UTF-16
// cases, arrive whole.
common::Bytes bytes(std::string_view s) {
  return common::to_bytes(common::as_bytes(s));
}

HeaderMap typed(std::string content_type) {
  return {{"content-type", std::move(content_type)}};
}

// Builds a finished response without any network. A `body_error` can go along with a partial body,
// which is how the tests imitate a transfer that stopped midway.
Response response(std::uint16_t status,
                  HeaderMap headers,
                  std::string body,
                  std::optional<TransportError> body_error = std::nullopt) {
  return Response(status, std::move(headers), "https://api.test/v1/x", bytes(body),
                  std::move(body_error));
}

TEST(MediaType, Parsing) {
  // The type, the subtype and the parameter name are matched in lower case and the quotes are
  // removed, but the parameter value keeps its case. Code that compares charsets has to allow for
  // `UTF-8`.
  auto m = try_get_mime_type(typed("Application/JSON; Charset=\"UTF-8\""));
  ASSERT_TRUE(m);
  EXPECT_EQ(m->type, "application");
  EXPECT_EQ(m->subtype, "json");
  EXPECT_EQ(m->param("charset"), "UTF-8");
  // The part after the plus sign is split off as the suffix, so the subtype is `problem` and a
  // check for subtype `json` does not match.
  auto problem = try_get_mime_type(typed("application/problem+json"));
  EXPECT_EQ(problem->subtype, "problem");
  EXPECT_EQ(problem->suffix, "json");
  // No result is given for a missing header, a type without a slash, a parameter without a value,
  // or a non-ASCII byte. Parsing is all or nothing: `text/html` is not salvaged from the third
  // one.
  EXPECT_FALSE(try_get_mime_type({}));
  EXPECT_FALSE(try_get_mime_type(typed("json")));
  EXPECT_FALSE(try_get_mime_type(typed("text/html; charset")));
  EXPECT_FALSE(try_get_mime_type(typed("text/h\xC3\xA9ml")));
}

// Decoding gives text even for broken input: malformed bytes become U+FFFD. A byte order mark
// decides the encoding first, then the charset label, and UTF-8 serves when the label is absent or
// unknown.
TEST(DecodeAsText, CharsetsAndByteOrderMarks) {
  struct Case {
    std::string name;
    HeaderMap headers;
    std::string body;
    std::string want;
  };
  // The mark itself is left out of the text. The UTF-16 bodies are built with an explicit length
  // because a plain literal would end at its first zero byte. In the last case 0xC3 lacks its
  // second byte, so it alone is replaced and the bracket after it survives.
  const Case cases[] = {
      {"latin1 label", typed("text/plain; charset=iso-8859-1"), "caf\xE9", "caf\u00e9"},
      {"windows-1252 high range", typed("text/plain; charset=windows-1252"), "\x80", "\u20ac"},
      {"bom wins over label", typed("text/plain; charset=iso-8859-1"),
       "\xEF\xBB\xBF"
       "caf\xC3\xA9",
       "caf\u00e9"},
      {"no content type", {}, "caf\xC3\xA9", "caf\u00e9"},
      {"unknown label", typed("text/plain; charset=klingon"), "ok\xFF", "ok\uFFFD"},
      {"utf-16le bom",
       {},
       std::string("\xFF\xFE"
                   "h\0i\0",
                   6),
       "hi"},
      {"utf-16be bom", {}, std::string("\xFE\xFF\0h\0i", 6), "hi"},
      {"malformed utf-8", {}, "a\xC3(b", "a\uFFFD(b"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(decode_as_text(common::as_bytes(c.body), c.headers), c.want) << c.name;
}

// Status, marker and media type must all match. Each refused case changes one of them: a JSON
// body, status 429, or the marker in capitals. The charset parameter plays no part.
TEST(RateLimit, OnlyTheExactChallenge) {
  auto challenge = [](std::uint16_t status, std::string marker, std::string type) {
    return response(status,
                    {{"x-vercel-mitigated", std::move(marker)}, {"content-type", std::move(type)}},
                    "<html></html>");
  };
  EXPECT_TRUE(is_http_rate_limit_err(challenge(403, "challenge", "text/html; charset=utf-8")));
  EXPECT_FALSE(is_http_rate_limit_err(challenge(403, "challenge", "application/json")));
  EXPECT_FALSE(is_http_rate_limit_err(challenge(429, "challenge", "text/html")));
  EXPECT_FALSE(is_http_rate_limit_err(challenge(403, "CHALLENGE", "text/html")));
}

// Shows the order of the checks in `parse_response`. A declared length of zero is looked at before
// the status, so 200, 404 and 500 give the same kind; after that the status decides, and last the
// body is decoded.
TEST(ParseResponse, Classification) {
  TransportError broken;
  broken.cls = TransportError::Class::kBody;
  broken.text = "body broke off";
  struct Case {
    std::string name;
    Response response;
    Kind kind;
  };
  // An empty body without a declared length goes on to the decoder and fails there. A broken
  // transfer is a read failure under a success status but a request failure under an error status.
  // The four-byte binary body holds id 1, a name length of 1, the letter a, and one byte too many.
  Case cases[] = {
      {"empty 200", response(200, {{"content-length", "0"}}, ""), Kind::kEmptyResponse},
      {"empty 404", response(404, {{"content-length", "0"}}, ""), Kind::kEmptyResponse},
      {"empty 500", response(500, {{"content-length", "0"}}, ""), Kind::kEmptyResponse},
      {"404 with body", response(404, {{"content-length", "4"}}, "gone"), Kind::kNotFound},
      {"undeclared empty body", response(200, {}, ""), Kind::kResponseDecodeFailure},
      {"success body broke off", response(200, {}, "{", broken), Kind::kResponseReadFailure},
      {"error body broke off", response(500, {}, "x", broken), Kind::kRequestFailure},
      {"redirect that reached us", response(302, {}, "moved"), Kind::kEndpointFailure},
      {"trailing garbage", response(200, {}, R"({"id": 1, "name": "a"} x)"),
       Kind::kResponseDecodeFailure},
      {"duplicate field", response(200, {}, R"({"id": 1, "id": 2, "name": "a"})"),
       Kind::kResponseDecodeFailure},
      {"extra binary byte",
       response(200, typed("application/bincode"),
                std::string("\x01\x01"
                            "ax",
                            4)),
       Kind::kResponseDecodeFailure},
      {"binary marker 255", response(200, typed("application/bincode"), "\xFF"),
       Kind::kResponseDecodeFailure},
  };
  // The loop takes a mutable reference because the response is moved into the parser, so each case
  // can be used once.
  for (Case& c : cases) {
    auto got = parse_response<Sample>(std::move(c.response), false);
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().kind, c.kind) << c.name << ": " << got.error().message();
  }
}

// Looks at the text and content that a failed decode carries, which is what callers have for
// diagnosis once the response is used up.
TEST(ParseResponse, DecodeDetails) {
  auto extra = parse_response<Sample>(response(200, typed("application/bincode"),
                                               std::string("\x01\x01"
                                                           "ax",
                                                           4)),
                                      false);
  EXPECT_EQ(extra.error().text, "Slice had bytes remaining after deserialization");

  auto empty = parse_response<Sample>(response(200, typed("application/json"), ""), false);
  EXPECT_EQ(empty.error().content, "");

  auto utf16 = parse_response<Sample>(response(200, {},
                                               std::string("\xFF\xFE"
                                                           "x\0",
                                                           4)),
                                      false);
  // The error holds the decoded text, not the raw bytes: the four UTF-16 bytes become a single x,
  // without the byte order mark.
  EXPECT_EQ(utf16.error().content, "x");

  // Whitespace after the JSON value is accepted, while the classification test shows that another
  // character there is refused.
  auto spaced =
      parse_response<Sample>(response(200, {}, "{\"id\": 1, \"name\": \"a\"} \r\n\t"), false);
  ASSERT_TRUE(spaced);

  auto failing = parse_response<Sample>(response(503, typed("text/plain"), "down \xFF"), false);
  // An error body goes through the same lossy decoding, so a stray 0xFF cannot hide the server's
  // message or its status.
  EXPECT_EQ(failing.error().text, "down \uFFFD");
  EXPECT_EQ(failing.error().status, 503);

  // With `true` as the second argument a declared empty body is no longer turned away early. It
  // reaches the decoder, which still fails because an empty text is not a `Sample`.
  auto allowed = parse_response<Sample>(response(200, {{"content-length", "0"}}, ""), true);
  EXPECT_EQ(allowed.error().kind, Kind::kResponseDecodeFailure);
}

TEST(ParseResponse, MediaTypeChoiceAndFallbackLog) {
  common::log::CapturedLines lines;
  // The level has to admit debug output, or the captures would stay empty and the checks on log
  // text could not hold.
  common::log::init(common::log::Level::kTrace);
  const std::string json = R"({"id": 3, "name": "n"})";
  struct Case {
    HeaderMap headers;
    bool fallback;
  };
  // A missing content type counts as JSON without remark. Other types, even `problem+json`, are
  // logged as unrecognised and then still tried as JSON, so the good body is read in all four
  // cases.
  const Case cases[] = {
      {{}, false},
      {typed("Application/JSON; charset=utf-8"), false},
      {typed("application/problem+json"), true},
      {typed("text/plain"), true},
  };
  for (const Case& c : cases) {
    // A fresh capture for each case keeps lines of earlier cases out of the search. The check
    // after the loop uses the outer capture, so it relies on that one also receiving lines logged
    // while an inner capture is alive.
    common::log::CapturedLines one;
    auto got = parse_response<Sample>(response(200, c.headers, json), false);
    ASSERT_TRUE(got) << got.error().message();
    bool saw_fallback = false;
    for (const auto& l : one.lines())
      saw_fallback |= l.text.find("unrecognised mime type") != std::string::npos;
    EXPECT_EQ(saw_fallback, c.fallback);
  }
  EXPECT_TRUE(lines.contains(common::log::Level::kDebug,
                             "[directory_api] attempting to parse response as application/json"));

  // The bytes are id 5, name length 3, then the three letters. Here the content type selects the
  // binary reader, since this body is not JSON.
  auto binary = parse_response<Sample>(response(200, typed("application/bincode"),
                                                std::string("\x05\x03"
                                                            "abc",
                                                            5)),
                                       false);
  ASSERT_TRUE(binary);
  EXPECT_EQ(binary->id, 5u);
}

// A body that breaks off points to trouble with the host, so the client moves to its next URL. A
// body that arrives whole but does not decode leaves the index alone.
TEST(ParseResponse, ReadFailureRotatesTheClient) {
  // Two URLs are needed, because with a single one the index would have no other place to go.
  auto client = *ClientBuilder::new_with_urls(
                     {*Url::parse("https://api.test/"), *Url::parse("https://b.test/")})
                     ->build();
  TransportError broken;
  broken.cls = TransportError::Class::kBody;
  broken.text = "body broke off";
  // Both calls get the same status and the same body `{`; only the transport error differs. The
  // index is checked after each call, so the move from 0 to 1 can be pinned on the second.
  auto decode = client.parse_response<Sample>(response(200, {}, "{"), false);
  EXPECT_EQ(client.current_index(), 0u);
  auto read = client.parse_response<Sample>(response(200, {}, "{", broken), false);
  EXPECT_EQ(read.error().kind, Kind::kResponseReadFailure);
  EXPECT_EQ(client.current_index(), 1u);
  (void)decode;
}

}  // namespace
}  // namespace tolvenmark::mixnet::directory_api
