// Slide capture against a fake presentation program and real X11 windows on the test desktop.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <thread>

#include "Office/OfficeTestSupport.h"
#include "Office/PowerPointAppController.h"
#include "Office/PowerPointAppWatch.h"
#include "Office/PptSlideWriter.h"
#include "Office/SWindowImageCapture.h"
#include "Platform/Scripting/PresentationApp.h"
#include "Platform/Window/WindowList.h"
#include "Utils/GlobalSettings.h"
#include "Utils/Wallclock.h"
#include "support/Eventually.h"
#include "support/TestFiles.h"

namespace brevant {
namespace {

using test::eventually;
using test::FakePresentationApp;
using test::TestWindows;

// A missing folder gives an empty list instead of an exception, because the iterator is made with
// an error code. Tests that mean "exists and is empty" therefore check the directory separately.
// The names are sorted since directory order is unspecified.
std::vector<std::string> filesIn(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (auto& e : std::filesystem::directory_iterator(dir, ec)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

template <class F>
void onMain(F&& f) {
  // Callers read variables that f has set as soon as this returns, and f captures their locals by
  // reference, so the call must be synchronous.
  DispatchQueue::main()->sync([&] { f(); });
}

// Records what the controller reports.
struct RecordingEvents : PowerPointAppControllerEvents {
  // Stores the predicate before it reports the failure, so a refused connect still counts as one
  // init.
  void onInit(WindowPredicate p, std::optional<Error>& error) override {
    predicate = std::move(p);
    ++inits;
    if (failInit) error = *failInit;
  }
  bool slideHasChanged(int64_t index, const std::string& title, const std::string& description,
                       std::optional<Error>&) override {
    slides.push_back({index, title, description});
    return true;
  }
  // A failure without an error is kept as an empty string, so the number of entries is the number
  // of calls.
  void didFail(const std::optional<Error>& error) override { failures.push_back(error ? error->localizedDescription() : ""); }

  struct Slide {
    int64_t index;
    std::string title, description;
  };
  WindowPredicate predicate;
  int inits = 0;
  std::optional<Error> failInit;
  std::vector<Slide> slides;
  std::vector<std::string> failures;
};

FakePresentationApp::Slide slide(std::vector<PresentationShape> shapes) {
  return FakePresentationApp::Slide{std::move(shapes)};
}

// Slides count from 1, as the slide index does: slide 2 has the shapes "Title 2" and "Body 2",
// which the controller reports as title "Title 2" and description "Body 2\n".
std::shared_ptr<FakePresentationApp> deck(int slides) {
  auto app = std::make_shared<FakePresentationApp>();
  for (int i = 1; i <= slides; ++i)
    app->slides.push_back(slide({{true, "Title " + std::to_string(i)}, {true, "Body " + std::to_string(i)}}));
  return app;
}

// Each call gives out the same program, so a test can change it through its own pointer after the
// controller has taken it. The counter, if given, goes up once per call and must outlive the
// factory.
PowerPointAppController::AppFactory factoryOf(std::shared_ptr<PresentationApp> app, std::atomic<int>* made = nullptr) {
  return [app, made](const std::string& id) {
    EXPECT_EQ(id, kPresentationAppIdentifier);
    if (made) ++*made;
    return app;
  };
}

// ---------------------------------------------------------------------------------------------------
// The controller.

TEST(PowerPointAppController, FailedConnectStopsAndLaterChecksReportNothing) {
  // Each case breaks the connect in another way: through the state of the program, or through the
  // events object refusing in onInit.
  struct Case {
    const char* name;
    std::function<void(FakePresentationApp&)> setUp;
    bool failInit;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"not running", [](FakePresentationApp& a) { a.running = false; }, false, "ppt app is not running"},
      {"protected", [](FakePresentationApp& a) { a.isProtected = true; }, false, "activePresentation is protected"},
      {"onInit fails", [](FakePresentationApp&) {}, true, "grabber refused"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto app = deck(3);
    // The state is set before the connect, since that is when the program is asked whether it runs
    // and whether its presentation is protected.
    app->update([&](FakePresentationApp& a) { c.setUp(a); });
    auto events = std::make_shared<RecordingEvents>();
    if (c.failInit) events->failInit = Error(NSCocoaErrorDomain, -1, Value{{NSLocalizedDescriptionKey, "grabber refused"}});
    auto controller = std::make_shared<PowerPointAppController>(events, factoryOf(app));
    std::optional<Error> error;
    controller->connectToPptApp(error);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->domain(), NSCocoaErrorDomain);
    EXPECT_EQ(error->code(), -1);
    EXPECT_EQ(error->localizedDescription(), c.error);
    EXPECT_FALSE(controller->isRunning());

    // The program comes up with a show on slide 2: a stopped controller never notices.
    app->update([](FakePresentationApp& a) {
      a.running = true;
      a.isProtected = false;
      a.slideIndex = 2;
    });
    // The error still holds the failure of the connect when it goes in. That it is empty
    // afterwards shows that a check clears it, and that a stopped controller answers true instead
    // of failing again.
    EXPECT_TRUE(controller->checkSlideChanged(error));
    EXPECT_FALSE(error);
    EXPECT_TRUE(events->slides.empty());
  }
}

TEST(PowerPointAppController, ReportsEachNewSlideOnceAndFollowsAShowStartedLater) {
  auto app = deck(3);  // no show at connect
  auto events = std::make_shared<RecordingEvents>();
  auto controller = std::make_shared<PowerPointAppController>(events, factoryOf(app));
  std::optional<Error> error;
  controller->connectToPptApp(error);
  ASSERT_FALSE(error);
  EXPECT_EQ(events->inits, 1);
  EXPECT_TRUE(controller->isRunning());

  // index seen at each check -> slide reported (0: none)
  const std::vector<std::pair<std::optional<int64_t>, int64_t>> steps = {
      {std::nullopt, 0}, {3, 3}, {3, 0}, {std::nullopt, 0} /* show ended */, {3, 3}, {1, 1}, {1, 0}, {2, 2},
  };
  // The controller compares each index with the last one it saw. Slide 3 is reported at step 1 and
  // not at step 2; the ended show at step 3 makes it forget the slide, so the same 3 is reported
  // again at step 4.
  for (size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE("step " + std::to_string(i));
    app->update([&](FakePresentationApp& a) { a.slideIndex = steps[i].first; });
    // The count is taken before the check, so a step proves that it added one slide or none,
    // whatever the steps before it reported.
    const size_t before = events->slides.size();
    EXPECT_TRUE(controller->checkSlideChanged(error));
    EXPECT_FALSE(error);
    if (steps[i].second == 0) {
      EXPECT_EQ(events->slides.size(), before);
    } else {
      ASSERT_EQ(events->slides.size(), before + 1);
      EXPECT_EQ(events->slides.back().index, steps[i].second);
      EXPECT_EQ(events->slides.back().title, "Title " + std::to_string(steps[i].second));
    }
  }
  // The last step showed slide 2, and the index is that of the last check.
  EXPECT_EQ(controller->curSlideIndex(), 2);
}

TEST(PowerPointAppController, TitleIsTheFirstVisibleTextAndTheOthersMakeTheDescription) {
  struct Case {
    std::vector<PresentationShape> shapes;
    std::string title, description;
  };
  // Hidden shapes and empty texts are skipped before the title is chosen. In the second case
  // "hidden" and "" fall out, "A" becomes the title, "X" falls out, and "B" gives the description
  // "B\n". Each description text ends with a newline, the last one too.
  const std::vector<Case> cases = {
      {{{true, "A"}, {true, "B"}, {true, "C"}}, "A", "B\nC\n"},
      {{{false, "hidden"}, {true, ""}, {true, "A"}, {false, "X"}, {true, "B"}}, "A", "B\n"},
      {{{true, "only"}}, "only", ""},
      {{}, "", ""},
      {{{false, "hidden"}, {true, ""}}, "", ""},
  };
  for (const Case& c : cases) {
    auto app = std::make_shared<FakePresentationApp>();
    app->slides = {slide(c.shapes)};
    auto events = std::make_shared<RecordingEvents>();
    auto controller = std::make_shared<PowerPointAppController>(events, factoryOf(app));
    std::optional<Error> error;
    controller->connectToPptApp(error);
    app->update([](FakePresentationApp& a) { a.slideIndex = 1; });
    EXPECT_TRUE(controller->checkSlideChanged(error));
    // A slide with no usable text is still reported, with both strings empty, because the slide
    // change is what counts.
    ASSERT_EQ(events->slides.size(), 1u);
    EXPECT_EQ(events->slides[0].title, c.title);
    EXPECT_EQ(events->slides[0].description, c.description);
  }
}

TEST(PowerPointAppController, WithoutItsEventsObjectAChecksAsksNothing) {
  auto app = deck(2);
  auto events = std::make_shared<RecordingEvents>();
  auto controller = std::make_shared<PowerPointAppController>(events, factoryOf(app));
  std::optional<Error> error;
  controller->connectToPptApp(error);
  // Drops the test's only reference. The controller must not keep the events object alive itself,
  // or the check below would still find it and ask the program.
  events.reset();
  app->update([](FakePresentationApp& a) { a.slideIndex = 1; });
  // The count is read after the connect, which makes queries of its own; from here on a single
  // further query would show.
  const int queries = app->queryCount();
  EXPECT_TRUE(controller->checkSlideChanged(error));
  EXPECT_EQ(app->queryCount(), queries);
}

TEST(PowerPointAppController, FailedQueriesReachDidFailAndStopLeavesTheIndex) {
  auto app = deck(2);
  auto events = std::make_shared<RecordingEvents>();
  auto controller = std::make_shared<PowerPointAppController>(events, factoryOf(app));
  std::optional<Error> error;
  controller->connectToPptApp(error);
  app->update([](FakePresentationApp& a) { a.slideIndex = 2; });
  controller->checkSlideChanged(error);
  std::function<void(const Error&)> fail;
  // Takes a copy of the handler the controller installed in the program, so that the test can
  // raise a failure itself once the update is over.
  app->update([&](FakePresentationApp& a) { fail = a.onFailure; });
  ASSERT_TRUE(fail);
  fail(Error(NSCocoaErrorDomain, -1, Value{{NSLocalizedDescriptionKey, "show ended"}}));
  // The error passes through the controller to didFail with its description unchanged.
  EXPECT_EQ(events->failures, std::vector<std::string>{"show ended"});

  controller->stop();
  EXPECT_FALSE(controller->isRunning());
  // Stopping leaves the last index readable. The check after it adds no slide although the program
  // has moved from slide 2 to slide 1, so the list still has only the one from before.
  EXPECT_EQ(controller->curSlideIndex(), 2);
  app->update([](FakePresentationApp& a) { a.slideIndex = 1; });
  EXPECT_TRUE(controller->checkSlideChanged(error));
  EXPECT_EQ(events->slides.size(), 1u);
}

TEST(PowerPointAppController, PredicateWantsTheProgramsProcessAndTheShowsExactBounds) {
  auto app = deck(1);
  app->showBounds = Rect{10, 20, 640, 480};
  app->pid = 4242;
  auto events = std::make_shared<RecordingEvents>();
  auto controller = std::make_shared<PowerPointAppController>(events, factoryOf(app));
  std::optional<Error> error;
  controller->connectToPptApp(error);
  ASSERT_TRUE(events->predicate);
  // Builds an entry in which a null argument leaves the key out altogether, so a missing process
  // or missing bounds can be tested apart from wrong ones.
  auto info = [](Value pid, Value bounds) {
    Value v{{kCGWindowOwnerName, "x"}, {kCGWindowNumber, 7}};
    if (!pid.is_null()) v[kCGWindowOwnerPID] = pid;
    if (!bounds.is_null()) v[kCGWindowBounds] = bounds;
    return v;
  };
  const Value exact = windowBoundsValue(Rect{10, 20, 640, 480});
  EXPECT_TRUE(events->predicate(info(4242, exact)));
  EXPECT_FALSE(events->predicate(info(4243, exact)));
  EXPECT_FALSE(events->predicate(info(nullptr, exact)));
  // One pixel more in height is enough to fail: the bounds are compared exactly, with no
  // tolerance.
  EXPECT_FALSE(events->predicate(info(4242, windowBoundsValue(Rect{10, 20, 640, 481}))));
  // Incomplete bounds, absent bounds and a value that is no dictionary must each give false and
  // not throw, since the predicate is called directly here with nothing to catch an exception.
  EXPECT_FALSE(events->predicate(info(4242, Value{{"X", 10}})));
  EXPECT_FALSE(events->predicate(info(4242, nullptr)));
  EXPECT_FALSE(events->predicate(Value("not a dictionary")));
  // So is the process: the program may learn which office it talks to only after the connect.
  app->update([](FakePresentationApp& a) { a.pid = 4343; });
  // The predicate was made at the connect, when the process was 4242. It accepts 4343 now because
  // it asks the program for its process at each call and keeps no copy.
  EXPECT_TRUE(events->predicate(info(4343, exact)));
  EXPECT_FALSE(events->predicate(info(4242, exact)));
  // The show's bounds are asked at each test: a show that ended matches nothing.
  app->update([](FakePresentationApp& a) { a.showBounds.reset(); });
  EXPECT_FALSE(events->predicate(info(4242, exact)));
}

// ---------------------------------------------------------------------------------------------------
// The machine's backend, in a world of offices the test gives it.

TEST(ImpressBackend, AFoundOfficeRunsAtOnceAndItsQueriesAnswerNothingUntilTheBridgeIsUp) {
  // The backend needs this module to talk to an office, so without it the test is skipped and not
  // failed.
  if (!std::filesystem::exists(std::string(BREVANT_BINARY_DIR) + "/libbrevant_impress_uno.so"))
    GTEST_SKIP() << "the UNO module was not built (libreoffice-dev missing)";
  // An office that never takes the accept: a process that has ended, with no pipes in its folder.
  const pid_t gone = fork();
  // The child leaves with _exit so that it runs none of the test program's exit handlers and does
  // not write out its copied output buffers a second time.
  if (gone == 0) _exit(0);
  int status = 0;
  // Reaps the child, so that its process has fully ended and no zombie is left before its number
  // is handed to the backend.
  waitpid(gone, &status, 0);
  testing::TempDir dir;
  // The counters are shared with the callbacks by value, so a callback that runs late still has a
  // valid counter to write to.
  auto looks = std::make_shared<std::atomic<int>>(0);
  // The function given here stands in for the search for running offices: it names one office, the
  // ended process, with an empty folder where its pipes would be.
  auto app = makeDefaultPresentationApp([looks, office = OfficeProcess{gone, dir.path()}] {
    ++*looks;
    return std::vector<OfficeProcess>{office};
  });
  auto failures = std::make_shared<std::atomic<int>>(0);
  app->setFailureHandler([failures](const Error&) { ++*failures; });
  const auto t0 = std::chrono::steady_clock::now();
  // Finding the process is enough to count as running. The queries after this need the bridge and
  // so answer with nothing, while the process number is known from the search alone.
  EXPECT_TRUE(app->isRunning());
  EXPECT_EQ(app->processId(), int64_t(gone));
  EXPECT_FALSE(app->currentSlideIndex());
  EXPECT_FALSE(app->slideShowWindowBounds());
  EXPECT_FALSE(app->name());
  // Nothing waited for the office (a remote call is bounded at 3 s; these made none).
  EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(), 3.0);
  // An answer that is not there yet is no failure, so the handler must stay silent; otherwise
  // every poll during the start of an office would report an error.
  EXPECT_EQ(failures->load(), 0);
  EXPECT_GE(looks->load(), 1);

  // Without an office nothing runs.
  auto none = makeDefaultPresentationApp([] { return std::vector<OfficeProcess>{}; });
  EXPECT_FALSE(none->isRunning());
  EXPECT_FALSE(none->processId());
  EXPECT_FALSE(none->currentSlideIndex());
}

// ---------------------------------------------------------------------------------------------------
// The window list and the grabber, on the test desktop's X server.

struct RecordingReceiver : PptSlideImageReceiver {
  // An image and its information are stored under one lock, so equal positions in the two lists
  // belong together. The promise is already fulfilled, so the receiver adds no wait to a grab.
  Promise<void> receiveImage(ImagePtr image, Value info) override {
    std::lock_guard l(m);
    images.push_back(image);
    infos.push_back(info);
    return Promise<void>::fulfilled();
  }
  size_t count() {
    std::lock_guard l(m);
    return images.size();
  }
  std::mutex m;
  std::vector<ImagePtr> images;
  std::vector<Value> infos;
};

// Counts the searches made through it.
struct CountingWindowList : WindowList {
  explicit CountingWindowList(std::shared_ptr<WindowList> inner) : inner(std::move(inner)) {}
  std::vector<Value> onScreenWindows() override {
    // Only searches of the window list are counted. Fetching an image of known windows goes
    // straight through, which lets a test tell a repeated search from a repeated picture.
    ++searches;
    return inner->onScreenWindows();
  }
  ImagePtr imageOfWindows(const std::vector<uint32_t>& n) override { return inner->imageOfWindows(n); }
  std::vector<Rect> monitors() override { return inner->monitors(); }
  Rect fromRootCoordinates(const Rect& r) override { return inner->fromRootCoordinates(r); }
  std::shared_ptr<WindowList> inner;
  std::atomic<int> searches{0};
};

// Pixels lie in memory as blue, green, red, alpha. The bytes 20 30 C0 give 0xC03020, the form in
// which the tests name their colours. Rows are found through bytesPerRow, not through the width.
// The point must lie inside the image, as nothing checks it.
uint32_t bgrAt(const Image& img, int x, int y) {
  const uint8_t* p = img.data() + size_t(y) * img.bytesPerRow() + size_t(x) * 4;
  return uint32_t(p[2]) << 16 | uint32_t(p[1]) << 8 | p[0];
}

// The numbers are copied into the predicate, so it does not depend on the caller's vector. An
// entry without a number reads as 0 and matches only if 0 is wanted.
WindowPredicate byNumber(std::vector<uint32_t> wanted) {
  return [wanted](const Value& info) {
    auto n = info.value(kCGWindowNumber, uint32_t(0));
    return std::find(wanted.begin(), wanted.end(), n) != wanted.end();
  };
}

class WindowGrabTest : public ::testing::Test {
 protected:
  // A fatal failure in SetUp keeps the test body from running, so no test goes on to open windows
  // without a server.
  void SetUp() override { ASSERT_TRUE(windows.ok()) << "no X server (run inside tests/env/with-desktop)"; }
  TestWindows windows;
  std::shared_ptr<WindowList> list = WindowList::createX11();
};

TEST_F(WindowGrabTest, ListsViewableWindowsFrontToBackWithOwnerAndRootBounds) {
  const uint32_t pid = uint32_t(getpid());
  // The two windows overlap and the second is opened later, so it lies on top. They have different
  // process numbers and names, so mixed-up entries would show.
  const xcb_window_t back = windows.open(30, 40, 200, 100, 0x112233, pid);
  const xcb_window_t front = windows.open(60, 70, 210, 110, 0x445566, 77, "inst\0Other App");
  // Gives the position in the list or -1. A smaller position means nearer to the front, which the
  // comparison below relies on.
  auto find = [](const std::vector<Value>& in, xcb_window_t w) {
    for (size_t i = 0; i < in.size(); ++i)
      if (in[i].value(kCGWindowNumber, 0u) == w) return int(i);
    return -1;
  };
  // Other windows may be on the desktop too, so the test looks for its own two and compares their
  // order, and does not expect fixed positions or a fixed length.
  const std::vector<Value> all = list->onScreenWindows();
  const int ib = find(all, back), jf = find(all, front);
  ASSERT_GE(ib, 0);
  ASSERT_GE(jf, 0);
  EXPECT_LT(jf, ib) << "front to back";
  EXPECT_EQ(all[size_t(ib)][kCGWindowOwnerName], "Fake Impress");
  EXPECT_EQ(all[size_t(ib)][kCGWindowOwnerPID], int64_t(pid));
  // The class was set as two strings divided by a null character, "inst" and "Other App"; the
  // owner name is the second of them.
  EXPECT_EQ(all[size_t(jf)][kCGWindowOwnerName], "Other App");
  EXPECT_EQ(all[size_t(ib)][kCGWindowLayer], 0);
  Rect r;
  ASSERT_TRUE(rectFromWindowBounds(all[size_t(ib)][kCGWindowBounds], r));
  EXPECT_EQ(r, (Rect{30, 40, 200, 100}));
  windows.close(front);
  const std::vector<Value> after = list->onScreenWindows();
  EXPECT_LT(find(after, front), 0) << "a closed window is no longer listed";
  EXPECT_GE(find(after, back), 0);
  windows.close(back);
}

TEST_F(WindowGrabTest, ImageHasTheWindowsOwnPixelsAlsoWhereCovered) {
  // The show covers 100 to 420 across and 100 to 340 down, the cover 200 to 500 and 150 to 350.
  // Image point (150, 100) is (250, 200) on the desktop, which lies in both, so a plain copy of
  // the screen would give the cover's colour there.
  const xcb_window_t show = windows.open(100, 100, 320, 240, 0xC03020, uint32_t(getpid()));
  const xcb_window_t cover = windows.open(200, 150, 300, 200, 0x2040F0, 99);
  ImagePtr img = list->imageOfWindows({show});
  ASSERT_TRUE(img);
  EXPECT_EQ(img->width(), 320);
  EXPECT_EQ(img->height(), 240);
  for (auto [x, y] : std::vector<std::pair<int, int>>{{0, 0}, {319, 239}, {150, 100} /* under the cover */})
    EXPECT_EQ(bgrAt(*img, x, y), 0xC03020u) << x << "," << y;
  EXPECT_EQ(img->data()[3], 0xFF) << "opaque";

  // Two windows: one picture of their union, each at its place.
  ImagePtr both = list->imageOfWindows({show, cover});
  ASSERT_TRUE(both);
  EXPECT_EQ(both->width(), 400);   // 100..500
  EXPECT_EQ(both->height(), 250);  // 100..350
  // Point (5, 5) of the union is (105, 105) on the desktop, inside the show alone; (390, 240) is
  // (490, 340), inside the cover alone. The two colours prove that each window was drawn at its
  // own offset.
  EXPECT_EQ(bgrAt(*both, 5, 5), 0xC03020u);
  EXPECT_EQ(bgrAt(*both, 390, 240), 0x2040F0u);

  windows.close(cover);
  windows.close(show);
  // A closed window, an empty list and a number that was not opened here all give a null image, so
  // callers have to test the pointer before using it.
  EXPECT_FALSE(list->imageOfWindows({show})) << "a window that went away gives no image";
  EXPECT_FALSE(list->imageOfWindows({}));
  EXPECT_FALSE(list->imageOfWindows({0x7FFFFFu}));
}

TEST_F(WindowGrabTest, GrabHandsTheImageAndTheInformationToTheReceiver) {
  const xcb_window_t show = windows.open(10, 10, 160, 120, 0x30A050, uint32_t(getpid()));
  auto counting = std::make_shared<CountingWindowList>(list);
  auto grabber = SWindowImageCapture::create(byNumber({show}), counting);
  // The window is looked up when the grabber is created, so its number is known before the first
  // grab and before there is a receiver.
  EXPECT_EQ(grabber->windowIDList(), std::vector<uint32_t>{show});
  auto receiver = std::make_shared<RecordingReceiver>();

  // Without a receiver: "no delegate", and no search.
  try {
    // The failure comes out of wait as an exception. If the grab succeeds, control reaches
    // ADD_FAILURE, so a missing error cannot pass unnoticed.
    grabber->grab(Value{{"title", "t"}}).wait();
    ADD_FAILURE() << "grab without a receiver succeeded";
  } catch (const Error& e) {
    EXPECT_EQ(e.localizedDescription(), "no delegate");
  }
  grabber->setDelegate(receiver);
  for (int i = 0; i < 3; ++i) grabber->grab(Value{{"title", "t" + std::to_string(i)}, {"description", "d"}}).wait();
  // The single search is the one at creation; neither the refused grab nor the three good ones
  // added another.
  EXPECT_EQ(counting->searches, 1) << "a stable window is searched once, at creation";
  ASSERT_EQ(receiver->count(), 3u);
  EXPECT_EQ(receiver->infos[2], (Value{{"title", "t2"}, {"description", "d"}}));
  EXPECT_EQ(receiver->images[0]->width(), 160);
  EXPECT_EQ(bgrAt(*receiver->images[0], 80, 60), 0x30A050u);
  windows.close(show);
}

TEST_F(WindowGrabTest, AGrabWaitsForTheNextSlideToBePaintedForASecondAtMost) {
  const xcb_window_t show = windows.open(10, 10, 160, 120, 0x30A050, uint32_t(getpid()));
  auto grabber = SWindowImageCapture::create(byNumber({show}), list);
  auto receiver = std::make_shared<RecordingReceiver>();
  grabber->setDelegate(receiver);
  // The first grab gives the grabber a picture to compare with; the waiting tested below depends
  // on having one.
  grabber->grab(Value{{"title", "1"}}).wait();
  // The program reports the next slide before it paints it.
  Promise<void> second = grabber->grab(Value{{"title", "2"}});
  // The second grab is already under way while the window still shows the old colour. Painting
  // after 150 ms falls within its second of patience, so it has to deliver the new colour and not
  // the one it met first.
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  windows.paint(show, 0xC03020);
  second.wait();
  // A slide that looks like the one before is handed over all the same.
  const auto t0 = std::chrono::steady_clock::now();
  grabber->grab(Value{{"title", "3"}}).wait();
  const double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  ASSERT_EQ(receiver->count(), 3u);
  EXPECT_EQ(bgrAt(*receiver->images[0], 80, 60), 0x30A050u);
  EXPECT_EQ(bgrAt(*receiver->images[1], 80, 60), 0xC03020u) << "the picture of the slide before";
  EXPECT_EQ(bgrAt(*receiver->images[2], 80, 60), 0xC03020u);
  // Nothing is painted before the third grab, so it waits out its time and then hands over the
  // unchanged picture. The bound is a little below one second to leave room for timing.
  EXPECT_GE(waited, 0.9);
  windows.close(show);
}

TEST_F(WindowGrabTest, AClosedWindowIsSearchedAgainOnce) {
  const xcb_window_t first = windows.open(10, 10, 100, 80, 0x101010, uint32_t(getpid()));
  xcb_window_t second = 0;
  auto counting = std::make_shared<CountingWindowList>(list);
  // The predicate holds second by reference, so the grabber made now can later accept a window
  // that does not exist yet. While second is 0 only the first window matches.
  auto grabber = SWindowImageCapture::create(
      [&second, first](const Value& info) {
        const uint32_t n = info.value(kCGWindowNumber, 0u);
        return n == first || (second && n == second);
      },
      counting);
  auto receiver = std::make_shared<RecordingReceiver>();
  grabber->setDelegate(receiver);
  // The first window closes after the grabber has stored its number. The next grab gets no image
  // for that number, searches again and finds the second window, which makes two searches with the
  // one at creation.
  windows.close(first);
  second = windows.open(20, 20, 120, 90, 0xE0E020, uint32_t(getpid()));
  grabber->grab(Value::object()).wait();
  ASSERT_EQ(receiver->count(), 1u);
  EXPECT_EQ(receiver->images[0]->width(), 120);
  EXPECT_EQ(bgrAt(*receiver->images[0], 60, 45), 0xE0E020u);
  EXPECT_EQ(grabber->windowIDList(), std::vector<uint32_t>{second});
  EXPECT_EQ(counting->searches, 2);

  // No window at all: one search, then "no ppt slide window available".
  windows.close(second);
  // Back to 0, so the predicate no longer accepts the number of the closed window and the search
  // must come back with nothing.
  second = 0;
  const int before = counting->searches;
  try {
    grabber->grab(Value::object()).wait();
    ADD_FAILURE() << "grab without a window succeeded";
  } catch (const Error& e) {
    EXPECT_EQ(e.localizedDescription(), "no ppt slide window available");
  }
  // Exactly one more search: the grabber does not keep looking in a loop when there is no window,
  // but fails the grab.
  EXPECT_EQ(counting->searches, before + 1);
}

// ---------------------------------------------------------------------------------------------------
// The slide writer.

ImagePtr solidImage(int w, int h, uint32_t rgb) {
  // Writes the byte order that bgrAt reads: for 0x3366CC the bytes are CC 66 33, followed by FF
  // for an opaque pixel.
  ImagePtr img = Image::make(w, h);
  for (int i = 0; i < w * h; ++i) {
    uint8_t* p = img->data() + size_t(i) * 4;
    p[0] = rgb & 0xFF, p[1] = (rgb >> 8) & 0xFF, p[2] = (rgb >> 16) & 0xFF, p[3] = 0xFF;
  }
  return img;
}

TEST(PptSlideWriter, HandlerGetsTheCompleteFileWithTheInformationOnTheWriterQueue) {
  testing::TempDir dir;
  const std::string folder = dir.file("Slides/rec-01");
  struct Seen {
    Value info;
    double seconds = 0;
    bool fileComplete = false;
    std::string queue;
  };
  std::vector<Seen> seen;
  auto writer = PptSlideWriter::create(
      [&](const Value& info, const MediaTime& time) {
        Seen s{info, time.seconds()};
        // The file is read inside the handler, because the promise under test is that it is
        // complete by the time of the call, not just some time later. The colour is compared
        // loosely since JPEG is lossy.
        auto pic = test::readJpeg(info.value("filePath", ""));
        s.fileComplete = pic && pic->width == 64 && pic->height == 48 && test::near(pic->at(32, 24), 0x3366CC);
        s.queue = DispatchQueue::current() ? DispatchQueue::current()->label() : "";
        // The handler runs on the writer's queue and takes no lock. The test reads the list only
        // after both waits, when the two calls are over.
        seen.push_back(std::move(s));
      },
      folder);
  const double before = Wallclock::currentTime().seconds();
  writer->receiveImage(solidImage(64, 48, 0x3366CC), Value{{"title", "T"}, {"description", "D\n"}}).wait();
  writer->receiveImage(solidImage(64, 48, 0x3366CC), Value{{"title", "U"}, {"description", ""}}).wait();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_TRUE(seen[0].fileComplete);
  EXPECT_EQ(seen[0].queue, "com.tesmora.brevant.slide_writer");
  EXPECT_GE(seen[0].seconds, before);
  // The two entries passed in, plus the filePath that the writer adds.
  EXPECT_EQ(seen[0].info.size(), 3u);
  EXPECT_EQ(seen[0].info["title"], "T");
  EXPECT_EQ(seen[0].info["description"], "D\n");

  // Names: <seconds since 1970 as the shortest double>.jpg, rising.
  const std::vector<std::string> names = filesIn(folder);
  ASSERT_EQ(names.size(), 2u);
  for (const std::string& n : names) {
    // A name looks like 1735200000.25.jpg. It must have no exponent, and its first point must not
    // be the one of the ending, which it would be for 1735200000.jpg.
    EXPECT_EQ(n.substr(n.size() - 4), ".jpg");
    EXPECT_EQ(n.find('e'), std::string::npos);
    EXPECT_NE(n.find('.'), n.size() - 4) << "a point before the fraction";
  }
  const std::string p0 = seen[0].info["filePath"], p1 = seen[1].info["filePath"];
  EXPECT_EQ(p0.substr(0, folder.size() + 1), folder + "/");
  // Parsing stops at the second point, so 1735200000.25.jpg gives 1735200000.25 and the ending
  // needs no cutting.
  auto secondsOf = [&](const std::string& p) { return std::stod(p.substr(folder.size() + 1)); };
  EXPECT_LT(secondsOf(p0), secondsOf(p1));
  EXPECT_NEAR(secondsOf(p0), wallSeconds(), 60);

  // A second writer over the same folder adds its files beside the old ones.
  auto again = PptSlideWriter::create([](const Value&, const MediaTime&) {}, folder);
  again->receiveImage(solidImage(8, 8, 0), Value::object()).wait();
  // Two files from the first writer and one from the second: making a writer over an existing
  // folder neither fails nor empties it.
  EXPECT_EQ(filesIn(folder).size(), 3u);
}

TEST(PptSlideWriter, NamesRiseEvenWithinOneClockTick) {
  const double t = 1735200000.25;
  // Each case holds the time now, the previous name, and whether the time itself is to be used.
  // Neighbouring doubles of this size are about 0.00000024 s apart, so a name just above the
  // previous one stays very close to it.
  const std::vector<std::tuple<double, double, bool>> cases = {
      {t, 0, true},          // first slide: the time itself
      {t, t - 1, true},      // later time: itself
      {t, t, false},         // same tick: just above the previous
      {t - 5, t, false},     // clock set back: just above the previous
  };
  for (auto [now, previous, itself] : cases) {
    const double n = PptSlideWriter::nameSeconds(now, previous);
    // Strictly above is what keeps two slides from sharing a file name. In the third case now
    // equals previous, so a result above previous can no longer equal now.
    EXPECT_GT(n, previous);
    EXPECT_EQ(n == now, itself);
  }
}

TEST(PptSlideWriter, AFailedSlideLeavesNoFileAndReportsItsOwnError) {
  testing::TempDir dir;
  const std::string folder = dir.file("Slides/s");
  int calls = 0;
  auto writer = PptSlideWriter::create(
      [&](const Value&, const MediaTime&) {
        ++calls;
        // The picture is already written when the handler is called, so the empty folder checked
        // below means that the writer removed the file after this exception.
        throw Error("test", 7, Value{{NSLocalizedDescriptionKey, "handler refused"}});
      },
      folder);
  try {
    writer->receiveImage(solidImage(16, 16, 0xFFFFFF), Value::object()).wait();
    ADD_FAILURE() << "a throwing handler was a success";
  } catch (const Error& e) {
    EXPECT_EQ(e.domain(), "test");
    EXPECT_EQ(e.code(), 7);
  }
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(filesIn(folder).empty());

  // The JPEG cannot be written (the folder is gone): the write's own error, not the removal's.
  std::filesystem::remove_all(folder);
  try {
    writer->receiveImage(solidImage(16, 16, 0xFFFFFF), Value::object()).wait();
    ADD_FAILURE() << "writing into a missing folder was a success";
  } catch (const Error& e) {
    EXPECT_EQ(e.domain(), NSPOSIXErrorDomain);
    EXPECT_EQ(e.localizedDescription().rfind("open ", 0), 0u) << e.localizedDescription();
  }
  // Still the one call from before: the handler is not told of a slide whose file could not be
  // written.
  EXPECT_EQ(calls, 1);

  // A folder that cannot be made fails the creation.
  testing::TempDir other;
  // Puts an ordinary file where a parent folder would have to be, so the folder below it cannot be
  // made whatever the user's rights are.
  std::FILE* f = std::fopen(other.file("plain").c_str(), "w");
  std::fclose(f);
  EXPECT_THROW(PptSlideWriter::create(nullptr, other.file("plain/Slides")), Error);
}

// ---------------------------------------------------------------------------------------------------
// The slide watch: fake program, real windows, real files.

class SlideWatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(windows.ok()) << "no X server (run inside tests/env/with-desktop)";
    // The settings are global to the process, so a copy is kept here and put back in TearDown;
    // otherwise the temporary folder would leak into other tests.
    saved = *GlobalSettings::instance();
    GlobalSettings::setInstance(Value{{"capturePowerPoint", true}, {"recordingsDir", dir.path()}});
    app = deck(3);
    // Tests open their show window with exactly these bounds and this process's number, which is
    // what the controller's predicate asks for.
    app->showBounds = Rect{40, 30, 240, 180};
  }
  void TearDown() override {
    // Tests that stop and release the watch themselves leave it null here. Otherwise the session
    // is stopped and waited for before the watch is released, and the settings are put back last.
    // The wait is outside the main queue, so that queue stays free meanwhile.
    if (watch) {
      onMain([&] { stopped = watch->stopSession(); });
      stopped.wait();
      onMain([&] { watch.reset(); });
    }
    GlobalSettings::setInstance(saved);
  }

