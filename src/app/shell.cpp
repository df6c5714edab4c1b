#include "app/shell.hpp"

#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <system_error>

#include "app/gtk_event_sink.hpp"
#include "app/host_config.hpp"
#include "app/window_icon.hpp"
#include "lib/bridge.hpp"
#include "lib/setup.hpp"
#include "platform/folder_lock.hpp"
#include "platform/libsecret_store.hpp"
#include "platform/paths.hpp"
#include "webassets/embedded.hpp"

namespace app {
namespace {

// Everything the running shell holds. Created once and never destroyed: the
// process ends with _Exit while service threads may still be running, so no
// destructor may race them.
struct Shell {
    HostConfig config;
    GtkEventSink events;
    std::unique_ptr<platform::SecretStore> secrets;
    std::filesystem::path config_dir;
    GtkApplication* application = nullptr;
    std::unique_ptr<lib::App> app;
    GtkWidget* window = nullptr;    // GTK thread; cleared when destroyed
    WebKitWebView* view = nullptr;  // GTK thread; cleared when destroyed
    std::optional<std::string> fatal_message;
    // Another copy keeps the settings folder: said on standard error and in a dialog.
    bool refused = false;
    bool first_content_logged = false;
};

// ---- the app's scheme: embedded files -------------------------------------

void serve_request(WebKitURISchemeRequest* request, gpointer data) {
    const auto* shell = static_cast<const Shell*>(data);
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    const char* path = webkit_uri_scheme_request_get_path(request);
    webassets::Response r;
    if (uri && lib::bridge::is_app_uri(uri)) {
        r = webassets::serve(*shell->config.assets, path ? path : "", webassets::new_style_nonce());
    } else {
        r = webassets::Response{404, "text/plain", "not found", {}};
    }
    const auto size = static_cast<gint64>(r.body.size());
    GBytes* bytes = g_bytes_new(r.body.data(), r.body.size());
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    g_bytes_unref(bytes);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, size);
    g_object_unref(stream);
    webkit_uri_scheme_response_set_status(response, static_cast<guint>(r.status), nullptr);
    webkit_uri_scheme_response_set_content_type(response, r.content_type.c_str());
    // Once headers are set the separate content type is ignored: repeat it here.
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Type", r.content_type.c_str());
    soup_message_headers_append(headers, "Content-Length", std::to_string(r.body.size()).c_str());
    if (!r.content_security_policy.empty()) {
        soup_message_headers_append(headers, "Content-Security-Policy", r.content_security_policy.c_str());
    }
    webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
}

// ---- navigation: the app's own origin only ---------------------------------

gboolean decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
    switch (type) {
        case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
            WebKitNavigationAction* action =
                webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
            const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
            if (uri && lib::bridge::is_app_uri(uri)) {
                webkit_policy_decision_use(decision);
            } else {
                webkit_policy_decision_ignore(decision);
            }
            return TRUE;
        }
        case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION:
            webkit_policy_decision_ignore(decision);
            return TRUE;
        default:
            return FALSE;
    }
}

// ---- the script bridge -----------------------------------------------------

// A page call waiting for its command: answered once, on the GTK thread.
class PendingReply {
public:
    PendingReply(WebKitScriptMessageReply* reply, JSCContext* context)
        : reply_(webkit_script_message_reply_ref(reply)), context_(JSC_CONTEXT(g_object_ref(context))) {}
    ~PendingReply() {
        webkit_script_message_reply_unref(reply_);
        g_object_unref(context_);
    }
    PendingReply(const PendingReply&) = delete;
    PendingReply& operator=(const PendingReply&) = delete;

    void send(const std::string& envelope) {
        JSCValue* value = jsc_value_new_string(context_, envelope.c_str());
        webkit_script_message_reply_return_value(reply_, value);
        g_object_unref(value);
    }

private:
    WebKitScriptMessageReply* reply_;
    JSCContext* context_;
};

