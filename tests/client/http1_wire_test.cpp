/*
 * Checks the HTTP/1.1 text layer from both ends: plain_target decides whether a URL can be handled
 * here, request_head turns the resulting target into request bytes, and ResponseParser turns
 * response bytes into status, headers and body. The first two return an empty optional for input
 * they leave to libcurl. The parser tests go through parse or parse_cut, which cut the input and
 * hand the pieces to parse_pieces; that carries untaken bytes forward and returns a Parsed
 * snapshot. Two of the tests compare snapshots of the same bytes cut in different ways, because
 * the result must not depend on where a read happens to end.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "client/http1_wire.hpp"
#include "client/http_types.hpp"

namespace corvane::client::http1 {
namespace CORVANE_UNITY_ID {

// A head larger than the first room made for it: every field added before the text grew must read back whole.
TEST(HeaderMapGrowth, FieldsAddedPastTheFirstRoomKeepEveryEarlierField) {
  HeaderMap h;
  std::vector<gateway::HttpHeader> want;
  for (int i = 0; i < 40; ++i) {
    const std::string name = "X-Field-" + std::to_string(i);
    // Value lengths run from 17 to 524 bytes, 10820 in total over the 40 fields, so the text has
    // to grow while earlier fields are already stored. The changing letter shows up a field that
    // reads back from the wrong place.
    const std::string value(static_cast<std::size_t>(17 + i * 13), static_cast<char>('a' + i % 26));
    h.add(name, value);
    // The expected name is in lower case although the field was added as X-Field-, since the map
    // lowers names as they are added.
    want.push_back({"x-field-" + std::to_string(i), value});
  }
  EXPECT_EQ(h.entries(), want);
}

// The address loses the brackets of an IPv6 literal while the authority keeps them, as the first
// is for connecting and the second for the Host line. A missing path becomes "/", also in front of
// a bare query, so "?q" gives "/?q". Dots inside a longer segment, as in "/a..b/.x/", are ordinary
// characters and stay.
TEST(PlainTarget, SimpleHttpUrlsToAnAddress) {
  struct Case {
    const char* url;
    const char* address;
    std::uint16_t port;
    const char* authority;
    const char* path;
  };
  const std::vector<Case> cases = {
      {"http://127.0.0.1:8080/v1/chat/completions?x=1&y=%20", "127.0.0.1", 8080, "127.0.0.1:8080",
       "/v1/chat/completions?x=1&y=%20"},
      {"http://127.0.0.1", "127.0.0.1", 80, "127.0.0.1", "/"},
      {"http://10.0.0.2:80/v1", "10.0.0.2", 80, "10.0.0.2", "/v1"},  // the default port stays out of Host
      {"http://127.0.0.1:9?q", "127.0.0.1", 9, "127.0.0.1:9", "/?q"},
      {"http://[::1]:3000/v1/", "::1", 3000, "[::1]:3000", "/v1/"},
      {"http://[::1]", "::1", 80, "[::1]", "/"},
      {"http://127.0.0.1:8080/a..b/.x/", "127.0.0.1", 8080, "127.0.0.1:8080", "/a..b/.x/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    const auto t = plain_target(c.url);
    ASSERT_TRUE(t);
    EXPECT_EQ(t->address, c.address);
    EXPECT_EQ(t->port, c.port);
    EXPECT_EQ(t->authority, c.authority);
    EXPECT_EQ(t->path, c.path);
  }
}

// An empty result means the URL needs work that is not done here: TLS, name lookup, credentials,
// dropping a fragment, escaping, or resolving "." and ".." segments. Unusual spellings of an
// address, such as 127.1 or a leading zero, are turned down too rather than interpreted. Port
// 65536 is one more than 16 bits can hold, and port 0 is refused as well.
TEST(PlainTarget, LeavesEverythingElseToLibcurl) {
  for (const char* url :
       {"https://127.0.0.1/", "HTTP://127.0.0.1/", "http://localhost:8080/", "http://example.com/",
        "http://user:pw@127.0.0.1/", "http://127.0.0.1/a#frag", "http://127.0.0.1/a b", "http://127.0.0.1/\xc3\xa9",
        "http://127.0.0.1/../etc", "http://127.0.0.1/a/./b", "http://127.0.0.1/a/..", "http://127.1/",
        "http://0127.0.0.1/", "http://[::0001]/", "http://[fe80::1%25eth0]/", "http://[::1/", "http://127.0.0.1:/",
        "http://127.0.0.1:0/", "http://127.0.0.1:65536/", "http://127.0.0.1:80a/", "http://127.0.0.1\\x/",
        "http:///path", "http://", ""}) {
    EXPECT_FALSE(plain_target(url)) << url;
  }
}

TEST(RequestHead, WritesWhatLibcurlWrites) {
  const auto target = *plain_target("http://127.0.0.1:8080/v1/chat?k=v");
  // The order of the lines is part of the check: Host and Accept first, then the caller's fields
  // in their own order and spelling, then accept-encoding and the length. The 7 is the body size
  // passed in, and an empty value is written as "x-empty:" with no space after the colon.
  EXPECT_EQ(*request_head("POST", target,
                          {{"authorization", "Bearer k"}, {"x-empty", ""}, {"Content-Type", "application/json"}}, 7,
                          "gzip, br"),
            "POST /v1/chat?k=v HTTP/1.1\r\nHost: 127.0.0.1:8080\r\nAccept: */*\r\nauthorization: Bearer k\r\n"
            "x-empty:\r\nContent-Type: application/json\r\naccept-encoding: gzip, br\r\nContent-Length: 7\r\n\r\n");
  // A GET carries no length; a caller's Accept replaces ours; a POST with no type of its own gets libcurl's.
  EXPECT_EQ(*request_head("GET", target, {{"accept", "application/json"}}, 0, ""),
            "GET /v1/chat?k=v HTTP/1.1\r\nHost: 127.0.0.1:8080\r\naccept: application/json\r\n\r\n");
  // A POST states its length even when the body is empty, and the default type comes after the
  // length.
  EXPECT_EQ(*request_head("POST", target, {}, 0, ""),
            "POST /v1/chat?k=v HTTP/1.1\r\nHost: 127.0.0.1:8080\r\nAccept: */*\r\nContent-Length: 0\r\n"
            "Content-Type: application/x-www-form-urlencoded\r\n\r\n");
  // Here a method other than POST has a body of two bytes: it gets a Content-Length but no default
  // Content-Type.
  EXPECT_EQ(*request_head("DELETE", target, {}, 2, ""),
            "DELETE /v1/chat?k=v HTTP/1.1\r\nHost: 127.0.0.1:8080\r\nAccept: */*\r\nContent-Length: 2\r\n\r\n");
}