  struct Slide {
    Value info;
    bool fileExisted;
  };
  // The list, the mutex and the counter are held by reference and must live as long as the handler
  // can be called. A slide is recorded before the handler throws, so count includes refused
  // slides; a counter of 1 refuses the first slide only.
  SlideCaptureHandler handler(std::vector<Slide>& out, std::mutex& m, std::atomic<int>* throwing = nullptr) {
    return [&out, &m, throwing](const Value& info, const MediaTime&) {
      std::lock_guard l(m);
      // Whether the file exists is noted during the call, because the file of a refused slide is
      // gone soon after.
      out.push_back({info, testing::fileExists(info.value("filePath", ""))});
      if (throwing && *throwing > 0) {
        --*throwing;
        throw Error("test", 1, Value{{NSLocalizedDescriptionKey, "handler refused"}});
      }
    };
  }
  size_t count(std::vector<Slide>& v, std::mutex& m) {
    std::lock_guard l(m);
    return v.size();
  }
  void makeWatch(std::atomic<int>* made = nullptr) {
    // Creating the watch already asks the factory for the program and connects, so the program's
    // state has to be set before this call.
    onMain([&] { watch = PowerPointAppWatch::create({factoryOf(app, made), WindowList::createX11()}); });
  }
  void start(const std::string& id, SlideCaptureHandler h) {
    Promise<void> p = Promise<void>::fulfilled();
    // Only the start itself runs on the main queue. Waiting happens after it, and a failed start
    // comes out of wait as an exception in the test's own thread.
    onMain([&] { p = watch->startSession(id, std::move(h)); });
    p.wait();
  }
  // Waits for some poll ticks to pass (each asks the program for the slide index).
  void letThePollRun(int ticks = 5) {
    // Counts from the present number of queries, so ticks that ran earlier do not shorten the
    // wait.
    const int q = app->queryCount();
    ASSERT_TRUE(eventually([&] { return app->queryCount() >= q + ticks; }));
  }

