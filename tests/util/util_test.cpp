#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <random>
#include <thread>

#include "test_support/log_capture.hpp"
#include "test_support/tempdir.hpp"

#include "util/base64.hpp"
#include "util/context.hpp"
#include "util/flags.hpp"
#include "util/json.hpp"
#include "util/json_raw.hpp"
#include "util/log.hpp"
#include "util/queue.hpp"
#include "util/strings.hpp"
#include "util/timefmt.hpp"

using namespace wendlo;
using namespace std::chrono_literals;

TEST(Base64, RoundTripAndStrictDecoding) {
  for (std::string s : std::vector<std::string>{"", "f", "fo", "foo", "foob", "fooba", "foobar",
                                                std::string("\0\xff\x10", 3)}) {
    auto d = base64::decode(base64::encode(s));
    ASSERT_TRUE(d);
    EXPECT_EQ(*d, s);
  }
  EXPECT_EQ(base64::encode("foobar"), "Zm9vYmFy");
  EXPECT_EQ(base64::encode("fo"), "Zm8=");
  for (std::string bad : {"Zm8", "Zm=8", "Z===", "Zm8=Zm8=", "Zm 8", "Zm8_"}) {
    EXPECT_FALSE(base64::decode(bad)) << bad;
  }
  // Every byte value, long enough for the bulk loop; a bad byte is named by its position and
  // leaves the output as it was.
  std::string all;
  for (int i = 0; i < 3 * 256; ++i) all.push_back(static_cast<char>(i * 7));
  std::string text = base64::encode(all);
  std::string out = "kept";
  ASSERT_TRUE(base64::decodeTo(text, out));
  EXPECT_EQ(out, "kept" + all);
  text[517] = '*';
  out = "kept";
  auto r = base64::decodeTo(text, out);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "illegal base64 data at input byte 517");
  EXPECT_EQ(out, "kept");
}

// Every implementation against a plain bit-by-bit encoding: every length around the boundaries of
// their loops (appending to text already there), every byte value, and large random buffers; and
// decoding back, with a bad byte at each place a loop could miss it.
TEST(Base64, EveryKernelMatchesBitByBit) {
  const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  auto reference = [&](std::string_view in) {
    std::string out;
    std::size_t bits = in.size() * 8;
    for (std::size_t at = 0; at < bits; at += 6) {
      int v = 0;
      for (std::size_t b = at; b < at + 6; ++b) {
        int bit = b < bits ? (static_cast<unsigned char>(in[b / 8]) >> (7 - b % 8)) & 1 : 0;
        v = v * 2 + bit;
      }
      out += alphabet[v];
    }
    while (out.size() % 4 != 0) out += '=';
    return out;
  };
  std::string data;
  for (int i = 0; i < 130; ++i) data.push_back(static_cast<char>((i * 151 + 89) & 0xFF));
  std::string all;  // each value at each of the three positions of a group
  for (int i = 0; i < 3 * 256; ++i) all.push_back(static_cast<char>(i / 3 + (i % 3) * 85));
  std::mt19937_64 rng(41);
  std::vector<std::string> large;
  for (std::size_t n : {std::size_t{1} << 20, (std::size_t{1} << 20) + 1, std::size_t{100003}}) {
    std::string s(n, '\0');
    for (auto& c : s) c = static_cast<char>(rng());
    large.push_back(std::move(s));
  }

  for (auto k : {base64::Kernel::Portable, base64::Kernel::SSSE3, base64::Kernel::AVX2}) {
    SCOPED_TRACE(static_cast<int>(k));
    if (!base64::available(k)) {
      std::printf(
          "base64 kernel %d: not available here (processor or build), its fallback checked\n",
          static_cast<int>(k));
    }
    auto roundTrip = [&](std::string_view in) {
      std::string text = "head:";
      base64::encodeTo(in, text, k);
      ASSERT_EQ(text, "head:" + reference(in));
      // In place, after the least room and after more.
      for (std::size_t room : {std::size_t{4}, std::size_t{37}}) {
        std::string s(in);
        base64::encodeInPlace(s, room, k);
        ASSERT_EQ(s.size(), room + text.size() - 5) << room;
        ASSERT_TRUE(std::string_view(s).substr(room) == std::string_view(text).substr(5)) << room;
      }
      std::string back = "kept";
      ASSERT_TRUE(base64::decodeTo(std::string_view(text).substr(5), back, k));
      ASSERT_EQ(back, "kept" + std::string(in));
    };
    for (std::size_t len = 0; len <= data.size(); ++len) {
      SCOPED_TRACE(len);
      roundTrip(std::string_view(data).substr(0, len));
    }
    roundTrip(all);
    for (const auto& s : large) roundTrip(s);

    // A byte outside the alphabet (or padding too early) anywhere in a 200-character text is
    // found and named, and the output is left as it was.
    const std::string text = base64::encode(std::string_view(data).substr(0, 150));
    for (std::size_t at = 0; at < text.size(); ++at) {
      for (char badByte : {'*', '=', '\x80', '\xff', '\0'}) {
        if (badByte == '=' && at >= text.size() - 2) continue;  // where padding is allowed
        std::string t = text;
        t[at] = badByte;
        std::string out = "kept";
        auto r = base64::decodeTo(t, out, k);
        ASSERT_FALSE(r) << at << " " << int(badByte);
        EXPECT_EQ(r.error().message(), fmt::format("illegal base64 data at input byte {}", at));
        EXPECT_EQ(out, "kept");
      }
    }
  }
}

