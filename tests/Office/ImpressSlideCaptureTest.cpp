// Slide capture from a real LibreOffice Impress slide show on the test desktop: a three-slide deck
// written here, each slide on a field of its own colour, opened by an office of the test's own and its show
// started and moved over UNO by a test tool, the way a user starts it from the open document. The capture
// is the engine's first contact with that office. Skipped, saying why, where the office cannot start.
#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>

#include "Office/OfficeTestSupport.h"
#include "Office/PowerPointAppWatch.h"
#include "Platform/Scripting/PresentationApp.h"
#include "Platform/Window/WindowList.h"
#include "Utils/GlobalSettings.h"
#include "Utils/Log.h"
#include "Utils/Wallclock.h"
#include "support/Eventually.h"
#include "support/TestFiles.h"

extern char** environ;

namespace brevant {
namespace {

using test::eventually;

const char* kDeck = R"(<?xml version="1.0" encoding="UTF-8"?>
<office:document xmlns:office="urn:oasis:names:tc:opendocument:xmlns:office:1.0"
 xmlns:style="urn:oasis:names:tc:opendocument:xmlns:style:1.0"
 xmlns:text="urn:oasis:names:tc:opendocument:xmlns:text:1.0"
 xmlns:draw="urn:oasis:names:tc:opendocument:xmlns:drawing:1.0"
 xmlns:fo="urn:oasis:names:tc:opendocument:xmlns:xsl-fo-compatible:1.0"
 xmlns:svg="urn:oasis:names:tc:opendocument:xmlns:svg-compatible:1.0"
 xmlns:presentation="urn:oasis:names:tc:opendocument:xmlns:presentation:1.0"
 office:version="1.2" office:mimetype="application/vnd.oasis.opendocument.presentation">
 <office:automatic-styles>%s</office:automatic-styles>
 <office:body><office:presentation>
%s
 </office:presentation></office:body>
</office:document>
)";

std::string page(const std::string& name, const std::string& title, const std::string& body) {
  auto frame = [](const char* y, const std::string& text) {
    return std::string("<draw:frame svg:x=\"2cm\" svg:y=\"") + y +
           "\" svg:width=\"20cm\" svg:height=\"3cm\"><draw:text-box><text:p>" + text +
           "</text:p></draw:text-box></draw:frame>";
  };
  return "<draw:page draw:name=\"" + name + "\" draw:style-name=\"" + name + "\">" + frame("2cm", title) +
         (body.empty() ? "" : frame("8cm", body)) + "</draw:page>";
}

// Each slide's background, 0xRRGGBB: none of them grey or black, which an unpainted show window is.
struct DeckSlide {
  const char* title;
  const char* body;
  uint32_t colour;
};
const DeckSlide kSlides[] = {{"Alpha title", "alpha body", 0xC02020},
                             {"Beta title", "beta one", 0x20A040},
                             {"Gamma title", "", 0x2040C0}};

std::string hex(uint32_t rgb) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "#%06x", unsigned(rgb));
  return buf;
}

std::string deck() {
  std::string styles, pages;
  int n = 0;
  for (const DeckSlide& slide : kSlides) {
    const std::string name = "s" + std::to_string(++n);
    styles += "<style:style style:name=\"" + name +
              "\" style:family=\"drawing-page\"><style:drawing-page-properties "
              "draw:fill=\"solid\" draw:fill-color=\"" +
              hex(slide.colour) +
              "\" presentation:background-visible=\"true\"/>"
              "</style:style>";
    pages += page(name, slide.title, slide.body);
  }
  std::vector<char> buf(std::strlen(kDeck) + styles.size() + pages.size() + 1);
  std::snprintf(buf.data(), buf.size(), kDeck, styles.c_str(), pages.c_str());
  return buf.data();
}

