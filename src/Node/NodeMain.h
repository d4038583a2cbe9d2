// The module's entry: the two classes and the ten module functions on the exports object of one
// environment (the addon may be loaded by several, worker threads included). JavaScript thread.
#pragma once

#include <node_api.h>

namespace brevant::node {

// Fills `exports`; null with an exception pending when that fails.
napi_value init(napi_env env, napi_value exports);

}  // namespace brevant::node