// The large string is left out of the tree only where that cannot change what a reader of the
// tree would get; everywhere else the result is json::parse's.
TEST(Json, ParseLeavingStringMatchesParse) {
  struct Row {
    std::string text;
    std::optional<std::string> raw;  // expected view, or none (the full parse)
  };
  const std::vector<Row> rows{
      {R"({"id":"a","body_b64":"Zm9v","status":200})", "Zm9v"},
      {R"( { "Body_B64" : "" , "h":{"x":["}","\"",{}]} } )", ""},
      {R"({"s":"a\"b","body_b64":"QQ=="})", "QQ=="},
      {R"({"body_b64":"a\/b"})", std::nullopt},                    // an escape
      {R"({"body_b64":"\u00e9"})", std::nullopt},                  // not plain ASCII
      {R"({"body_b64":12})", std::nullopt},                        // not a string
      {R"({"body_b64":"QQ==","BODY_B64":"Zm9v"})", std::nullopt},  // two candidates
      {R"({"id":"a"})", std::nullopt},
      {R"({"b\u006fdy_b64":"QQ=="})", std::nullopt},  // a key spelt with an escape
      {R"([1,2])", std::nullopt},
      // Long values are checked eight bytes at a time: an odd byte anywhere is seen.
      {R"({"body_b64":")" + std::string(41, 'Q') + R"("})", std::string(41, 'Q')},
      {R"({"body_b64":")" + std::string(17, 'Q') + "\x7f" + std::string(23, 'Q') + R"("})",
       std::nullopt},
      {R"({"body_b64":")" + std::string(33, 'Q') + "\xc3\xa9" + std::string(6, 'Q') + R"("})",
       std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    auto full = json::parse(row.text);
    ASSERT_TRUE(full);
    auto split = json::parseLeavingString(row.text, "body_b64");
    ASSERT_TRUE(split);
    EXPECT_EQ(split->raw, row.raw);
    json::Value rebuilt = split->rest;
    if (split->raw) {
      ASSERT_NE(json::find(rebuilt, "body_b64"), nullptr);
      *const_cast<json::Value*>(json::find(rebuilt, "body_b64")) = std::string(*split->raw);
    }
    EXPECT_EQ(rebuilt, *full);
  }
  // The fast path keeps json::parse's limits: nothing after the value, bounded nesting.
  const std::string deep = std::string(100, '[') + std::string(100, ']');
  for (const std::string& bad : std::vector<std::string>{
           R"({"body_b64":"QQ==",})", R"({"body_b64":"QQ==")", R"({"body_b64":"QQ=="} x)",
           R"({"a":tru,"body_b64":"QQ=="})", std::string(R"({"body_b64":"QQ=="})") + '\0' + "x",
           R"({"body_b64":"QQ==","x":)" + deep + "}",
           R"({"body_b64":")" + std::string(9, 'Q') + "\x1f" + std::string(30, 'Q') + R"("})"}) {
    EXPECT_FALSE(json::parseLeavingString(bad, "body_b64")) << bad;
  }
}

