/*
 * Checks Content-Length framing in both directions: frame() puts a header before a body, and
 * FrameDecoder takes the bytes back in pieces of varying size and hands bodies out through
 * handlers. Two helpers run a decoder over a list of chunks and collect what its handlers were
 * told, so that tests can compare plain vectors. Decoder state lasts from one feed to the next, so
 * tests that feed in steps or look at the buffer keep a decoder of their own. A malformed header
 * must be recovered from, whereas a length above the limit ends decoding for good.
 */
#include "JSONRPC/Framing.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tarvix::jsonrpc {
namespace {

struct Collected {
  std::vector<std::string> bodies;
  std::vector<std::string> errors;
};

// The decoder belongs to the caller, so a message left half read here can be completed by a later
// call. Bodies are copied into strings because the handler gets only a view. The handlers refer to
// the local result and must not outlive this call.
Collected feedAll(FrameDecoder& decoder, const std::vector<std::string>& chunks) {
  Collected collected;
  FrameDecoder::Handlers handlers{[&](std::string_view body) { collected.bodies.emplace_back(body); },
                                  [&](const std::string& problem) { collected.errors.push_back(problem); }};
  for (const auto& chunk : chunks) decoder.feed(chunk, handlers);
  return collected;
}

// Starts from a fresh decoder, for streams that need no second call.
Collected feedAll(const std::vector<std::string>& chunks) {
  FrameDecoder decoder;
  return feedAll(decoder, chunks);
}

TEST(Framing, HeaderIsOneContentLengthLineThenAnEmptyLine) {
  EXPECT_EQ(frame(R"({"a":1})"), "Content-Length: 7\r\n\r\n{\"a\":1}");
  EXPECT_EQ(frame(""), "Content-Length: 0\r\n\r\n");
}

TEST(Framing, ContentLengthCountsBytesOfMultiByteUTF8) {
  const std::string body =
      "{\"text\":\"h\xC3\xA9llo \xE2\x86\x92 \xE4\xB8\x96\xE7\x95\x8C \xF0\x9F\x98\x80\"}";
  EXPECT_EQ(frame(body).substr(0, 20), "Content-Length: " + std::to_string(body.size()) + "\r\n");
  const auto collected = feedAll({frame(body)});
  ASSERT_EQ(collected.bodies.size(), 1u);
  EXPECT_EQ(collected.bodies[0], body);
}

TEST(Framing, MessagesSplitByteByByteArriveWhole) {
  const std::string stream = frame(R"({"id":1})") + frame("{\"text\":\"\xE4\xB8\x96\"}");
  std::vector<std::string> bytes;
  // One-byte chunks cut the stream inside the header name, between \r and \n, and inside the
  // three-byte character.
  for (char c : stream) bytes.emplace_back(1, c);
  const auto collected = feedAll(bytes);
  EXPECT_EQ(collected.bodies, (std::vector<std::string>{R"({"id":1})", "{\"text\":\"\xE4\xB8\x96\"}"}));
  EXPECT_TRUE(collected.errors.empty());
}

TEST(Framing, ThreeMessagesInOneRead) {
  const auto collected = feedAll({frame("[1]") + frame("[22]") + frame("[333]")});
  EXPECT_EQ(collected.bodies, (std::vector<std::string>{"[1]", "[22]", "[333]"}));
}

TEST(Framing, MessageEndingInTheMiddleOfTheNextHeader) {
  const std::string stream = frame("[1]") + frame("[2]");
  FrameDecoder decoder;
  // Each framed message is 21 header bytes and 3 body bytes, 24 in all. The cut at 30 therefore
  // leaves the six bytes "Conten" in the decoder, and the second call must complete them.
  auto first = feedAll(decoder, {stream.substr(0, 30)});
  auto second = feedAll(decoder, {stream.substr(30)});
  EXPECT_EQ(first.bodies, std::vector<std::string>{"[1]"});
  EXPECT_EQ(second.bodies, std::vector<std::string>{"[2]"});
  EXPECT_EQ(decoder.bufferedBytes(), 0u);
}

TEST(Framing, TenMegabyteBodyIn64KiBChunks) {
  const std::string body = "\"" + std::string(10 * 1024 * 1024, 'x') + "\"";
  const auto stream = frame(body) + frame("[1]");
  std::vector<std::string> chunks;
  // The stream is 28 + 10485762 + 24 = 10485814 bytes, which gives 160 full chunks and a last one
  // of 54: the final 30 bytes of the large body and the whole next message.
  for (std::size_t offset = 0; offset < stream.size(); offset += 64 * 1024)
    chunks.push_back(stream.substr(offset, 64 * 1024));
  const auto collected = feedAll(chunks);
  ASSERT_EQ(collected.bodies.size(), 2u);
  EXPECT_EQ(collected.bodies[0].size(), body.size());
  EXPECT_EQ(collected.bodies[0], body);
  EXPECT_EQ(collected.bodies[1], "[1]");
}

TEST(Framing, HeaderNameIsCaseInsensitiveAndOtherHeadersAreIgnored) {
  const auto collected =
      feedAll({"content-length: 3\r\nContent-Type: application/vscode-jsonrpc; charset=utf-8\r\n\r\n[1]"});
  EXPECT_EQ(collected.bodies, std::vector<std::string>{"[1]"});
  EXPECT_TRUE(collected.errors.empty());
}

TEST(Framing, BadInputIsReportedAndTheNextMessageStillArrives) {
  struct Case {
    std::string name;
    std::string bad;
  };
  // "garbage!!" has no line break, so the next header starts in the middle of a line and must be
  // found there. For "12px" the decoder must not skip 12 bytes, or it would swallow the start of
  // the next header.
  const std::vector<Case> cases = {
      {"garbage before a header", "garbage!!"},
      {"garbage line before a header", "hello there\r\n"},
      {"non-numeric length", "Content-Length: abc\r\n\r\n"},
      {"negative length", "Content-Length: -5\r\n\r\n"},
      {"length with trailing text", "Content-Length: 12px\r\n\r\n"},
      {"missing length", "Content-Type: text/plain\r\n\r\n"},
      {"line without colon", "Content-Length 3\r\n\r\n[1]"},
      {"two different lengths", "Content-Length: 3\r\nContent-Length: 4\r\n\r\n[1]"},
      {"endless header garbage", std::string(20000, 'z')},
  };
  for (const auto& testCase : cases) {
    SCOPED_TRACE(testCase.name);
    const auto collected = feedAll({testCase.bad, frame(R"({"ok":true})")});
    EXPECT_FALSE(collected.errors.empty());
    ASSERT_FALSE(collected.bodies.empty());
    // Only the last body is fixed. Two cases carry a "[1]" behind their bad header, and the test
    // leaves open whether it is delivered.
    EXPECT_EQ(collected.bodies.back(), R"({"ok":true})");
  }
}

// The last piece is shorter when the size does not divide the stream: 10 bytes by 4 give 4, 4 and
// 2. The size must not be zero, or the loop would not end; an empty stream gives no chunks.
std::vector<std::string> chunked(const std::string& stream, std::size_t size) {
  std::vector<std::string> chunks;
  for (std::size_t offset = 0; offset < stream.size(); offset += size)
    chunks.push_back(stream.substr(offset, size));
  return chunks;
}

// Keeps problems the decoder recovers from apart from the report of a broken link, so that a test
// can tell which handler was called.
struct BrokenLink {
  std::vector<std::string> bodies;
  std::vector<std::string> errors;
  std::vector<std::string> broken;
};

// Sets the third handler, which feedAll leaves empty. It goes on feeding after a break, which is
// how the tests show that later chunks yield no body and no second report.
BrokenLink feedUntilBroken(FrameDecoder& decoder, const std::vector<std::string>& chunks) {
  BrokenLink seen;
  FrameDecoder::Handlers handlers{[&](std::string_view body) { seen.bodies.emplace_back(body); },
                                  [&](const std::string& problem) { seen.errors.push_back(problem); },
                                  [&](const std::string& problem) { seen.broken.push_back(problem); }};
  for (const auto& chunk : chunks) decoder.feed(chunk, handlers);
  return seen;
}

// A declared length above the limit cannot be skipped: its "body" would be every later message. The
// link is reported broken once, at the header, and nothing after it is decoded, whether the lie is a
// length just above the limit, one of 10^11 bytes or one too long for a number.
TEST(Framing, ALengthAboveTheLimitBreaksTheLinkAtOnce) {
  // The second limit is the one for bodies: 100 * 1024 = 102400, so 102401 is one byte too many.
  const FrameDecoder::Limits limits{8 * 1024, 100 * 1024};
  struct Case {
    std::string length;
    std::string problem;
  };
  // The last length is above 2^64 - 1 = 18446744073709551615, yet the report must still show its
  // digits as they were sent.
  for (const Case& testCase : std::vector<Case>{
           {"102401", "a Content-Length of 102401 bytes, above the limit of 102400"},
           {"99999999999", "a Content-Length of 99999999999 bytes, above the limit of 102400"},
           {"99999999999999999999",
            "a Content-Length of 99999999999999999999 bytes, above the limit of 102400"},
       }) {
    // The "body" holds what looks like a sound message: it is never decoded.
    const auto stream = frame("[1]") + "Content-Length: " + testCase.length + "\r\n\r\n" + frame("[7]") +
                        std::string(50 * 1024, 'y') + frame("[2]");
    // Byte by byte, the break comes before any of the false body has arrived; in one piece, the
    // later messages are already in hand. The outcome must be the same.
    for (const std::size_t chunk : {std::size_t{1}, std::size_t{1000}, stream.size()}) {
      SCOPED_TRACE(testCase.length + " in chunks of " + std::to_string(chunk));
      FrameDecoder decoder(limits);
      const auto seen = feedUntilBroken(decoder, chunked(stream, chunk));
      EXPECT_EQ(seen.bodies, std::vector<std::string>{"[1]"});
      EXPECT_EQ(seen.broken, std::vector<std::string>{testCase.problem});
      EXPECT_TRUE(seen.errors.empty());
      EXPECT_TRUE(decoder.isBroken());
      EXPECT_EQ(decoder.bufferedBytes(), 0u);
    }
  }
  // Without a handler for it, the report goes to the error handler.
  FrameDecoder decoder(limits);
  const auto collected = feedAll(decoder, {"Content-Length: 102401\r\n\r\n", frame("[2]")});
  EXPECT_TRUE(collected.bodies.empty());
  EXPECT_EQ(collected.errors,
            std::vector<std::string>{"The framing broke at a Content-Length of 102401 bytes, "
                                     "above the limit of 102400."});
}

TEST(Framing, TheDefaultLimitBreaksAtA70MegabyteLengthWithoutReadingOn) {
  FrameDecoder decoder;
  const std::size_t length = 70 * 1024 * 1024;
  const auto seen = feedUntilBroken(decoder, {"Content-Length: " + std::to_string(length) + "\r\n\r\n",
                                              std::string(64 * 1024, 'z'), frame("[1]")});
  EXPECT_EQ(seen.broken.size(), 1u);
  EXPECT_TRUE(seen.bodies.empty());
  // Space must not be reserved on the strength of the declared length: the capacity may not exceed
  // 64 KiB, although 70 MiB were announced.
  EXPECT_LE(decoder.bufferCapacity(), 64u * 1024);
  EXPECT_EQ(decoder.bufferedBytes(), 0u);
}

// The reader's buffer is what a message costs while it arrives: it is sized once for the body,
// never doubled past it, and given back once the body has been handed out.
TEST(Framing, AnAcceptedBodyIsHeldInAboutItsOwnSize) {
  const std::string body = "\"" + std::string(20 * 1000 * 1000, 'b') + "\"";
  const auto stream = frame("[1]") + frame(body) + frame("[2]");
  for (const std::size_t chunk : {std::size_t{64 * 1024}, std::size_t{100'003}, stream.size()}) {
    SCOPED_TRACE(chunk);
    FrameDecoder decoder;
    std::size_t peakCapacity = 0;
    std::size_t bodies = 0;
    FrameDecoder::Handlers handlers{[&](std::string_view) {
                                      ++bodies;
                                      // Measured inside the handler as well, since the buffer may
                                      // already have been given back when feed returns.
                                      peakCapacity = std::max(peakCapacity, decoder.bufferCapacity());
                                    },
                                    nullptr};
    for (const auto& piece : chunked(stream, chunk)) {
      decoder.feed(piece, handlers);
      peakCapacity = std::max(peakCapacity, decoder.bufferCapacity());
    }
    EXPECT_EQ(bodies, 3u);
    const auto ratio = static_cast<double>(peakCapacity) / static_cast<double>(body.size());
    RecordProperty("peakCapacityPerBodyByte" + std::to_string(chunk), std::to_string(ratio));
    // The body has 20000002 bytes, so a capacity of up to 30000003 passes, while a buffer of twice
    // the body would not.
    EXPECT_LE(ratio, 1.5) << "peak buffer " << peakCapacity << " for a body of " << body.size();
    EXPECT_LE(decoder.bufferCapacity(), 1024u * 1024) << "the large buffer was kept";
  }
}

// Reads only the last of the kBodyPadding bytes, the one farthest from the body. The volatile
// variable keeps the compiler from dropping a read whose value is not used.
TEST(Framing, BodiesAreFollowedByReadablePadding) {
  FrameDecoder decoder;
  // Without this flag, a decoder that delivered nothing would pass, because the read happens only
  // in the handler.
  bool checked = false;
  FrameDecoder::Handlers handlers{[&](std::string_view body) {
                                    // Reading the padding must be allowed (the sanitizer would object
                                    // otherwise).
                                    volatile char last = body.data()[body.size() + kBodyPadding - 1];
                                    (void)last;
                                    checked = true;
                                  },
                                  nullptr};
  decoder.feed(frame("[1]"), handlers);
  EXPECT_TRUE(checked);
}

}  // namespace
}  // namespace tarvix::jsonrpc
