// The running presentation program, as the slide capture asks of it (the stand-in for the scripting
// bridge's application). Every query resolves the program's objects afresh (desktop, document, slide show),
// so a show started after the first query is followed; a query that fails (no program, no document, no
// show, a remote call that failed or timed out) gives nothing. Implementations are thread-safe: the
// slide poll (main queue) and the window search (grabber queue) ask at the same time.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Platform/Display/Geometry.h"
#include "Platform/Error.h"

namespace brevant {

struct PresentationShape {
  bool visible = false;
  std::string text;  // the shape's text, empty when it carries none
};

class PresentationApp {
 public:
  virtual ~PresentationApp() = default;

  // The backend's name, what the bundle identifier was to the scripting bridge.
  virtual const std::string& identifier() const = 0;

  // True when a program of this user runs and answers; may attach to it first.
  virtual bool isRunning() = 0;
  virtual std::optional<std::string> name() = 0;
  virtual std::optional<std::string> version() = 0;
  virtual std::optional<std::string> description() = 0;
  // The process that owns the program's windows.
  virtual std::optional<int64_t> processId() = 0;

  // Whether the active presentation is protected; nothing when there is no active presentation.
  virtual std::optional<bool> activePresentationIsProtected() = 0;
  // The slide show window's rectangle, in the window list's coordinates; nothing without a show window.
  virtual std::optional<Rect> slideShowWindowBounds() = 0;
  // The title of the program's windows that are never the slide show window, though they may have its
  // bounds (a presenter console); nothing when there are none.
  virtual std::optional<std::string> presenterConsoleTitle() { return std::nullopt; }
  // The index of the slide the show shows, 1 for the first; nothing without a running show.
  virtual std::optional<int64_t> currentSlideIndex() = 0;
  // The shapes of the active presentation's slide `index` (1-based), in their order.
  virtual std::optional<std::vector<PresentationShape>> slideShapes(int64_t index) = 0;

  // Receives the error of a failed remote query, on the thread that asked (the scripting bridge's
  // failed-event callback). One report per failure, not per query of a program that went away.
  virtual void setFailureHandler(std::function<void(const Error&)> handler) = 0;
};
using PresentationAppPtr = std::shared_ptr<PresentationApp>;

// The name of the presentation backend on this platform; the one place it is written.
extern const char* const kPresentationAppIdentifier;

// An office process of this user that the backend may attach to, and the folder of its pipes.
struct OfficeProcess {
  int64_t pid = 0;
  std::string socketFolder;
};
// Where the backend looks for the user's offices; empty when none runs.
using OfficeFinder = std::function<std::vector<OfficeProcess>()>;
// The machine's: the offices of this user whose single-instance pipe accepts a peer of our own user id.
OfficeFinder userOfficeFinder();

// The machine's presentation program: LibreOffice Impress over UNO, in an office that `findOffices`
// gives (of several, the one showing a presentation, else one holding one). It counts as running as soon
// as an office is found; the UNO connection is made in the background (handing the accept to the office
// may take seconds), and until it is up every query gives nothing. Its runtime is loaded once an office
// is found, so the engine runs where LibreOffice is not installed (then nothing runs). Never starts an
// office.
PresentationAppPtr makeDefaultPresentationApp(OfficeFinder findOffices = userOfficeFinder());

namespace impress {
class Bridge;
// The same backend over connections that `makeBridge` makes (one for each office it attaches to), each
// remote call bounded by `callTimeoutSeconds`: for a bridge other than the UNO module's.
PresentationAppPtr makeImpressApp(OfficeFinder findOffices, std::function<Bridge*()> makeBridge,
                                  double callTimeoutSeconds);
}  // namespace impress

}  // namespace brevant