// No tip of the day or first-start dialog over the show.
const char* kProfileSettings = R"(<?xml version="1.0" encoding="UTF-8"?>
<oor:items xmlns:oor="http://openoffice.org/2001/registry" xmlns:xs="http://www.w3.org/2001/XMLSchema" xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance">
<item oor:path="/org.openoffice.Office.Common/Misc"><prop oor:name="ShowTipOfTheDay" oor:op="fuse"><value>false</value></prop></item>
<item oor:path="/org.openoffice.Office.Common/Misc"><prop oor:name="FirstRun" oor:op="fuse"><value>false</value></prop></item>
<item oor:path="/org.openoffice.Setup/Office"><prop oor:name="ooSetupInstCompleted" oor:op="fuse"><value>true</value></prop></item>
</oor:items>
)";

std::string which(const char* program) {
  std::string out;
  if (testing::runCommand(std::string("command -v ") + program, &out) != 0) return {};
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

// The office of this test, in a process group of its own, ended with everything it started.
class TestOffice {
 public:
  // The office's scratch files go to tmp, which the test removes.
  bool start(const std::string& soffice, const std::vector<std::string>& args, const std::string& tmp) {
    std::vector<std::string> env{"TMPDIR=" + tmp};
    for (char** e = environ; *e; ++e)
      if (std::strncmp(*e, "TMPDIR=", 7) != 0) env.emplace_back(*e);
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    _socketsBefore = officeSockets();
    std::vector<std::string> all{soffice};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
    const int rc = posix_spawn(&_pid, argv[0], nullptr, &attr, argv.data(), envp.data());
    posix_spawnattr_destroy(&attr);
    return rc == 0;
  }
  // The offices of this user that are this one (its process group), not one the user has open.
  OfficeFinder finder() const {
    return [all = userOfficeFinder(), group = _pid] {
      std::vector<OfficeProcess> mine;
      for (const OfficeProcess& office : all())
        if (getpgid(pid_t(office.pid)) == group) mine.push_back(office);
      return mine;
    };
  }
  ~TestOffice() {
    if (_pid <= 0) return;
    kill(-_pid, SIGTERM);
    const bool gone = eventually([&] { return kill(-_pid, 0) != 0; }, 15);
    if (!gone) kill(-_pid, SIGKILL);
    int status = 0;
    waitpid(_pid, &status, 0);
    // A killed office leaves its pipe sockets behind (always in /tmp): those that came with it and that
    // no one listens on any more are removed.
    for (const std::string& socket : officeSockets())
      if (!_socketsBefore.count(socket) && !listenedOn(socket)) ::unlink(socket.c_str());
  }

 private:
  static std::set<std::string> officeSockets() {
    std::set<std::string> found;
    const std::string prefix = "OSL_PIPE_" + std::to_string(getuid()) + "_";
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator("/tmp", ec))
      if (e.path().filename().string().rfind(prefix, 0) == 0 && e.is_socket(ec))
        found.insert(e.path().string());
    return found;
  }
  static bool listenedOn(const std::string& path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path.size() >= sizeof addr.sun_path) return true;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return true;
    const bool refused =
        ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 && errno == ECONNREFUSED;
    ::close(fd);
    return !refused;
  }

  pid_t _pid = -1;
  std::set<std::string> _socketsBefore;
};

// The office's own settings for the show (the display it shows on, its presenter console), as a user
// sets them in the options, in the office profile's registry syntax.
std::string impressSetting(const char* path, const char* name, const std::string& value) {
  return std::string("<item oor:path=\"/org.openoffice.Office.Impress/") + path + "\"><prop oor:name=\"" +
         name + "\" oor:op=\"fuse\"><value>" + value + "</value></prop></item>\n";
}

struct ShowSetup {
  std::string officeSettings;  // registry items added to the profile
  Rect screen;                 // where the show must be, in the window list's coordinates
  // Before the show starts, the document window is moved into this monitor (root coordinates); none: it
  // stays where the window manager put it.
  std::optional<Rect> documentOn;
};

struct CapturedSlide {
  Value info;
  MediaTime time;
};