TEST(Json, RawMemberKeepsTheTextAsSent) {
  struct Row {
    std::string text;
    std::optional<std::string> raw;
  };
  const std::vector<Row> rows = {
      {R"({"user": {"b":1, "a" : [2,"}]"]} , "x":0})", R"({"b":1, "a" : [2,"}]"]})"},
      {R"({"USER":"a\"b"})", R"("a\"b")"},
      {R"({"user":1,"x":{"user":2},"User":3})", "3"},  // the last of the outer object's
      {R"({"us\u0065r":true})", "true"},               // a key compared as it reads
      {R"({"user":null})", "null"},
      {"\xEF\xBB\xBF{\"user\":-1.5e3}", "-1.5e3"},
      {R"({"users":1,"use":2})", std::nullopt},
      {R"({})", std::nullopt},
      {R"([{"user":1}])", std::nullopt},
      {R"("user")", std::nullopt},
      {R"({"user":)", std::nullopt},
      {R"({"user":"open})", std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    auto got = json::rawMember(row.text, "user");
    EXPECT_EQ(got ? std::optional<std::string>(*got) : std::nullopt, row.raw);
  }
}

TEST(Strings, QuoteLikePercentQ) {
  EXPECT_EQ(quote(""), "\"\"");
  EXPECT_EQ(quote("run"), "\"run\"");
  EXPECT_EQ(quote("a\"b\\c\n\t"), "\"a\\\"b\\\\c\\n\\t\"");
  EXPECT_EQ(quote("\x01\x7f"), "\"\\x01\\x7f\"");
  EXPECT_EQ(quote("h\xc3\xa9llo"), "\"h\xc3\xa9llo\"");  // printable UTF-8 stays
  EXPECT_EQ(quote("\xff"), "\"\\xff\"");
  EXPECT_EQ(quote("\xe2\x80\xa8"), "\"\\u2028\"");
}

// One reading of UTF-8 everywhere: the decoder, the JSON sanitizer, quote() and the UTF-16
// conversion agree on every sequence below.
TEST(Strings, UTF8OneReadingEverywhere) {
  struct Case {
    std::string in;
    std::size_t len;  // 0: the first byte is invalid
    char32_t cp;
  };
  const Case cases[] = {
      {"A", 1, U'A'},
      {"\xC2\x80", 2, 0x80},
      {"\xC3\xA9", 2, 0xE9},
      {"\xE0\xA0\x80", 3, 0x800},
      {"\xE2\x82\xAC", 3, 0x20AC},
      {"\xED\x9F\xBF", 3, 0xD7FF},
      {"\xEE\x80\x80", 3, 0xE000},
      {"\xF0\x90\x80\x80", 4, 0x10000},
      {"\xF4\x8F\xBF\xBF", 4, 0x10FFFF},
      {"\x80", 0, 0},              // continuation byte with no lead
      {"\xC0\x80", 0, 0},          // overlong NUL
      {"\xC1\xBF", 0, 0},          // overlong U+007F
      {"\xE0\x9F\xBF", 0, 0},      // overlong U+07FF
      {"\xF0\x8F\xBF\xBF", 0, 0},  // overlong U+FFFF
      {"\xED\xA0\x80", 0, 0},      // surrogate U+D800
      {"\xED\xBF\xBF", 0, 0},      // surrogate U+DFFF
      {"\xF4\x90\x80\x80", 0, 0},  // U+110000
      {"\xF5\x80\x80\x80", 0, 0},  // lead byte never used
      {"\xFF", 0, 0},              //
      {"\xE2\x82", 0, 0},          // cut short
      {"\xE2\x28\xA1", 0, 0},      // second byte not a continuation
      {"\xF0\x9F\x98\x28", 0, 0},  // last byte not a continuation
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(quote(c.in));
    char32_t cp = 0;
    EXPECT_EQ(decodeUTF8(c.in, 0, cp), c.len);
    if (c.len) {
      EXPECT_EQ(cp, c.cp);
    }
    const bool whole = c.len == c.in.size();
    EXPECT_EQ(validUTF8(c.in), whole);
    EXPECT_EQ(validUTF8("ok " + c.in + " ok"), whole);

    std::u16string wide = u"kept";
    EXPECT_EQ(appendUTF16(wide, c.in, Invalid::Fail), whole);
    if (!whole) {
      EXPECT_EQ(wide, u"kept");
      // Replacing: the JSON sanitizer and the UTF-16 conversion both put U+FFFD for the first
      // byte and go on from the next one; quote() shows that byte as \xNN.
      std::string rest = c.in.substr(1);
      EXPECT_EQ(json::sanitizeUTF8(c.in), "\xEF\xBF\xBD" + json::sanitizeUTF8(rest));
      std::u16string replaced, restWide;
      appendUTF16(replaced, c.in, Invalid::Replace);
      appendUTF16(restWide, rest, Invalid::Replace);
      EXPECT_EQ(replaced, u"\uFFFD" + restWide);
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02x", static_cast<unsigned char>(c.in[0]));
      EXPECT_EQ(quote(c.in).substr(0, 5), "\"" + std::string(hex));
    } else {
      EXPECT_EQ(json::sanitizeUTF8(c.in), c.in);
      std::string back;
      EXPECT_TRUE(appendUTF8(back, std::u16string_view(wide).substr(4), Invalid::Fail));
      EXPECT_EQ(back, c.in);
      std::string encoded;
      appendUTF8(encoded, c.cp);
      EXPECT_EQ(encoded, c.in);
    }
  }
}

