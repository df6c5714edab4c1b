// Starts the real desktop executable under the test display with a private
// HOME, and checks the whole start-up: the window, the settings file, the
// local API, the page's bridge round trip (read off the window's pixels: the
// page paints its frame, with the top bar's own surface colour and the API
// chip, only after get_config, get_runtime_status and get_browser_availability
// answered through the bridge), the page's first-content mark reaching the
// shell's log once, an interface event reaching the page (the pairing
// banner's Allow button), and a clean exit when the window is closed; then
// the page's input in the real window: the system clipboard written by a copy
// button and the confirm dialog window answered by the test; and the page's
// own colours on its drop-down lists, their pop-up and its check boxes.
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
#include <X11/extensions/XTest.h>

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
// Fields (drop-down lists among them) sit on the inset surface colour; a list's
// options on their own.
constexpr unsigned kFieldRgb = 0x0d130e;
constexpr unsigned kOptionsRgb = 0x12181f;
// What the web view paints in the toolkit's own look where the page leaves a
// control to it: the grey button of a drop-down list, the accent blue of a
// checked box, the white of an empty box (and of a checked box's tick and of the
// list's pop-up). The page's palette has none of them.
constexpr unsigned kToolkitButtonRgb = 0x343434;
constexpr unsigned kToolkitAccentRgb = 0x3584e4;
constexpr unsigned kWhiteRgb = 0xffffff;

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
    // Its output files in HOME: NAME.out and NAME.err.
    std::string log_name = "app";
    // Set beside the rest (replacing a variable of the same name).
    std::vector<std::string> extra;

    Environment named(std::string name) const {
        Environment e = *this;
        e.log_name = std::move(name);
        return e;
    }
};

