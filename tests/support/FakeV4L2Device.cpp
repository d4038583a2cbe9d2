/*
 * Answers the V4L2 system calls from memory, so capture code can enumerate, negotiate, map and
 * stream with no camera attached. A plugged node is shared by the handles opened on it, while
 * format, buffers, queue, events and frame count belong to one handle. Streaming expects S_FMT,
 * REQBUFS, QUERYBUF with mmap, QBUF and STREAMON in that order, then poll and DQBUF: REQBUFS sizes
 * buffers from the format S_FMT stored, and DQBUF fills queued ones oldest first. One mutex guards
 * all of this state, and the private helpers expect it to be held already.
 */
#include "support/FakeV4L2Device.h"

#include <fcntl.h>
#include <libyuv.h>
#include <sys/mman.h>
#include <turbojpeg.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "Platform/Media/MediaTime.h"

namespace brevant::test {

namespace {
// Sixteen bars hold sixteen bits, so numbers wrap: frame 65536 is drawn like frame 0.
constexpr int kBars = 16;
// Spacing of the offsets QUERYBUF gives out. Buffer 3 gets 12288 and mmap divides it back to 3;
// the offset is only a token, so buffers may be larger than this.
constexpr off_t kPage = 4096;

// Gives the text that ioctl logs in the node's call list. A request without a name here is logged
// as "other" and is then refused with ENOTTY.
const char* nameOf(unsigned long request) {
  switch (request) {
    case VIDIOC_QUERYCAP: return "QUERYCAP";
    case VIDIOC_ENUM_FMT: return "ENUM_FMT";
    case VIDIOC_ENUM_FRAMESIZES: return "ENUM_FRAMESIZES";
    case VIDIOC_ENUM_FRAMEINTERVALS: return "ENUM_FRAMEINTERVALS";
    case VIDIOC_TRY_FMT: return "TRY_FMT";
    case VIDIOC_S_FMT: return "S_FMT";
    case VIDIOC_G_PARM: return "G_PARM";
    case VIDIOC_S_PARM: return "S_PARM";
    case VIDIOC_REQBUFS: return "REQBUFS";
    case VIDIOC_QUERYBUF: return "QUERYBUF";
    case VIDIOC_QBUF: return "QBUF";
    case VIDIOC_DQBUF: return "DQBUF";
    case VIDIOC_STREAMON: return "STREAMON";
    case VIDIOC_STREAMOFF: return "STREAMOFF";
    case VIDIOC_QUERYCTRL:
      return "QUERYCTRL";
    case VIDIOC_G_CTRL:
      return "G_CTRL";
    case VIDIOC_S_CTRL:
      return "S_CTRL";
    case VIDIOC_SUBSCRIBE_EVENT:
      return "SUBSCRIBE_EVENT";
    case VIDIOC_UNSUBSCRIBE_EVENT:
      return "UNSUBSCRIBE_EVENT";
    case VIDIOC_DQEVENT:
      return "DQEVENT";
    default: return "other";
  }
}

// The zero fill ends shorter text with NULs and wipes what the field held before; longer text is
// cut to the field.
void copyText(__u8* to, size_t size, const std::string& text) {
  std::memset(to, 0, size);
  std::memcpy(to, text.data(), std::min(size, text.size()));  // a full field has no NUL
}

// Lets an error path report the way a system call does in a single return statement.
int fail(int err) {
  errno = err;
  return -1;
}
}  // namespace

// Column x belongs to bar x * 16 / width, so at width 640 a bar is 40 pixels wide and x = 79 is in
// bar 1. Frame 5 (binary 101) is white in bars 13 and 15 only. A width below 16 leaves some bars
// with no column, and the number can't be read back.
PixelBufferPtr numberedFrame(uint32_t n, int width, int height) {
  auto frame = PixelBuffer::make(kCVPixelFormatType_32BGRA, width, height);
  for (int y = 0; y < height; ++y) {
    // Rows are found through bytesPerRow, since a row may be padded beyond width * 4.
    auto* row = reinterpret_cast<uint32_t*>(frame->baseAddress(0) + size_t(y) * frame->bytesPerRow(0));
    for (int x = 0; x < width; ++x) {
      const int bar = x * kBars / width;
      row[x] = (n >> (kBars - 1 - bar)) & 1 ? 0xFFFFFFFFu : 0xFF000000u;
    }
  }
  return frame;
}

// Samples one pixel of the middle row at the centre of each bar, away from edges that chroma
// subsampling and JPEG blur. At width 640 the samples are at x = 20, 60 and so on up to 620.
// Packed 4:2:2 buffers are read as well as BGRA and NV12.
int frameNumber(const PixelBuffer& frame) {
  const int w = frame.width(), y = frame.height() / 2;
  int n = 0;
  for (int bar = 0; bar < kBars; ++bar) {
    const int x = (2 * bar + 1) * w / (2 * kBars);
    int level;
    switch (frame.pixelFormat()) {
      case kCVPixelFormatType_32BGRA:
        // Offset 2 is the red byte; the picture is black and white, so one colour channel is
        // enough.
        level = frame.baseAddress(0)[size_t(y) * frame.bytesPerRow(0) + size_t(x) * 4 + 2];
        break;
      case kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange:
      case kCVPixelFormatType_420YpCbCr8BiPlanarFullRange:
        level = frame.baseAddress(0)[size_t(y) * frame.bytesPerRow(0) + size_t(x)];
        break;
      case kCVPixelFormatType_422YpCbCr8_yuvs:
        // Luma comes first in each two-byte pair of this format, and second in the next one.
        level = frame.baseAddress(0)[size_t(y) * frame.bytesPerRow(0) + size_t(x) * 2];
        break;
      case kCVPixelFormatType_422YpCbCr8:
        level = frame.baseAddress(0)[size_t(y) * frame.bytesPerRow(0) + size_t(x) * 2 + 1];
        break;
      default:
        return -1;
    }
    // Video-range luma has black at 16 and white at 235, so these limits suit both video and full
    // range.
    if (level > 64 && level < 192) return -1;  // neither black nor white: no number here
    n = (n << 1) | (level >= 192 ? 1 : 0);
  }
  return n;
}

// Plugging a path again installs a new node with an empty call list and no interval. Handles
// opened before keep the old node, which stays present, so call unplug first when they should see
// the camera go.
void FakeV4L2Device::plug(const std::string& path, SimulatedCamera camera) {
  std::lock_guard lock(_mutex);
  auto node = std::make_shared<Node>();
  node->camera = std::move(camera);
  _nodes[path] = node;
}

// Handles share ownership of the node, so it outlives the map entry. Clearing `present` makes
// their next ioctl fail with ENODEV and poll report POLLERR, while close still works. The call
// list and interval can't be asked for by path afterwards.
void FakeV4L2Device::unplug(const std::string& path) {
  std::lock_guard lock(_mutex);
  auto it = _nodes.find(path);
  if (it == _nodes.end()) return;
  it->second->present = false;
  _nodes.erase(it);
}

// Must not take the lock itself: open, ioctl and close each lock the same non-recursive mutex. The
// three calls also show up in the node's call list.
bool FakeV4L2Device::setPrivacy(const std::string& path, bool on) {
  const int fd = open(path.c_str(), O_RDWR);
  if (fd < 0) return false;
  v4l2_control c{V4L2_CID_PRIVACY, on ? 1 : 0};
  const bool done = ioctl(fd, VIDIOC_S_CTRL, &c) == 0;
  close(fd);
  return done;
}

std::vector<std::string> FakeV4L2Device::calls(const std::string& path) {
  std::lock_guard lock(_mutex);
  auto it = _nodes.find(path);
  return it == _nodes.end() ? std::vector<std::string>{} : it->second->calls;
}

int FakeV4L2Device::openFds() {
  std::lock_guard lock(_mutex);
  return int(_open.size());
}

int FakeV4L2Device::eventSubscriptions() {
  std::lock_guard lock(_mutex);
  int n = 0;
  for (const auto& [fd, o] : _open) n += o.privacyEvents ? 1 : 0;
  return n;
}

// Entries are keyed by address and removed by munmap alone, so a mapping left behind when its
// handle closes is still counted.
int FakeV4L2Device::mappedBuffers() {
  std::lock_guard lock(_mutex);
  return int(_mapped.size());
}

v4l2_fract FakeV4L2Device::interval(const std::string& path) {
  std::lock_guard lock(_mutex);
  auto it = _nodes.find(path);
  return it == _nodes.end() ? v4l2_fract{0, 0} : it->second->interval;
}

// Descriptors count up from 1000 and aren't reused, so a stale one gives EBADF instead of reaching
// a newer handle. A failed open leaves no log entry.
int FakeV4L2Device::open(const char* path, int) {
  std::lock_guard lock(_mutex);
  auto it = _nodes.find(path);
  if (it == _nodes.end() || !it->second->present) return fail(ENOENT);
  it->second->calls.push_back("open");
  const int fd = _nextFd++;
  _open[fd].node = it->second;
  return fd;
}

// The handle's buffers are freed with it, so addresses from mmap must not be touched after this.
int FakeV4L2Device::close(int fd) {
  std::lock_guard lock(_mutex);
  auto it = _open.find(fd);
  if (it == _open.end()) return fail(EBADF);
  it->second.node->calls.push_back("close");
  _open.erase(it);
  return 0;
}

int FakeV4L2Device::ioctl(int fd, unsigned long request, void* arg) {
  std::lock_guard lock(_mutex);
  auto it = _open.find(fd);
  if (it == _open.end()) return fail(EBADF);
  // Logged before the request is judged, so refused requests are in the list too.
  it->second.node->calls.push_back(nameOf(request));
  if (!it->second.node->present) return fail(ENODEV);
  return ioctlLocked(it->second, request, arg);
}

// Runs one request for a handle while ioctl holds the lock. `arg` must point to the structure that
// belongs to the request, as it is cast without a check.
int FakeV4L2Device::ioctlLocked(Open& o, unsigned long request, void* arg) {
  SimulatedCamera& cam = o.node->camera;
  // The result points into the camera's own list and is null when the format isn't offered.
  auto formatFor = [&](uint32_t pixelFormat) -> const SimulatedFormat* {
    for (const auto& f : cam.formats)
      if (f.pixelFormat == pixelFormat) return &f;
    return nullptr;
  };
  switch (request) {
    case VIDIOC_QUERYCAP: {
      if (cam.queryCapErrno) return fail(cam.queryCapErrno);
      auto* c = static_cast<v4l2_capability*>(arg);
      *c = v4l2_capability{};
      copyText(c->driver, sizeof(c->driver), cam.driver);
      copyText(c->card, sizeof(c->card), cam.card);
      copyText(c->bus_info, sizeof(c->bus_info), cam.busInfo);
      // The DEVICE_CAPS bit tells the caller that device_caps is filled in.
      c->capabilities = cam.deviceCaps | V4L2_CAP_DEVICE_CAPS;
      c->device_caps = cam.deviceCaps;
      return 0;
    }
    case VIDIOC_ENUM_FMT: {
      auto* d = static_cast<v4l2_fmtdesc*>(arg);
      if (d->type != V4L2_BUF_TYPE_VIDEO_CAPTURE || cam.formats.empty()) return fail(EINVAL);
      // EINVAL past the last index is how an enumeration ends. With endlessFormats that end
      // doesn't come, and only the caller's own limit stops it.
      if (d->index >= cam.formats.size() && !cam.endlessFormats) return fail(EINVAL);
      d->pixelformat = cam.formats[cam.endlessFormats ? 0 : d->index].pixelFormat;
      return 0;
    }
    case VIDIOC_ENUM_FRAMESIZES: {
      auto* e = static_cast<v4l2_frmsizeenum*>(arg);
      const SimulatedFormat* f = formatFor(e->pixel_format);
      if (!f) return fail(EINVAL);
      // A size range is a single entry, so index 0 answers it and index 1 ends the enumeration.
      if (f->stepwiseSizes) {
        if (e->index != 0) return fail(EINVAL);
        e->type = V4L2_FRMSIZE_TYPE_STEPWISE;
        e->stepwise = *f->stepwiseSizes;
        return 0;
      }
      if (e->index >= f->sizes.size()) return fail(EINVAL);
      e->type = V4L2_FRMSIZE_TYPE_DISCRETE;
      e->discrete = {f->sizes[e->index].first, f->sizes[e->index].second};
      return 0;
    }
    case VIDIOC_ENUM_FRAMEINTERVALS: {
      auto* e = static_cast<v4l2_frmivalenum*>(arg);
      const SimulatedFormat* f = formatFor(e->pixel_format);
      if (!f) return fail(EINVAL);
      // The size in the request isn't looked at. A range is again one entry, reported as
      // continuous.
      if (f->stepwiseIntervals) {
        if (e->index != 0) return fail(EINVAL);
        e->type = V4L2_FRMIVAL_TYPE_CONTINUOUS;
        e->stepwise = *f->stepwiseIntervals;
        return 0;
      }
      if (e->index >= f->intervals.size()) return fail(EINVAL);
      e->type = V4L2_FRMIVAL_TYPE_DISCRETE;
      e->discrete = f->intervals[e->index];
      return 0;
    }
    case VIDIOC_TRY_FMT:
    case VIDIOC_S_FMT: {
      auto* fmt = static_cast<v4l2_format*>(arg);
      if (fmt->type != V4L2_BUF_TYPE_VIDEO_CAPTURE || cam.formats.empty()) return fail(EINVAL);
      const SimulatedFormat* f = formatFor(fmt->fmt.pix.pixelformat);
      // An unknown pixel format is replaced, not refused, as V4L2 drivers do, so callers must read
      // back what they were given.
      if (!f) f = &cam.formats[0];
      v4l2_pix_format& p = fmt->fmt.pix;
      p.pixelformat = f->pixelFormat;
      // A format with a size range takes the requested size as it is. Otherwise an unlisted size
      // becomes the first one: with 640x480 and 1280x720 listed, 800x600 comes back as 640x480.
      if (!f->stepwiseSizes) {
        bool listed = false;
        for (const auto& s : f->sizes) listed |= s.first == p.width && s.second == p.height;
        if (!listed && !f->sizes.empty()) p.width = f->sizes[0].first, p.height = f->sizes[0].second;
      }
      p.field = f->field;
      // At 640x480, NV12 needs 460800 bytes and packed 4:2:2 needs 614400 with 1280 per line. A
      // JPEG has no line length, so its size is just an upper limit.
      switch (f->pixelFormat) {
        case V4L2_PIX_FMT_NV12:
          p.bytesperline = p.width;
          p.sizeimage = p.width * p.height * 3 / 2;
          break;
        case V4L2_PIX_FMT_MJPEG:
          p.bytesperline = 0;
          p.sizeimage = p.width * p.height * 2;
          break;
        default:
          p.bytesperline = p.width * 2;
          p.sizeimage = p.width * p.height * 2;
      }
      if (request == VIDIOC_S_FMT) {
        // `p` refers to the caller's structure, so the caller and the handle both get the other
        // format. fill has no conversion for it and leaves the buffer contents alone.
        if (cam.sFmtAnswersOther) p.pixelformat = V4L2_PIX_FMT_GREY;
        // TRY_FMT stops short of this and leaves the handle unchanged.
        o.format = p;
      }
      return 0;
    }
    case VIDIOC_G_PARM:
    case VIDIOC_S_PARM: {
      auto* parm = static_cast<v4l2_streamparm*>(arg);
      if (parm->type != V4L2_BUF_TYPE_VIDEO_CAPTURE) return fail(EINVAL);
      parm->parm.capture.capability = V4L2_CAP_TIMEPERFRAME;
      // The interval sits on the node, so every handle of the camera sees it. G_PARM before any
      // S_PARM answers 0/0.
      if (request == VIDIOC_S_PARM) o.node->interval = parm->parm.capture.timeperframe;
      parm->parm.capture.timeperframe = o.node->interval;
      return 0;
    }
    case VIDIOC_REQBUFS: {
      auto* r = static_cast<v4l2_requestbuffers*>(arg);
      if (r->memory != V4L2_MEMORY_MMAP) return fail(EINVAL);
      // Old buffers are freed before new ones are made, so earlier mappings become invalid here. A
      // count of 0 does nothing more than free them.
      o.buffers.clear();
      o.queued.clear();
      if (r->count == 0) return 0;
      // Asking for 12 buffers grants 8 and asking for 4 grants 4, unless the camera dictates a
      // count.
      r->count = cam.reqbufsCount ? cam.reqbufsCount : std::min<uint32_t>(r->count, 8);
      // A count above 32 is still reported but nothing is allocated, so QUERYBUF then fails for
      // every index.
      if (r->count <= 32) o.buffers.assign(r->count, std::vector<uint8_t>(o.format.sizeimage));
      return 0;
    }
    case VIDIOC_QUERYBUF: {
      auto* b = static_cast<v4l2_buffer*>(arg);
      if (b->index >= o.buffers.size()) return fail(EINVAL);
      b->length = cam.zeroBufferLength ? 0 : uint32_t(o.buffers[b->index].size());
      b->m.offset = uint32_t(b->index * kPage);
      return 0;
    }
    case VIDIOC_QBUF: {
      auto* b = static_cast<v4l2_buffer*>(arg);
      if (b->index >= o.buffers.size()) return fail(EINVAL);
      o.queued.push_back(b->index);
      return 0;
    }
    case VIDIOC_DQBUF: {
      auto* b = static_cast<v4l2_buffer*>(arg);
      // Tested before the streaming and queue checks, so the failure shows even with nothing
      // queued. With failAfterFrames at 3, frames 0 to 2 are delivered and the next call fails.
      // The count runs from open and isn't reset by STREAMOFF.
      if (cam.failAfterFrames >= 0 && o.frames >= uint32_t(cam.failAfterFrames)) return fail(cam.failErrno);
      if (!o.streaming || o.queued.empty()) return fail(EAGAIN);
      if (cam.paced) {
        if (monotonicNanoseconds() < o.nextFrameNanos) return fail(EAGAIN);
        // Steps from the previous due time, not from now, so the rate doesn't drift. A reader 100
        // ms late at 30 fps finds three more frames due at once.
        o.nextFrameNanos += frameIntervalNanos(o);
      }
      const uint32_t index = o.queued.front();
      o.queued.pop_front();
      fill(o, index, b);
      return 0;
    }
    case VIDIOC_STREAMON:
      o.streaming = true;
      // The first frame is due one full interval after the start.
      o.nextFrameNanos = monotonicNanoseconds() + frameIntervalNanos(o);
      return 0;
    // The queue is dropped, so buffers must be queued again before a restart; their memory and the
    // frame count stay.
    case VIDIOC_STREAMOFF:
      o.streaming = false;
      o.queued.clear();
      return 0;
    case VIDIOC_QUERYCTRL: {
      auto* q = static_cast<v4l2_queryctrl*>(arg);
      if (q->id != V4L2_CID_PRIVACY || !cam.privacy) return fail(EINVAL);
      *q = v4l2_queryctrl{};
      // The structure was just cleared, id included, so it is written again; minimum and default
      // stay 0.
      q->id = V4L2_CID_PRIVACY;
      q->type = V4L2_CTRL_TYPE_BOOLEAN;
      copyText(q->name, sizeof(q->name), "Privacy");
      q->maximum = 1;
      q->step = 1;
      return 0;
    }
    case VIDIOC_G_CTRL:
    case VIDIOC_S_CTRL: {
      auto* c = static_cast<v4l2_control*>(arg);
      if (c->id != V4L2_CID_PRIVACY || !cam.privacy) return fail(EINVAL);
      if (request == VIDIOC_S_CTRL) {
        if (c->value < 0 || c->value > 1) return fail(ERANGE);
        const bool on = c->value != 0;
        // Setting the value it already has raises no event.
        if (on != *cam.privacy) {
          cam.privacy = on;
          // Every other subscribed handle hears of it; the one that set it does not, as without
          // V4L2_EVENT_SUB_FL_ALLOW_FEEDBACK.
          for (auto& [fd, other] : _open)
            if (other.node == o.node && other.privacyEvents && &other != &o)
              queuePrivacyEvent(other, V4L2_EVENT_CTRL_CH_VALUE);
        }
      }
      c->value = *cam.privacy ? 1 : 0;
      return 0;
    }
    case VIDIOC_SUBSCRIBE_EVENT:
    case VIDIOC_UNSUBSCRIBE_EVENT: {
      auto* sub = static_cast<v4l2_event_subscription*>(arg);
      if (sub->type != V4L2_EVENT_CTRL || sub->id != V4L2_CID_PRIVACY || !cam.privacy) return fail(EINVAL);
      o.privacyEvents = request == VIDIOC_SUBSCRIBE_EVENT;
      // Events still waiting go with the subscription, so poll stops reporting POLLPRI.
      if (!o.privacyEvents) o.events.clear();
      if (o.privacyEvents && (sub->flags & V4L2_EVENT_SUB_FL_SEND_INITIAL))
        queuePrivacyEvent(o, V4L2_EVENT_CTRL_CH_VALUE | V4L2_EVENT_CTRL_CH_FLAGS);
      return 0;
    }
    case VIDIOC_DQEVENT: {
      if (o.events.empty()) return fail(ENOENT);
      auto* e = static_cast<v4l2_event*>(arg);
      *e = o.events.front();
      o.events.pop_front();
      // Counts what is left after this event: the first of three reports 2.
      e->pending = uint32_t(o.events.size());
      return 0;
    }
    default:
      return fail(ENOTTY);
  }
}

// Callers must have checked that the camera has a privacy control, because its value is read here.
// The sequence counter is shared by all handles, so one handle can see gaps in it.
void FakeV4L2Device::queuePrivacyEvent(Open& o, uint32_t changes) {
  v4l2_event e{};
  e.type = V4L2_EVENT_CTRL;
  e.id = V4L2_CID_PRIVACY;
  e.sequence = _eventSequence++;
  e.u.ctrl.changes = changes;
  e.u.ctrl.type = V4L2_CTRL_TYPE_BOOLEAN;
  e.u.ctrl.value = *o.node->camera.privacy ? 1 : 0;
  e.u.ctrl.maximum = 1;
  e.u.ctrl.step = 1;
  const int64_t now = monotonicNanoseconds();
  e.timestamp.tv_sec = now / 1'000'000'000;
  e.timestamp.tv_nsec = now % 1'000'000'000;
  o.events.push_back(e);
}

// Takes the interval from S_PARM, else the first one listed for the handle's format, else 1/30 s,
// which gives 33333333 ns. A zero numerator or denominator counts as unset, which also keeps the
// division valid.
int64_t FakeV4L2Device::frameIntervalNanos(const Open& o) const {
  v4l2_fract f = o.node->interval;
  if (!f.numerator || !f.denominator) {
    f = {1, 30};
    for (const auto& format : o.node->camera.formats)
      if (format.pixelFormat == o.format.pixelformat && !format.intervals.empty() && format.intervals[0].numerator &&
          format.intervals[0].denominator)
        f = format.intervals[0];
  }
  return int64_t(f.numerator) * 1'000'000'000 / f.denominator;
}

// Draws the handle's next picture in BGRA, converts it into the queued buffer and describes it in
// `b`. The caller must pass an index that lies within the buffers.
void FakeV4L2Device::fill(Open& o, uint32_t index, v4l2_buffer* b) {
  const SimulatedCamera& cam = o.node->camera;
  const uint32_t n = o.frames++;
  std::vector<uint8_t>& buf = o.buffers[index];
  const int w = int(o.format.width), h = int(o.format.height);
  const PixelBufferPtr picture = numberedFrame(n, w, h);
  const uint8_t* src = picture->baseAddress(0);
  const int ss = int(picture->bytesPerRow(0));
  size_t used = o.format.sizeimage;
  // With badFrameEvery at 5, frames 4, 9 and 14 are bad. The test for > 0 must come first, or the
  // remainder would divide by zero.
  const bool bad = cam.badFrameEvery > 0 && n % uint32_t(cam.badFrameEvery) == uint32_t(cam.badFrameEvery - 1);
  switch (o.format.pixelformat) {
    case V4L2_PIX_FMT_YUYV:
      libyuv::ARGBToYUY2(src, ss, buf.data(), int(o.format.bytesperline), w, h);
      break;
    case V4L2_PIX_FMT_UYVY:
      libyuv::ARGBToUYVY(src, ss, buf.data(), int(o.format.bytesperline), w, h);
      break;
    case V4L2_PIX_FMT_NV12:
      // The chroma plane follows the luma directly: at 640x480 it begins at byte 307200.
      libyuv::ARGBToNV12(src, ss, buf.data(), w, buf.data() + size_t(w) * size_t(h), w, w, h);
      break;
    case V4L2_PIX_FMT_MJPEG: {
      tjhandle tj = tjInitCompress();
      unsigned char* jpeg = nullptr;
      unsigned long size = 0;
      tjCompress2(tj, src, w, ss, h, TJPF_BGRA, &jpeg, &size, TJSAMP_422, 90, 0);
      // The JPEG is cut to the buffer, so the copy can't run past its end.
      used = std::min<size_t>(size, buf.size());
      std::memcpy(buf.data(), jpeg, used);
      tjFree(jpeg);
      tjDestroy(tj);
      if (bad) std::memset(buf.data(), 0x5A, 64);  // no JPEG marker left
      break;
    }
  }
  // Only the reported size lies: a 614400-byte buffer claims 614500, and nothing is written beyond
  // it.
  if (bad && o.format.pixelformat != V4L2_PIX_FMT_MJPEG) used = buf.size() + 100;
  if (cam.truncatedFrames && o.format.pixelformat != V4L2_PIX_FMT_MJPEG) used /= 2;
  *b = v4l2_buffer{};
  b->type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  b->memory = V4L2_MEMORY_MMAP;
  b->index = index;
  b->bytesused = uint32_t(used);
  b->length = uint32_t(buf.size());
  // Equals the number drawn in the picture, up to the 16-bit wrap, so the two can be compared.
  b->sequence = n;
  b->flags = V4L2_BUF_FLAG_TIMESTAMP_MONOTONIC | V4L2_BUF_FLAG_DONE;
  const int64_t now = monotonicNanoseconds();
  b->timestamp.tv_sec = now / 1'000'000'000;
  b->timestamp.tv_usec = (now % 1'000'000'000) / 1000;
}

// Nothing is mapped: the address is the handle's own buffer memory, valid until REQBUFS or close
// frees it. A length beyond the buffer is refused.
void* FakeV4L2Device::mmap(void*, size_t length, int, int, int fd, off_t offset) {
  std::lock_guard lock(_mutex);
  auto it = _open.find(fd);
  if (it == _open.end()) {
    errno = EBADF;
    return MAP_FAILED;
  }
  it->second.node->calls.push_back("mmap");
  const size_t index = size_t(offset / kPage);
  if (it->second.node->camera.mmapFails || index >= it->second.buffers.size() ||
      length > it->second.buffers[index].size()) {
    errno = ENOMEM;
    return MAP_FAILED;
  }
  void* p = it->second.buffers[index].data();
  _mapped[p] = length;
  return p;
}

// Just forgets the address, since the memory belongs to the handle. A second call for the same
// address gives EINVAL.
int FakeV4L2Device::munmap(void* addr, size_t) {
  std::lock_guard lock(_mutex);
  if (!_mapped.erase(addr)) return fail(EINVAL);
  return 0;
}

// Waits 5 ms at most, so 0 can come back well before timeoutMs is over and callers must loop. The
// result is 1 when anything is ready, however many entries are.
int FakeV4L2Device::poll(struct pollfd* fds, nfds_t count, int timeoutMs) {
  int64_t sleepNanos = std::min<int64_t>(timeoutMs, 5) * 1'000'000;
  bool ready = false, paced = true;
  {
    std::lock_guard lock(_mutex);
    for (nfds_t i = 0; i < count; ++i) {
      fds[i].revents = 0;
      auto it = _open.find(fds[i].fd);
      if (it == _open.end()) {
        fds[i].revents = POLLNVAL;
        return 1;
      }
      if (!it->second.node->present) {
        fds[i].revents = POLLERR;
        return 1;
      }
      const Open& o = it->second;
      if ((fds[i].events & POLLPRI) && !o.events.empty()) {
        fds[i].revents |= POLLPRI;
        ready = true;
      }
      if (!(fds[i].events & POLLIN)) continue;
      paced &= o.node->camera.paced;
      if (o.streaming && !o.queued.empty()) {
        // A frame due in 2 ms shortens the sleep to 2 ms. This call still returns 0, and the next
        // one finds the frame.
        const int64_t wait = o.node->camera.paced ? o.nextFrameNanos - monotonicNanoseconds() : 0;
        if (wait <= 0) {
          fds[i].revents |= POLLIN;
          ready = true;
        } else {
          sleepNanos = std::min(sleepNanos, wait);
        }
      }
    }
  }
  if (ready) {
    // A short pause keeps an unpaced camera from spinning.
    if (!paced) std::this_thread::sleep_for(std::chrono::microseconds(200));
    return 1;
  }
  // Sleeps after the lock is released, so other threads can queue buffers, change privacy or
  // unplug meanwhile.
  std::this_thread::sleep_for(std::chrono::nanoseconds(sleepNanos));
  return 0;
}

}  // namespace brevant::test