// The reply and its JS context are WebKit objects: whichever thread lets go
// of the last reference, they are released on the GTK thread.
std::shared_ptr<PendingReply> make_pending(WebKitScriptMessageReply* reply, JSCContext* context) {
    return std::shared_ptr<PendingReply>(std::make_unique<PendingReply>(reply, context).release(),
                                         [](PendingReply* p) {
                                             std::shared_ptr<PendingReply> last(p);
                                             if (g_main_context_is_owner(g_main_context_default())) return;
                                             // Moved, not copied: a copy left here could be the last
                                             // one if the GTK thread ran the task first.
                                             on_main_thread([last = std::move(last)] {});
                                         });
}

std::string message_text(JSCValue* value) {
    gchar* text = jsc_value_is_string(value) ? jsc_value_to_string(value) : jsc_value_to_json(value, 0);
    std::string out = text ? text : "";
    g_free(text);
    return out;
}

gboolean on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                           gpointer data) {
    auto* shell = static_cast<Shell*>(data);
    auto pending = make_pending(reply, jsc_value_get_context(value));
    const char* uri = shell->view ? webkit_web_view_get_uri(shell->view) : nullptr;
    if (!uri || !lib::bridge::is_app_uri(uri)) {
        const std::string refused = "The bridge serves the app's own page only.";
        pending->send(lib::bridge::encode_reply(std::unexpected(refused)));
        return TRUE;
    }
    auto call = lib::bridge::parse_message(message_text(value));
    if (!call) {
        pending->send(lib::bridge::encode_reply(std::unexpected(call.error())));
        return TRUE;
    }
    if (!shell->app) {
        pending->send(lib::bridge::encode_reply(std::unexpected(std::string("The application is still starting."))));
        return TRUE;
    }
    shell->app->dispatcher->dispatch(
        std::move(call->command), std::move(call->args),
        [pending](std::expected<kit::json::Ordered, std::string> result) {
            on_main_thread([pending, envelope = lib::bridge::encode_reply(result)] { pending->send(envelope); });
        },
        std::move(call->repeated_keys));
    return TRUE;
}

// The page's first real content is on screen: said once, in the log domain
// "deskwright" (shown with G_MESSAGES_DEBUG=deskwright). Nothing else follows
// from it.
void on_first_content(WebKitUserContentManager*, gpointer /*message*/, gpointer data) {
    auto* shell = static_cast<Shell*>(data);
    const char* uri = shell->view ? webkit_web_view_get_uri(shell->view) : nullptr;
    if (shell->first_content_logged || !uri || !lib::bridge::is_app_uri(uri)) return;
    shell->first_content_logged = true;
    g_log("deskwright", G_LOG_LEVEL_DEBUG, "first content painted");
}

// ---- the page's confirm dialog ---------------------------------------------

// The page's confirm() as a dialog window of its own over the main window, as
// the system shows one: OK (the default, as in a browser) or Cancel. The page
// waits for the answer while the event loop runs on.
void on_confirm_response(GtkDialog* box, gint response, gpointer data) {
    auto* dialog = static_cast<WebKitScriptDialog*>(data);
    webkit_script_dialog_confirm_set_confirmed(dialog, response == GTK_RESPONSE_OK);
    webkit_script_dialog_close(dialog);
    webkit_script_dialog_unref(dialog);
    gtk_widget_destroy(GTK_WIDGET(box));
}

gboolean on_script_dialog(WebKitWebView* view, WebKitScriptDialog* dialog, gpointer) {
    if (webkit_script_dialog_get_dialog_type(dialog) != WEBKIT_SCRIPT_DIALOG_CONFIRM) return FALSE;
    GtkWidget* toplevel = gtk_widget_get_toplevel(GTK_WIDGET(view));
    GtkWidget* box = gtk_message_dialog_new(GTK_IS_WINDOW(toplevel) ? GTK_WINDOW(toplevel) : nullptr,
                                            static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
                                            GTK_MESSAGE_QUESTION,
                                            GTK_BUTTONS_OK_CANCEL, "%s", webkit_script_dialog_get_message(dialog));
    gtk_dialog_set_default_response(GTK_DIALOG(box), GTK_RESPONSE_OK);
    gtk_widget_grab_focus(gtk_dialog_get_widget_for_response(GTK_DIALOG(box), GTK_RESPONSE_OK));
    webkit_script_dialog_ref(dialog);
    g_signal_connect(box, "response", G_CALLBACK(on_confirm_response), dialog);
    gtk_window_present(GTK_WINDOW(box));
    return TRUE;
}

