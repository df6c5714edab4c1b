// Starts the real desktop executable under the test display with a private
// HOME, and checks the whole start-up: the window, the settings file, the
// local API, the page's bridge round trip (read off the window's pixels: the
// page paints its frame, with the top bar's own surface colour and the API
// chip, only after get_config, get_runtime_status and get_browser_availability
// answered through the bridge), the page's first-content mark reaching the
// shell's log once, an interface event reaching the page (the pairing
// banner's Allow button), and a clean exit when the window is closed.
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

// Xlib last: its macros (None, Bool, Status) would clash with the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kTitle = "tallowby Deskwright";
// The frame's top bar and footer are painted in the inset surface colour; the
// loading view has none of it. The bar alone is the window's width by ~60 px.
constexpr unsigned kFrameSurfaceRgb = 0x0d130e;
constexpr long kFramePixels = 20000;
// A failed first load shows its error in a banner with a 1 px border of this colour.
constexpr unsigned kDangerRgb = 0xe25c5c;
constexpr long kDangerPixels = 400;
// The signal green: the brand dot and the API chip's dot, and once a pairing
// request reached the page, the banner's Allow button (~65 x 30 px).
constexpr unsigned kSignalRgb = 0x56b071;
constexpr long kAllowButtonPixels = 800;
// The banner appears under the top bar; the green is counted only in this top
// band, since the screen below (system-load bars that change with the
// machine's load) moves down when the banner pushes it.
constexpr int kBannerBandRows = 160;