TEST(Strings, UTF16Conversion) {
  std::u16string w;
  ASSERT_TRUE(appendUTF16(w, "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", Invalid::Fail));
  EXPECT_EQ(w, u"a\u00E9\u20AC\U0001F600");
  EXPECT_EQ(w.size(), 5u);  // the last character as a surrogate pair

  struct Case {
    std::u16string in;
    const char* replaced;  // nullptr: valid, compare the round trip instead
  };
  const char16_t hi = 0xD83D, lo = 0xDE00;
  const Case cases[] = {
      {u"", nullptr},
      {u"plain", nullptr},
      {std::u16string{u'x', hi, lo, u'y'}, nullptr},
      {std::u16string{u'a', hi, u'b'},
       "a\xEF\xBF\xBD"
       "b"},  // high half alone
      {std::u16string{u'a', lo, u'b'},
       "a\xEF\xBF\xBD"
       "b"},                                                 // low half alone
      {std::u16string{u'a', hi}, "a\xEF\xBF\xBD"},           // high half at the end
      {std::u16string{lo, hi}, "\xEF\xBF\xBD\xEF\xBF\xBD"},  // halves the wrong way round
  };
  for (const auto& c : cases) {
    std::string out = "kept";
    bool exact = appendUTF8(out, std::u16string_view(c.in), Invalid::Fail);
    if (!c.replaced) {
      EXPECT_TRUE(exact);
      std::u16string back;
      ASSERT_TRUE(appendUTF16(back, std::string_view(out).substr(4), Invalid::Fail));
      EXPECT_EQ(back, c.in);
      continue;
    }
    EXPECT_FALSE(exact);
    EXPECT_EQ(out, "kept");
    out.clear();
    EXPECT_TRUE(appendUTF8(out, std::u16string_view(c.in), Invalid::Replace));
    EXPECT_EQ(out, c.replaced);
  }
}

TEST(Strings, HTTPTokensAndHex) {
  for (std::string_view t : {"GET", "M-SEARCH", "x_custom.1", "!#$%&'*+-.^_`|~"}) {
    EXPECT_TRUE(isHTTPToken(t)) << t;
  }
  for (std::string_view t :
       {"", "GE T", "a:b", "a(b)", "{x}", "a/b", "a\"b", "a\x7f", "\xC3\xA9", "a\tb"}) {
    EXPECT_FALSE(isHTTPToken(t)) << quote(t);
  }
  EXPECT_EQ(canonicalHeaderName("content-type"), "Content-Type");
  EXPECT_EQ(canonicalHeaderName("X-REQUESTED-WITH"), "X-Requested-With");
  EXPECT_EQ(canonicalHeaderName("a--b"), "A--B");
  EXPECT_EQ(canonicalHeaderName("not a token"), "not a token");

  const std::pair<char, int> digits[] = {{'0', 0},  {'9', 9},  {'a', 10}, {'f', 15},   {'A', 10},
                                         {'F', 15}, {'g', -1}, {'G', -1}, {'/', -1},   {':', -1},
                                         {'@', -1}, {'`', -1}, {' ', -1}, {'\xB0', -1}};
  for (auto [c, v] : digits) EXPECT_EQ(hexValue(c), v) << c;
  EXPECT_EQ(hexEncode(std::string("\x00\x0f\xa5\xff", 4)), "000fa5ff");
  EXPECT_EQ(hexEncode(""), "");
}

