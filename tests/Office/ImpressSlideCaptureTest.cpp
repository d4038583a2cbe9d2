// Slide capture from a real LibreOffice Impress slide show on the test desktop: a three-slide deck
// written here, `soffice --norestore --show deck.fodp`, slides moved over UNO by a test tool. Skipped,
// saying why, where the office cannot start.
#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "Office/OfficeTestSupport.h"
#include "Office/PowerPointAppWatch.h"
#include "Platform/Scripting/PresentationApp.h"
#include "Platform/Window/WindowList.h"
#include "support/Eventually.h"
#include "support/TestFiles.h"
#include "Utils/GlobalSettings.h"
#include "Utils/Wallclock.h"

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
 <office:body><office:presentation>
%s
 </office:presentation></office:body>
</office:document>
)";

std::string page(const std::string& name, const std::string& title, const std::string& body) {
  auto frame = [](const char* y, const std::string& text) {
    return std::string("<draw:frame svg:x=\"2cm\" svg:y=\"") + y +
           "\" svg:width=\"20cm\" svg:height=\"3cm\"><draw:text-box><text:p>" + text + "</text:p></draw:text-box></draw:frame>";
  };
  return "<draw:page draw:name=\"" + name + "\">" + frame("2cm", title) + (body.empty() ? "" : frame("8cm", body)) +
         "</draw:page>";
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

// Whether a picture shows a slide: mostly its white page (stepping over pixels; `at` gives R,G,B).
template <class At>
bool looksLikeASlide(int width, int height, At at, size_t* darkOut = nullptr) {
  size_t white = 0, dark = 0, all = 0;
  for (int y = 0; y < height; y += 4)
    for (int x = 0; x < width; x += 4, ++all) {
      const uint8_t* p = at(x, y);
      if (p[0] > 230 && p[1] > 230 && p[2] > 230) ++white;
      if (p[0] < 80 && p[1] < 80 && p[2] < 80) ++dark;
    }
  if (darkOut) *darkOut = dark;
  return white > all / 4;
}

// The office of this test, in a process group of its own, ended with everything it started.
class TestOffice {
 public:
  bool start(const std::string& soffice, const std::vector<std::string>& args) {
    std::vector<std::string> all{soffice};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
    const int rc = posix_spawn(&_pid, argv[0], nullptr, &attr, argv.data(), environ);
    posix_spawnattr_destroy(&attr);
    return rc == 0;
  }
  ~TestOffice() {
    if (_pid <= 0) return;
    kill(-_pid, SIGTERM);
    const bool gone = eventually([&] { return kill(-_pid, 0) != 0; }, 15);
    if (!gone) kill(-_pid, SIGKILL);
    int status = 0;
    waitpid(_pid, &status, 0);
  }

 private:
  pid_t _pid = -1;
};

TEST(ImpressSlideCapture, EachSlideOfARealShowGivesOneSlideWithItsTitleAndPicture) {
  if (!getenv("DISPLAY")) GTEST_SKIP() << "no X display (run inside tests/env/with-desktop)";
  const std::string soffice = which("soffice");
  if (soffice.empty()) GTEST_SKIP() << "LibreOffice is not installed (scripts/setup installs it)";
  if (!std::filesystem::exists(std::string(BREVANT_BINARY_DIR) + "/libbrevant_impress_uno.so"))
    GTEST_SKIP() << "the UNO module was not built (libreoffice-dev missing)";
  const std::string nextSlide = std::string(BREVANT_BINARY_DIR) + "/impress_next_slide";
  if (!std::filesystem::exists(nextSlide)) GTEST_SKIP() << "the UNO test tool was not built";

  testing::TempDir dir;
  std::filesystem::create_directories(dir.file("profile/user"));
  std::ofstream(dir.file("profile/user/registrymodifications.xcu")) << kProfileSettings;
  {
    char buf[8192];
    const std::string pages = page("s1", "Alpha title", "alpha body") + page("s2", "Beta title", "beta one") +
                              page("s3", "Gamma title", "");
    std::snprintf(buf, sizeof buf, kDeck, pages.c_str());
    std::ofstream(dir.file("deck.fodp")) << buf;
  }

  Value saved = *GlobalSettings::instance();
  GlobalSettings::setInstance(Value{{"capturePowerPoint", true}, {"recordingsDir", dir.file("rec")}});
  struct Restore {
    Value v;
    ~Restore() {
      GlobalSettings::setInstance(v);
    }
  } restore{saved};

  TestOffice office;
  ASSERT_TRUE(office.start(soffice, {"-env:UserInstallation=file://" + dir.file("profile"), "--norestore", "--nologo",
                                     "--show", dir.file("deck.fodp")}));
  // The office and its show come up within a minute, or the test cannot run here.
  auto probe = makeDefaultPresentationApp();
  if (!eventually([&] { return probe->currentSlideIndex() == 1; }, 20))
    GTEST_SKIP() << "LibreOffice did not start a slide show on this desktop within 60 s";
  ASSERT_EQ(probe->identifier(), kPresentationAppIdentifier);
  EXPECT_TRUE(probe->isRunning());
  EXPECT_TRUE(probe->processId());
  auto shapes = probe->slideShapes(1);
  ASSERT_TRUE(shapes);
  ASSERT_EQ(shapes->size(), 2u);
  EXPECT_EQ((*shapes)[0].text, "Alpha title");

  // The show has painted its first slide before the capture starts.
  {
    auto windows = WindowList::createX11();
    const bool painted = eventually(
        [&] {
          // Whole-screen reads keep the X server busy: look a few times a second only.
          std::this_thread::sleep_for(std::chrono::milliseconds(250));
          for (const Value& w : windows->onScreenWindows()) {
            if (w.value(kCGWindowOwnerPID, int64_t(0)) != *probe->processId()) continue;
            ImagePtr img = windows->imageOfWindows({w.value(kCGWindowNumber, 0u)});
            if (img && img->width() == 1920 &&
                looksLikeASlide(img->width(), img->height(), [&](int x, int y) {
                  static thread_local uint8_t rgb[3];
                  const uint8_t* p = img->data() + size_t(y) * img->bytesPerRow() + size_t(x) * 4;
                  rgb[0] = p[2], rgb[1] = p[1], rgb[2] = p[0];
                  return static_cast<const uint8_t*>(rgb);
                }))
              return true;
          }
          return false;
        },
        30);
    ASSERT_TRUE(painted) << "the show never painted its slide";
  }

  struct Slide {
    Value info;
    MediaTime time;
  };
  std::mutex m;
  std::vector<Slide> slides;
  auto count = [&] {
    std::lock_guard l(m);
    return slides.size();
  };
  PowerPointAppWatch::startPowerPointCaptureSession("rec-01", [&](const Value& info, const MediaTime& time) {
    std::lock_guard l(m);
    slides.push_back({info, time});
  }).wait();

  // The slide shown when the capture starts is the first one reported.
  ASSERT_TRUE(eventually([&] { return count() == 1; }, 30)) << "no slide from the running show";

  double clickTime = 0;
  for (size_t want = 2; want <= 3; ++want) {
    clickTime = Wallclock::currentTime().seconds();
    std::string out;
    // Over the UNO pipe that the engine had the office open for it.
    ASSERT_EQ(testing::runCommand(testing::shellQuote(nextSlide) + " brevant_" + std::to_string(*probe->processId()), &out), 0) << out;
    ASSERT_TRUE(eventually([&] { return count() == want; }, 30)) << "no slide after moving to slide " << want;
    ASSERT_TRUE(eventually([&] { return probe->currentSlideIndex() == int64_t(want); }, 5));
    std::lock_guard l(m);
    const double late = slides.back().time.seconds() - clickTime;
    // The poll runs every 100 ms and the picture takes some tens of milliseconds; generous under load.
    EXPECT_LT(late, 2.0) << "slide " << want << " came " << late << " s after the click";
    EXPECT_GT(late, 0.0);
  }
  PowerPointAppWatch::stopPowerPointCaptureSession().wait();

  std::lock_guard l(m);
  ASSERT_EQ(slides.size(), 3u);
  const std::vector<std::pair<std::string, std::string>> texts = {
      {"Alpha title", "alpha body\n"}, {"Beta title", "beta one\n"}, {"Gamma title", ""}};
  for (size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE("slide " + std::to_string(i + 1));
    const Value& info = slides[i].info;
    EXPECT_EQ(info["title"], texts[i].first);
    EXPECT_EQ(info["description"], texts[i].second);
    const std::string path = info["filePath"];
    EXPECT_EQ(path.rfind(dir.file("rec/Slides/rec-01/"), 0), 0u) << path;
    auto pic = test::readJpeg(path);
    ASSERT_TRUE(pic) << path;
    EXPECT_EQ(pic->width, 1920);
    EXPECT_EQ(pic->height, 1080);
    // The show: mostly the slide's white page, with dark text on it.
    size_t dark = 0;
    EXPECT_TRUE(looksLikeASlide(pic->width, pic->height, [&](int x, int y) { return pic->at(x, y); }, &dark));
    EXPECT_GT(dark, 20u) << "no text on the picture";
  }
}

}  // namespace
}  // namespace brevant
