// Another process with a user interface, for the tests and the benchmark of the bus backend: lays out
// a tree of its own pid and publishes it on the session bus, then runs until SIGTERM.
//
//   AXTreePublisher xcode              an Xcode window (see PublishedTreeLayout.h) with a focused
//                                      source editor, the extension's menu and a value of every kind
//   AXTreePublisher malformed          answers every call on the tree's name with a malformed reply
//   AXTreePublisher bench <bytes>      a focused editor whose "AXValue" holds <bytes> bytes, and the
//                                      bare call that answers the same text without the tree
//   AXTreePublisher malformed-direct   offers a direct link whose every answer breaks its rules
//                                      (see PublishedTreeLayout.h)
//   AXTreePublisher impostor <address> names <address> (another process's link) as its own
#include "Accessibility/AXBusProtocol.h"
#include "Accessibility/AXDirectProtocol.h"
#include "Accessibility/Accessibility.h"
#include "Bus/Bus.h"
#include "Foundation/Text.h"
#include "Helpers/PublishedTreeLayout.h"
#include "XcodeInspectorTesting/XcodeFixture.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <csignal>
#include <cstddef>
#include <iostream>
#include <string>
#include <thread>

using namespace tarvix;
namespace layout = published_tree;

namespace {

using std::string;

// Makes the editor act like a live one: its text and selection can be set, and it answers ranges,
// edits, undo and notifications. The tree stores these handlers, so each one that needs the tree
// holds it weakly and locks it per call; a shared pointer inside would be a cycle that keeps the
// tree alive.
void addEditorBehaviour(const std::shared_ptr<AXElementTree>& tree, const AXUIElement& editor) {
  tree->setSettable(editor, "AXValue");
  tree->setSettable(editor, "AXSelectedTextRange");
  std::weak_ptr<AXElementTree> weak = tree;
  tree->setParameterizedAttribute(
      editor, layout::stringForRangeAttribute,
      [weak, editor](const AXAttributeValue& parameter) -> AXResult<AXAttributeValue> {
        const auto* wrapped = std::get_if<AXValue>(&parameter);
        // A parameter that is no AXValue and an AXValue of another type both end as nullopt, so
        // one check below covers them.
        const auto range = wrapped ? wrapped->get<CFRange>() : std::nullopt;
        auto tree = weak.lock();
        // Negative numbers must be refused before the casts to size_t, which would turn -1 into
        // the largest value.
        if (!range || range->location < 0 || range->length < 0) return AXError::illegalArgument;
        if (!tree) return AXError::invalidUIElement;
        // The text is read at each call, not captured, so the answer follows edits and values set
        // by a client.
        auto value = tree->copyAttributeValue(editor.id(), "AXValue", AXBackend::Timeout::zero());
        if (!value) return value.error();
        const auto& text = std::get<string>(*value);
        const auto begin = static_cast<std::size_t>(range->location);
        // Offsets count UTF-16 units, not bytes of the string. The range {3, 2} asks for the slice
        // from 3 to 5.
        return AXAttributeValue(
            string(text::utf16Slice(text, begin, begin + static_cast<std::size_t>(range->length))));
      });
  // Posts the notification on demand without changing the text, and carries the current value and
  // the element with it; the edit and undo actions post theirs bare.
  tree->setAction(editor, layout::postValueChangedAction, [weak, editor] {
    auto tree = weak.lock();
    if (!tree) return AXError::invalidUIElement;
    auto value = tree->copyAttributeValue(editor.id(), "AXValue", AXBackend::Timeout::zero());
    if (!value) return value.error();
    tree->post(editor, "AXValueChanged", {{"AXValue", *value}, {"AXUIElement", editor}});
    return AXError::success;
  });
  // Edits and their undo change the text as the application's own code would: through the tree.
  auto history = std::make_shared<std::vector<string>>();
  // Edit and undo share one history through the shared pointer each captures. Starting from "a",
  // two edits leave "a" and "a" plus the suffix in the history, and the text with the suffix
  // twice.
  tree->setAction(editor, layout::editAction, [weak, editor, history] {
    auto tree = weak.lock();
    if (!tree) return AXError::invalidUIElement;
    auto value = tree->copyAttributeValue(editor.id(), "AXValue", AXBackend::Timeout::zero());
    if (!value) return value.error();
    // The old text is saved first, because the next line builds the new one from the end of the
    // history.
    history->push_back(std::get<string>(*value));
    tree->setAttribute(editor, "AXValue", history->back() + layout::editedSuffix);
    tree->post(editor, "AXValueChanged");
    return AXError::success;
  });
  tree->setAction(editor, layout::undoAction, [weak, editor, history] {
    auto tree = weak.lock();
    if (!tree) return AXError::invalidUIElement;
    // With no edit left to take back, the action fails and neither the text is changed nor a
    // notification posted.
    if (history->empty()) return AXError::cannotComplete;
    // Restore before removing: after pop_back the saved text no longer exists. The notification
    // follows the change, so whoever reads the editor on receiving it finds the restored text.
    tree->setAttribute(editor, "AXValue", history->back());
    history->pop_back();
    tree->post(editor, "AXValueChanged");
    return AXError::success;
  });
  // Treats the text as a single line of equally wide characters starting at 0, so both x and width
  // are multiples of characterWidth. It needs nothing from the tree and captures nothing.
  tree->setParameterizedAttribute(
      editor, layout::boundsForRangeAttribute,
      [](const AXAttributeValue& parameter) -> AXResult<AXAttributeValue> {
        const auto* wrapped = std::get_if<AXValue>(&parameter);
        const auto range = wrapped ? wrapped->get<CFRange>() : std::nullopt;
        if (!range) return AXError::illegalArgument;
        return AXAttributeValue(AXValue(
            CGRect{{static_cast<double>(range->location) * layout::characterWidth, 0},
                   {static_cast<double>(range->length) * layout::characterWidth, layout::lineHeight}}));
      });
}

// Hangs one element under the application that carries the kinds of value a reader must be able to
// decode. The window reference has to be added here, since it belongs to this tree; the plain
// values come from the shared layout.
void addValueKinds(AXElementTree& tree, const AXUIElement& application, const AXUIElement& window) {
  AXAttributes attributes{{"AXWindow", window}, {"AXEmptyList", std::vector<AXUIElement>{}}};
  for (auto& [name, value] : layout::plainValueKinds()) attributes.emplace(name, value);
  auto kinds = tree.addChild(application, std::move(attributes));
  // Returns its parameter unchanged, so a value sent here travels in both directions and can be
  // compared with what was sent.
  tree.setParameterizedAttribute(
      kinds, layout::echoAttribute,
      [](const AXAttributeValue& parameter) -> AXResult<AXAttributeValue> { return parameter; });
  // The application points to the element, so a reader finds it with one attribute instead of a
  // search.
  tree.setAttribute(application, layout::kindsAttribute, kinds);
}

// Builds the window first, because focus, editor behaviour and value kinds all refer to its
// elements. The application gets this process's pid.
void layOutXcode(const std::shared_ptr<AXElementTree>& tree) {
  testing::XcodeFixture xcode(tree, ::getpid());
  auto window = xcode.addWorkspaceWindow({.workspacePath = layout::workspacePath,
                                          .documentPath = layout::documentPath,
                                          .tabBars = {{"main.swift"}},
                                          .text = layout::editorText,
                                          .selection = layout::editorSelection});
  xcode.focus(window.window, window.sourceEditor);
  addEditorBehaviour(tree, *window.sourceEditor);
  auto menu = xcode.addEditorMenu(layout::extensionName, layout::commands);
  const auto application = xcode.application();
  for (const auto& [title, item] : menu.commands) {
    std::weak_ptr<AXElementTree> weak = tree;
    // A press leaves its title on the application, which is how another process can tell which
    // command ran. The init-capture gives each handler its own copy of the title, since the loop's
    // binding does not outlive the loop.
    tree->setAction(item, "AXPress", [weak, application, title = title] {
      if (auto strong = weak.lock()) strong->setAttribute(application, layout::lastPressedAttribute, title);
      return AXError::success;
    });
  }
  addValueKinds(*tree, application, window.window);
  std::weak_ptr<AXElementTree> weak = tree;
  tree->setParameterizedAttribute(
      application, layout::observerCountAttribute,
      [weak](const AXAttributeValue&) -> AXResult<AXAttributeValue> {
        // Counted at each read, so the answer follows observers as they come and go; the parameter
        // is ignored.
        auto strong = weak.lock();
        if (!strong) return AXError::invalidUIElement;
        return AXAttributeValue(static_cast<std::int64_t>(strong->observerCount()));
      });
}

void layOutBenchEditor(const std::shared_ptr<AXElementTree>& tree, std::size_t bytes) {
  testing::XcodeFixture xcode(tree, ::getpid());
  // Each 'x' is one byte in UTF-8 and one UTF-16 unit, so the text has the requested size by
  // either measure.
  auto window = xcode.addWorkspaceWindow({.documentPath = layout::documentPath, .text = string(bytes, 'x')});
  xcode.focus(window.window, window.sourceEditor);
}

// MARK: Answers that do not follow the protocol

bus::Value tagged(char tag, bus::Value value) {
  // Tag and value are paired without a check that they agree, which is what lets the callers below
  // build mismatches.
  return bus::Value(bus::Struct{
      {bus::Value(static_cast<std::uint8_t>(tag)), bus::Value(bus::makeVariant(std::move(value)))}});
}

// The attribute's name selects the rule to break; a name not listed gets a proper answer, so that
// a reader can also be seen to succeed against this publisher.
bus::Arguments malformedCopy(const string& attribute) {
  const bus::Value success(std::int32_t{0});
  if (attribute == "WrongTag") return {success, tagged('s', bus::Value(std::int32_t{5}))};
  if (attribute == "UnknownTag") return {success, tagged('?', bus::Value(true))};
  if (attribute == "UnknownCode") return {bus::Value(std::int32_t{12345}), tagged('n', bus::Value(false))};
  if (attribute == "NoneAsSuccess") return {success, tagged('n', bus::Value(false))};
  // An element reference is a pid and an id, here pid 0 with id 3. pack gives a list of values,
  // hence the [0].
  if (attribute == "ElementOfNoProcess")
    return {success, tagged('u', bus::pack(std::tuple<std::int32_t, std::uint64_t>{0, 3})[0])};
  return {success, tagged('s', bus::Value(string("well-formed")))};
}

// The declared signatures fit what the handlers send, so the bus delivers the replies and the
// fault is left for the reader to find. The export lasts as long as the returned subscription,
// which the caller must keep.
Subscription exportMalformed(const std::shared_ptr<bus::Connection>& connection) {
  auto copy = [](bus::IncomingCall call, bus::MethodReply reply) {
    reply.send(malformedCopy(call.arguments.at(1).get<string>()));
  };
  // Each attribute's value as its own copy answers it; "Dropped" gives no value at all.
  auto copyMultiple = [](bus::IncomingCall call, bus::MethodReply reply) {
    // The element signature is given explicitly, so the array has a type even when each name is
    // "Dropped" and it stays empty.
    bus::Array values{ax_bus_protocol::valueSignature, {}};
    for (const auto& attribute : call.arguments.at(1).get<bus::Array>().elements) {
      const auto& name = attribute.get<string>();
      // Takes just the value and leaves the code behind: "UnknownCode" contributes its 'n' value
      // under an overall code of 0. Three names with one "Dropped" give two values.
      if (name != "Dropped") values.elements.push_back(malformedCopy(name)[1]);
    }
    reply.send({bus::Value(std::int32_t{0}), bus::Value(std::move(values))});
  };
  // This handler and the next two ignore their arguments: one answers with a word, one with
  // nothing, one with two numbers.
  auto settable = [](bus::IncomingCall, bus::MethodReply reply) { reply.send({bus::Value(string("yes"))}); };
  auto perform = [](bus::IncomingCall, bus::MethodReply reply) { reply.send({}); };
  auto set = [](bus::IncomingCall, bus::MethodReply reply) {
    reply.send({bus::Value(std::int32_t{0}), bus::Value(std::int32_t{0})});
  };
  const string value = ax_bus_protocol::valueSignature;
  return connection->exportObject(
      ax_bus_protocol::objectPath,
      {{ax_bus_protocol::interfaceName,
        {{ax_bus_protocol::copyAttributeValue, "ts", "i" + value, copy},
         {ax_bus_protocol::copyMultipleAttributeValues, "tasu", "ia" + value, copyMultiple},
         {ax_bus_protocol::isAttributeSettable, "ts", "s", settable},
         {ax_bus_protocol::performAction, "ts", "", perform},
         {ax_bus_protocol::setAttributeValue, "ts" + value, "ii", set}}}},
      makeStrand());
}

// MARK: A direct link that does not follow the protocol

namespace direct = ax_direct_protocol;

// The reply to one request of the misbehaving link; none ends the link without an answer.
std::optional<string> malformedDirectReply(std::string_view request) {
  direct::FrameReader in(request);
  // The reader moves through the request in order, so the 64-bit field after the kind has to be
  // consumed, though unused, before the attribute can be read.
  const auto kind = static_cast<direct::Request>(in.u8());
  (void)in.u64();
  direct::FrameWriter out;
  auto head = [&out](std::int32_t code) {
    out.i32(code);
    out.u64(0);
  };
  switch (kind) {
    case direct::Request::copy: {
      const auto attribute = in.text();
      if (attribute == layout::hangUpAttribute) return std::nullopt;
      if (attribute == layout::tooLongAttribute) {
        // The answer is just the four bytes of a length one above the limit, with no body, so a
        // reader has to refuse it on the length alone.
        const std::uint32_t length = direct::maxFrameBytes + 1;
        return string(reinterpret_cast<const char*>(&length), sizeof(length));
      }
      head(attribute == "UnknownCode" ? 12345 : 0);
      // "UnchangedUnasked" sends 7 with flag 1, "BadFlag" sends 0 with flag 2, the others send two
      // zeros. "BadFlag" then falls through to a well-formed value, so the flag is its one fault.
      out.u64(attribute == "UnchangedUnasked" ? 7 : 0);
      out.u8(attribute == "UnchangedUnasked" ? 1 : attribute == "BadFlag" ? 2 : 0);
      if (attribute == "UnknownTag") {
        out.u8('?');
      } else if (attribute == "NoneAsSuccess" || attribute == "UnchangedUnasked" ||
                 attribute == "UnknownCode") {
        out.none();
      } else if (attribute == "ElementOfNoProcess") {
        out.u8('u');
        out.i32(0);
        out.u64(3);
      } else if (attribute == "NotUTF8") {
        out.u8('s');
        // The byte 0xFF cannot occur anywhere in UTF-8.
        out.text("bad \xFF text");
      } else if (attribute == "Truncated") {
        out.u8('s');
        // Announces 100 bytes and supplies one, inside a frame whose own length is right.
        out.u32(100);
        out.u8('x');
      } else {
        out.value(string("well-formed"));
        if (attribute == "TrailingBytes") out.u8(0);
      }
      // The value written above was well-formed; the fault is two complete frames for one request.
      // It returns here because finish has already used up the writer.
      if (attribute == "TwoFrames") {
        auto frame = std::move(out).finish();
        return frame + frame;
      }
      break;
    }
    case direct::Request::copyMultiple: {
      // Each attribute as its copy answers it; "Dropped" gives no value at all.
      const auto count = in.u32();
      std::vector<string> kept;
      for (std::uint32_t i = 0; i < count; ++i) {
        auto name = in.text();
        if (name != "Dropped") kept.push_back(std::move(name));
      }
      head(0);
      // The count is that of the names asked for, not of those kept: three names with one
      // "Dropped" announce 3 and carry 2 values. With none dropped the two agree.
      out.u32(count);
      // Each value is the attribute's own name, apart from "Fine", so a reader can tell which
      // answer belongs to which name.
      for (const auto& name : kept) out.value(string(name == "Fine" ? "well-formed" : name));
      break;
    }
    case direct::Request::isSettable:
      head(0);
      out.u8(2);
      break;
    case direct::Request::set:
      head(0);
      out.u8(0);  // one byte too many
      break;
    case direct::Request::perform:
      out.i32(0);  // no count of notifications
      break;
    default:
      head(0);
      break;
  }
  return std::move(out).finish();
}

// Runs one link from greeting to close, on a thread of its own. The first frame is answered with a
// plain 0 whatever it holds, so a reader gets past the greeting and meets the faults in its
// requests. The function owns the socket and closes it on each way out.
void serveMalformed(int socket) {
  string request;
  if (direct::readFrame(socket, request) == direct::FrameRead::frame) {
    direct::FrameWriter hello;
    hello.i32(0);
    if (direct::writeFrame(socket, std::move(hello).finish())) {
      while (direct::readFrame(socket, request) == direct::FrameRead::frame) {
        auto reply = malformedDirectReply(request);
        // A missing reply ends the link without an answer, which the reader sees as a hang-up.
        if (!reply || !direct::writeFrame(socket, *reply)) break;
      }
    }
  }
  ::close(socket);
}

// Listens under a fresh abstract name, serving each reader with `serve` on a thread of its own;
// answers the name.
string listenDirect(void (*serve)(int socket)) {
  const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  socklen_t length = sizeof(address);
  // Binding with no more than the address family makes Linux choose an unused abstract name.
  // getsockname must come after it to learn that name, and overwrites `length` with the real size.
  if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(sa_family_t)) != 0 ||
      ::listen(listener, 16) != 0 ||
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0)
    throw std::runtime_error("no socket to listen on");
  // The threads are detached and run until the process ends. They copy the descriptor and the
  // function pointer because this call returns at once.
  std::thread([listener, serve] {
    for (;;) {
      const int socket = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (socket >= 0) std::thread(serve, socket).detach();
    }
  }).detach();
  // An abstract name starts with a zero byte, which is skipped, and has no terminator, so its end
  // comes from the length. With the path at offset 2, a length of 8 leaves 8 - 2 - 1 = 5
  // characters.
  return string(address.sun_path + 1, static_cast<std::size_t>(length) - offsetof(sockaddr_un, sun_path) - 1);
}

