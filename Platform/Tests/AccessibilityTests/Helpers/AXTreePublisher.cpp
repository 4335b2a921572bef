// Another process with a user interface, for the tests and the benchmark of the bus backend: lays out
// a tree of its own pid and publishes it on the session bus, then runs until SIGTERM.
//
//   AXTreePublisher xcode              an Xcode window (see PublishedTreeLayout.h) with a focused
//                                      source editor, the extension's menu and a value of every kind
//   AXTreePublisher malformed          answers every call on the tree's name with a malformed reply
//   AXTreePublisher bench <bytes>      a focused editor whose "AXValue" holds <bytes> bytes, and the
//                                      bare call that answers the same text without the tree
#include "Accessibility/AXBusProtocol.h"
#include "Accessibility/Accessibility.h"
#include "Bus/Bus.h"
#include "Foundation/Text.h"
#include "Helpers/PublishedTreeLayout.h"
#include "XcodeInspectorTesting/XcodeFixture.h"

#include <unistd.h>

#include <csignal>
#include <iostream>
#include <string>

using namespace tarvix;
namespace layout = published_tree;

namespace {

using std::string;

void addEditorBehaviour(const std::shared_ptr<AXElementTree>& tree, const AXUIElement& editor) {
  tree->setSettable(editor, "AXValue");
  tree->setSettable(editor, "AXSelectedTextRange");
  std::weak_ptr<AXElementTree> weak = tree;
  tree->setParameterizedAttribute(
      editor, layout::stringForRangeAttribute,
      [weak, editor](const AXAttributeValue& parameter) -> AXResult<AXAttributeValue> {
        const auto* wrapped = std::get_if<AXValue>(&parameter);
        const auto range = wrapped ? wrapped->get<CFRange>() : std::nullopt;
        auto tree = weak.lock();
        if (!range || range->location < 0 || range->length < 0) return AXError::illegalArgument;
        if (!tree) return AXError::invalidUIElement;
        auto value = tree->copyAttributeValue(editor.id(), "AXValue", AXBackend::Timeout::zero());
        if (!value) return value.error();
        const auto& text = std::get<string>(*value);
        const auto begin = static_cast<std::size_t>(range->location);
        return AXAttributeValue(
            string(text::utf16Slice(text, begin, begin + static_cast<std::size_t>(range->length))));
      });
  tree->setAction(editor, layout::postValueChangedAction, [weak, editor] {
    auto tree = weak.lock();
    if (!tree) return AXError::invalidUIElement;
    auto value = tree->copyAttributeValue(editor.id(), "AXValue", AXBackend::Timeout::zero());
    if (!value) return value.error();
    tree->post(editor, "AXValueChanged", {{"AXValue", *value}, {"AXUIElement", editor}});
    return AXError::success;
  });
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

void addValueKinds(AXElementTree& tree, const AXUIElement& application, const AXUIElement& window) {
  AXAttributes attributes{{"AXWindow", window}, {"AXEmptyList", std::vector<AXUIElement>{}}};
  for (auto& [name, value] : layout::plainValueKinds()) attributes.emplace(name, value);
  auto kinds = tree.addChild(application, std::move(attributes));
  tree.setParameterizedAttribute(
      kinds, layout::echoAttribute,
      [](const AXAttributeValue& parameter) -> AXResult<AXAttributeValue> { return parameter; });
  tree.setAttribute(application, layout::kindsAttribute, kinds);
}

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
        auto strong = weak.lock();
        if (!strong) return AXError::invalidUIElement;
        return AXAttributeValue(static_cast<std::int64_t>(strong->observerCount()));
      });
}

void layOutBenchEditor(const std::shared_ptr<AXElementTree>& tree, std::size_t bytes) {
  testing::XcodeFixture xcode(tree, ::getpid());
  auto window = xcode.addWorkspaceWindow({.documentPath = layout::documentPath, .text = string(bytes, 'x')});
  xcode.focus(window.window, window.sourceEditor);
}

// MARK: Answers that do not follow the protocol

bus::Value tagged(char tag, bus::Value value) {
  return bus::Value(bus::Struct{
      {bus::Value(static_cast<std::uint8_t>(tag)), bus::Value(bus::makeVariant(std::move(value)))}});
}

bus::Arguments malformedCopy(const string& attribute) {
  const bus::Value success(std::int32_t{0});
  if (attribute == "WrongTag") return {success, tagged('s', bus::Value(std::int32_t{5}))};
  if (attribute == "UnknownTag") return {success, tagged('?', bus::Value(true))};
  if (attribute == "UnknownCode") return {bus::Value(std::int32_t{12345}), tagged('n', bus::Value(false))};
  if (attribute == "NoneAsSuccess") return {success, tagged('n', bus::Value(false))};
  if (attribute == "ElementOfNoProcess")
    return {success, tagged('u', bus::pack(std::tuple<std::int32_t, std::uint64_t>{0, 3})[0])};
  return {success, tagged('s', bus::Value(string("well-formed")))};
}

Subscription exportMalformed(const std::shared_ptr<bus::Connection>& connection) {
  auto copy = [](bus::IncomingCall call, bus::MethodReply reply) {
    reply.send(malformedCopy(call.arguments.at(1).get<string>()));
  };
  // Each attribute's value as its own copy answers it; "Dropped" gives no value at all.
  auto copyMultiple = [](bus::IncomingCall call, bus::MethodReply reply) {
    bus::Array values{ax_bus_protocol::valueSignature, {}};
    for (const auto& attribute : call.arguments.at(1).get<bus::Array>().elements) {
      const auto& name = attribute.get<string>();
      if (name != "Dropped") values.elements.push_back(malformedCopy(name)[1]);
    }
    reply.send({bus::Value(std::int32_t{0}), bus::Value(std::move(values))});
  };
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

// The benchmark's baseline: the call the tree answers, without the tree, on the same kind of executor.
Subscription exportBare(const std::shared_ptr<bus::Connection>& connection, string text) {
  auto copy = [text = std::move(text)](bus::IncomingCall, bus::MethodReply reply) {
    reply.send({bus::Value(std::int32_t{0}), bus::Value(text)});
  };
  return connection->exportObject(
      layout::benchPath, {{layout::benchInterface, {{layout::benchMethod, "ts", "is", copy}}}}, makeStrand());
}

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
  std::signal(SIGPIPE, SIG_IGN);
  // Blocked before any thread starts, so that every thread leaves them to sigwait.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  const string mode = argc > 1 ? argv[1] : "";
  if (mode != "xcode" && mode != "malformed" && !(mode == "bench" && argc > 2)) {
    std::cerr << "usage: AXTreePublisher xcode | malformed | bench <bytes>\n";
    return 2;
  }
  MainExecutor::shared()->bindToCurrentThread();
  try {
    auto connection = bus::Connection::openSession();
    auto tree = AXElementTree::make();
    std::unique_ptr<AXTreePublication> publication;
    Subscription exported;
    if (mode == "malformed") {
      exported = exportMalformed(connection);
      runOnMainUntilDone(connection->requestName(ax_bus_protocol::nameFor(::getpid())));
    } else {
      if (mode == "xcode") {
        layOutXcode(tree);
      } else {
        const auto bytes = static_cast<std::size_t>(std::stoul(argv[2]));
        layOutBenchEditor(tree, bytes);
        exported = exportBare(connection, string(bytes, 'x'));
      }
      publication = runOnMainUntilDone(publishAXTree(connection, tree));
    }
    waitForTermination();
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
