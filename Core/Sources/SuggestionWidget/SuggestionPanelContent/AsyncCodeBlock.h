// `AsyncCodeBlock`: the suggestion as ghost text continuing the caret line. The first row shows the
// rest of the first line from the caret on (the text already left of the caret is measured, never
// drawn), over the current-line colour, with a badge when more lines follow; while expanded, the
// other lines appear in a floating box below, aligned with the start of the caret line. All code is
// drawn in one colour, verbatim: no syntax colouring, no indentation removed.
//
// The block keeps its parts between updates, so that the badge's one-time hint and the hover state
// live as long as the block: `update` changes what they show.
//
// Parts, by object name: "firstRow" > "firstRowContent" > "firstLineText" and "badge";
// "expandedBox" > "expandedBoxFrame" > CustomScrollView > "expandedLine" rows; the hint "hintPopover"
// (a window of its own, as a popover is). Main thread only.
#pragma once

#include "Preferences/StorableFont.h"
#include "SuggestionWidget/CodeBlockModel.h"

#include <QPointer>
#include <QWidget>

#include <optional>
#include <string>

namespace tarvix {

class CodeLineView;
class BadgeView;
class FirstRowContent;
class HintPopover;

class AsyncCodeBlock final : public QWidget {
 public:
  struct Inputs {
    std::string code;
    double firstLineIndent = 0;
    double lineHeight = 17;
    Font font{std::string(kMonospacedSystemFontName), 12};
    std::optional<RGBAColor> proposedForegroundColor;
    std::optional<RGBAColor> proposedBackgroundColor;
    std::optional<RGBAColor> currentLineBackgroundColor;
    std::size_t dimmedCharacterCount = 0;
    bool isExpanded = false;
    bool isPanelDisplayed = true;
    /// The environment's colour scheme.
    ColorScheme colorScheme = ColorScheme::light;
  };

  // Metrics in points.
  static constexpr double keyPadding = 3;
  static constexpr double iconPadding = 9;
  static constexpr double iconSpacing = 6;
  static constexpr double optionPadding = 0.5;

  explicit AsyncCodeBlock(QWidget* parent = nullptr);
  ~AsyncCodeBlock() override;

  void update(Inputs inputs);

  const Inputs& inputs() const { return inputs_; }
  const CodeBlockLines& lines() const { return lines_; }
  const CodeBlockColors& colors() const { return colors_; }
  /// Where every later line starts: the first-line indent minus the width of the dimmed prefix.
  double lineOrigin() const { return lineOrigin_; }
  double fontHeight() const { return fontHeight_; }
  double lineSpacing() const { return inputs_.lineHeight - fontHeight_; }

  bool isHovering() const { return isHovering_; }
  void setHovering(bool hovering);
  /// The hint window (null until it was first shown).
  QWidget* hintPopover() const;
  /// The badge, when the first row has one.
  QWidget* badge() const;

  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;

 protected:
  void resizeEvent(QResizeEvent* event) override;
  void paintEvent(QPaintEvent* event) override;
  /// The hint is a window of its own: it goes when the block's window goes.
  void hideEvent(QHideEvent* event) override;

 private:
  void layoutParts();
  void rebuildFirstRow();
  void rebuildExpandedBox();
  void badgeAppeared();
  void updateHint();

  Inputs inputs_;
  CodeBlockLines lines_;
  CodeBlockColors colors_;
  QFont font_;
  double fontHeight_ = 0;
  double lineOrigin_ = 0;
  bool isHovering_ = false;
  std::vector<std::string> boxLines_;

  QWidget* firstRow_ = nullptr;
  FirstRowContent* rowContent_ = nullptr;
  CodeLineView* firstLineText_ = nullptr;
  BadgeView* badge_ = nullptr;
  QWidget* expandedBox_ = nullptr;
  HintPopover* hint_ = nullptr;
};

}  // namespace tarvix
