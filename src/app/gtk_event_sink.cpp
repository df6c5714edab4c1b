#include "app/gtk_event_sink.hpp"

#include <exception>
#include <memory>

#include "lib/bridge.hpp"

namespace app {
namespace {

using Task = std::function<void()>;

gboolean run_task(gpointer data) {
    try {
        (*static_cast<Task*>(data))();
    } catch (const std::exception&) {
        // A task never takes the loop down; it owns its own failure reporting.
    }
    return G_SOURCE_REMOVE;
}

void free_task(gpointer data) { std::unique_ptr<Task>(static_cast<Task*>(data)).reset(); }

}  // namespace

void on_main_thread(std::function<void()> fn) {
    auto task = std::make_unique<Task>(std::move(fn));
    // Same priority for every hand-over, so replies and events keep their order.
    g_idle_add_full(G_PRIORITY_DEFAULT, run_task, task.release(), free_task);
}

void GtkEventSink::attach(WebKitWebView* view) {
    view_ = view;
    g_object_add_weak_pointer(G_OBJECT(view), reinterpret_cast<gpointer*>(&view_));
}

void GtkEventSink::emit(std::string_view event, std::string payload_json) {
    on_main_thread([this, script = lib::bridge::event_script(event, payload_json)] { deliver(script); });
}

void GtkEventSink::deliver(const std::string& script) {
    if (!view_) return;
    const char* uri = webkit_web_view_get_uri(view_);
    if (!uri || !lib::bridge::is_app_uri(uri)) return;
    webkit_web_view_evaluate_javascript(view_, script.data(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                        nullptr, nullptr, nullptr);
}

}  // namespace app