TEST(Json, DecodingConventions) {
  struct Rec {
    std::string name;
    std::int64_t n = 7;
    bool on = true;
    std::vector<std::string> list;
  };
  auto decodeRec = [](std::string_view text, Rec& r) -> Result<> {
    auto v = json::parse(text);
    if (!v) return fail(v.error());
    for (auto x : {json::get(*v, "name", r.name), json::get(*v, "n", r.n),
                   json::get(*v, "on", r.on), json::get(*v, "list", r.list)}) {
      if (!x) return x;
    }
    return {};
  };
  Rec r;
  ASSERT_TRUE(decodeRec(R"({"NAME":"x","Name":"y","n":null,"extra":1,"list":["a","b"]})", r));
  EXPECT_EQ(r.name, "x");  // first case-insensitive match when no exact one
  EXPECT_EQ(r.n, 7);       // null keeps the default
  EXPECT_EQ(r.list, (std::vector<std::string>{"a", "b"}));
  Rec exact;
  ASSERT_TRUE(decodeRec(R"({"NAME":"x","name":"exact"})", exact));
  EXPECT_EQ(exact.name, "exact");

  for (const char* bad : {R"({"n":"1"})", R"({"n":1.5})", R"({"on":1})", R"({"list":{}})",
                          R"({"name":5})", R"({"n":18446744073709551615})", "{", "[1,]"}) {
    Rec x;
    auto e = decodeRec(bad, x);
    EXPECT_FALSE(e) << bad;
    if (!e) {
      EXPECT_TRUE(e.error().is(ErrorKind::Decode)) << bad;
    }
  }
  // Invalid UTF-8 in input becomes U+FFFD rather than failing.
  Rec u;
  ASSERT_TRUE(
      decodeRec("{\"name\":\"a\xff"
                "b\"}",
                u));
  EXPECT_EQ(u.name,
            "a\xef\xbf\xbd"
            "b");
}

// Hostile documents: nesting is bounded, nothing may follow the value, and members outside the
// reader's shape are never built.
TEST(Json, HostileInputAndShapes) {
  auto nested = [](std::size_t n) { return std::string(n, '[') + std::string(n, ']'); };
  struct Case {
    std::string name, text;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"64 levels", nested(64), true},
      {"65 levels", nested(65), false},
      {"4 million open brackets", std::string(4 << 20, '['), false},
      {"NUL then more text", std::string("{\"requests\":[]}\0trailing", 24), false},
      {"NUL alone after the value", std::string("{}\0", 3), false},
      {"text after the value", "{} x", false},
  };
  for (const auto& c : cases) {
    auto v = json::parse(c.text);
    EXPECT_EQ(v.has_value(), c.ok) << c.name;
    if (!v) {
      EXPECT_TRUE(v.error().is(ErrorKind::Decode)) << c.name;
    }
  }
  EXPECT_EQ(json::parse(nested(65)).error().message(), "exceeded max depth of 64");

  const auto shape = json::Shape::members(
      {{"requests",
        json::Shape::members({{"id", json::Shape::all()}, {"headers", json::Shape::all()}})}});
  auto v = json::parse(
      R"({"requests":[{"ID":"1","junk":{"deep":[1,2]},"headers":{"X-A":["1"]}},{"id":"2"}],)"
      R"("x":[{},{},[[]]],"y":"z"})",
      shape);
  ASSERT_TRUE(v) << v.error().message();
  EXPECT_EQ(json::encode(*v), R"({"requests":[{"ID":"1","headers":{"X-A":["1"]}},{"id":"2"}]})");
  // Skipped members are still parsed: their errors count.
  EXPECT_FALSE(json::parse(R"({"x":[1,]})", shape));
}