// ---- the window "main" and the setup step ----------------------------------

WebKitWebView* create_web_view(Shell* shell) {
    WebKitWebContext* context = webkit_web_context_new_ephemeral();
    const std::string scheme(webassets::kScheme);
    webkit_web_context_register_uri_scheme(context, scheme.c_str(), serve_request, shell, nullptr);
    // A secure context, as an https page would be: the page's clipboard writes need one.
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    const std::string allow = std::string(webassets::kOrigin) + "/*";
    const gchar* allow_list[] = {allow.c_str(), nullptr};
    const std::string source(lib::bridge::user_script());
    WebKitUserScript* script = webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow_list, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
    const std::string channel = "script-message-with-reply-received::" + std::string(lib::bridge::kHandlerName);
    g_signal_connect(content, channel.c_str(), G_CALLBACK(on_script_message), shell);
    webkit_user_content_manager_register_script_message_handler_with_reply(
        content, std::string(lib::bridge::kHandlerName).c_str(), nullptr);
    const std::string first_content(lib::bridge::kFirstContentHandlerName);
    g_signal_connect(content, ("script-message-received::" + first_content).c_str(), G_CALLBACK(on_first_content),
                     shell);
    webkit_user_content_manager_register_script_message_handler(content, first_content.c_str());

    // No GPU compositing: the page is a light document, and the GL path (a
    // software renderer where no GPU is at hand) costs the web process more
    // memory and start-up time than it saves. The page writes the clipboard
    // from its copy buttons (a secure context is also needed: above).
    WebKitSettings* settings = webkit_settings_new_with_settings(
        "hardware-acceleration-policy", WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER, "javascript-can-access-clipboard",
        TRUE, nullptr);
    auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager",
                                              content, "settings", settings, nullptr));
    g_object_unref(settings);
    g_object_unref(content);
    g_object_unref(context);
    const auto& bg = shell->config.window.background;
    const GdkRGBA background{bg[0] / 255.0, bg[1] / 255.0, bg[2] / 255.0, 1.0};
    webkit_web_view_set_background_color(view, &background);
    g_signal_connect(view, "decide-policy", G_CALLBACK(decide_policy), nullptr);
    g_signal_connect(view, "script-dialog", G_CALLBACK(on_script_dialog), nullptr);
    return view;
}

