#pragma once
// The shell's application handle as the services see it: where interface events
// go and where provider keys are kept. The desktop app, the harness and the
// tests each supply their own pair; the handle only refers to them.
#include "platform/event_sink.hpp"
#include "platform/secret_store.hpp"

namespace platform {

struct AppHandle {
    EventSink& events;
    SecretStore& secrets;
};

}  // namespace platform
