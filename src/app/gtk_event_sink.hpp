#pragma once
// Interface events from any thread into the page, and the hand-over of work
// to the GTK thread that every GTK/WebKit call needs.
#include <webkit2/webkit2.h>

#include <functional>
#include <string>
#include <string_view>

#include "platform/event_sink.hpp"

namespace app {

// Runs `fn` on the thread of the default main context (the GTK thread), in
// the order of the calls.
void on_main_thread(std::function<void()> fn);

class GtkEventSink final : public platform::EventSink {
public:
    // GTK thread. Events go to this view's page while it shows the app's origin.
    void attach(WebKitWebView* view);
    // Any thread.
    void emit(std::string_view event, std::string payload_json) override;

private:
    void deliver(const std::string& script);

    WebKitWebView* view_ = nullptr;  // GTK thread only; cleared when the view is destroyed
};

}  // namespace app
