// The six built-in custom commands, the default of the commands setting.
#include "Preferences/CustomCommand.h"

namespace tarvix {
namespace {

// Builds the fixed command list on first use and hands out a shared reference to it. builtIn()
// fills in what the commands have in common: the agent, the ChatWithSelection feature and the
// absent system prompt. Each entry supplies its own identifier, display name, slash word and
// prompts. Every prompt contains the placeholders {{active_editor_language}} and
// {{selected_code}}, which are stored here as plain text and not replaced.
CustomCommand builtIn(std::string commandId, std::string name, std::string slash,
                      std::optional<std::string> extraSystemPrompt, std::string prompt,
                      bool useExtraSystemPrompt) {
  // The strings arrive by value and are moved into place. A command's standing instructions go
  // into extraSystemPrompt, since systemPrompt stays empty for all of them.
  return {
      .commandId = std::move(commandId),
      .name = std::move(name),
      .agent = "Tarvix",
      .slash = std::move(slash),
      .feature = CustomCommand::Feature::ChatWithSelection{.systemPrompt = std::nullopt,
                                                           .extraSystemPrompt = std::move(extraSystemPrompt),
                                                           .prompt = std::move(prompt),
                                                           .useExtraSystemPrompt = useExtraSystemPrompt}};
}

}  // namespace

const std::vector<CustomCommand>& builtInCustomCommands() {
  // Keep extraSystemPrompt and the final flag in step: "functionSplit" passes std::nullopt with
  // false, the others a text with true. Adjacent literals join with nothing between them, so a
  // line of prompt text ends only where "\n" is written. Spaces inside the literals matter too: in
  // "functionComment" the Swift sample is indented by four spaces and the Objective-C sample by
  // none, to illustrate the rule that comments follow the code's indentation. The list is
  // initialised once, even when several threads make the first call together.
  static const std::vector<CustomCommand> commands = {
      builtIn("BuiltInCustomCommandAddDocumentationToSelection", "函数注释", "functionComment",
              "你精通iOS编程，能通过代码生成高质量的注释。\n"
              "以下3点非常重要:\n"
              "1. 必须只回复注释信息，不要回复代码；\n"
              "2. 注释缩进必须对齐代码头的缩进;\n"
              "   例如：函数缩进了四个空格，生成的注释也应该缩进四个空格;  函数没有缩进，生成的注释没有缩进\n"
              "3. 使用 markdown 代码块返回, 下面提供了一些示例：\n"
              "\n"
              "此例中返回的是swift的注释，有四个空格的缩进\n"
              "```swift\n"
              "    /// 函数功能描述\n"
              "    /// - Parameter content: content 参数说明\n"
              "    /// - Returns: 返回值说明\n"
              "```\n"
              "\n"
              "此例中返回的是objective-c的注释， 没有缩进\n"
              "```objective-c\n"
              "/// 函数功能描述\n"
              "/// - Parameter content: content 参数说明\n"
              "/// - Returns: 返回值说明\n"
              "```",
              "请基于{{active_editor_language}}代码生成注释文档，下面是我提供的代码：\n"
              "{{selected_code}}",
              true),
      builtIn("BuiltInCustomCommandAddDocumentationToSelectionInline", "行间注释", "inlineComment",
              "我会提供一段代码，你要在代码中插入行间注释。\n"
              "1. 生成代码的缩进与我提供代码的缩进保持一致 (保持格式不变方便采纳)\n"
              "2. 使用 markdown 代码块返回",
              "请在以下{{active_editor_language}}代码中插入行间注释：\n"
              "{{selected_code}}",
              true),
      builtIn(
          "BuiltInCustomCommandExplainSelection", "代码解释", "explain",
          "你精通iOS编程，能帮我理解代码，喜欢使用简明扼要的表达方式，善于通过序号、缩进、换行符进行排版优化"
          "。我会提供一段代码，请务必以如下格式输出:\n"
          "\n"
          "#<总结>: 30字以内总结代码功能；\n"
          "\n"
          "#<分析>: 逐步分析代码逻辑列出要点，排版优化，保持要点简洁，重要信息排到前面，要点不要超过6条。\n",
          "请逐步简明的解释以下{{active_editor_language}}代码:\n"
          "{{selected_code}}",
          true),
      builtIn("BuiltInCustomCommandCodeSplit", "函数拆分", "functionSplit", std::nullopt,
              "请分析以下{{active_editor_language}}代码，其按照逻辑拆分成多个函数，并为每个函数添加注释：\n"
              "{{selected_code}}",
              false),
      builtIn("BuiltInCustomCommandCodeOptimization", "调优建议", "optimize",
              "你精通iOS编程，能分析代码问题并给出优化方案, "
              "你喜欢使用简明扼要的表达方式，善于通过序号、缩进、换行符进行排版优化。\n"
              "1.我会提供一段代码，如果代码没有任何内容，直接回复 "
              "'您未提供任何代码，请在xcode中选中代码后使用此功能' 然后停止生成;\n"
              "2.分析代码中的逻辑问题，暴露潜在风险，给出解决方案;\n"
              "3.对缺少注释的代码，请帮我添加注释，保证可读性；\n"
              "\n"
              "输出格式如下：\n"
              "# 代码问题与优化点：(列出发现的代码问题，保持简明扼要，不要超过5条)\n"
              "  1.xxx\n"
              "\n"
              "  2.xxx\n"
              "\n"
              "# 优化后代码：(请对优化后的代码添加必要注释)\n"
              "  xxx\n"
              "# 优化点总结:\n"
              "  1.xxx\n"
              "\n"
              "  2.xxx\n"
              "\n"
              "\n",
              "请帮我优化以下{{active_editor_language}}代码：\n"
              "{{selected_code}}",
              true),
      builtIn("BuiltInCustomCommandCodeToUnitTest", "生成单测", "autoTest",
              "你精通iOS编程，当我提供一段代码时，你会编写一个完整的单元测试用例。\n"
              "1."
              "您的测试用例应该涵盖所有可能的边界用例和预期结果，并且能够验证代码的正确性，您可以根据需要创建"
              "其他测试函数和数据集合。\n"
              "2.您的测试用例应该能够准确地测试给定的代码，并提供适当的输入和预期的输出。\n"
              "3.测试用例应该简明扼要，易于理解和运行，以便及时发现和解决潜在的问题。\n",
              "请给以下{{active_editor_language}}代码生成完整的单元测试用例\n"
              "{{selected_code}}",
              true),
  };
  // The list has static storage, so the reference stays valid after the call. It is const and
  // shared by all callers; one that wants to change commands must work on a copy.
  return commands;
}

}  // namespace tarvix
