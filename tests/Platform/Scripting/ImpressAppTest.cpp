// The Impress backend over a bridge of the test's own: two queries on two threads while the office answers
// slowly, and the screen a full-screen show covers by the office's display setting.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "Platform/Scripting/ImpressBridge.h"
#include "Platform/Scripting/PresentationApp.h"
#include "support/Eventually.h"
#include "support/TestFiles.h"

namespace brevant {
namespace {

using test::eventually;

// The office behind every connection the backend makes: each query takes `delay`, or returns at once
// with a failure when the connection is dropped meanwhile.
struct FakeOffice {
  std::mutex m;
  std::condition_variable cv;
  bool up = false;
  std::chrono::milliseconds delay{0};
  std::atomic<int> callsUnderWay{0};

  impress::Outcome answer(std::string& error) {
    ++callsUnderWay;
    std::unique_lock l(m);
    cv.wait_for(l, delay, [&] { return !up; });
    --callsUnderWay;
    if (up) return impress::Outcome::ok;
    error = "not connected";
    return impress::Outcome::failed;
  }
};

class FakeBridge final : public impress::Bridge {
 public:
  explicit FakeBridge(std::shared_ptr<FakeOffice> office) : _office(std::move(office)) {}
  bool connect(const std::string&, std::string&) override {
    std::lock_guard l(_office->m);
    _office->up = true;
    return true;
  }
  bool connected() override {
    std::lock_guard l(_office->m);
    return _office->up;
  }
  void disconnect() override {
    std::lock_guard l(_office->m);
    _office->up = false;
    _office->cv.notify_all();
  }
  impress::Outcome product(std::string& name, std::string& version, std::string& error) override {
    name = "Fake";
    version = "1";
    return _office->answer(error);
  }
  impress::Outcome hasPresentation(std::string& error) override { return _office->answer(error); }
  impress::Outcome showBounds(impress::Bounds&, std::string& error) override {
    return _office->answer(error);
  }
  impress::Outcome currentSlide(int64_t& index, std::string& error) override {
    index = 0;
    return _office->answer(error);
  }
  impress::Outcome slideShapes(int64_t, std::vector<impress::Shape>& shapes, std::string& error) override {
    shapes = {impress::Shape{true, "Title"}};
    return _office->answer(error);
  }

 private:
  std::shared_ptr<FakeOffice> _office;
};

// The UNO pipe the backend looks for before it connects: a socket of this user in the office's folder.
class OfficePipe {
 public:
  explicit OfficePipe(const std::string& folder) {
    const std::string path =
        folder + "/OSL_PIPE_" + std::to_string(getuid()) + "_brevant_" + std::to_string(getpid());
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.c_str(), std::min(path.size() + 1, sizeof addr.sun_path));
    _fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ok = _fd >= 0 && path.size() < sizeof addr.sun_path &&
         bind(_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~OfficePipe() {
    if (_fd >= 0) close(_fd);
  }
  bool ok = false;

 private:
  int _fd = -1;
};

double secondsSince(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

// The slide poll (main queue) asks while a window search (grabber queue) waits for its own slow answer:
// the poll waits for its own call only, at most one call bound, though both calls together take longer.
TEST(ImpressApp, AQueryWaitsAtMostOneCallBoundWhileAnotherThreadsQueryIsSlow) {
  testing::TempDir dir;
  OfficePipe pipe(dir.path());
  ASSERT_TRUE(pipe.ok);
  auto office = std::make_shared<FakeOffice>();
  constexpr double kBound = 1.0;
  auto app = impress::makeImpressApp(
      [folder = dir.path()] {
        return std::vector<OfficeProcess>{OfficeProcess{getpid(), folder}};
      },
      [office] { return new FakeBridge(office); }, kBound);
  ASSERT_TRUE(app->isRunning());
  ASSERT_TRUE(eventually([&] { return app->currentSlideIndex() == 1; }, 10)) << "the bridge never came up";

  // Each answer now takes most of a bound: one alone is in time, two one after the other are not.
  {
    std::lock_guard l(office->m);
    office->delay = std::chrono::milliseconds(int(kBound * 900));
  }
  std::optional<std::vector<PresentationShape>> searched;
  std::thread search([&] { searched = app->slideShapes(1); });
  ASSERT_TRUE(eventually([&] { return office->callsUnderWay == 1; }, 5));
  const auto asked = std::chrono::steady_clock::now();
  app->currentSlideIndex();
  const double waited = secondsSince(asked);
  search.join();
  EXPECT_LT(waited, kBound * 1.3) << "the poll waited for the other query's call as well as for its own";
  // The slow call alone was within its bound.
  ASSERT_TRUE(searched);
  EXPECT_EQ(searched->size(), 1u);
}

// The rectangle a full-screen show covers for each display setting, the monitors given in the server's
// order (the office's numbering of its screens).
TEST(ImpressApp, AFullScreenShowCoversTheScreenTheDisplaySettingNames) {
  const Rect left{0, 0, 960, 1080}, right{960, 0, 960, 1080}, whole{0, 0, 1920, 1080};
  const Rect small{0, 0, 640, 480};
  struct Case {
    const char* what;
    std::vector<Rect> monitors;
    int32_t display;
    std::optional<Rect> want;
  };
  const Case cases[] = {
      {"0 is the external screen: the second", {left, right}, 0, right},
      {"listed order, not position", {right, left}, 0, left},
      {"1 names the first", {right, left}, 1, right},
      {"2 names the second", {left, right}, 2, right},
      {"one screen: the external one is none, the show spans all", {whole}, 0, whole},
      {"-1 spans all", {left, right}, -1, whole},
      {"a number past the screens spans all", {left, right}, 3, whole},
      {"a monitor at an earlier one's origin is folded into it, the larger size kept",
       {small, left, right},
       0,
       right},
      {"folded, the first takes the larger size", {small, left, right}, 1, left},
      {"no monitors", {}, 0, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::optional<Rect> got = impress::fullScreenShowBounds(c.monitors, c.display);
    EXPECT_EQ(got.has_value(), c.want.has_value());
    if (got && c.want) EXPECT_EQ(got->text(), c.want->text());
  }
}

}  // namespace
}  // namespace brevant
