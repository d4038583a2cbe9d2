// The binding tells an operation's outcome from what the engine raises on its own by the queue a report
// comes on: outcomes on the main queue, the session's own reports elsewhere. This holds that to the
// capture session itself.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "CaptureSession/AggregateSession.h"
#include "Utils/EngineError.h"
#include "support/Eventually.h"

namespace brevant::test {
namespace {

class QueueRecorder : public AggregateSessionDelegate {
 public:
  struct Seen {
    std::string what;
    bool onMain;
  };
  void onSuccess(std::optional<Value>) override { record("success"); }
  void onError(const Error& error) override { record(error.localizedDescription()); }
  void onRaiseEvent(const std::string&, const Value&) override {}
  void onShutdown() override {}
  void onAudioLevelChanged(const std::vector<float>&) override {}

  std::vector<Seen> seen() const {
    std::lock_guard<std::mutex> lock(_mutex);
    return _seen;
  }

 private:
  void record(std::string what) {
    std::lock_guard<std::mutex> lock(_mutex);
    _seen.push_back({std::move(what), DispatchQueue::main()->isCurrent()});
  }
  mutable std::mutex _mutex;
  std::vector<Seen> _seen;
};

TEST(ReportQueues, OperationsAnswerOnTheMainQueueAndTheSessionsOwnErrorsComeElsewhere) {
  auto session = AggregateSession::make(CaptureDevices{}, nullptr);
  auto delegate = std::make_shared<QueueRecorder>();
  session->setDelegate(delegate);
  // What the recording writer and the screen input call when they fail during a recording.
  session->onError(EngineError::unspecified("the writer failed"));
  DispatchQueue::main()->async([session] {
    session->getVideoEncoderList();
    session->setVideoEncoder("no such encoder");
  });
  ASSERT_TRUE(eventually([&] { return delegate->seen().size() == 3; }));
  for (const auto& s : delegate->seen()) EXPECT_EQ(s.onMain, s.what != "the writer failed") << s.what;
}

}  // namespace
}  // namespace brevant::test
