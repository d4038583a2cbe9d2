// The slide show window predicate and the presenter console: a window of the program with the show's
// bounds is not the slide show window when it carries the console's title.
#include <gtest/gtest.h>

#include "Office/PowerPointAppController.h"
#include "Platform/Window/WindowList.h"

namespace brevant {
namespace {

// A program showing full screen on (960, 0, 960, 1080), with or without a console title.
class ShowingApp final : public PresentationApp {
 public:
  // A null console stands for a program that has no presenter console, a title for one that has
  // it; this is the only thing that differs between two of these programs.
  explicit ShowingApp(std::optional<std::string> console) : _console(std::move(console)) {}
  const std::string& identifier() const override { return _id; }
  bool isRunning() override { return true; }
  std::optional<std::string> name() override { return "Impress"; }
  std::optional<std::string> version() override { return "1"; }
  std::optional<std::string> description() override { return "test"; }
  std::optional<int64_t> processId() override { return 4242; }
  std::optional<bool> activePresentationIsProtected() override { return false; }
  std::optional<Rect> slideShowWindowBounds() override { return Rect{960, 0, 960, 1080}; }
  std::optional<std::string> presenterConsoleTitle() override { return _console; }
  std::optional<int64_t> currentSlideIndex() override { return 1; }
  std::optional<std::vector<PresentationShape>> slideShapes(int64_t) override { return std::nullopt; }
  void setFailureHandler(std::function<void(const Error&)>) override {}

 private:
  const std::string _id = "test";
  std::optional<std::string> _console;
};

// Keeps the predicate the controller hands to onInit while connecting, so the test can put single
// windows to it directly. Until then the predicate is empty, which is why the test asserts it
// before the call.
struct Events final : PowerPointAppControllerEvents {
  WindowPredicate predicate;
  void onInit(WindowPredicate p, std::optional<Error>&) override { predicate = std::move(p); }
  bool slideHasChanged(int64_t, const std::string&, const std::string&, std::optional<Error>&) override {
    return true;
  }
  void didFail(const std::optional<Error>&) override {}
};

// Builds an entry as the window list would give it. The owner is process 4242, the one ShowingApp
// reports, so an entry fails only by its title or bounds unless a case changes more.
Value window(const std::string& title, const Rect& bounds) {
  return Value{{kCGWindowNumber, 7u},
               {kCGWindowOwnerPID, int64_t(4242)},
               {kCGWindowOwnerName, "LibreOffice"},
               {kCGWindowName, title},
               {kCGWindowLayer, int64_t(0)},
               {kCGWindowBounds, windowBoundsValue(bounds)}};
}

TEST(PresenterConsole, AWindowWithTheConsolesTitleIsNeverTheSlideShowWindow) {
  const Rect show{960, 0, 960, 1080};
  struct Case {
    const char* what;
    std::optional<std::string> console;
    Value info;
    bool isShow;
  };
  // The second and fourth cases test the same window, with the show's exact bounds and the title
  // "deck.odp - Impress". Only the console title the program reports turns the answer from true to
  // false.
  const Case cases[] = {
      {"the show's own window", "deck.odp - Impress", window("Presenting: deck", show), true},
      {"the console over the show's screen", "deck.odp - Impress", window("deck.odp - Impress", show), false},
      {"the console elsewhere", "deck.odp - Impress", window("deck.odp - Impress", Rect{0, 0, 960, 1080}),
       false},
      {"no console: a show in the document's window", std::nullopt, window("deck.odp - Impress", show), true},
      {"another program's window of that title", "deck.odp - Impress",
       [&] {
         // Starts from the entry that matches in the first case and changes the owner alone, so a
         // false answer can only come from the process check.
         Value v = window("Presenting: deck", show);
         v[kCGWindowOwnerPID] = int64_t(1);
         return v;
       }(),
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto events = std::make_shared<Events>();
    auto app = std::make_shared<ShowingApp>(c.console);
    // The factory ignores the identifier and gives out the one program made for this case.
    auto controller =
        std::make_shared<PowerPointAppController>(events, [app](const std::string&) { return app; });
    std::optional<Error> error;
    controller->connectToPptApp(error);
    ASSERT_FALSE(error);
    ASSERT_TRUE(events->predicate);
    // The predicate is called after the connect has returned, with the program still alive through
    // the factory's copy of the pointer.
    EXPECT_EQ(events->predicate(c.info), c.isShow);
  }
}

}  // namespace
}  // namespace brevant