  testing::TempDir dir;
  TestWindows windows;
  Value saved;
  std::shared_ptr<FakePresentationApp> app;
  std::shared_ptr<PowerPointAppWatch> watch;
  Promise<void> stopped = Promise<void>::fulfilled();
};

TEST_F(SlideWatchTest, EachSlideChangeGivesOneSlideWithItsPictureAndText) {
  const xcb_window_t show = windows.open(40, 30, 240, 180, 0xD02080, uint32_t(getpid()));
  // The show covers 40 to 280 across and 30 to 210 down. Picture point (200, 150) is (240, 180) on
  // the desktop, under this window, while (10, 10) is (50, 40) and stays uncovered.
  windows.open(100, 100, 300, 200, 0x00FF00, 1);  // another program's window over part of the show
  makeWatch();
  std::vector<Slide> slides;
  std::mutex m;
  start("rec-01", handler(slides, m));
  const std::string folder = dir.path() + "/Slides/rec-01";
  EXPECT_TRUE(std::filesystem::is_directory(folder));

  app->update([](FakePresentationApp& a) { a.slideIndex = 1; });
  ASSERT_TRUE(eventually([&] { return count(slides, m) == 1; }));
  // Several more polls see the same index before the count is compared, so a slide reported twice
  // would have had time to arrive.
  letThePollRun();
  EXPECT_EQ(count(slides, m), 1u) << "the same slide again gives nothing";

  app->update([](FakePresentationApp& a) { a.slideIndex = 2; });
  ASSERT_TRUE(eventually([&] { return count(slides, m) == 2; }));
  letThePollRun();
  std::lock_guard l(m);
  ASSERT_EQ(slides.size(), 2u);
  for (int i = 0; i < 2; ++i) {
    const Value& info = slides[size_t(i)].info;
    EXPECT_TRUE(slides[size_t(i)].fileExisted);
    EXPECT_EQ(info.size(), 3u);
    EXPECT_EQ(info["title"], "Title " + std::to_string(i + 1));
    EXPECT_EQ(info["description"], "Body " + std::to_string(i + 1) + "\n");
    auto pic = test::readJpeg(info["filePath"]);
    ASSERT_TRUE(pic);
    EXPECT_EQ(pic->width, 240);
    EXPECT_EQ(pic->height, 180);
    EXPECT_TRUE(test::near(pic->at(10, 10), 0xD02080));
    EXPECT_TRUE(test::near(pic->at(200, 150), 0xD02080)) << "covered part shows the slide";
  }
  // Comparing the paths as text gives the order in time, since the folder is the same and the
  // seconds have the same number of digits before the point.
  EXPECT_LT(std::string(slides[0].info["filePath"]), std::string(slides[1].info["filePath"]));
  EXPECT_EQ(filesIn(folder).size(), 2u);
  windows.close(show);
}