TEST(RequestHead, HeadersThatTouchFramingGoToLibcurl) {
  const auto target = *plain_target("http://127.0.0.1:8080/");
  for (const char* name : {"Host", "content-length", "Transfer-Encoding", "connection", "Expect", "upgrade", "TE",
                           "keep-alive"}) {
    // One such field is enough to give up the whole head. Letter case does not matter, as the list
    // mixes "Host" with "content-length".
    EXPECT_FALSE(request_head("POST", target, {{name, "x"}}, 0, "")) << name;
  }
  // Names of the same lengths as those are the caller's own, sent as given.
  for (const char* name : {"tx", "hose", "expend", "upgrad3", "connectiox", "keep-alivf", "content-lengtx",
                           "transfer-encodinx"}) {
    // Each name keeps the length of a reserved one and differs in a letter or so, which catches a
    // check that looks at the length or the first letters only.
    EXPECT_TRUE(request_head("POST", target, {{name, "x"}}, 0, "")) << name;
  }
  // Accept and Content-Type are known in any case; a near miss leaves ours in place.
  EXPECT_EQ(*request_head("POST", target, {{"ACCEPT", "a"}, {"CONTENT-TYPE", "t"}}, 0, ""),
            "POST / HTTP/1.1\r\nHost: 127.0.0.1:8080\r\nACCEPT: a\r\nCONTENT-TYPE: t\r\nContent-Length: 0\r\n\r\n");
  // Since "accepx" and "content-typf" are not the known names, they are sent as extra fields and
  // the default Accept and Content-Type are still written.
  EXPECT_EQ(*request_head("POST", target, {{"accepx", "a"}, {"content-typf", "t"}}, 0, ""),
            "POST / HTTP/1.1\r\nHost: 127.0.0.1:8080\r\nAccept: */*\r\naccepx: a\r\ncontent-typf: t\r\n"
            "Content-Length: 0\r\nContent-Type: application/x-www-form-urlencoded\r\n\r\n");
  // CONNECT takes a different kind of target, a method with a space would break the request line
  // apart, and an empty one leaves nothing to send. None of them gives a head.
  EXPECT_FALSE(request_head("CONNECT", target, {}, 0, ""));
  EXPECT_FALSE(request_head("BAD METHOD", target, {}, 0, ""));
  EXPECT_FALSE(request_head("", target, {}, 0, ""));
}

