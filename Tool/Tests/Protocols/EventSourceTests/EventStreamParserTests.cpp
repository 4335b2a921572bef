// The event-stream format: line ends of every kind and split anywhere, the BOM, fields, comments,
// ids with NUL, retry values, the unfinished last event and the size limit.
#include "EventSource/EventStreamParser.h"

#include <gtest/gtest.h>

#include <vector>

namespace tarvix {
namespace {

using namespace std::string_literals;

// Writes each parser callback as one line, with brackets around the text so that leading spaces
// and line breaks stay visible. It does not override stopped(), so the parser reads on to the end
// of its input.
struct Recorder : EventStreamSink {
  std::vector<std::string> seen;
  void event(std::string_view type, std::string_view data, std::string_view id) override {
    seen.push_back("event " + std::string(type) + " [" + std::string(data) + "] id=" + std::string(id));
  }
  void comment(std::string_view text) override { seen.push_back("comment [" + std::string(text) + "]"); }
  void retry(std::chrono::milliseconds delay) override {
    seen.push_back("retry " + std::to_string(delay.count()));
  }
};

// Feeds all pieces to one new parser, so whatever it carries from piece to piece affects the
// result, but nothing carries over between calls.
std::vector<std::string> parse(const std::vector<std::string_view>& pieces) {
  EventStreamParser parser;
  Recorder recorder;
  for (auto piece : pieces) parser.feed(piece, recorder);
  return recorder.seen;
}

// The s suffix keeps the NUL inside the id line, where a plain C string would end. Both data lines
// of the first event come before a lone CR that serves as the blank line, and the last line has no
// end at all.
const std::string kStream =
    "\xEF\xBB\xBF"
    ": hello\r\n"
    "data: one\r\n"
    "data:two\r"
    "\r"
    "event: update\n"
    "id: 7\n"
    "data\n"
    "data:  spaced\n"
    "\n"
    "retry: 2500\n"
    "retry: 1s\n"
    "id: a\0b\n"
    "unknown: x\n"
    "\n"
    "data: after\n"
    "\n"
    "data: unfinished"s;

// One space after the colon is dropped, so "data:  spaced" keeps one, and "data" without a colon
// adds an empty line before it. "retry: 1s" is not a number and the id with a NUL is ignored, so
// the last event still carries id 7.
const std::vector<std::string> kExpected = {
    "comment [ hello]", "event message [one\ntwo] id=", "event update [\n spaced] id=7",
    "retry 2500",       "event message [after] id=7",
};

TEST(EventStreamParser, ReadsTheFormatInOnePiece) {
  EXPECT_EQ(parse({std::string_view(kStream.data(), kStream.size())}), kExpected);
}

TEST(EventStreamParser, ReadsTheSameSplitAtEveryByte) {
  const std::string_view stream(kStream.data(), kStream.size());
  // The cuts include both ends, where one piece is empty, and fall inside the BOM and between CR
  // and LF. A CR at the end of a piece must not make the LF that follows count as a second line
  // end.
  for (std::size_t cut = 0; cut <= stream.size(); ++cut) {
    EXPECT_EQ(parse({stream.substr(0, cut), stream.substr(cut)}), kExpected) << "cut at " << cut;
  }
  std::vector<std::string_view> bytes;
  for (std::size_t i = 0; i < stream.size(); ++i) bytes.push_back(stream.substr(i, 1));
  EXPECT_EQ(parse(bytes), kExpected);
}

TEST(EventStreamParser, OnlyALeadingBOMIsSkipped) {
  // The literal is split after the BOM because "d" and "a" are hex digits and would be read as
  // part of the \xBF escape.
  EXPECT_EQ(parse({"data: x\n\n\xEF\xBB\xBF"
                   "data: y\n\n"}),
            (std::vector<std::string>{"event message [x] id="}))
      << "a BOM later on is part of a field name";
  // Two of the three BOM bytes have to be held back until the next byte shows that this is no BOM,
  // and then given back to the line.
  EXPECT_EQ(parse({"\xEF\xBB", "data: x\n\n"}), (std::vector<std::string>{}))
      << "an incomplete BOM is part of the first line's field name";
  EXPECT_EQ(parse({"\xEF", "\xBB", "\xBF", "data: x\n\n"}),
            (std::vector<std::string>{"event message [x] id="}));
}

TEST(EventStreamParser, AnIdSurvivesARestartButAnUnfinishedEventDoesNot) {
  EventStreamParser parser;
  Recorder recorder;
  // The second event has no blank line yet, so its data and its id 6 are both pending when the
  // restart comes.
  parser.feed("id: 5\ndata: a\n\ndata: lost\nid: 6\n", recorder);
  parser.restart();
  parser.feed("data: b\n\n", recorder);
  // The id takes effect only with the blank line that ends its event, so b still carries 5.
  EXPECT_EQ(recorder.seen, (std::vector<std::string>{"event message [a] id=5", "event message [b] id=5"}));
  EXPECT_EQ(parser.lastEventId(), "5");
}

TEST(EventStreamParser, AnEmptyIdClearsIt) {
  EventStreamParser parser;
  Recorder recorder;
  // "id" without a colon sets an empty value. Each blank line puts the pending id in force even
  // though no event comes of it.
  parser.feed("id: 5\n\nid\n\n", recorder);
  EXPECT_EQ(parser.lastEventId(), "");
  EXPECT_TRUE(recorder.seen.empty()) << "events without data are not dispatched";
}

TEST(EventStreamParser, ALineOrAnEventOverTheLimitFails) {
  const std::size_t limit = EventStreamParser::kDefaultSizeLimit;
  {
    EventStreamParser parser;
    Recorder recorder;
    // One byte over and without a line end, so the limit has to apply to what is buffered and not
    // just to finished lines.
    const std::string line(limit + 1, 'x');
    EXPECT_THROW(parser.feed(line, recorder), EventStreamTooLargeError) << "unfinished";
  }
  {
    EventStreamParser parser;
    Recorder recorder;
    const std::string line = "data: " + std::string(limit, 'x') + "\n";
    EXPECT_THROW(parser.feed(line, recorder), EventStreamTooLargeError) << "in one piece";
  }
  {
    EventStreamParser parser(64);
    Recorder recorder;
    // Each line alone is 46 bytes and fits into 64, but the data of two lines adds up to 80.
    const std::string half = "data: " + std::string(40, 'x') + "\n";
    parser.feed(half, recorder);
    EXPECT_THROW(parser.feed(half, recorder), EventStreamTooLargeError) << "an event of many lines";
  }
  {
    EventStreamParser parser(64);
    Recorder recorder;
    // 46 bytes are carried over from this piece, and the 40 in the next make 86. Neither piece is
    // over the limit by itself.
    parser.feed("data: " + std::string(40, 'x'), recorder);
    EXPECT_THROW(parser.feed(std::string(40, 'y') + "\n", recorder), EventStreamTooLargeError) << "split";
  }
}

TEST(EventStreamParser, AStoppedSinkEndsTheFeed) {
  struct StopAfterFirst final : Recorder {
    // Turns true with the first recorded event, so the parser has to ask between events and leave
    // the rest of the piece unread.
    bool stopped() const override { return !seen.empty(); }
  } sink;
  EventStreamParser parser;
  parser.feed("data: 1\n\ndata: 2\n\n", sink);
  EXPECT_EQ(sink.seen.size(), 1u);
}

}  // namespace
}  // namespace tarvix