// The page's drop-down lists open in a list window that the web view builds
// from the toolkit's own widgets (a list in a scrolled frame), which the page's
// stylesheet cannot reach. It gets the page's colours for a list's options:
// ink on the options' surface, the line colour as its border, the signal green
// tint for the row under the pointer. No other window of the app holds a list.
constexpr const char* kListPopupCss = R"css(
treeview.view { color: #eaf1e7; background-color: #12181f; }
treeview.view:hover, treeview.view:selected { color: #87dca3; background-color: rgba(86, 176, 113, 0.14); }
treeview.view:disabled { color: #6e7a6c; }
scrolledwindow { background-color: #12181f; border-color: rgba(255, 255, 255, 0.13); }
)css";

void style_list_popups(GdkScreen* screen) {
    GtkCssProvider* provider = gtk_css_provider_new();
    gtk_css_provider_load_from_data(provider, kListPopupCss, -1, nullptr);
    gtk_style_context_add_provider_for_screen(screen, GTK_STYLE_PROVIDER(provider),
                                              GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    g_object_unref(provider);
}

GtkWidget* create_main_window(Shell* shell) {
    // The page starts loading first: the web process starts while the window is built.
    WebKitWebView* view = create_web_view(shell);
    shell->view = view;
    g_object_add_weak_pointer(G_OBJECT(view), reinterpret_cast<gpointer*>(&shell->view));
    shell->events.attach(view);
    webkit_web_view_load_uri(view, shell->config.start_url.c_str());

    const WindowConfig& w = shell->config.window;
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), w.title.c_str());
    gtk_window_set_role(GTK_WINDOW(window), w.label.c_str());
    gtk_window_set_default_size(GTK_WINDOW(window), w.width, w.height);
    GdkGeometry geometry{};
    geometry.min_width = w.min_width;
    geometry.min_height = w.min_height;
    gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &geometry, GDK_HINT_MIN_SIZE);
    GdkPixbuf* icon = make_window_icon();
    gtk_window_set_icon(GTK_WINDOW(window), icon);
    g_object_unref(icon);

    char css[96];
    std::snprintf(css, sizeof css, "window { background-color: #%02x%02x%02x; }", w.background[0], w.background[1],
                  w.background[2]);
    GtkCssProvider* provider = gtk_css_provider_new();
    gtk_css_provider_load_from_data(provider, css, -1, nullptr);
    gtk_style_context_add_provider(gtk_widget_get_style_context(window), GTK_STYLE_PROVIDER(provider),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    g_object_unref(provider);
    style_list_popups(gtk_widget_get_screen(window));

    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
    // The application runs while it has the window.
    gtk_application_add_window(shell->application, GTK_WINDOW(window));
    shell->window = window;
    g_object_add_weak_pointer(G_OBJECT(window), reinterpret_cast<gpointer*>(&shell->window));
    gtk_widget_show_all(window);
    gtk_window_present(GTK_WINDOW(window));
    return window;
}

void stop_with(Shell* shell, std::string message) {
    shell->fatal_message = std::move(message);
    g_application_quit(G_APPLICATION(shell->application));
}

// A desktop user does not see standard error: the sentence is also shown in a
// small dialog, and the process ends once it is closed.
void refuse(Shell* shell, const std::string& message) {
    std::fprintf(stderr, "%s\n", message.c_str());
    std::fflush(stderr);
    shell->refused = true;
    GtkWidget* box = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_INFO, GTK_BUTTONS_CLOSE, "%s",
                                            message.c_str());
    gtk_window_set_title(GTK_WINDOW(box), shell->config.product_name.c_str());
    gtk_dialog_run(GTK_DIALOG(box));
    gtk_widget_destroy(box);
}

// The first activation takes the settings folder (waiting a few seconds for a
// copy that is still quitting), creates the window and runs the setup step;
// page calls wait in the loop until it has returned. A later one is a second
// launch on the same folder handing over: the window comes to the front.
void on_activate(GApplication*, gpointer data) {
    auto* shell = static_cast<Shell*>(data);
    if (shell->window) {
        gtk_window_present(GTK_WINDOW(shell->window));
        return;
    }
    if (shell->app || shell->refused || shell->fatal_message) return;
    auto lock = platform::lock_folder(shell->config_dir, lib::kFolderLockWait);
    if (!lock) {
        if (lock.error() == platform::folder_in_use_message(shell->config_dir)) refuse(shell, lock.error());
        else stop_with(shell, lock.error());
        return;
    }
    create_main_window(shell);
    std::expected<std::unique_ptr<lib::App>, std::string> app;
    try {
        app = lib::app_setup(std::move(*lock), shell->events, *shell->secrets);
    } catch (const std::system_error& e) {
        // std::thread reports a thread the system would not create this way.
        app = std::unexpected(std::string("failed to spawn thread: ") + e.what());
    } catch (const std::exception& e) {
        app = std::unexpected("error while running " + shell->config.product_name + ": " + e.what());
    }
    if (!app) {
        stop_with(shell, app.error());
        return;
    }
    shell->app = std::move(*app);
}

// One application per settings folder on the session bus. When the bus knows a
// copy on this folder that does not answer, this one goes on without the bus
// name: the folder's lock then decides whether it may start.
GtkApplication* register_application(const std::filesystem::path& folder) {
    const std::string id = platform::application_id_for(folder);
    GtkApplication* application = gtk_application_new(id.c_str(), G_APPLICATION_DEFAULT_FLAGS);
    GError* error = nullptr;
    if (g_application_register(G_APPLICATION(application), nullptr, &error)) return application;
    g_log("deskwright", G_LOG_LEVEL_DEBUG, "the running copy did not answer: %s", error->message);
    g_error_free(error);
    g_object_unref(application);
    application = gtk_application_new(id.c_str(), G_APPLICATION_NON_UNIQUE);
    (void)g_application_register(G_APPLICATION(application), nullptr, nullptr);
    return application;
}

}  // namespace

