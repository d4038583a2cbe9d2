// A simulated V4L2 camera for tests: the V4L2 system calls answered from canned capabilities and
// formats, with generated frames that carry their number (16 bars across the frame, white for a set
// bit, the most significant first), and a privacy control whose changes are control events to the
// handles that subscribed to them (POLLPRI, DQEVENT). Faults are switched on per camera. Any thread:
// every call locks.
#pragma once

#include <linux/videodev2.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Platform/Capture/V4L2Device.h"
#include "Platform/Media/PixelBuffer.h"

namespace brevant::test {

struct SimulatedFormat {
  uint32_t pixelFormat = V4L2_PIX_FMT_YUYV;
  std::vector<std::pair<uint32_t, uint32_t>> sizes;  // discrete sizes
  std::optional<v4l2_frmsize_stepwise> stepwiseSizes;
  std::vector<v4l2_fract> intervals;  // discrete intervals, for every size
  std::optional<v4l2_frmival_stepwise> stepwiseIntervals;
  uint32_t field = V4L2_FIELD_NONE;
};

struct SimulatedCamera {
  std::string card = "Simulated Camera";
  std::string driver = "uvcvideo";
  std::string busInfo = "usb-0000:00:14.0-1";
  uint32_t deviceCaps = V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_STREAMING;
  std::vector<SimulatedFormat> formats;
  std::optional<bool> privacy;  // V4L2_CID_PRIVACY and its value; none: the camera has no such control

  // Faults.
  int queryCapErrno = 0;         // QUERYCAP fails with it
  bool endlessFormats = false;   // ENUM_FMT answers every index with the first format
  bool sFmtAnswersOther = false;  // S_FMT answers another pixel format
  uint32_t reqbufsCount = 0;     // REQBUFS answers this count when not 0
  bool zeroBufferLength = false;  // QUERYBUF answers length 0
  bool mmapFails = false;
  int failAfterFrames = -1;      // DQBUF fails with `failErrno` once this many frames were given
  int failErrno = ENODEV;
  int badFrameEvery = 0;         // every n-th frame is bad: bytesused past the buffer, or broken JPEG
  bool truncatedFrames = false;  // uncompressed frames say half their size
  bool paced = true;             // frames come at the interval set (S_PARM), else as fast as asked
};

// Generated frame n of a size in BGRA (the picture every pixel format is made from).
PixelBufferPtr numberedFrame(uint32_t n, int width, int height);
// The number a frame carries, read back from a BGRA or NV12 pixel buffer; -1 when it carries none.
int frameNumber(const PixelBuffer& frame);

class FakeV4L2Device : public V4L2Device {
 public:
  void plug(const std::string& path, SimulatedCamera camera);
  void unplug(const std::string& path);  // open nodes answer ENODEV from now on
  // Turns the privacy control on or off from a handle of its own (as `v4l2-ctl -c privacy=1` does).
  // False when the node has no such control.
  bool setPrivacy(const std::string& path, bool on);

  int open(const char* path, int flags) override;
  int close(int fd) override;
  int ioctl(int fd, unsigned long request, void* arg) override;
  void* mmap(void* addr, size_t length, int prot, int flags, int fd, off_t offset) override;
  int munmap(void* addr, size_t length) override;
  int poll(struct pollfd* fds, nfds_t count, int timeoutMs) override;

  // What was asked of the nodes, in order: "open", "close", the ioctl names ("S_FMT", ...), "mmap",
  // "munmap".
  std::vector<std::string> calls(const std::string& path);
  int openFds();
  // Handles subscribed to the events of a control, over every node.
  int eventSubscriptions();
  int mappedBuffers();
  // The interval set with S_PARM on a node, {0, 0} before.
  v4l2_fract interval(const std::string& path);

 private:
  struct Node {
    SimulatedCamera camera;
    bool present = true;
    std::vector<std::string> calls;
    v4l2_fract interval{0, 0};
  };
  struct Open {
    std::shared_ptr<Node> node;
    v4l2_pix_format format{};
    std::vector<std::vector<uint8_t>> buffers;
    std::deque<uint32_t> queued;
    bool privacyEvents = false;  // subscribed to the privacy control's events
    std::deque<v4l2_event> events;
    bool streaming = false;
    uint32_t frames = 0;
    int64_t nextFrameNanos = 0;  // when paced
  };
  int64_t frameIntervalNanos(const Open& o) const;
  int ioctlLocked(Open& o, unsigned long request, void* arg);
  void fill(Open& o, uint32_t index, v4l2_buffer* b);
  // Queues a control event of the node's privacy control on the handle.
  void queuePrivacyEvent(Open& o, uint32_t changes);

  std::mutex _mutex;
  std::map<std::string, std::shared_ptr<Node>> _nodes;
  std::map<int, Open> _open;
  std::map<void*, size_t> _mapped;
  int _nextFd = 1000;
  uint32_t _eventSequence = 0;
};

}  // namespace brevant::test