// A publication of nothing but the link's address.
Subscription exportLinkAddress(const std::shared_ptr<bus::Connection>& connection, string address) {
  auto answer = [address = std::move(address)](bus::IncomingCall, bus::MethodReply reply) {
    reply.send({bus::Value(address)});
  };
  // Nothing here checks whose address it is: main passes the listener's own in one mode and the
  // one from the command line in another.
  return connection->exportObject(ax_bus_protocol::objectPath,
                                  {{ax_bus_protocol::interfaceName, {{direct::linkMethod, "", "s", answer}}}},
                                  makeStrand());
}

// The benchmark's baseline: the call the tree answers, without the tree, on the same kind of executor.
Subscription exportBare(const std::shared_ptr<bus::Connection>& connection, string text) {
  // Ignores its arguments and sends the text as a plain string, without the tag and variant that
  // tree values are wrapped in.
  auto copy = [text = std::move(text)](bus::IncomingCall, bus::MethodReply reply) {
    reply.send({bus::Value(std::int32_t{0}), bus::Value(text)});
  };
  return connection->exportObject(
      layout::benchPath, {{layout::benchInterface, {{layout::benchMethod, "ts", "is", copy}}}}, makeStrand());
}

// Works only while both signals are blocked in every thread, as main arranges; otherwise their
// default action could end the process before the teardown. A signal that arrives during start-up
// stays pending and is taken here at once.
int waitForTermination() {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  int received = 0;
  sigwait(&signals, &received);
  return received;
}

}  // namespace

