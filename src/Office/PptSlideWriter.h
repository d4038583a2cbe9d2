// Writes each slide image it receives as a JPEG into the capture's slide folder, named by the wall-clock
// time, and hands the slide's information with the file's path and the host time to the slide handler.
// Created on the main queue; all writing and the handler run on its serial queue
// "com.tesmora.brevant.slide_writer", one image at a time.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "Office/SWindowImageCapture.h"
#include "Platform/Media/MediaTime.h"

namespace brevant {

// Receives {"title", "description", "filePath"} and the host time taken once the file was written, on
// the slide writer's queue. A failure it throws makes the writer delete that slide's file.
using SlideCaptureHandler = std::function<void(const Value& info, const MediaTime& time)>;

class PptSlideWriter final : public PptSlideImageReceiver, public std::enable_shared_from_this<PptSlideWriter> {
 public:
  // Creates the folder and all missing folders above it; throws the error of that creation.
  static std::shared_ptr<PptSlideWriter> create(SlideCaptureHandler when, std::string outputDir);
  ~PptSlideWriter() override;

  Promise<void> receiveImage(ImagePtr image, Value info) override;
  const SlideCaptureHandler& callback() const { return _callback; }
  const std::string& slidePath() const { return _slidePath; }

  // The file name for a slide written at `wallSeconds`, rising above `previous` (0: none).
  static double nameSeconds(double wallSeconds, double previous);

 private:
  PptSlideWriter(SlideCaptureHandler when, std::string outputDir);

  DispatchQueuePtr _slideWriterQueue;
  std::string _slidePath;
  SlideCaptureHandler _callback;
  double _lastNameSeconds = 0;  // slideWriterQueue only
};

}  // namespace brevant