std::string read_text(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

class TempHome {
public:
    TempHome() {
        std::string t = (fs::temp_directory_path() / "deskwright-e2e-XXXXXX").string();
        if (mkdtemp(t.data())) dir_ = t;
    }
    ~TempHome() {
        std::error_code ec;
        if (!dir_.empty()) fs::remove_all(dir_, ec);
    }
    const fs::path& path() const { return dir_; }

private:
    fs::path dir_;
};

struct Environment {
    bool with_home = true;
    bool with_display = true;
};

class AppProcess {
public:
    // Runs the app with `home` as HOME (or no HOME at all), its output kept in files there.
    explicit AppProcess(const fs::path& home, Environment how = {}) : home_(home) {
        std::vector<std::string> env;
        for (char** e = environ; *e; ++e) {
            std::string_view kv(*e);
            if (kv.starts_with("HOME=") || kv.starts_with("XDG_CONFIG_HOME=") || kv.starts_with("XDG_DATA_HOME=") ||
                kv.starts_with("XDG_CACHE_HOME=") || kv.starts_with("XDG_STATE_HOME=") ||
                kv.starts_with("G_MESSAGES_DEBUG=") ||
                (!how.with_display && (kv.starts_with("DISPLAY=") || kv.starts_with("WAYLAND_DISPLAY=")))) {
                continue;
            }
            env.emplace_back(kv);
        }
        if (how.with_home) env.push_back("HOME=" + home.string());
        env.push_back("XDG_CACHE_HOME=" + (home / ".cache").string());
        env.push_back("G_MESSAGES_DEBUG=deskwright");  // the shell's own log lines
        std::vector<char*> envp;
        for (auto& s : env) envp.push_back(s.data());
        envp.push_back(nullptr);

        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, (home / "app.out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_addopen(&actions, 2, (home / "app.err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        std::string app = DESKWRIGHT_APP;
        char* argv[] = {app.data(), nullptr};
        if (posix_spawn(&pid_, app.c_str(), &actions, nullptr, argv, envp.data()) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
    }
    ~AppProcess() {
        if (pid_ > 0 && !status_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    pid_t pid() const { return pid_; }
    // The wait status once the process has ended.
    std::optional<int> exited() {
        if (!status_ && pid_ > 0) {
            int st = 0;
            if (waitpid(pid_, &st, WNOHANG) == pid_) status_ = st;
        }
        return status_;
    }
    std::string stderr_text() const { return read_text(home_ / "app.err"); }
    std::string output_text() const { return read_text(home_ / "app.out") + stderr_text(); }

private:
    fs::path home_;
    pid_t pid_ = -1;
    std::optional<int> status_;
};

// Polls `ready` until it holds, the process ends, or the time is up.
bool eventually(AppProcess& app, std::chrono::seconds timeout, const std::function<bool()>& ready) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        if (ready()) return true;
        if (app.exited()) return ready();
        std::this_thread::sleep_for(250ms);
    }
    return false;
}

int ignore_x_errors(Display*, XErrorEvent*) { return 0; }

class X11 {
public:
    X11() : d_(XOpenDisplay(nullptr)) { XSetErrorHandler(ignore_x_errors); }
    ~X11() {
        if (d_) XCloseDisplay(d_);
    }
    Display* display() const { return d_; }

    // The viewable top-level window of the process with the app's title.
    std::optional<Window> find_app_window(pid_t pid) {
        std::optional<Window> found;
        walk(DefaultRootWindow(d_), pid, found);
        return found;
    }

    // How many pixels of the window (of its first `rows` rows, when given) have exactly this colour.
    long count_rgb(Window w, unsigned rgb, int rows = 0) {
        XWindowAttributes a{};
        if (!XGetWindowAttributes(d_, w, &a) || a.map_state != IsViewable) return 0;
        const int height = rows > 0 ? std::min(rows, a.height) : a.height;
        XImage* img = XGetImage(d_, w, 0, 0, static_cast<unsigned>(a.width), static_cast<unsigned>(height),
                                AllPlanes, ZPixmap);
        if (!img) return 0;
        auto channel = [](unsigned long pixel, unsigned long mask) {
            if (!mask) return 0ul;
            return (pixel & mask) >> __builtin_ctzl(mask);
        };
        long n = 0;
        for (int y = 0; y < height; ++y) {
            for (int x = 0; x < a.width; ++x) {
                unsigned long p = XGetPixel(img, x, y);
                unsigned v = static_cast<unsigned>((channel(p, img->red_mask) << 16) |
                                                   (channel(p, img->green_mask) << 8) | channel(p, img->blue_mask));
                n += v == rgb ? 1 : 0;
            }
        }
        XDestroyImage(img);
        return n;
    }

    // What a window manager sends when the user closes the window.
    void request_close(Window w) {
        XEvent ev{};
        ev.xclient.type = ClientMessage;
        ev.xclient.window = w;
        ev.xclient.message_type = XInternAtom(d_, "WM_PROTOCOLS", False);
        ev.xclient.format = 32;
        ev.xclient.data.l[0] = static_cast<long>(XInternAtom(d_, "WM_DELETE_WINDOW", False));
        ev.xclient.data.l[1] = CurrentTime;
        XSendEvent(d_, w, False, NoEventMask, &ev);
        XFlush(d_);
    }

private:
    std::optional<pid_t> window_pid(Window w) {
        Atom type;
        int format;
        unsigned long count, after;
        unsigned char* data = nullptr;
        Atom prop = XInternAtom(d_, "_NET_WM_PID", True);
        if (prop == None) return std::nullopt;
        if (XGetWindowProperty(d_, w, prop, 0, 1, False, XA_CARDINAL, &type, &format, &count, &after, &data) !=
                Success ||
            !data) {
            return std::nullopt;
        }
        std::optional<pid_t> pid;
        if (count == 1 && format == 32) pid = static_cast<pid_t>(*reinterpret_cast<unsigned long*>(data));
        XFree(data);
        return pid;
    }

    void walk(Window w, pid_t pid, std::optional<Window>& found) {
        if (found) return;
        char* name = nullptr;
        XWindowAttributes a{};
        if (XFetchName(d_, w, &name) && name) {
            const bool titled = std::string(name) == kTitle;
            XFree(name);
            if (titled && window_pid(w) == pid && XGetWindowAttributes(d_, w, &a) && a.map_state == IsViewable) {
                found = w;
                return;
            }
        }
        Window root, parent, *children = nullptr;
        unsigned n = 0;
        if (!XQueryTree(d_, w, &root, &parent, &children, &n)) return;
        for (unsigned i = 0; i < n && !found; ++i) walk(children[i], pid, found);
        if (children) XFree(children);
    }

    Display* d_;
};

TEST(DesktopApp, StartsServesBridgeAndQuitsCleanly) {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no display (run under xvfb-run)";
    TempHome home;
    ASSERT_FALSE(home.path().empty());
    X11 x;
    ASSERT_NE(x.display(), nullptr);
    AppProcess app(home.path());
    ASSERT_GT(app.pid(), 0);
    auto diagnostics = [&] { return "app stderr:\n" + app.stderr_text(); };

    // The window "main".
    std::optional<Window> window;
    ASSERT_TRUE(eventually(app, 120s, [&] { return (window = x.find_app_window(app.pid())).has_value(); }))
        << diagnostics();
    XSizeHints hints{};
    long supplied = 0;
    ASSERT_TRUE(XGetWMNormalHints(x.display(), *window, &hints, &supplied));
    ASSERT_TRUE(hints.flags & PMinSize);
    EXPECT_GE(hints.min_width, 980);
    EXPECT_GE(hints.min_height, 640);
    XWindowAttributes attrs{};
    ASSERT_TRUE(XGetWindowAttributes(x.display(), *window, &attrs));
    EXPECT_GE(attrs.width, 1180);
    EXPECT_GE(attrs.height, 760);

    // The settings file, and the local API on the port it names (another test
    // may hold the first port, so the bound one is read back from the file).
    const fs::path settings = home.path() / ".config" / "com.tallowby.deskwright" / "config.json";
    std::string token;
    int port = 0;
    std::string last_answer;
    const bool healthy = eventually(app, 120s, [&] {
        auto cfg = nlohmann::json::parse(read_text(settings), nullptr, false);
        if (!cfg.is_object() || !cfg.contains("apiPort") || !cfg.contains("pairingToken")) return false;
        token = cfg["pairingToken"].get<std::string>();
        port = cfg["apiPort"].get<int>();
        httplib::Client client("127.0.0.1", port);
        client.set_connection_timeout(2);
        client.set_read_timeout(5);
        auto res = client.Get("/local/v1/health", {{"X-Tallowby-Token", token}});
        if (!res) return false;
        last_answer = std::to_string(res->status) + " " + res->body;
        return res->status == 200;
    });
    ASSERT_TRUE(healthy) << "settings: " << read_text(settings) << "\nlast answer: " << last_answer << "\n"
                         << diagnostics();
    EXPECT_FALSE(token.empty());
    {
        httplib::Client client("127.0.0.1", port);
        auto res = client.Get("/local/v1/health", {{"X-Tallowby-Token", token}});
        ASSERT_TRUE(res);
        auto body = nlohmann::json::parse(res->body);
        EXPECT_EQ(body["app"], "deskwright");
        EXPECT_EQ(body["ok"], true);
        EXPECT_EQ(body["port"], port);
        EXPECT_EQ(body["version"], "0.1.0");
        auto refused = client.Get("/local/v1/health");
        ASSERT_TRUE(refused);
        EXPECT_EQ(refused->status, 401);
    }

    // The page's bridge round trip: the frame replaces the loading view.
    long frame = 0, failed = 0;
    ASSERT_TRUE(eventually(app, 120s, [&] {
        frame = x.count_rgb(*window, kFrameSurfaceRgb);
        failed = x.count_rgb(*window, kDangerRgb);
        return frame >= kFramePixels || failed >= kDangerPixels;
    })) << "frame surface pixels: " << frame << "\n"
        << diagnostics();
    EXPECT_GE(frame, kFramePixels) << "the page reported a failed first load\n" << diagnostics();
    // The page marked its first real content painted, and the shell logged it.
    const auto first_content_lines = [&] {
        std::istringstream lines(app.output_text());
        int n = 0;
        for (std::string line; std::getline(lines, line);) n += line.ends_with("first content painted") ? 1 : 0;
        return n;
    };
    EXPECT_TRUE(eventually(app, 30s, [&] { return first_content_lines() > 0; })) << diagnostics();
    const long signal_before = x.count_rgb(*window, kSignalRgb, kBannerBandRows);
    EXPECT_GT(signal_before, 0) << "the brand dot and the running API chip are green";

    // An extension asks to pair: the server emits "runtime-status" from its
    // request thread, and the page shows the request's banner with Allow.
    {
        httplib::Client client("127.0.0.1", port);
        auto res = client.Post("/local/v1/pair", {{"Origin", "chrome-extension://deskwright-e2e"}},
                               R"({"name":"End-to-end"})", "application/json");
        ASSERT_TRUE(res);
        ASSERT_EQ(res->status, 200) << res->body;
    }
    long signal = 0;
    EXPECT_TRUE(eventually(app, 60s, [&] {
        return (signal = x.count_rgb(*window, kSignalRgb, kBannerBandRows)) >= signal_before + kAllowButtonPixels;
    })) << "signal pixels before " << signal_before << ", now " << signal << "\n"
        << diagnostics();

    // The frame re-rendered for the banner; the mark stays a single one.
    EXPECT_EQ(first_content_lines(), 1) << app.output_text();

    // Closing the window ends the process cleanly.
    x.request_close(*window);
    std::optional<int> status;
    ASSERT_TRUE(eventually(app, 60s, [&] { return (status = app.exited()).has_value(); })) << diagnostics();
    EXPECT_TRUE(WIFEXITED(*status)) << "ended by signal " << (WIFSIGNALED(*status) ? WTERMSIG(*status) : 0);
    EXPECT_EQ(WEXITSTATUS(*status), 0) << diagnostics();
}

// The fatal start-up paths: their line on standard error (the window system
// may have written warnings of its own before it), exit status 101.
bool has_line_starting(const std::string& text, std::string_view prefix) {
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        if (line.starts_with(prefix)) return true;
    }
    return false;
}

std::optional<int> wait_for_exit(AppProcess& app) {
    std::optional<int> status;
    eventually(app, 120s, [&] { return (status = app.exited()).has_value(); });
    return status;
}

TEST(DesktopAppFatal, NoWindowSystemEndsWithStatus101) {
    TempHome home;
    AppProcess app(home.path(), Environment{.with_home = true, .with_display = false});
    auto status = wait_for_exit(app);
    ASSERT_TRUE(status.has_value());
    ASSERT_TRUE(WIFEXITED(*status));
    EXPECT_EQ(WEXITSTATUS(*status), 101);
    EXPECT_TRUE(has_line_starting(app.stderr_text(), "error while running tallowby Deskwright: ")) << app.stderr_text();
}

TEST(DesktopAppFatal, NoConfigurationDirectoryEndsWithStatus101) {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no display (run under xvfb-run)";
    TempHome home;
    AppProcess app(home.path(), Environment{.with_home = false, .with_display = true});
    auto status = wait_for_exit(app);
    ASSERT_TRUE(status.has_value());
    ASSERT_TRUE(WIFEXITED(*status));
    EXPECT_EQ(WEXITSTATUS(*status), 101);
    EXPECT_TRUE(has_line_starting(app.stderr_text(), "app config dir unavailable: ")) << app.stderr_text();
    EXPECT_FALSE(fs::exists(home.path() / ".config"));
}

}  // namespace
