/*
 * Constructs the component base with a fresh UUID session id.
 */
#include "Utils/AppComponent.h"

#include "Platform/Uuid.h"

namespace brevant {

AppComponent::AppComponent() : sessionId(makeUuidString()) {}

}  // namespace brevant