// Opens the deck in an office of the test's own, starts its show, captures it from the engine's first
// contact and moves through all slides; the slides as the handler got them. Sets `skipped` with the
// reason where the office cannot start.
std::vector<CapturedSlide> captureShow(const ShowSetup& setup, std::string& skipped) {
  std::vector<CapturedSlide> none;
  if (!getenv("DISPLAY")) {
    skipped = "no X display (run inside tests/env/with-desktop)";
    return none;
  }
  const std::string soffice = which("soffice");
  if (soffice.empty()) {
    skipped = "LibreOffice is not installed (scripts/setup installs it)";
    return none;
  }
  if (!std::filesystem::exists(std::string(BREVANT_BINARY_DIR) + "/libbrevant_impress_uno.so")) {
    skipped = "the UNO module was not built (libreoffice-dev missing)";
    return none;
  }
  const std::string showTool = std::string(BREVANT_BINARY_DIR) + "/impress_show";
  if (!std::filesystem::exists(showTool)) {
    skipped = "the UNO test tool was not built";
    return none;
  }

  if (getenv("BREVANT_TEST_LOG")) {  // the engine's log on stderr, for a failing run
    Log::setLevel(5);
    Log::setCaptureForTesting([](const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); });
  }
  testing::TempDir dir;
  std::filesystem::create_directories(dir.file("profile/user"));
  std::string profile = kProfileSettings;
  profile.insert(profile.rfind("</oor:items>"), setup.officeSettings);
  std::ofstream(dir.file("profile/user/registrymodifications.xcu")) << profile;
  std::ofstream(dir.file("deck.fodp")) << deck();

  Value saved = *GlobalSettings::instance();
  GlobalSettings::setInstance(Value{{"capturePowerPoint", true}, {"recordingsDir", dir.file("rec")}});
  struct Restore {
    Value v;
    ~Restore() { GlobalSettings::setInstance(v); }
  } restore{saved};

  // The test tool's own UNO pipe, opened with the office; the engine asks the office for one of its own.
  const std::string toolPipe = "brevant_test_" + std::to_string(getpid());
  auto show = [&](const std::string& command) {
    std::string out;
    const int rc =
        testing::runCommand(testing::shellQuote(showTool) + " " + toolPipe + " " + command + " 2>&1", &out);
    EXPECT_EQ(rc, 0) << command << ": " << out;
    return out;
  };
  TestOffice office;
  EXPECT_TRUE(office.start(soffice,
                           {"-env:UserInstallation=file://" + dir.file("profile"), "--norestore", "--nologo",
                            "--accept=pipe,name=" + toolPipe + ";urp;", dir.file("deck.fodp")},
                           dir.path()));
  // The office comes up within a minute, or the test cannot run here.
  auto windows = WindowList::createX11();
  uint32_t document = 0;
  const bool up = eventually(
      [&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        for (const Value& w : windows->onScreenWindows())
          if (w.value(kCGWindowName, std::string()).find("deck.fodp") != std::string::npos) {
            document = w.value(kCGWindowNumber, 0u);
            return true;
          }
        return false;
      },
      60);
  if (!up) {
    skipped = "LibreOffice did not open the deck on this desktop within 60 s";
    return none;
  }
  if (setup.documentOn) {
    const Rect on = *setup.documentOn;
    EXPECT_EQ(testing::runCommand("xdotool windowmove --sync " + std::to_string(document) + " " +
                                  std::to_string(int(on.x)) + " " + std::to_string(int(on.y))),
              0);
    // Where the window manager has put it, frame and all.
    Rect at;
    EXPECT_TRUE(eventually(
        [&] {
          for (const Value& w : windows->onScreenWindows())
            if (w.value(kCGWindowNumber, 0u) == document && rectFromWindowBounds(w[kCGWindowBounds], at))
              return at.intersection(windows->fromRootCoordinates(on)) == at;
          return false;
        },
        10))
        << "the document window is at " << at.text() << ", not within " << on.text();
  }
  // As a user does, once the document is there: a show started with the office itself is never painted.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  EXPECT_EQ(show("start"), "index 0\n");

  std::mutex m;
  std::vector<CapturedSlide> slides;
  auto count = [&] {
    std::lock_guard l(m);
    return slides.size();
  };
  const auto started = std::chrono::steady_clock::now();
  auto since = [](std::chrono::steady_clock::time_point t) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
  };
  PowerPointAppWatch::startPowerPointCaptureSession(
      "rec-01",
      [&](const Value& info, const MediaTime& time) {
        std::lock_guard l(m);
        slides.push_back({info, time});
      },
      [finder = office.finder()](const std::string&) { return makeDefaultPresentationApp(finder); })
      .wait();
  // The office takes the UNO accept in the background: the start does not wait for it (3 s bounds a call).
  EXPECT_LT(since(started), 3.0);

  // The slide shown when the capture starts is the first one reported, though the office was not yet
  // accepting UNO connections.
  const bool first = eventually([&] { return count() == 1; }, 30);
  EXPECT_TRUE(first) << "no slide from the running show";
  EXPECT_LT(since(started), 5.0) << "the first slide came late";

  for (size_t want = 2; first && want <= 3; ++want) {
    const double clickTime = Wallclock::currentTime().seconds();
    if (show("next") != "index " + std::to_string(want - 1) + "\n") break;
    if (!eventually([&] { return count() == want; }, 30)) {
      ADD_FAILURE() << "no slide after moving to slide " << want;
      break;
    }
    std::lock_guard l(m);
    const double late = slides.back().time.seconds() - clickTime;
    // The poll runs every 100 ms and the picture takes some tens of milliseconds; generous under load.
    EXPECT_LT(late, 2.0) << "slide " << want << " came " << late << " s after the click";
    EXPECT_GT(late, 0.0);
  }
  PowerPointAppWatch::stopPowerPointCaptureSession().wait();

  // A backend made now finds the office accepting already and follows the same show, on its screen.
  auto probe = makeDefaultPresentationApp(office.finder());
  EXPECT_EQ(probe->identifier(), kPresentationAppIdentifier);
  EXPECT_TRUE(eventually([&] { return probe->currentSlideIndex() == 3; }, 15));
  EXPECT_EQ(probe->slideShowWindowBounds().value_or(Rect::null()).text(), setup.screen.text());
  auto shapes = probe->slideShapes(1);
  EXPECT_TRUE(shapes && shapes->size() == 2u && (*shapes)[0].text == "Alpha title");

  std::lock_guard l(m);
  EXPECT_EQ(slides.size(), 3u);
  for (size_t i = 0; i < slides.size() && i < 3; ++i) {
    SCOPED_TRACE("slide " + std::to_string(i + 1));
    const DeckSlide& want = kSlides[i];
    const Value& info = slides[i].info;
    EXPECT_EQ(info["title"], want.title);
    EXPECT_EQ(info["description"], *want.body ? std::string(want.body) + "\n" : std::string());
    const std::string path = info["filePath"];
    EXPECT_EQ(path.rfind(dir.file("rec/Slides/rec-01/"), 0), 0u) << path;
    auto pic = test::readJpeg(path);
    if (!pic) {
      ADD_FAILURE() << "no picture at " << path;
      continue;
    }
    // The show window at the size of its screen, showing its slide: the slide's field below its texts.
    // The 16:9 slide fills the screen's width or height, centred.
    EXPECT_EQ(pic->width, int(setup.screen.width));
    EXPECT_EQ(pic->height, int(setup.screen.height));
    const double slideWidth = std::min(double(pic->width), pic->height * 16.0 / 9.0);
    const double slideHeight = slideWidth * 9.0 / 16.0;
    const double left = (pic->width - slideWidth) / 2, top = (pic->height - slideHeight) / 2;
    std::string wrong;
    for (const double fx : {0.05, 0.3, 0.5, 0.7, 0.95})
      for (const double fy : {0.8, 0.95}) {
        const int x = int(left + fx * slideWidth), y = int(top + fy * slideHeight);
        const uint8_t* px = pic->at(x, y);
        if (!test::near(px, want.colour, 40))
          wrong += " (" + std::to_string(x) + "," + std::to_string(y) +
                   ")=" + hex(uint32_t(px[0]) << 16 | uint32_t(px[1]) << 8 | px[2]);
      }
    EXPECT_EQ(wrong, "") << "pixels that are not the slide's " << hex(want.colour);
  }
  return slides;
}

