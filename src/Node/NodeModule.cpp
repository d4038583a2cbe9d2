// The addon's registration with Node: a Node-API module, so one build loads in every Node and Electron of
// its Node-API version, in several environments and worker threads.
#include <node_api.h>

#include "Node/NodeMain.h"

static napi_value Init(napi_env env, napi_value exports) {
  return brevant::node::init(env, exports);
}

NAPI_MODULE(brevant_engine, Init)