// What a parser run left behind, in a form that can be compared. When feed itself reports an
// error, only error and the body so far are filled in and the rest keep these defaults, so two
// runs that fail there agree on status 0 and no headers. An error at the end of input still copies
// the parser's state.
struct Parsed {
  std::uint16_t status = 0;
  std::vector<gateway::HttpHeader> headers;
  std::string body;
  bool done = false;
  bool keep_alive = false;
  // Bytes after the end of the response that the parser did not take, wherever the input was cut.
  std::size_t left_over = 0;
  bool error = false;
};

// Feeds `pieces` in order the way the client does (keeping what was not taken), then ends the input when `eof`.
Parsed parse_pieces(const std::vector<std::string_view>& pieces, bool eof, bool head_only = false) {
  ResponseParser p(head_only);
  Parsed out;
  std::string unparsed;
  boost::system::error_code ec;
  for (std::size_t i = 0; i < pieces.size() && !p.done(); ++i) {
    // The parser may take less than it is given, for instance half a line, so each call sees the
    // untaken rest followed by the new piece.
    unparsed.append(pieces[i]);
    const auto taken = p.feed(unparsed, out.body, ec);
    if (ec) {
      out.error = true;
      return out;
    }
    // Only the bytes reported as taken are dropped. Dropping more would lose input, and dropping
    // fewer would feed the same bytes twice.
    unparsed.erase(0, taken);
    if (p.done()) {
      out.left_over = unparsed.size();
      // Pieces that were never fed count as well, which makes the number independent of the cuts.
      // With a two-byte body followed by "HTTP/1.1", a whole read leaves 8 bytes in unparsed,
      // while single-byte pieces leave 0 there and 8 in later pieces.
      for (std::size_t rest = i + 1; rest < pieces.size(); ++rest) out.left_over += pieces[rest].size();
    }
  }
  // A finished response has no use for the end of input. For an unfinished one it either completes
  // a body that runs to the close or is an error.
  if (eof && !p.done()) {
    p.end_of_input(ec);
    if (ec) out.error = true;
  }
  out.status = p.status();
  out.headers = p.headers().entries();
  out.done = p.done();
  out.keep_alive = p.keep_alive();
  return out;
}

// Feeds `wire` in pieces of `step` bytes, then ends the input when `eof`.
Parsed parse(std::string_view wire, std::size_t step, bool eof, bool head_only = false) {
  std::vector<std::string_view> pieces;
  // The step must not be zero unless the wire is empty, or pos would never advance. An empty wire
  // gives no pieces, so the outcome then rests on end_of_input alone.
  for (std::size_t pos = 0; pos < wire.size(); pos += step) pieces.push_back(wire.substr(pos, step));
  return parse_pieces(pieces, eof, head_only);
}