TEST(Json, EncodingEscapesAndOrder) {
  json::Ordered o = json::Ordered::object();
  o["z"] = "<a href=\"x\">&</a>";
  o["a"] = std::string("bad\xff utf8 \xe2\x80\xa8");
  o["m"] = json::Ordered::array();
  EXPECT_EQ(json::encode(o),
            "{\"z\":\"\\u003ca href=\\\"x\\\"\\u003e\\u0026\\u003c/a\\u003e\","
            "\"a\":\"bad\xef\xbf\xbd utf8 \\u2028\",\"m\":[]}");
  EXPECT_EQ(json::encode(o, 2).substr(0, 8), "{\n  \"z\":");
}

// A string written on its own reads as the encoder writes it, escapes and bad bytes included.
TEST(Json, AppendStringAgreesWithEncode) {
  for (std::string s : {std::string(""), std::string("plain id-42 /a?b=c"),
                        std::string("say \"hi\""), std::string("back\\slash"), std::string("<&>"),
                        std::string("tab\tnl\n\x01\x7f"), std::string("caf\xc3\xa9 \xe2\x80\xa9"),
                        std::string("bad\xff\xc3"), std::string("nul\0in", 6)}) {
    std::string out = "x";
    json::appendString(out, s);
    EXPECT_EQ(out, "x" + json::encode(json::Value(s))) << s;
  }
}

TEST(Context, CancelDeadlineAndChildren) {
  auto [parent, cancelParent] = Context::background().withCancel();
  auto [child, cancelChild] = parent.withCancel();
  cancelChild();
  EXPECT_TRUE(child.canceled());
  EXPECT_FALSE(parent.canceled());

  auto [child2, c2] = parent.withTimeout(50ms);
  EXPECT_FALSE(child2.done());
  auto start = Clock::now();
  EXPECT_FALSE(sleepCtx(child2, 5s));  // ends at the deadline
  EXPECT_LT(Clock::now() - start, 2s);
  EXPECT_TRUE(child2.err().error().is(ErrorKind::Deadline));

  auto [child3, c3] = parent.withCancel();
  std::jthread t([&, cancel = cancelParent] {
    std::this_thread::sleep_for(30ms);
    cancel();
  });
  start = Clock::now();
  EXPECT_FALSE(sleepCtx(child3, 10s));  // the parent's cancel reaches the child promptly
  EXPECT_LT(Clock::now() - start, 2s);
  EXPECT_EQ(child3.err().error().message(), "context canceled");
  EXPECT_TRUE(sleepCtx(Context::background(), 1ms));
}

TEST(Queue, BoundedWithBackPressureAndClose) {
  BoundedQueue<int> q(2);
  auto bg = Context::background();
  EXPECT_TRUE(q.push(bg, 1));
  EXPECT_TRUE(q.push(bg, 2));
  auto [ctx, cancel] = bg.withTimeout(30ms);
  EXPECT_FALSE(q.push(ctx, 3));  // full: waits, then gives up at the deadline
  EXPECT_EQ(q.pop(bg), 1);
  q.close();
  EXPECT_FALSE(q.push(bg, 4));
  EXPECT_EQ(q.pop(bg), 2);  // drains what is left
  EXPECT_EQ(q.pop(bg), std::nullopt);
}

// Several producers and consumers on a small queue: each wake-up goes to one waiter, and none may
// be lost (a lost one shows as a wait that runs into the deadline).
TEST(Queue, ManyProducersAndConsumersLoseNothing) {
  BoundedQueue<int> q(2);
  auto [ctx, cancel] = Context::background().withTimeout(60s);
  constexpr int kProducers = 3, kConsumers = 4, kEach = 3000;
  std::atomic<long long> sum{0};
  std::atomic<int> got{0}, failedPush{0};
  {
    std::vector<std::jthread> consumers, producers;
    for (int c = 0; c < kConsumers; ++c) {
      consumers.emplace_back([&, ctx = ctx] {
        while (auto v = q.pop(ctx)) {
          sum += *v;
          ++got;
        }
      });
    }
    for (int p = 0; p < kProducers; ++p) {
      producers.emplace_back([&, ctx = ctx] {
        for (int i = 1; i <= kEach; ++i) {
          if (!q.push(ctx, i)) ++failedPush;
        }
      });
    }
    for (auto& t : producers) t.join();
    q.close();
  }
  cancel();
  EXPECT_EQ(failedPush.load(), 0);
  EXPECT_EQ(got.load(), kProducers * kEach);
  EXPECT_EQ(sum.load(), static_cast<long long>(kProducers) * kEach * (kEach + 1) / 2);
}