void fatal(std::string_view message) {
    std::fflush(stdout);
    std::fprintf(stderr, "%.*s\n", static_cast<int>(message.size()), message.data());
    std::fflush(stderr);
    std::_Exit(101);
}

void run() {
    // With GPU compositing off (see create_web_view) the DMA-BUF renderer has
    // nothing to do, and leaving it out saves the window's process a few MB.
    // A value the user set wins.
    g_setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", FALSE);
    HostConfig config = build_host_config(webassets::embedded_table());
    g_set_prgname(config.package_name.c_str());
    g_set_application_name(config.product_name.c_str());
    if (!gtk_init_check(nullptr, nullptr)) {
        fatal("error while running " + config.product_name + ": failed to initialise GTK (no display available)");
    }
    auto dir = platform::app_config_dir();
    if (!dir) fatal(dir.error() + ": neither XDG_CONFIG_HOME nor HOME names an absolute directory");
    auto shell = std::make_unique<Shell>();
    shell->config = std::move(config);
    shell->secrets = std::make_unique<platform::LibsecretStore>();
    shell->config_dir = *dir;
    Shell* s = shell.release();  // lives until the process ends

    // A launch on a folder whose copy is running hands over to it (that copy's
    // window comes to the front) and ends here with status 0.
    GApplication* application = G_APPLICATION(register_application(*dir));
    s->application = GTK_APPLICATION(application);
    g_signal_connect(application, "activate", G_CALLBACK(on_activate), s);
    // Asked before running: once g_application_run has returned, the
    // application no longer counts as registered, and GLib treats asking it
    // then as a programming error (a critical, fatal under
    // G_DEBUG=fatal-criticals).
    const bool registered = g_application_get_is_registered(application);
    const bool handed_over = registered && g_application_get_is_remote(application);
    GDBusConnection* bus = registered ? g_application_get_dbus_connection(application) : nullptr;
    if (bus) g_object_ref(bus);
    const int status = g_application_run(application, 0, nullptr);
    // Let go of the bus name before quitting: a launch from now on starts a
    // copy of its own, which waits for the folder, instead of handing over to
    // this one, which no longer answers. A launch that handed over flushes its
    // activation the same way.
    g_object_unref(application);
    if (bus) {
        g_dbus_connection_flush_sync(bus, nullptr, nullptr);
        g_object_unref(bus);
    }
    if (handed_over) {
        std::fflush(nullptr);
        std::_Exit(status);
    }
    if (s->refused) {
        std::fflush(nullptr);
        std::_Exit(101);
    }
    if (s->fatal_message) fatal(*s->fatal_message);
    // The window is gone. Service threads are never joined: end the process
    // without running destructors that could race them, once the history
    // store has written what is already queued. Provider calls in flight give
    // up meanwhile rather than keep their connections open to the end.
    if (s->app) {
        s->app->dispatcher->quit();
        s->app->finish_history();
    }
    std::fflush(nullptr);
    std::_Exit(0);
}

}  // namespace app