TEST_F(SlideWatchTest, WithoutAProgramTheFolderIsMadeAndStaysEmpty) {
  for (const char* why : {"not running", "protected"}) {
    SCOPED_TRACE(why);
    app = deck(3);
    app->showBounds = Rect{40, 30, 240, 180};
    if (std::string(why) == "protected") app->isProtected = true; else app->running = false;
    makeWatch();
    // The connect failed while the watch was being created, so no predicate reached it and there
    // is no grabber.
    EXPECT_FALSE(watch->imageGrabber());
    std::vector<Slide> slides;
    std::mutex m;
    const std::string id = std::string("none-") + (why[0] == 'n' ? "a" : "b");
    start(id, handler(slides, m));
    // The program becomes usable only after the failed connect. The session must stay empty all
    // the same, since a controller that failed to connect does not try again.
    app->update([](FakePresentationApp& a) {
      a.running = true;
      a.isProtected = false;
      a.slideIndex = 2;
    });
    // Nothing may happen: give the poll a few ticks.
    std::this_thread::sleep_for(std::chrono::milliseconds(350));
    // The poll goes on although the controller is stopped; its checks simply report nothing.
    EXPECT_TRUE(watch->polling());
    EXPECT_TRUE(std::filesystem::is_directory(dir.path() + "/Slides/" + id));
    EXPECT_TRUE(filesIn(dir.path() + "/Slides/" + id).empty());
    EXPECT_EQ(count(slides, m), 0u);
    // Each round makes a watch of its own, so this one is stopped and released before the next
    // takes its place; TearDown would see only the last.
    onMain([&] { stopped = watch->stopSession(); });
    stopped.wait();
    onMain([&] { watch.reset(); });
  }
}