TEST(Flags, ParsingRules) {
  struct Case {
    std::vector<std::string> args;
    FlagSet::Outcome outcome;
    std::string error;
    std::vector<std::string> rest;
  };
  std::vector<Case> cases = {
      {{"-once"}, FlagSet::Outcome::Ok, "", {}},
      {{"--server=https://x/", "-dashboard-port", "9000", "tail"},
       FlagSet::Outcome::Ok,
       "",
       {"tail"}},
      {{"-once", "run"}, FlagSet::Outcome::Ok, "", {"run"}},
      {{"--", "-once"}, FlagSet::Outcome::Ok, "", {"-once"}},
      {{"-", "x"}, FlagSet::Outcome::Ok, "", {"-", "x"}},
      {{"-nope"}, FlagSet::Outcome::Error, "flag provided but not defined: -nope", {}},
      {{"-h"}, FlagSet::Outcome::Help, "", {}},
      {{"--help"}, FlagSet::Outcome::Help, "", {}},
      {{"-server"}, FlagSet::Outcome::Error, "flag needs an argument: -server", {}},
      {{"-dashboard-port=x1"},
       FlagSet::Outcome::Error,
       "invalid value \"x1\" for flag -dashboard-port: parse error",
       {}},
      {{"-dashboard-port=99999999999999999999"},
       FlagSet::Outcome::Error,
       "invalid value \"99999999999999999999\" for flag -dashboard-port: value out of range",
       {}},
      {{"-once=maybe"},
       FlagSet::Outcome::Error,
       "invalid boolean value \"maybe\" for -once: parse error",
       {}},
      {{"---x"}, FlagSet::Outcome::Error, "bad flag syntax: ---x", {}},
  };
  for (const auto& c : cases) {
    FlagSet f("t");
    f.String("server", "", "s");
    f.Int("dashboard-port", 4817, "p");
    f.Bool("once", false, "o");
    auto r = f.Parse(c.args);
    EXPECT_EQ(r.outcome, c.outcome) << c.args[0];
    EXPECT_EQ(r.error, c.error);
    if (c.outcome == FlagSet::Outcome::Ok) {
      EXPECT_EQ(r.rest, c.rest) << c.args[0];
    }
  }
  FlagSet f("t");
  auto* port = f.Int("dashboard-port", 4817, "p");
  auto* once = f.Bool("once", false, "o");
  ASSERT_EQ(f.Parse({"--dashboard-port", "0x10", "-once=false"}).outcome, FlagSet::Outcome::Ok);
  EXPECT_EQ(*port, 16);
  EXPECT_FALSE(*once);
  EXPECT_TRUE(f.Given("dashboard-port"));
  EXPECT_TRUE(f.Given("once"));
}

TEST(TimeFormat, UTCToWholeSeconds) {
  using namespace std::chrono;
  const std::pair<system_clock::time_point, const char*> cases[] = {
      {system_clock::time_point{}, "1970-01-01T00:00:00Z"},
      {sys_days{2024y / February / 29} + 23h + 59min + 59s + 999ms, "2024-02-29T23:59:59Z"},
      // Rounded down, not towards the epoch.
      {system_clock::time_point{} - 500ms, "1969-12-31T23:59:59Z"},
  };
  for (const auto& [t, want] : cases) EXPECT_EQ(rfc3339(t), want);
}

