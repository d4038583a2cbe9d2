// A test build of the addon: the whole binding plus hooks that make a proxy's delegate report the way
// the engine does, from a thread of its own. Not part of the shipped addon.
#include <node_api.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <thread>

#include "Node/AggregateSessionNodeProxy.h"
#include "Node/NodeMain.h"
#include "Node/NodeProxyBase.h"
#include "Utils/EngineError.h"
#include "Utils/GlobalSettings.h"

using namespace brevant;
using namespace brevant::node;

namespace {

// The values that tests ask for by name; JSON text for anything else.
std::optional<Value> valueCase(const std::string& name) {
  if (name == "none") return std::nullopt;
  if (name == "string") return Value("a text ü");
  if (name == "int") return Value(42);
  if (name == "uint") return Value(uint64_t(1) << 40);
  if (name == "double") return Value(2.5);
  if (name == "true") return Value(true);
  if (name == "false") return Value(false);
  if (name == "null") return Value(nullptr);
  if (name == "top-nan") return Value(std::numeric_limits<double>::quiet_NaN());
  if (name == "nan-in-dict") return Value{{"x", std::numeric_limits<double>::quiet_NaN()}};
  if (name == "data-in-dict") return Value{{"blob", Value::binary({1, 2, 0xab})}};
  return Value::parse(name);
}

Error errorCase(const std::string& name) {
  if (name == "engine") return EngineError::unspecified("it failed");
  // No failure reason; an array left out; a nested error with a numeric code.
  auto inner = std::make_shared<Error>("Inner", -50, Value{{NSLocalizedDescriptionKey, "inner"}, {"n", 1}});
  return Error("SomeDomain", -50,
               Value{{NSLocalizedDescriptionKey, "plain failure"},
                     {"list", Value::array({1, 2})},
                     {"dict", {{"k", "v"}, {"arr", Value::array()}}},
                     {"num", 7}},
               inner);
}

std::string text(napi_env env, napi_value v) {
  return toUtf8(env, v).value_or("");
}

double number(napi_env env, napi_value v) {
  double d = 0;
  napi_get_value_double(env, v, &d);
  return d;
}

// report(object, kind, case, count = 1, delayMs = 0, eventName = "test-event", started = false):
// `count` reports of one kind ("success", "error", "event", "levels" with a JSON array as case), made
// as the engine makes what it raises on its own: from a thread of its own. `started`: the outcome of an
// operation that was started, as the binding's methods count them, made on the engine's main queue
// where the engine reports every operation's outcome.
napi_value report(napi_env env, napi_callback_info info) {
  auto a = CallArgs::read(env, info);
  if (!a) return nullptr;
  ProxyCore* core = ProxyCore::unwrap(env, a->at(0));
  if (!core) return nullptr;
  const std::string kind = text(env, a->at(1));
  const std::string name = text(env, a->at(2));
  const int count = a->count() > 3 ? static_cast<int>(number(env, a->at(3))) : 1;
  const int delayMs = a->count() > 4 ? static_cast<int>(number(env, a->at(4))) : 0;
  const std::string event = a->count() > 5 ? text(env, a->at(5)) : "test-event";
  bool started = false;
  if (a->count() > 6) napi_get_value_bool(env, a->at(6), &started);
  if (started) core->channel().expectReport();
  std::shared_ptr<AppEventsDelegate> delegate = core->delegate();
  auto reports = [delegate, kind, name, count, event] {
    for (int i = 0; i < count; ++i) {
      if (kind == "success") {
        auto v = valueCase(name);
        if (v && v->is_object() && v->contains("seq")) (*v)["seq"] = i;
        delegate->onSuccess(v);
      } else if (kind == "error") {
        delegate->onError(errorCase(name));
      } else if (kind == "event") {
        delegate->onRaiseEvent(event, valueCase(name).value_or(Value()));
      } else if (kind == "levels") {
        std::vector<float> levels;
        for (const auto& l : Value::parse(name)) levels.push_back(l.get<float>());
        if (auto s = std::dynamic_pointer_cast<AggregateSessionNodeProxyDelegate>(delegate))
          s->onAudioLevelChanged(levels);
      }
    }
  };
  std::thread([reports, delayMs, started] {
    if (delayMs) std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
    if (started)
      DispatchQueue::main()->async(reports);
    else
      reports();
  }).detach();
  return nullptr;
}

// answerAfter(ms): the next operation of the stand-in engine to run answers `ms` later.
napi_value answerAfter(napi_env env, napi_callback_info info) {
  auto a = CallArgs::read(env, info);
  if (!a) return nullptr;
  StandInComponent::answerNextAfter(static_cast<int>(number(env, a->at(0))));
  return nullptr;
}

// settings(): the process-wide settings as JSON text, as every reader of a setting sees them.
napi_value settings(napi_env env, napi_callback_info) {
  return makeString(env, GlobalSettings::instance()->dump());
}

// hold(object): an external that keeps the object's delegate and channel, as an engine thread in the
// middle of a report does.
struct Held {
  std::shared_ptr<AppEventsDelegate> delegate;
  std::shared_ptr<DeliveryChannel> channel;
};

napi_value hold(napi_env env, napi_callback_info info) {
  auto a = CallArgs::read(env, info);
  if (!a) return nullptr;
  ProxyCore* core = ProxyCore::unwrap(env, a->at(0));
  if (!core) return nullptr;
  napi_value ext;
  napi_create_external(
      env, new Held{core->delegate(), core->channelPtr()},
      [](napi_env, void* d, void*) { delete static_cast<Held*>(d); }, nullptr, &ext);
  return ext;
}

Held* held(napi_env env, napi_value v) {
  void* d = nullptr;
  napi_get_value_external(env, v, &d);
  return static_cast<Held*>(d);
}

// heldClosed(external): whether the proxy's channel is closed (the proxy was collected).
napi_value heldClosed(napi_env env, napi_callback_info info) {
  auto a = CallArgs::read(env, info);
  if (!a) return nullptr;
  Held* h = held(env, a->at(0));
  napi_value r;
  napi_get_boolean(env, h && h->channel->isClosed(), &r);
  return r;
}

// heldReport(external, count): success reports through the held delegate, from a new thread, now.
napi_value heldReport(napi_env env, napi_callback_info info) {
  auto a = CallArgs::read(env, info);
  if (!a) return nullptr;
  Held* h = held(env, a->at(0));
  if (!h) return nullptr;
  const int count = static_cast<int>(number(env, a->at(1)));
  std::thread t([d = h->delegate, count] {
    for (int i = 0; i < count; ++i) d->onSuccess(Value{{"late", i}});
  });
  t.join();
  return nullptr;
}

// reportNow(object, count): success reports queued on the JavaScript thread itself.
napi_value reportNow(napi_env env, napi_callback_info info) {
  auto a = CallArgs::read(env, info);
  if (!a) return nullptr;
  ProxyCore* core = ProxyCore::unwrap(env, a->at(0));
  if (!core) return nullptr;
  const int count = static_cast<int>(number(env, a->at(1)));
  for (int i = 0; i < count; ++i) core->delegate()->onSuccess(Value{{"now", i}});
  return nullptr;
}

napi_value Init(napi_env env, napi_value exports) {
  if (!init(env, exports)) return nullptr;
  napi_value hooks;
  napi_create_object(env, &hooks);
  const std::pair<const char*, napi_callback> fns[] = {
      {"report", report},         {"hold", hold},           {"heldClosed", heldClosed},
      {"heldReport", heldReport}, {"reportNow", reportNow}, {"answerAfter", answerAfter},
      {"settings", settings}};
  for (auto& [n, f] : fns) {
    napi_value fn;
    napi_create_function(env, n, NAPI_AUTO_LENGTH, f, nullptr, &fn);
    napi_set_named_property(env, hooks, n, fn);
  }
  napi_set_named_property(env, exports, "__testHooks", hooks);
  return exports;
}

}  // namespace

NAPI_MODULE(brevant_engine_testhooks, Init)