#if defined(__SANITIZE_THREAD__)
// The office itself is not instrumented, but every remote call and grab of ours runs many times slower:
// the show's timing cannot be held; the plain and ASan runs cover these tests.
#define SKIP_UNDER_TSAN() \
  GTEST_SKIP() << "not under ThreadSanitizer: its slowdown breaks the slide show's timing"
#else
#define SKIP_UNDER_TSAN() (void)0
#endif

TEST(ImpressSlideCapture, AShowFoundAtFirstContactGivesEachSlideWithItsTitleAndPicture) {
  SKIP_UNDER_TSAN();
  std::string skipped;
  captureShow(ShowSetup{"", Rect{0, 0, 1920, 1080}, std::nullopt}, skipped);
  if (!skipped.empty()) GTEST_SKIP() << skipped;
}

// Two monitors side by side, the document on the one the X server lists first; the office shows the
// slides on the other, as it does with a projector: by its default (its external screen), with the
// presenter console then on the document's monitor, or by its setting naming that screen, without a
// console. The server lists the left or the right monitor first (the office numbers its screens in that
// order). Needs a window manager (it places the office's full-screen windows): its own CTest entry runs
// it on a desktop with openbox.
struct SecondScreenCase {
  const char* what;
  bool rightListedFirst;
  const char* display;  // the office's Misc/Display
  bool console;         // its Misc/Start/EnablePresenterScreen
};