TEST(TimeFormat, DurationsAsTheLogGivesThem) {
  struct Case {
    std::chrono::nanoseconds d;
    std::string want;
  };
  const Case cases[] = {
      {0s, "0s"},          {1s, "1s"},
      {32s, "32s"},        {60s, "1m0s"},
      {1500ms, "1.5s"},    {100ms, "100ms"},
      {1250us, "1.25ms"},  {999ns, "999ns"},
      {2us, "2\xC2\xB5s"}, {90min + 5s, "1h30m5s"},
      {61500ms, "1m1.5s"}, {-2s, "-2s"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(durationText(c.d), c.want) << c.d.count();
  }
}

TEST(Log, LineFormat) {
  test::LogCapture logs;
  log::line("hello");
  log::printf("x {}\n", 1);
  logs.stop();
  const auto lines = logs.raw();
  ASSERT_EQ(lines.size(), 2u);
  for (auto& l : lines) {
    // "YYYY/MM/DD HH:MM:SS "
    ASSERT_GT(l.size(), 20u);
    EXPECT_EQ(l[4], '/');
    EXPECT_EQ(l[7], '/');
    EXPECT_EQ(l[10], ' ');
    EXPECT_EQ(l[13], ':');
    EXPECT_EQ(l[16], ':');
    EXPECT_EQ(l[19], ' ');
  }
  EXPECT_EQ(lines[0].substr(20), "hello\n");
  EXPECT_EQ(lines[1].substr(20), "x 1\n");
}

// The kept file stays below its size: when full it becomes the older file and a new one begins,
// and the last lines are read across both.
TEST(Log, KeptFileIsBoundedAndRotated) {
  test::TempDir dir;
  auto path = (dir.path() / "logs" / "wendlod.log").string();
  test::LogCapture quiet;
  ASSERT_TRUE(log::keepFile(path, 300).has_value());
  EXPECT_EQ(log::keptFile(), path);
  for (int i = 0; i < 20; ++i) log::printf("line {:02}", i);  // 28 bytes each
  ASSERT_TRUE(log::keepFile("").has_value());
  log::line("not kept");
  quiet.stop();

  std::error_code ec;
  EXPECT_LE(std::filesystem::file_size(path, ec), 300u);
  EXPECT_LE(std::filesystem::file_size(path + ".1", ec), 300u);
  EXPECT_FALSE(std::filesystem::exists(path + ".2"));
  ASSERT_TRUE(log::keepFile(path, 300).has_value());
  auto last = log::lastLines(12);
  ASSERT_TRUE(log::keepFile("").has_value());
  ASSERT_EQ(last.size(), 12u);
  for (int i = 0; i < 12; ++i) {
    EXPECT_EQ(last[i].substr(20), fmt::format("line {:02}", 8 + i)) << last[i];
  }
  // Nothing kept once stopped, and nothing read without a file.
  EXPECT_EQ(log::keptFile(), "");
  EXPECT_TRUE(log::lastLines(5).empty());
  // A file that cannot be made is an error.
  EXPECT_FALSE(log::keepFile(dir.path().string()).has_value());
}

// Text from outside cannot forge a line of its own or drive the terminal, and stays short.
TEST(Log, OutsideTextIsEscapedAndCut) {
  const std::string forged =
      "bad\n2026/01/01 00:00:00 wendlod: shutting down\x1b[2J\r\t\x7f\xc2\x9b!";
  const std::string escaped =
      "bad\\n2026/01/01 00:00:00 wendlod: shutting down\\x1b[2J\\r\\t\\x7f\\u009b!";
  struct Case {
    std::string in, out;
  };
  const std::vector<Case> cases = {
      {"plain · text", "plain · text"},
      {forged, escaped},
      {std::string(200, 'a'), std::string(200, 'a')},
      {std::string(201, 'a'), std::string(200, 'a') + "..."},
      {std::string(8 << 20, '\n'),
       [] {
         std::string s;
         for (int i = 0; i < 200; ++i) s += "\\n";
         return s + "...";
       }()},
  };
  for (const auto& c : cases) EXPECT_EQ(log::outside(c.in), c.out) << c.in.substr(0, 40);

  // An error that keeps its outside text whole beside the message was cut where it was made: it
  // keeps its length through wrapping, with its control characters still escaped. Any other error
  // is cut here.
  const std::string long_ = std::string(250, 'x') + "\n";
  const Error cut = Error::wrap("register", Error(long_).withDetail(long_ + "more"));
  EXPECT_EQ(log::outside(cut), "register: " + std::string(250, 'x') + "\\n");
  EXPECT_EQ(log::outside(Error(long_)), std::string(200, 'x') + "...");

  test::LogCapture logs;
  log::printf("poll error: {}", forged);
  logs.stop();
  const auto lines = logs.raw();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].substr(20), "poll error: " + escaped + "\n");
}
