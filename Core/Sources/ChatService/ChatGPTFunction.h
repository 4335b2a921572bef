// The vocabulary of functions a chat model may call: `ChatGPTFunction` (a name, a description, a
// JSON Schema of its arguments, and the call itself), its results, the providers that offer
// functions, `FunctionCallStrategy` and the phases of one call.
//
// A function is used through a `std::shared_ptr`; the caller keeps it alive while it awaits a call.
#pragma once

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "ChatService/JSONSchema.h"
#include "Concurrency/Concurrency.h"
#include "JSONCoding/JSONCoding.h"

namespace tarvix {

class ChatGPTFunctionResult {
 public:
  virtual ~ChatGPTFunctionResult() = default;
  virtual std::string readableText() const = 0;
};

/// A plain text as a result: its text is itself.
class TextFunctionResult final : public ChatGPTFunctionResult {
 public:
  explicit TextFunctionResult(std::string text) : text_(std::move(text)) {}
  std::string readableText() const override { return text_; }

 private:
  std::string text_;
};

class ChatGPTFunction {
 public:
  using ReportProgress = std::function<Task<void>(std::string)>;

  virtual ~ChatGPTFunction() = default;

  virtual std::string name() const = 0;
  virtual std::string description() const = 0;
  /// The JSON Schema object of the arguments.
  virtual JSONSchemaValue parametersSchema() const = 0;
  virtual Task<void> prepareToInvoke() = 0;
  /// Decodes the arguments from the JSON text (a `DecodingError` when they do not fit) and calls.
  virtual Task<std::shared_ptr<ChatGPTFunctionResult>> invoke(std::string argumentsJSON) = 0;
  virtual void setReportProgress(ReportProgress reportProgress) = 0;

  /// The progress report that does nothing.
  static Task<void> noProgress(std::string text);
};

/// A function whose arguments and result are records of its own: `Arguments::fromJSON` decodes
/// them, `call(arguments)` does the work.
template <class Arguments, class Result>
class TypedChatGPTFunction : public ChatGPTFunction {
 public:
  Task<std::shared_ptr<ChatGPTFunctionResult>> invoke(std::string argumentsJSON) override {
    return invokeDecoded(this, std::move(argumentsJSON));
  }
  virtual Task<Result> call(Arguments arguments) = 0;

 private:
  static Task<std::shared_ptr<ChatGPTFunctionResult>> invokeDecoded(TypedChatGPTFunction* self,
                                                                    std::string argumentsJSON) {
    auto arguments = decodeJSON<Arguments>(argumentsJSON);
    auto result = co_await self->call(std::move(arguments));
    co_return std::make_shared<Result>(std::move(result));
  }
};

/// Which function the model should call: none, as it likes, or the one named.
class FunctionCallStrategy {
 public:
  struct CallFunctionNamed {
    std::string name;
    friend bool operator==(const CallFunctionNamed&, const CallFunctionNamed&) = default;
    JSON toJSON() const { return JSON{{"name", name}}; }
    static CallFunctionNamed fromJSON(const JSONDecoder& decoder) {
      return {decoder.decode<std::string>("name")};
    }
  };

  static FunctionCallStrategy none() { return FunctionCallStrategy(None{}); }
  static FunctionCallStrategy automatic() { return FunctionCallStrategy(Auto{}); }
  static FunctionCallStrategy name(std::string name) {
    return FunctionCallStrategy(CallFunctionNamed{std::move(name)});
  }

  /// The function's name for `name`, else none.
  std::optional<std::string> functionName() const;

  friend bool operator==(const FunctionCallStrategy&, const FunctionCallStrategy&) = default;
  /// "none", "auto", or {"name": <name>}.
  JSON toJSON() const;

 private:
  struct None {
    friend bool operator==(const None&, const None&) = default;
  };
  struct Auto {
    friend bool operator==(const Auto&, const Auto&) = default;
  };
  explicit FunctionCallStrategy(std::variant<None, Auto, CallFunctionNamed> value)
      : value_(std::move(value)) {}
  std::variant<None, Auto, CallFunctionNamed> value_;
};

class ChatGPTFunctionProvider {
 public:
  virtual ~ChatGPTFunctionProvider() = default;
  virtual std::vector<std::shared_ptr<ChatGPTFunction>> availableFunctions() const = 0;
  virtual std::optional<FunctionCallStrategy> functionCallStrategy() const = 0;
};

class NoChatGPTFunctionProvider final : public ChatGPTFunctionProvider {
 public:
  explicit NoChatGPTFunctionProvider(std::optional<FunctionCallStrategy> strategy = std::nullopt)
      : strategy_(std::move(strategy)) {}
  std::vector<std::shared_ptr<ChatGPTFunction>> availableFunctions() const override { return {}; }
  std::optional<FunctionCallStrategy> functionCallStrategy() const override { return strategy_; }

 private:
  std::optional<FunctionCallStrategy> strategy_;
};

/// The stages of one function call.
struct ChatGPTFunctionCallPhase {
  struct Detected {};
  struct Processing {
    std::string argumentsJsonString;
  };
  struct Ended {
    std::string argumentsJsonString;
    std::shared_ptr<ChatGPTFunctionResult> result;
  };
  struct Error {
    std::string argumentsJsonString;
    std::exception_ptr result;
  };
  std::variant<Detected, Processing, Ended, Error> phase;
};

}  // namespace tarvix