TEST_F(SlideWatchTest, AHandlerThatThrowsLeavesNoFileAndTheNextSlideStillComes) {
  const xcb_window_t show = windows.open(40, 30, 240, 180, 0x808080, uint32_t(getpid()));
  makeWatch();
  std::vector<Slide> slides;
  std::mutex m;
  std::atomic<int> throwing{1};
  start("rec-02", handler(slides, m, &throwing));
  app->update([](FakePresentationApp& a) { a.slideIndex = 1; });
  ASSERT_TRUE(eventually([&] { return count(slides, m) == 1; }));
  // The handler records the slide first, and the file is removed only after its exception, so the
  // empty folder has to be waited for.
  ASSERT_TRUE(eventually([&] { return filesIn(dir.path() + "/Slides/rec-02").empty(); }));
  app->update([](FakePresentationApp& a) { a.slideIndex = 2; });
  ASSERT_TRUE(eventually([&] { return count(slides, m) == 2; }));
  // The second file is complete before its handler is called, so it can be counted at once. One
  // file means that the refused slide left nothing behind.
  EXPECT_EQ(filesIn(dir.path() + "/Slides/rec-02").size(), 1u);
  windows.close(show);
}

TEST_F(SlideWatchTest, ASecondStartKeepsTheFirstCaptureAndARestartConnectsAgain) {
  const xcb_window_t show = windows.open(40, 30, 240, 180, 0x406080, uint32_t(getpid()));
  std::atomic<int> made{0};
  makeWatch(&made);
  std::vector<Slide> first, second;
  std::mutex m;
  start("one", handler(first, m));
  // The second start succeeds, as a failure would be thrown here, but it changes nothing: no
  // folder is made for it and its handler is not taken.
  start("two", handler(second, m));
  EXPECT_FALSE(std::filesystem::exists(dir.path() + "/Slides/two"));
  app->update([](FakePresentationApp& a) { a.slideIndex = 1; });
  ASSERT_TRUE(eventually([&] { return count(first, m) == 1; }));
  EXPECT_EQ(count(second, m), 0u);

  onMain([&] { stopped = watch->stopSession(); });
  stopped.wait();
  onMain([&] { watch.reset(); });
  // The show moved on while nothing watched: the new capture starts from the slide shown now.
  app->update([](FakePresentationApp& a) { a.slideIndex = 3; });
  makeWatch(&made);
  // Two calls of the factory for two watches: the start that was ignored did not connect again,
  // and the new watch did not reuse the old connection.
  EXPECT_EQ(made, 2);
  start("two", handler(second, m));
  ASSERT_TRUE(eventually([&] { return count(second, m) == 1; }));
  std::lock_guard l(m);
  // Searching backwards from position 0 can match only at the start, so this tests that the path
  // begins with the second session's folder.
  EXPECT_EQ(std::string(second[0].info["filePath"]).rfind(dir.path() + "/Slides/two/", 0), 0u);
  EXPECT_EQ(second[0].info["title"], "Title 3");
  windows.close(show);
}

