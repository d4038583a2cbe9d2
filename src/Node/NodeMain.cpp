/*
 * Implements the module's plain functions and puts them, with the two proxy classes, on the
 * exports object. init stores one ModuleState per environment first, and the window functions
 * fetch it again on each call. Callbacks that take an argument read it, stop if that fails, and
 * then act; a returned nullptr means undefined to the script, or that a pending exception is to be
 * thrown. Processor usage is the exception to per-environment state: its last sample is shared by
 * the process under a mutex.
 */
#include "Node/NodeMain.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>

#include "Node/AggregateSessionNodeProxy.h"
#include "Node/CaptureManagerNodeProxy.h"
#include "Node/NodeConvert.h"
#include "Node/NodeValues.h"
#include "Node/WindowUtils.h"
#include "Platform/System/HostStatistics.h"
#include "Platform/Window/HostWindows.h"
#include "Utils/GlobalSettings.h"
#include "Utils/Log.h"

namespace brevant::node {

namespace {

// What one environment's module keeps: the host's windows (with their close watcher).
struct ModuleState {
  HostWindows windows;
};

// Callers dereference the result without a check. That relies on init storing the state before it
// creates any of the functions.
ModuleState* state(napi_env env) {
  void* data = nullptr;
  napi_get_instance_data(env, &data);
  return static_cast<ModuleState*>(data);
}

std::optional<CallArgs> args(napi_env env, napi_callback_info info) {
  return CallArgs::read(env, info);
}

// The text of the first argument (the word undefined without one); nothing after String() threw.
std::optional<std::string> firstText(const CallArgs& a) {
  return toUtf8(a.env, a.at(0));
}

napi_value logDebug(napi_env env, napi_callback_info info) {
  auto a = args(env, info);
  if (!a) return nullptr;
  // The conversion comes before the level check, so an argument that cannot become a string throws
  // whether or not debug logging is on.
  auto text = firstText(*a);
  if (!text) return nullptr;
  if (Log::IsDEBUGEnabled()) Log::debug("Electron - " + *text, __FILE__, __LINE__, "logDebug");
  return nullptr;
}

napi_value logInfo(napi_env env, napi_callback_info info) {
  auto a = args(env, info);
  if (!a) return nullptr;
  auto text = firstText(*a);
  if (!text) return nullptr;
  if (Log::IsINFOEnabled()) Log::info("Electron - " + *text, __FILE__, "logInfo");
  return nullptr;
}

napi_value logError(napi_env env, napi_callback_info info) {
  auto a = args(env, info);
  if (!a) return nullptr;
  auto text = firstText(*a);
  if (!text) return nullptr;
  if (Log::IsERROREnabled()) Log::error("Electron - " + *text, __FILE__, "logError");
  return nullptr;
}

void applyLogLevel(const Value& settings) {
  // Settings without the key leave the current level alone.
  if (!settings.contains("logLevel")) return;
  const Value& v = settings["logLevel"];
  // A string is taken as it is, because dump() would add quotes; any other type, such as the
  // number 3, is shown as JSON and matches none of the names below.
  const std::string shown = v.is_string() ? v.get<std::string>() : v.dump();
  if (v == "debug")
    Log::setLevel(4);
  else if (v == "info")
    Log::setLevel(3);
  else if (v == "warning")
    Log::setLevel(2);
  else
    BLOG_ERROR("Invalid log level '%s'", shown.c_str());
  BLOG_INFO("set log level '%s'", shown.c_str());
}

// The argument passes through JSON text, so only what JSON can express reaches the settings.
// Settings are stored and the log level applied only after parsing and the object check both
// succeed; on failure the previous settings stay.
napi_value setConfiguration(napi_env env, napi_callback_info info) {
  auto a = args(env, info);
  if (!a) return nullptr;
  auto text = objectText(env, a->at(0));
  if (!text) return nullptr;  // undefined or null, or a conversion that threw: its exception stands
  std::optional<Value> parsed;
  try {
    parsed = Value::parse(*text);
  } catch (const std::exception& e) {
    ThrowTypeError(env, e.what());
  }
  // Valid JSON is not enough: setConfiguration(5) parses to a number and ends in "must be an
  // object, not number", and an array fails the same way.
  if (parsed && !parsed->is_object()) {
    ThrowTypeError(
        env, "setConfiguration: the settings must be an object, not " + std::string(parsed->type_name()));
    // Emptied so that the block below does not store the rejected value.
    parsed.reset();
  }
  if (parsed) {
    GlobalSettings::setInstance(*parsed);
    applyLogLevel(*parsed);
  }
  BLOG_INFO("~setConfiguration");
  return nullptr;
}

napi_value updateMainWindow(napi_env, napi_callback_info) {
  return nullptr;
}

// The window functions' argument checks: a TypeError carrying the argument error's description.
std::optional<uint64_t> handleArgument(const CallArgs& a) {
  if (a.count() == 0) {
    const Error missing = argumentError(BREVANT_LOCATION());
    ThrowTypeError(a.env, BREVANT_LOCATION() + missing.localizedDescription());
    return std::nullopt;
  }
  uint64_t window = 0;
  if (windowHandle(a.env, a.at(0), window) != HandleResult::ok) {
    const Error wrongType = argumentError(BREVANT_LOCATION());
    ThrowTypeError(a.env, BREVANT_LOCATION() + wrongType.localizedDescription());
    return std::nullopt;
  }
  // May be 0, which is still a present value: callers must test the optional, not the number. The
  // id fits in 32 bits, because windowHandle turns anything larger into 0, so the callers' casts
  // lose nothing.
  return window;
}

// Clears only the titled bit and keeps the window's other style bits. The earlier mask is not
// saved anywhere for osxRestoreUIArtifact.
napi_value osxRemoveUIArtifact(napi_env env, napi_callback_info info) {
  auto a = args(env, info);
  if (!a) return nullptr;
  auto window = handleArgument(*a);
  if (!window) return nullptr;
  auto& windows = state(env)->windows;
  // An id that names no window changes nothing.
  if (auto mask = windows.styleMask(static_cast<uint32_t>(*window)))
    windows.setStyleMask(static_cast<uint32_t>(*window), *mask & ~uint32_t(WindowStyleTitled));
  return nullptr;
}

napi_value osxRestoreUIArtifact(napi_env env, napi_callback_info info) {
  auto a = args(env, info);
  if (!a) return nullptr;
  auto window = handleArgument(*a);
  if (!window) return nullptr;
  auto& windows = state(env)->windows;
  // Restoring sets this fixed combination rather than an earlier mask, so any style bit outside
  // these four is cleared.
  constexpr uint32_t standard =
      WindowStyleTitled | WindowStyleClosable | WindowStyleMiniaturizable | WindowStyleTexturedBackground;
  if (windows.exists(static_cast<uint32_t>(*window)))
    windows.setStyleMask(static_cast<uint32_t>(*window), standard);
  return nullptr;
}

napi_value setupSketchTool(napi_env env, napi_callback_info info) {
  auto a = args(env, info);
  if (!a) return nullptr;
  auto window = handleArgument(*a);
  if (!window) return nullptr;
  try {
    // A handle that reads as 0 is passed on as no id at all, not as window 0.
    std::optional<uint32_t> id;
    if (*window) id = static_cast<uint32_t>(*window);
    windowUtils::setupSketchToolView(state(env)->windows, id);
  } catch (const Error& e) {
    const std::string message = "exception:  " + e.localizedDescription();
    BLOG_ERROR("%s", message.c_str());
    ThrowTypeError(env, BREVANT_LOCATION() + message);
  }
  return nullptr;
}

// The previous processor sample, process-wide (every environment shares it).
std::mutex cpuMutex;
// Guarded by cpuMutex. Each percentage covers the time since the last successful reading by any
// environment, so one caller's polling shortens another's interval; the first call compares with a
// default-constructed sample.
CpuTicks previousTicks;

uint32_t getCpuPercent() {
  std::string error;
  auto ticks = readCpuTicks("/proc/stat", error);
  if (!ticks) {
    BLOG_ERROR("getCPUTick: %s\n", error.c_str());
    // previousTicks is left alone, so the next successful reading covers the longer interval.
    return 0;
  }
  // Comparing and replacing happen under one lock, so two threads cannot measure against the same
  // earlier sample or read it half written.
  std::lock_guard<std::mutex> lock(cpuMutex);
  const uint32_t percent = cpuPercentBetween(previousTicks, *ticks);
  previousTicks = *ticks;
  return percent;
}

uint64_t getFreeMemoryBytes() {
  std::string error;
  auto bytes = readAvailableMemory("/proc/meminfo", error);
  if (!bytes) {
    BLOG_ERROR("getFreeMemoryBytes: %s\n", error.c_str());
    return 0;
  }
  return *bytes;
}

uint64_t getFreeDiskSpace() {
  // Measures the file system that holds the configured recordings folder, or the current directory
  // when that setting is missing.
  const std::string path = GlobalSettings::getString("recordingsDir").value_or(".");
  int err = 0;
  auto bytes = freeDiskBytes(path, err);
  if (!bytes) {
    BLOG_ERROR("Failed to call statvfs: %d - %s", err, strerror(err));
    return 0;
  }
  return *bytes;
}

// Returns JSON text indented by two spaces, not an object, so the script has to parse it. Each
// reader logs its failure and gives 0, so the three keys are present even then. Calling this also
// moves the shared processor sample forward.
napi_value getPerformanceCounters(napi_env env, napi_callback_info) {
  Value counters = Value::object();
  counters["cpuPercent"] = getCpuPercent();
  counters["diskFree"] = getFreeDiskSpace();
  counters["memFree"] = getFreeMemoryBytes();
  return makeString(env, counters.dump(2));
}

napi_value getLocalizationData(napi_env env, napi_callback_info) {
  const LocaleParts locale = currentLocale([](const char* name) -> const char* { return std::getenv(name); });
  // Both parts are required. When both are missing, the message names only the language.
  if (locale.language.empty() || locale.region.empty()) {
    const std::string message =
        "getLocalizationData exception: NSInvalidArgumentException reason: the locale '" + locale.identifier +
        "' names no " + (locale.language.empty() ? "language" : "region");
    BLOG_ERROR("%s", message.c_str());
    ThrowTypeError(env, BREVANT_LOCATION() + message);
    return nullptr;
  }
  Value data = Value::object();
  data["lang"] = locale.language;
  data["location"] = locale.region;
  // Environment variables may hold bytes that are not UTF-8. The replace handler substitutes
  // U+FFFD for them, where the default one would throw a C++ exception out of this callback.
  const std::string text = data.dump(2, ' ', false, Value::error_handler_t::replace);
  BLOG_INFO("getLocalizationData: %s", text.c_str());
  return makeString(env, text);
}

}  // namespace

napi_value init(napi_env env, napi_value exports) {
  auto* s = new ModuleState();
  // On success the environment owns the state and deletes it through this finalizer, also when a
  // later step of init fails. Only a failed call leaves it to be deleted here.
  if (napi_set_instance_data(
          env, s, [](napi_env, void* data, void*) { delete static_cast<ModuleState*>(data); }, nullptr) !=
      napi_ok) {
    delete s;
    return nullptr;
  }
  if (!CaptureManagerNodeProxy::Init(env, exports)) return nullptr;
  if (!AggregateSessionNodeProxy::Init(env, exports)) return nullptr;
  const std::pair<const char*, napi_callback> functions[] = {
      {"LOG_DEBUG", logDebug},
      {"LOG_INFO", logInfo},
      {"LOG_ERROR", logError},
      {"setConfiguration", setConfiguration},
      {"updateMainWindow", updateMainWindow},
      {"osxRemoveUIArtifact", osxRemoveUIArtifact},
      {"osxRestoreUIArtifact", osxRestoreUIArtifact},
      {"getPerformanceCounters", getPerformanceCounters},
      {"getLocalizationData", getLocalizationData},
      {"setupSketchTool", setupSketchTool},
  };
  for (const auto& [name, fn] : functions) {
    napi_value f;
    // No data pointer is attached to the functions; they reach their state through the environment
    // instead.
    if (napi_create_function(env, name, NAPI_AUTO_LENGTH, fn, nullptr, &f) != napi_ok) return nullptr;
    if (napi_set_named_property(env, exports, name, f) != napi_ok) return nullptr;
  }
  return exports;
}

}  // namespace brevant::node