int main(int argc, char** argv) {
  // Writing to a link whose reader has gone then fails with an error instead of ending the
  // process.
  std::signal(SIGPIPE, SIG_IGN);
  // Blocked before any thread starts, so that every thread leaves them to sigwait.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  const string mode = argc > 1 ? argv[1] : "";
  // A missing argument is caught here, before the bus is opened, and exits with 2; failures after
  // that exit with 1.
  if (mode != "xcode" && mode != "malformed" && mode != "malformed-direct" &&
      !(mode == "bench" && argc > 2) && !(mode == "impostor" && argc > 2)) {
    std::cerr << "usage: AXTreePublisher xcode | malformed | malformed-direct | bench <bytes> | impostor "
                 "<address>\n";
    return 2;
  }
  MainExecutor::shared()->bindToCurrentThread();
  try {
    auto connection = bus::Connection::openSession();
    auto tree = AXElementTree::make();
    std::unique_ptr<AXTreePublication> publication;
    Subscription exported;
    if (mode == "malformed" || mode == "malformed-direct" || mode == "impostor") {
      if (mode == "malformed") exported = exportMalformed(connection);
      if (mode == "malformed-direct") exported = exportLinkAddress(connection, listenDirect(serveMalformed));
      if (mode == "impostor") exported = exportLinkAddress(connection, argv[2]);
      // The object is exported before the name is requested, so whoever sees the name can already
      // call it. These modes leave the tree unpublished.
      runOnMainUntilDone(connection->requestName(ax_bus_protocol::nameFor(::getpid())));
    } else {
      if (mode == "xcode") {
        layOutXcode(tree);
      } else {
        // Text that is no number makes stoul throw, which the handler below reports.
        const auto bytes = static_cast<std::size_t>(std::stoul(argv[2]));
        layOutBenchEditor(tree, bytes);
        exported = exportBare(connection, string(bytes, 'x'));
      }
      // The tree is complete before it is published, so a reader never meets a half-built one.
      publication = runOnMainUntilDone(publishAXTree(connection, tree));
    }
    waitForTermination();
    // The publication and the exported object are withdrawn while the connection they were made on
    // is still open.
    publication.reset();
    exported = Subscription();
    connection->close();
    drainExecutors();
  } catch (const std::exception& error) {
    std::cerr << "AXTreePublisher: " << error.what() << "\n";
    drainExecutors();
    return 1;
  }
  return 0;
}