TEST_F(SlideWatchTest, StartFailsWithoutARecordingsFolderOrWithAPathForAName) {
  makeWatch();
  std::vector<Slide> slides;
  std::mutex m;
  // The setting is there but is a number and not a text, and this must fail the start just as a
  // missing folder would.
  GlobalSettings::setInstance(Value{{"capturePowerPoint", true}, {"recordingsDir", 5}});
  try {
    start("rec", handler(slides, m));
    ADD_FAILURE() << "start without a recordings folder succeeded";
  } catch (const Error& e) {
    EXPECT_EQ(e.code(), 2) << e.fullDescription();
  }
  GlobalSettings::setInstance(Value{{"capturePowerPoint", true}, {"recordingsDir", dir.path()}});
  // An empty name, the parent folder and a path that climbs out would all put the slides somewhere
  // other than a folder of their own under Slides.
  for (const char* bad : {"", "..", "a/../../b"}) {
    EXPECT_THROW(start(bad, handler(slides, m)), Error) << bad;
  }
  // None of the refused starts may leave the poll running.
  EXPECT_FALSE(watch->polling());
}

TEST_F(SlideWatchTest, StaticStartDoesNothingUnlessTheSettingIsTrue) {
  // Only the boolean true turns the capture on. The null value stands for a missing key, and the
  // text "true" and the number 1 are refused as well, so values are not converted.
  for (Value setting : {Value(), Value(false), Value("true"), Value(1)}) {
    Value s{{"recordingsDir", dir.path()}};
    if (!setting.is_null()) s["capturePowerPoint"] = setting;
    GlobalSettings::setInstance(s);
    EXPECT_FALSE(PowerPointAppWatch::enabled());
    // With the setting off the promise is still fulfilled, so callers need not ask first. The
    // missing Slides folder shows that nothing was begun.
    PowerPointAppWatch::startPowerPointCaptureSession("off", nullptr).wait();
    EXPECT_FALSE(std::filesystem::exists(dir.path() + "/Slides"));
  }
  PowerPointAppWatch::stopPowerPointCaptureSession().wait();  // without a watch: fulfils
}

}  // namespace
}  // namespace brevant