class ImpressOnASecondScreen : public ::testing::TestWithParam<SecondScreenCase> {};

TEST_P(ImpressOnASecondScreen, EachSlideComesFromTheShowWindowThere) {
  SKIP_UNDER_TSAN();
  const char* wm = getenv("BREVANT_TEST_WM");
  if (!wm || !*wm)
    GTEST_SKIP()
        << "needs a window manager and monitors of its own: BREVANT_TEST_WM=openbox "
           "tests/env/with-desktop (its CTest entry ImpressSlideCapture.OnASecondScreenUnderOpenbox)";
  if (!getenv("DISPLAY")) GTEST_SKIP() << "no X display (run inside tests/env/with-desktop)";
  const SecondScreenCase& c = GetParam();
  // The monitor defined on the server's output is listed first.
  const Rect left{0, 0, 960, 1080}, right{960, 0, 960, 1080};
  const Rect first = c.rightListedFirst ? right : left, second = c.rightListedFirst ? left : right;
  auto define = [](const char* name, const Rect& r, const char* output) {
    return testing::runCommand(std::string("xrandr --setmonitor ") + name + " 960/254x1080/286+" +
                               std::to_string(int(r.x)) + "+0 " + output + " >/dev/null");
  };
  ASSERT_EQ(define("first", first, "screen"), 0);
  ASSERT_EQ(define("second", second, "none"), 0);
  struct Monitors {
    ~Monitors() {
      testing::runCommand(
          "xrandr --delmonitor second >/dev/null 2>&1; xrandr --delmonitor first >/dev/null 2>&1");
    }
  } monitors;
  auto windows = WindowList::createX11();
  ASSERT_TRUE(eventually([&] { return windows->monitors().size() == 2; }, 10));

  const std::string settings =
      impressSetting("Misc", "Display", c.display) +
      impressSetting("Misc/Start", "EnablePresenterScreen", c.console ? "true" : "false");
  std::string skipped;
  // The window list counts from the first monitor's origin.
  captureShow(ShowSetup{settings, second.offsetBy(-first.x, 0), first}, skipped);
  if (!skipped.empty()) GTEST_SKIP() << skipped;
}

INSTANTIATE_TEST_SUITE_P(
    ImpressSlideCapture, ImpressOnASecondScreen,
    ::testing::Values(SecondScreenCase{"ExternalScreenWithPresenterConsole", false, "0", true},
                      SecondScreenCase{"ExternalScreenListedSecondOnTheLeftWithPresenterConsole", true, "0",
                                       true},
                      SecondScreenCase{"SecondScreenByItsNumberWithoutConsole", true, "2", false}),
    [](const auto& info) { return std::string(info.param.what); });

}  // namespace
}  // namespace brevant