TEST(ResponseParser, FramingsWholeAndByteByByte) {
  struct Case {
    const char* name;
    std::string wire;
    bool eof;
    std::uint16_t status;
    std::string body;
    bool keep_alive;
    // Set for the answer to a HEAD request: the head may announce 99 bytes, yet none follow and
    // the response is done at the blank line.
    bool head_only = false;
  };
  // In the chunked case the sizes are hexadecimal: 3 gives "abc" and 10 gives sixteen bytes, 19 in
  // all, with the extension and the trailer left out of the body. Only the "to the end" case needs
  // eof, as nothing in its head tells where the body stops; for the same reason its connection
  // cannot be kept.
  const std::vector<Case> cases = {
      {"length", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nX-A: b\r\n\r\nhello", false, 200, "hello", true},
      {"chunked", "HTTP/1.1 201 Created\r\nTransfer-Encoding: chunked\r\n\r\n3;ext=1\r\nabc\r\n10\r\n0123456789abcdef"
                  "\r\n0\r\nx-trailer: t\r\n\r\n",
       false, 201, "abc0123456789abcdef", true},
      {"interim", "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early\r\nlink: x\r\n\r\nHTTP/1.1 200 OK\r\n"
                  "content-length: 2\r\n\r\nok",
       false, 200, "ok", true},
      {"to the end", "HTTP/1.1 200 OK\r\nx: y\r\n\r\nall of it", true, 200, "all of it", false},
      {"no content", "HTTP/1.1 204 No Content\r\n\r\n", false, 204, "", true},
      {"closing", "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 1\r\n\r\n1", false, 200, "1", false},
      {"http/1.0", "HTTP/1.0 200 OK\r\nContent-Length: 1\r\n\r\n1", false, 200, "1", false},
      {"head", "HTTP/1.1 200 OK\r\nContent-Length: 99\r\n\r\n", false, 200, "", true, true},
  };
  for (const auto& c : cases) {
    // One pass takes everything at once, one splits at each byte, and steps of seven put cuts
    // inside lines, chunk sizes and body data.
    for (const std::size_t step : {c.wire.size(), std::size_t{1}, std::size_t{7}}) {
      SCOPED_TRACE(std::string(c.name) + " step " + std::to_string(step));
      const auto r = parse(c.wire, step, c.eof, c.head_only);
      ASSERT_FALSE(r.error);
      EXPECT_TRUE(r.done);
      EXPECT_EQ(r.status, c.status);
      EXPECT_EQ(r.body, c.body);
      EXPECT_EQ(r.keep_alive, c.keep_alive);
      EXPECT_EQ(r.left_over, 0u);
    }
  }
  // Names come out in lower case, values as sent; trailers are not headers.
  const auto r = parse(cases[1].wire, 1000, false);
  ASSERT_EQ(r.headers.size(), 1u);
  EXPECT_EQ(r.headers[0].name, "transfer-encoding");
  EXPECT_EQ(r.headers[0].value, "chunked");
  const auto interim = parse(cases[2].wire, 1000, false);
  ASSERT_EQ(interim.headers.size(), 1u);  // the 103's link header is gone with it
  EXPECT_EQ(interim.headers[0].name, "content-length");
}

TEST(ResponseParser, StopsAtTheEndOfTheResponse) {
  // Whatever follows a response is not taken: the connection is then not reused.
  const auto r = parse("HTTP/1.1 200 OK\r\ncontent-length: 2\r\n\r\nokHTTP/1.1 408 X\r\n\r\n", 1000, false);
  EXPECT_TRUE(r.done);
  EXPECT_EQ(r.body, "ok");
  // The second head is 18 bytes: 14 for "HTTP/1.1 408 X" and 4 for the two line ends.
  EXPECT_EQ(r.left_over, 18u);
}

TEST(ResponseParser, MalformedOrCutShortIsAnError) {
  // These are wrong in themselves: no status line, a status of four digits, a chunk size that is
  // not hexadecimal, and two lengths that contradict each other.
  for (const std::string wire : {"garbage\r\n\r\n", "HTTP/1.1 2000 OK\r\n\r\n",
                                 "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",
                                 "HTTP/1.1 200 OK\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n"}) {
    SCOPED_TRACE(wire);
    EXPECT_TRUE(parse(wire, wire.size(), true).error);
  }
  // These are correct as far as they go, and only the end of input makes them errors: 5 of 9 body
  // bytes, a head without its blank line, 2 of 5 chunk bytes, and nothing at all.
  for (const std::string wire : {"HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\nshort", "HTTP/1.1 200 OK\r\nx: y",
                                 "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nab", ""}) {
    SCOPED_TRACE(wire);
    const auto r = parse(wire, wire.size(), true);
    EXPECT_TRUE(r.error);
    EXPECT_FALSE(r.done);
  }
}

// A head that comes whole is read in one pass when it is a usual one; piece by piece it goes through the general
// parser. Both must give the same response, error, framing and reuse for every head, usual or not.
TEST(ResponseParser, WholeHeadsReadAsPieceByPiece) {
  struct Case {
    const char* name;
    std::string wire;
    bool eof;
  };
  // The table does not say which of these heads are accepted; it only supplies inputs on which the
  // two ways of reading could differ. Cases with eof set have a body that would otherwise stay
  // unfinished, such as 3 bytes of 10. The too long length is 2 to the power 64, one past the
  // largest 64-bit number, while the huge one still fits.
  const std::vector<Case> cases = {
      {"usual", "HTTP/1.1 200 OK\r\nServer: e\r\nContent-Type: application/json\r\nContent-Length: 2\r\n\r\n{}", false},
      {"empty body", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", false},
      {"body comes later", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc", true},
      {"more than the body", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nokHTTP/1.1", false},
      {"error status", "HTTP/1.1 503 Busy\r\ncontent-length: 4\r\n\r\nbusy", false},
      {"odd status", "HTTP/1.1 999 \r\ncontent-length: 1\r\n\r\nx", false},
      {"no reason", "HTTP/1.1 200\r\ncontent-length: 1\r\n\r\nx", false},
      {"1.0 kept", "HTTP/1.0 200 OK\r\nConnection: Keep-Alive\r\nContent-Length: 1\r\n\r\nx", false},
      {"1.0 both", "HTTP/1.0 200 OK\r\nConnection: close\r\nConnection: keep-alive\r\nContent-Length: 1\r\n\r\nx", false},
      {"1.1 closed", "HTTP/1.1 200 OK\r\nCONNECTION: CLOSE\r\nContent-Length: 1\r\n\r\nx", false},
      {"connection list", "HTTP/1.1 200 OK\r\nConnection: keep-alive, close\r\nContent-Length: 1\r\n\r\nx", false},
      {"proxy-connection", "HTTP/1.1 200 OK\r\nProxy-Connection: close\r\nContent-Length: 1\r\n\r\nx", false},
      {"upgrade", "HTTP/1.1 200 OK\r\nUpgrade: h2c\r\nContent-Length: 1\r\n\r\nx", false},
      {"white space", "HTTP/1.1 200 OK\r\nX-A:\t  spaced  value \t\r\nX-B:\r\nX-C:   \r\nContent-Length:  3 \r\n\r\nabc",
       false},
      {"folded", "HTTP/1.1 200 OK\r\nX-A: one\r\n two\r\nContent-Length: 1\r\n\r\nx", false},
      {"length list", "HTTP/1.1 200 OK\r\nContent-Length: 1, 1\r\n\r\nx", false},
      {"two lengths", "HTTP/1.1 200 OK\r\nContent-Length: 1\r\ncontent-length: 1\r\n\r\nx", false},
      {"signed length", "HTTP/1.1 200 OK\r\nContent-Length: +1\r\n\r\nx", false},
      {"length and chunks", "HTTP/1.1 200 OK\r\nContent-Length: 1\r\nTransfer-Encoding: chunked\r\n\r\n1\r\nx\r\n0\r\n\r\n",
       false},
      {"no length", "HTTP/1.1 200 OK\r\nX: y\r\n\r\nto the end", true},
      {"no content", "HTTP/1.1 204 No Content\r\nContent-Length: 5\r\n\r\n", false},
      {"not modified", "HTTP/1.1 304 Not Modified\r\nContent-Length: 5\r\n\r\n", false},
      {"space before colon", "HTTP/1.1 200 OK\r\nX-A : b\r\nContent-Length: 1\r\n\r\nx", false},
      {"bad name", "HTTP/1.1 200 OK\r\nX(A): b\r\nContent-Length: 1\r\n\r\nx", false},
      {"empty name", "HTTP/1.1 200 OK\r\n: b\r\nContent-Length: 1\r\n\r\nx", false},
      {"control in value", "HTTP/1.1 200 OK\r\nX-A: a\x01" "b\r\nContent-Length: 1\r\n\r\nx", false},
      {"high bytes", "HTTP/1.1 200 \xc3\xa9t\xc3\xa9\r\nX-A: caf\xc3\xa9\r\nContent-Length: 1\r\n\r\nx", false},
      {"bare LF", "HTTP/1.1 200 OK\r\nX-A: b\nContent-Length: 1\r\n\r\nx", false},
      {"CR inside", "HTTP/1.1 200 OK\r\nX-A: b\rc\r\nContent-Length: 1\r\n\r\nx", false},
      {"version 1.2", "HTTP/1.2 200 OK\r\nContent-Length: 1\r\n\r\nx", false},
      {"version 2.0", "HTTP/2.0 200 OK\r\nContent-Length: 1\r\n\r\nx", false},
      {"short status", "HTTP/1.1 20 OK\r\nContent-Length: 1\r\n\r\nx", false},
      {"letter status", "HTTP/1.1 2x0 OK\r\nContent-Length: 1\r\n\r\nx", false},
      {"interim first", "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\nx", false},
      {"huge length", "HTTP/1.1 200 OK\r\nContent-Length: 999999999999999999\r\n\r\nx", true},
      {"too long length", "HTTP/1.1 200 OK\r\nContent-Length: 18446744073709551616\r\n\r\nx", true},
      {"long values", "HTTP/1.1 200 A reason phrase that runs past sixteen bytes\r\nX-Long: 0123456789abcdef0123\t"
       "456789 with a tab\t \r\nX-Date: Wed, 16 Dec 2026 12:00:00 GMT\r\nContent-Length: 1\r\n\r\nx", false},
      {"DEL far in", "HTTP/1.1 200 OK\r\nX-A: 0123456789abcdef012\x7f" "3\r\nContent-Length: 1\r\n\r\nx", false},
      {"control far in", "HTTP/1.1 200 OK\r\nX-A: 0123456789abcdef0123456789\x01\r\nContent-Length: 1\r\n\r\nx",
       false},
      {"high byte far in", "HTTP/1.1 200 OK\r\nX-A: 0123456789abcdef0123456789\xc3\xa9\r\nContent-Length: 1\r\n\r\nx",
       false},
      {"reason with a control", "HTTP/1.1 200 OK but not quite \x02 right\r\nContent-Length: 1\r\n\r\nx", false},
      {"names like framing ones", "HTTP/1.1 200 OK\r\nContent-Lengtx: 5\r\nConnectiox: x\r\nUpgradx: h2c\r\n"
       "Proxy-Connectiox: close\r\nTransfer-Encodinx: chunked\r\nContent-Length: 1\r\n\r\nx", false},
      {"many fields", [] {
         std::string w = "HTTP/1.1 200 OK\r\n";
         // Together with Content-Length this makes 41 fields in one head.
         for (int i = 0; i < 40; ++i) w += "X-" + std::to_string(i) + ": v\r\n";
         return w + "Content-Length: 1\r\n\r\nx";
       }(), false},
  };
  auto same = [](const Parsed& a, const Parsed& b) {
    EXPECT_EQ(a.error, b.error);
    EXPECT_EQ(a.done, b.done);
    EXPECT_EQ(a.status, b.status);
    // Comparing the lists also compares the order of the fields and any repeated names.
    EXPECT_EQ(a.headers, b.headers);
    EXPECT_EQ(a.body, b.body);
    EXPECT_EQ(a.keep_alive, b.keep_alive);
    EXPECT_EQ(a.left_over, b.left_over);
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto whole = parse(c.wire, c.wire.size(), c.eof);
    same(whole, parse(c.wire, 1, c.eof));
    same(whole, parse(c.wire, 5, c.eof));
    // Also with the body still to come after the head.
    const auto head_end = c.wire.find("\r\n\r\n");
    // The first piece now ends exactly at the blank line, so the head is whole but no body byte
    // has come. In the "interim first" case that blank line belongs to the 100 response, and the
    // final head starts in the next piece.
    if (head_end != std::string::npos) same(whole, parse(c.wire, head_end + 4, c.eof));
  }
  // The usual head reads as expected, not merely the same both ways.
  const auto usual = parse(cases[0].wire, cases[0].wire.size(), false);
  EXPECT_TRUE(usual.done);
  EXPECT_TRUE(usual.keep_alive);
  EXPECT_EQ(usual.body, "{}");
  EXPECT_EQ(usual.headers, (std::vector<gateway::HttpHeader>{
                               {"server", "e"}, {"content-type", "application/json"}, {"content-length", "2"}}));
}


// Fed in three pieces cut at `first` and `second`, then the input ends.
Parsed parse_cut(std::string_view wire, std::size_t first, std::size_t second) {
  // Expects first <= second <= the size of the wire. Equal positions give empty pieces, so the
  // parser is also called with nothing new.
  return parse_pieces({wire.substr(0, first), wire.substr(first, second - first), wire.substr(second)}, true);
}

// A chunked body whose first chunk is the last one, its trailer arriving in pieces, is a state the general parser
// must never be handed (it asserts against it). Every way of cutting such answers in three reads as the whole.
TEST(ResponseParser, EverySplitOfAChunkedBodyReadsAsTheWhole) {
  const std::string head = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  std::vector<std::string> wires = {
      head + "0\r\nTr: t\r\n\r\n",
      head + "0\r\n\r\n",
      head + "0;ext=1\r\nTr: t\r\nX: y\r\n\r\n",
      head + "2\r\nab\r\n0\r\nTr: t\r\n\r\n",
      head + "0\r\nTr",  // cut short
      "HTTP/1.1 100 Continue\r\n\r\n" + head + "0\r\nTr: t\r\n\r\n",
  };
  // The input a long fuzz run found.
  std::ifstream found(CORVANE_SOURCE_DIR "/fuzz/corpus/http1_response/final-chunk-trailer-split.bin", std::ios::binary);
  // Without the file the input would be empty and the loops below would pass while testing nothing
  // of interest.
  ASSERT_TRUE(found);
  wires.emplace_back(std::istreambuf_iterator<char>(found), std::istreambuf_iterator<char>());
  for (const std::string& wire : wires) {
    SCOPED_TRACE(wire);
    const Parsed whole = parse(wire, wire.size(), true);
    // Both ends are included, so a wire of n bytes is cut in (n+1)(n+2)/2 ways. The shortest
    // listed answer, 47 bytes of head and 5 of body, gives 1431.
    for (std::size_t first = 0; first <= wire.size(); ++first) {
      for (std::size_t second = first; second <= wire.size(); ++second) {
        const Parsed cut = parse_cut(wire, first, second);
        ASSERT_EQ(cut.error, whole.error) << first << " " << second;
        ASSERT_EQ(cut.done, whole.done) << first << " " << second;
        ASSERT_EQ(cut.status, whole.status) << first << " " << second;
        ASSERT_EQ(cut.headers, whole.headers) << first << " " << second;
        ASSERT_EQ(cut.body, whole.body) << first << " " << second;
      }
    }
  }
  // Agreement between the cuts does not show that the answer itself is right, so two wires are
  // checked directly. The first finishes without an end of input because the blank line after the
  // trailer closes it; the fifth stops inside a trailer name and must fail.
  const Parsed trailer = parse(wires[0], wires[0].size(), false);
  EXPECT_TRUE(trailer.done);
  EXPECT_TRUE(trailer.keep_alive);
  EXPECT_TRUE(trailer.body.empty());
  EXPECT_TRUE(parse(wires[4], wires[4].size(), true).error);
}

}  // namespace CORVANE_UNITY_ID
}  // namespace corvane::client::http1
