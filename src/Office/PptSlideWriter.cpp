/*
 * Saves slide images as JPEG files in one folder and reports them to a handler. The folder is made
 * at creation; a received image then becomes a queued job that picks a free file name, writes the
 * picture, adds the path to the slide's information and calls the handler. The last name used is
 * kept between jobs without a lock, so it must stay on the serial queue. When writing or the
 * handler throws, the job deletes the file and rethrows the error.
 */
#include "Office/PptSlideWriter.h"

#include <sys/stat.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "Office/OfficeLog.h"
#include "Platform/NumberText.h"
#include "Utils/EngineError.h"
#include "Utils/ImageUtils.h"
#include "Utils/PromiseSafe.h"
#include "Utils/Wallclock.h"

namespace brevant {

namespace {
constexpr const char* kFile = "PptSlideWriter";

bool exists(const std::string& path) {
  // lstat does not follow links, so even a dangling symbolic link counts as a taken name.
  struct stat st{};
  return lstat(path.c_str(), &st) == 0;
}
}  // namespace

std::shared_ptr<PptSlideWriter> PptSlideWriter::create(SlideCaptureHandler when, std::string outputDir) {
  std::error_code ec;
  std::filesystem::create_directories(outputDir, ec);
  if (ec) throw Error::posix(ec.value(), "create the slide folder " + outputDir);
  return std::shared_ptr<PptSlideWriter>(new PptSlideWriter(std::move(when), std::move(outputDir)));
}

PptSlideWriter::PptSlideWriter(SlideCaptureHandler when, std::string outputDir)
    : _slideWriterQueue(DispatchQueue::makeSerial("com.tesmora.brevant.slide_writer")),
      _slidePath(std::move(outputDir)),
      _callback(std::move(when)) {}

PptSlideWriter::~PptSlideWriter() {
  OLOG_INFO(kFile, "deinit", "%s", "");
}

// With 100.5 as the previous time, a clock reading of 100.2 gives the next double above 100.5,
// while 101.0 is used unchanged.
double PptSlideWriter::nameSeconds(double wallSeconds, double previous) {
  // Two slides in the same clock tick, or a clock set back, must not share (and overwrite) one file.
  return wallSeconds > previous ? wallSeconds : std::nextafter(previous, HUGE_VAL);
}

Promise<void> PptSlideWriter::receiveImage(ImagePtr image, Value info) {
  OLOG_DEBUG(kFile, "receiveImage(_:_:)", "receiveImage");
  auto self = shared_from_this();
  return then_safe(Promise<void>::fulfilled(), _slideWriterQueue, [self, image = std::move(image), info = std::move(info)]() {
    double seconds = nameSeconds(wallSeconds(), self->_lastNameSeconds);
    std::string path = self->_slidePath + "/" + secondsText(seconds) + ".jpg";
    while (exists(path)) {  // a folder shared with an earlier capture
      seconds = std::nextafter(seconds, HUGE_VAL);
      path = self->_slidePath + "/" + secondsText(seconds) + ".jpg";
    }
    // Stored before the write, so a slide that fails still uses up its time and the next one gets
    // a later name.
    self->_lastNameSeconds = seconds;
    // Decides whether a missing file is worth logging during cleanup: before a completed write it
    // is expected, afterwards it is not.
    bool written = false;
    try {
      OLOG_DEBUG(kFile, "receiveImage(_:_:)", "about to saveScaledJPEGWithAspectRatio %s", path.c_str());
      if (!image) throw EngineError::unspecified("no slide image", "receiveImage(_:_:)");
      saveScaledJPEGWithAspectRatio(*image, path);
      written = true;
      Value slide = info.is_object() ? info : Value::object();
      slide["filePath"] = path;
      if (self->_callback) {
        self->_callback(slide, Wallclock::currentTime());
      } else {
        OLOG_INFO(kFile, "receiveImage(_:_:)", "no slide handler: %s kept", path.c_str());
      }
    } catch (const std::exception& e) {
      // An Error keeps its domain and code; other exceptions are wrapped, so what leaves this
      // handler is an Error.
      const Error failure = [&] {
        if (auto* err = dynamic_cast<const Error*>(&e)) return *err;
        if (auto* pe = dynamic_cast<const PlatformException*>(&e))
          return Error(NSCocoaErrorDomain, -1, Value{{NSLocalizedDescriptionKey, pe->description()}});
        return EngineError::unspecified(e.what(), "receiveImage(_:_:)");
      }();
      OLOG_ERROR(kFile, "receiveImage(_:_:)", "%s", failure.fullDescription().c_str());
      // The step's own error is what the caller hears, also when there was no file to remove.
      if (std::remove(path.c_str()) != 0 && (written || errno != ENOENT))
        OLOG_ERROR(kFile, "receiveImage(_:_:)", "cannot remove %s: %s", path.c_str(), strerror(errno));
      throw failure;
    }
  });
}

}  // namespace brevant
