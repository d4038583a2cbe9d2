// The interface between a recording's sink and the recording writer that owns it: the sink runs every
// unit of its work on the writer's serial queue and reports segment ends, finalisation and errors here.
#pragma once

#include <functional>

#include "Utils/AppComponent.h"

namespace brevant {

// Implemented by the recording writer. The sink calls it from the writer queue (inside its units of
// work) or from the thread of the sink operation that queues work, always with the sink's lock held, so
// no method may call back into the sink on the same stack.
class Mp4WriterEventsDelegate : public AppEventsDelegate {
 public:
  ~Mp4WriterEventsDelegate() override = default;

  // Runs `operation` later on the receiver's serial queue, one unit at a time in the order received;
  // never on the calling stack.
  virtual void queueAsyncOperation(std::function<void()> operation) = 0;
  // After a stop every live stream of the sink has passed its end-of-segment marker.
  virtual void onEndOfSegment() = 0;
  // The file has been finalised: index and information written, side files removed.
  virtual void onFinalize() = 0;
  // One sample was refused and left out of the file; the sink goes on with the others and still ends
  // its segment. Reported as an error unless the receiver tells the two apart.
  virtual void onSampleRefused(const Error& error) { onError(error); }
};

}  // namespace brevant