class AppProcess {
public:
    // Runs the app with `home` as HOME (or no HOME at all), its output kept in files there.
    explicit AppProcess(const fs::path& home, Environment how = {}) : home_(home), log_name_(how.log_name) {
        std::vector<std::string> env;
        for (char** e = environ; *e; ++e) {
            std::string_view kv(*e);
            const bool replaced = std::any_of(how.extra.begin(), how.extra.end(), [&](const std::string& x) {
                return kv.starts_with(x.substr(0, x.find('=') + 1));
            });
            if (replaced) continue;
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
        env.insert(env.end(), how.extra.begin(), how.extra.end());
        std::vector<char*> envp;
        for (auto& s : env) envp.push_back(s.data());
        envp.push_back(nullptr);

        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, (home / (log_name_ + ".out")).c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_addopen(&actions, 2, (home / (log_name_ + ".err")).c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0600);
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
    std::string stderr_text() const { return read_text(home_ / (log_name_ + ".err")); }
    std::string output_text() const { return read_text(home_ / (log_name_ + ".out")) + stderr_text(); }

private:
    fs::path home_;
    std::string log_name_;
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

struct Rect {
    int x = 0, y = 0, width = 0, height = 0;
};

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
        long n = 0;
        for_each_pixel(w, rows, [&](int, int, unsigned v) { n += v == rgb ? 1 : 0; });
        return n;
    }
    // The same within a rectangle of the window.
    long count_rgb_in(Window w, unsigned rgb, const Rect& r) {
        long n = 0;
        for_each_pixel(w, r.y + r.height, [&](int x, int y, unsigned v) {
            n += x >= r.x && x < r.x + r.width && y >= r.y && v == rgb ? 1 : 0;
        });
        return n;
    }

    // Where window `w` lies in window `in`'s coordinates, and its size.
    std::optional<Rect> placement(Window w, Window in) {
        XWindowAttributes a{};
        Window child;
        int x = 0, y = 0;
        if (!XGetWindowAttributes(d_, w, &a) || !XTranslateCoordinates(d_, w, in, 0, 0, &x, &y, &child))
            return std::nullopt;
        return Rect{x, y, a.width, a.height};
    }

    // The centre of the pixels of exactly this colour, and how many there are.
    std::optional<std::pair<int, int>> centre_of_rgb(Window w, unsigned rgb, long& count) {
        long sx = 0, sy = 0;
        count = 0;
        for_each_pixel(w, 0, [&](int x, int y, unsigned v) {
            if (v != rgb) return;
            sx += x;
            sy += y;
            ++count;
        });
        if (count == 0) return std::nullopt;
        return std::pair{static_cast<int>(sx / count), static_cast<int>(sy / count)};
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

    // Where a top-level window lies among the root's children, bottom to top.
    std::optional<unsigned> stacking_place(Window w) {
        std::optional<unsigned> place;
        Window root, parent, *children = nullptr;
        unsigned n = 0;
        if (!XQueryTree(d_, DefaultRootWindow(d_), &root, &parent, &children, &n)) return place;
        for (unsigned i = 0; i < n; ++i)
            if (children[i] == w) place = i;
        if (children) XFree(children);
        return place;
    }
    // A plain window of the test's own, mapped on top of the others.
    Window own_window_on_top() {
        Window w = XCreateSimpleWindow(d_, DefaultRootWindow(d_), 0, 0, 400, 300, 0, 0, 0);
        XMapRaised(d_, w);
        XSync(d_, False);
        return w;
    }

    // Another viewable top-level window of the process (a dialog), if any.
    std::optional<Window> find_other_window(pid_t pid, Window main) {
        std::optional<Window> found;
        Window root, parent, *children = nullptr;
        unsigned n = 0;
        if (!XQueryTree(d_, DefaultRootWindow(d_), &root, &parent, &children, &n)) return found;
        for (unsigned i = 0; i < n && !found; ++i) {
            XWindowAttributes a{};
            if (children[i] != main && window_pid(children[i]) == pid && XGetWindowAttributes(d_, children[i], &a) &&
                a.map_state == IsViewable) {
                found = children[i];
            }
        }
        if (children) XFree(children);
        return found;
    }

    // Input as a user gives it, through the XTEST extension, to the window that has the focus.
    void focus(Window w) {
        XSetInputFocus(d_, w, RevertToParent, CurrentTime);
        XFlush(d_);
        std::this_thread::sleep_for(200ms);
    }
    void click(Window w, int x, int y) {
        Window child;
        int rx = 0, ry = 0;
        XTranslateCoordinates(d_, w, DefaultRootWindow(d_), x, y, &rx, &ry, &child);
        XTestFakeMotionEvent(d_, -1, rx, ry, CurrentTime);
        XTestFakeButtonEvent(d_, 1, True, CurrentTime);
        XTestFakeButtonEvent(d_, 1, False, CurrentTime);
        XFlush(d_);
        std::this_thread::sleep_for(200ms);
    }
    void key(KeySym sym) {
        const KeyCode code = XKeysymToKeycode(d_, sym);
        XTestFakeKeyEvent(d_, code, True, CurrentTime);
        XTestFakeKeyEvent(d_, code, False, CurrentTime);
        XFlush(d_);
        std::this_thread::sleep_for(150ms);
    }

    // The text the CLIPBOARD selection's owner hands over, or nothing.
    std::optional<std::string> clipboard_text() {
        const Atom clipboard = XInternAtom(d_, "CLIPBOARD", False);
        const Atom utf8 = XInternAtom(d_, "UTF8_STRING", False);
        const Atom into = XInternAtom(d_, "DESKWRIGHT_E2E_CLIPBOARD", False);
        if (XGetSelectionOwner(d_, clipboard) == None) return std::nullopt;
        Window me = XCreateSimpleWindow(d_, DefaultRootWindow(d_), 0, 0, 1, 1, 0, 0, 0);
        XConvertSelection(d_, clipboard, utf8, into, me, CurrentTime);
        XFlush(d_);
        std::optional<std::string> text;
        const auto deadline = std::chrono::steady_clock::now() + 5s;
        XEvent ev;
        while (std::chrono::steady_clock::now() < deadline) {
            if (!XCheckTypedWindowEvent(d_, me, SelectionNotify, &ev)) {
                std::this_thread::sleep_for(50ms);
                continue;
            }
            Atom type;
            int format;
            unsigned long count, after;
            unsigned char* data = nullptr;
            if (ev.xselection.property != None &&
                XGetWindowProperty(d_, me, into, 0, 1 << 16, True, AnyPropertyType, &type, &format, &count, &after,
                                   &data) == Success &&
                data) {
                text = std::string(reinterpret_cast<char*>(data), count);
                XFree(data);
            }
            break;
        }
        XDestroyWindow(d_, me);
        return text;
    }

private:
    // Calls f(x, y, rgb) for each pixel of the window (of its first `rows` rows, when given).
    template <typename F>
    void for_each_pixel(Window w, int rows, F&& f) {
        XWindowAttributes a{};
        if (!XGetWindowAttributes(d_, w, &a) || a.map_state != IsViewable) return;
        const int height = rows > 0 ? std::min(rows, a.height) : a.height;
        XImage* img = XGetImage(d_, w, 0, 0, static_cast<unsigned>(a.width), static_cast<unsigned>(height),
                                AllPlanes, ZPixmap);
        if (!img) return;
        auto channel = [](unsigned long pixel, unsigned long mask) {
            if (!mask) return 0ul;
            return (pixel & mask) >> __builtin_ctzl(mask);
        };
        for (int y = 0; y < height; ++y) {
            for (int x = 0; x < a.width; ++x) {
                unsigned long p = XGetPixel(img, x, y);
                f(x, y,
                  static_cast<unsigned>((channel(p, img->red_mask) << 16) | (channel(p, img->green_mask) << 8) |
                                        channel(p, img->blue_mask)));
            }
        }
        XDestroyImage(img);
    }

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

// The app started with a fresh HOME under the test's display, and its window "main".
class DesktopApp : public ::testing::Test {
protected:
    void SetUp() override {
        if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no display (run under xvfb-run)";
        ASSERT_FALSE(home.path().empty());
        ASSERT_NE(x.display(), nullptr);
        app_.emplace(home.path());
        ASSERT_GT(app_->pid(), 0);
        ASSERT_TRUE(eventually(*app_, 120s, [&] { return (window = x.find_app_window(app_->pid())).has_value(); }))
            << diagnostics();
    }
    std::string diagnostics() const { return "app stderr:\n" + app_->stderr_text(); }

    // A tab by its place among the five: the brand before the tabs is clicked,
    // then Tab moves to the tab and Return chooses it.
    void open_tab(int place) {
        x.focus(*window);
        x.click(*window, 30, 30);
        for (int i = 0; i <= place; ++i) x.key(XK_Tab);
        x.key(XK_Return);
        std::this_thread::sleep_for(1500ms);
    }

    TempHome home;
    X11 x;
    std::optional<AppProcess> app_;
    std::optional<Window> window;
};

TEST_F(DesktopApp, StartsServesBridgeAndQuitsCleanly) {
    AppProcess& app = *app_;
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

    // The page's bridge round trip: the frame replaces the loading view. A
    // first load that failed on a busy machine is retried by the page, so only
    // a frame that never comes fails; the danger colour then says whether the
    // page showed its failure (the Dashboard's load bars use it too, so it is
    // no verdict while waiting).
    long frame = 0, failed = 0;
    const bool painted = eventually(app, 120s, [&] {
        frame = x.count_rgb(*window, kFrameSurfaceRgb);
        failed = x.count_rgb(*window, kDangerRgb);
        return frame >= kFramePixels;
    });
    ASSERT_TRUE(painted) << "frame surface pixels: " << frame
                         << (failed >= kDangerPixels ? "; the page shows a failed first load" : "") << "\n"
                         << diagnostics();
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

// The page's input in the real window, given through XTEST as a user would
// (the keyboard for the tabs, the mouse for a button found by its colour): a
// copy button writes the system clipboard (the page is a secure context and may
// write it), and "Clear local memory" asks in a dialog window of its own, which
// the test answers: Escape keeps the local memory, Return (OK) clears it.
TEST_F(DesktopApp, CopiesToTheClipboardAndConfirmsInADialogWindow) {
    AppProcess& app = *app_;
    const fs::path dir = home.path() / ".config" / "com.tallowby.deskwright";
    std::string token;
    ASSERT_TRUE(eventually(app, 120s, [&] {
        auto cfg = nlohmann::json::parse(read_text(dir / "config.json"), nullptr, false);
        if (!cfg.is_object() || !cfg.contains("pairingToken")) return false;
        token = cfg["pairingToken"].get<std::string>();
        return !token.empty();
    })) << diagnostics();
    ASSERT_TRUE(eventually(app, 120s, [&] { return x.count_rgb(*window, kFrameSurfaceRgb) >= kFramePixels; }))
        << diagnostics();

    // Settings: the token row's Copy comes after Reveal (the running API has no
    // Retry). A loaded machine may take the keys before the screen is there:
    // the copy is tried again until the clipboard holds the token.
    std::optional<std::string> copied;
    bool copied_token = false;
    for (int attempt = 0; attempt < 4 && !copied_token; ++attempt) {
        open_tab(4);
        x.key(XK_Tab);
        x.key(XK_Tab);
        x.key(XK_Return);
        copied_token = eventually(app, 10s, [&] { return (copied = x.clipboard_text()) == token; });
    }
    EXPECT_TRUE(copied_token) << "clipboard: " << copied.value_or("(none)") << "\n" << diagnostics();

    // AI Assistance without a provider or custom profile: "Clear local memory"
    // is the only thing painted in the danger colour once the page is scrolled down.
    const fs::path learning = dir / "ai-learning.json";
    {
        std::ofstream(learning) << "{}";
    }
    open_tab(3);
    // The button is clicked where its colour sits still (the page may still be
    // scrolling or laying out), and clicked again when no dialog comes of it.
    auto press_clear = [&]() -> std::optional<Window> {
        std::optional<Window> dialog;
        for (int attempt = 0; attempt < 3 && !dialog; ++attempt) {
            long count = 0;
            std::optional<std::pair<int, int>> at, before;
            const bool still = eventually(app, 30s, [&] {
                x.key(XK_End);  // the memory card sits below the window's first view
                before = at;
                at = x.centre_of_rgb(*window, kDangerRgb, count);
                return at && count >= 20 && at == before;
            });
            EXPECT_TRUE(still) << "danger pixels: " << count << "\n" << diagnostics();
            if (!still) return std::nullopt;
            x.click(*window, at->first, at->second);
            eventually(app, 10s, [&] { return (dialog = x.find_other_window(app.pid(), *window)).has_value(); });
        }
        return dialog;
    };
    auto answer_dialog = [&](KeySym key) {
        const std::optional<Window> dialog = press_clear();
        EXPECT_TRUE(dialog.has_value()) << "no dialog window\n" << diagnostics();
        if (!dialog) return;
        x.focus(*dialog);
        x.key(key);
        EXPECT_TRUE(eventually(app, 30s, [&] { return !x.find_other_window(app.pid(), *window); })) << diagnostics();
    };

    answer_dialog(XK_Escape);
    std::this_thread::sleep_for(1s);
    EXPECT_TRUE(fs::exists(learning)) << "a dismissed dialog clears nothing";

    answer_dialog(XK_Return);
    EXPECT_TRUE(eventually(app, 30s, [&] { return !fs::exists(learning); })) << diagnostics();

    x.request_close(*window);
    std::optional<int> status;
    ASSERT_TRUE(eventually(app, 60s, [&] { return (status = app.exited()).has_value(); })) << diagnostics();
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << diagnostics();
}

// The page draws its drop-down lists and check boxes in its own colours; the
// list's pop-up, a window the web view builds from the toolkit's widgets, takes
// the page's option colours from the shell. AI Assistance without a provider
// shows the provider form: its kind list, then the checked Enabled and Default
// boxes. The list is reached by the keyboard (the text area and "New provider"
// come first) and opened with Space.
TEST_F(DesktopApp, DrawsListsTheirPopUpAndCheckBoxesInThePagesColours) {
    AppProcess& app = *app_;
    ASSERT_TRUE(eventually(app, 120s, [&] { return x.count_rgb(*window, kFrameSurfaceRgb) >= kFramePixels; }))
        << diagnostics();
    std::optional<Window> popup;
    for (int attempt = 0; attempt < 4 && !popup; ++attempt) {
        open_tab(3);
        for (int i = 0; i < 3; ++i) x.key(XK_Tab);
        x.key(XK_space);
        eventually(app, 10s, [&] { return (popup = x.find_other_window(app.pid(), *window)).has_value(); });
    }
    ASSERT_TRUE(popup.has_value()) << "no list pop-up\n" << diagnostics();
    const std::optional<Rect> list = x.placement(*popup, *window);
    ASSERT_TRUE(list.has_value());

    // The pop-up: the options' surface, nothing white.
    const long area = static_cast<long>(list->width) * list->height;
    const long options = x.count_rgb(*popup, kOptionsRgb);
    EXPECT_GE(options, area / 3) << "of " << area << " pixels";
    EXPECT_EQ(x.count_rgb(*popup, kWhiteRgb), 0);

    // The list itself sits right above its pop-up: the field surface, not the
    // toolkit's grey button.
    const Rect field{list->x, list->y - 30, list->width, 20};
    EXPECT_GE(x.count_rgb_in(*window, kFieldRgb, field), field.width * field.height / 2);
    EXPECT_EQ(x.count_rgb_in(*window, kToolkitButtonRgb, field), 0);

    // Closed again, the whole window has none of the toolkit's control colours.
    x.key(XK_Escape);
    EXPECT_TRUE(eventually(app, 10s, [&] { return !x.find_other_window(app.pid(), *window); }));
    EXPECT_EQ(x.count_rgb(*window, kToolkitButtonRgb), 0);
    EXPECT_EQ(x.count_rgb(*window, kToolkitAccentRgb), 0);
    EXPECT_EQ(x.count_rgb(*window, kWhiteRgb), 0);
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
    Environment no_display;
    no_display.with_display = false;
    AppProcess app(home.path(), no_display);
    auto status = wait_for_exit(app);
    ASSERT_TRUE(status.has_value());
    ASSERT_TRUE(WIFEXITED(*status));
    EXPECT_EQ(WEXITSTATUS(*status), 101);
    EXPECT_TRUE(has_line_starting(app.stderr_text(), "error while running tallowby Deskwright: ")) << app.stderr_text();
}

TEST(DesktopAppFatal, NoConfigurationDirectoryEndsWithStatus101) {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no display (run under xvfb-run)";
    TempHome home;
    Environment no_home;
    no_home.with_home = false;
    AppProcess app(home.path(), no_home);
    auto status = wait_for_exit(app);
    ASSERT_TRUE(status.has_value());
    ASSERT_TRUE(WIFEXITED(*status));
    EXPECT_EQ(WEXITSTATUS(*status), 101);
    EXPECT_TRUE(has_line_starting(app.stderr_text(), "app config dir unavailable: ")) << app.stderr_text();
    EXPECT_FALSE(fs::exists(home.path() / ".config"));
}

// Launched again on the folder it runs on, the app hands over to the running
// copy, whose window comes to the front, and the second launch ends with
// status 0 while the first runs on. Both run with GLib's criticals fatal: the
// hand-over must not rely on one.
TEST(DesktopAppTwice, ASecondLaunchBringsTheRunningWindowForwardAndEnds) {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no display (run under xvfb-run)";
    if (!std::getenv("DBUS_SESSION_BUS_ADDRESS")) GTEST_SKIP() << "no session bus (run under dbus-run-session)";
    TempHome home;
    X11 x;
    Environment strict;
    strict.extra = {"G_DEBUG=fatal-criticals"};
    AppProcess first(home.path(), strict);
    std::optional<Window> window;
    ASSERT_TRUE(eventually(first, 120s, [&] { return (window = x.find_app_window(first.pid())).has_value(); }))
        << first.stderr_text();
    const Window mine = x.own_window_on_top();
    ASSERT_GT(x.stacking_place(mine), x.stacking_place(*window));

    AppProcess second(home.path(), strict.named("second"));
    std::optional<int> status;
    ASSERT_TRUE(eventually(second, 60s, [&] { return (status = second.exited()).has_value(); }))
        << second.stderr_text();
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << second.stderr_text();
    EXPECT_EQ(second.stderr_text().find("CRITICAL"), std::string::npos) << second.stderr_text();
    EXPECT_TRUE(eventually(first, 30s, [&] { return x.stacking_place(*window) > x.stacking_place(mine); }))
        << "the running window was not raised\n"
        << first.stderr_text();
    EXPECT_FALSE(first.exited().has_value()) << first.stderr_text();
    EXPECT_EQ(x.find_app_window(first.pid()), window);

    XDestroyWindow(x.display(), mine);
    x.request_close(*window);
    ASSERT_TRUE(eventually(first, 60s, [&] { return (status = first.exited()).has_value(); })) << first.stderr_text();
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << first.stderr_text();
}

// Without a session bus the running copy cannot be reached: the second launch
// says so on standard error and in a dialog, and ends with a failure status
// once the dialog is closed.
TEST(DesktopAppTwice, WithoutASessionBusTheSecondLaunchSaysTheFolderIsInUse) {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no display (run under xvfb-run)";
    TempHome home;
    X11 x;
    Environment no_bus;
    no_bus.extra = {"DBUS_SESSION_BUS_ADDRESS=unix:path=" + (home.path() / "no-bus").string(),
                    "G_DEBUG=fatal-criticals"};
    AppProcess first(home.path(), no_bus);
    std::optional<Window> window;
    ASSERT_TRUE(eventually(first, 120s, [&] { return (window = x.find_app_window(first.pid())).has_value(); }))
        << first.stderr_text();

    AppProcess second(home.path(), no_bus.named("second"));
    std::optional<Window> dialog;
    ASSERT_TRUE(eventually(second, 60s, [&] { return (dialog = x.find_other_window(second.pid(), 0)).has_value(); }))
        << second.stderr_text();
    const std::string line =
        "Another copy of Deskwright is running on " + (home.path() / ".config" / "com.tallowby.deskwright").string() + ".";
    EXPECT_TRUE(has_line_starting(second.stderr_text(), line)) << second.stderr_text();
    x.focus(*dialog);
    x.key(XK_Return);
    std::optional<int> status;
    ASSERT_TRUE(eventually(second, 30s, [&] { return (status = second.exited()).has_value(); }))
        << second.stderr_text();
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 101) << second.stderr_text();
    EXPECT_EQ(second.stderr_text().find("CRITICAL"), std::string::npos) << second.stderr_text();
    EXPECT_FALSE(first.exited().has_value());

    x.request_close(*window);
    ASSERT_TRUE(eventually(first, 60s, [&] { return (status = first.exited()).has_value(); })) << first.stderr_text();
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << first.stderr_text();
}

}  // namespace
