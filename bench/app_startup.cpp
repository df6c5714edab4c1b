// The desktop app's start-up, idle memory and idle CPU as a user meets them:
// the real executable started under a private Xvfb display with a temporary
// HOME (so a first start: no settings, no history, the Dashboard shown), timed
// from the launch to the moment the page reports its first real content
// painted, then left idle and its process tree weighed (PSS of every process
// of the tree, from /proc/<pid>/smaps_rollup; threads are not processes).
// Then the tree's CPU time (user + system of every process, from
// /proc/<pid>/stat) is taken over an idle window in three states of the
// window, each set from outside as a user's desktop would:
//   shown      the window mapped and holding the input focus;
//   unfocused  another window (this program's own) holds the focus;
//   hidden     the window unmapped by someone else, which the toolkit takes
//              as minimised.
//
//   startup: first_paint_ms=... idle_pss_mb=... idle_cpu_pct=... paint_ratio=... pss_ratio=... cpu_ratio=...
//   startup_processes: main_mb=... web_mb=... network_mb=... other_mb=... processes=...
//   idle_cpu: shown_pct=... unfocused_pct=... hidden_pct=... shown_ratio=... unfocused_ratio=... hidden_ratio=...
//   idle_cpu_<state>: main_pct=... web_pct=... network_pct=... other_pct=... display_pct=...
//
// idle_cpu_pct is the shown state, as a percentage of one core. The ratios
// compare with the targets, 1000 ms, 210 MB, 3 % shown and 1 % unfocused or
// hidden (below 1 meets them); display_pct is the X server's own share, not
// part of the tree. Several launches are made and the medians printed;
// --smoke makes one with short waits. Timings are printed, never judged. The
// app binds the local API ports: run it under the machine's port lock.
//
// The page's marker: once its first real content is painted, the page sets
// the performance mark "first-content"; the shell then logs "first content
// painted" in the GLib log domain "deskwright", which this program switches
// on with G_MESSAGES_DEBUG and reads from the app's output.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

// Xlib last: its macros (None, Bool, Status) would clash with the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr double kPaintTargetMs = 1000.0;
constexpr double kPssTargetMb = 210.0;
constexpr double kShownCpuTargetPct = 3.0;
constexpr double kBackgroundCpuTargetPct = 1.0;
constexpr std::string_view kMarker = "first content painted";

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

std::optional<std::string> find_on_path(const char* name) {
    const char* path = std::getenv("PATH");
    std::stringstream dirs(path ? path : "/usr/bin:/bin");
    std::string dir;
    while (std::getline(dirs, dir, ':')) {
        const fs::path candidate = fs::path(dir) / name;
        if (!dir.empty() && ::access(candidate.c_str(), X_OK) == 0) return candidate.string();
    }
    return std::nullopt;
}

class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

// A started child: ended (TERM, then KILL after a grace period) and reaped when destroyed.
class Child {
public:
    Child() = default;
    ~Child() { stop(); }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    void adopt(pid_t pid) {
        stop();
        pid_ = pid;
    }
    pid_t pid() const { return pid_; }
    bool running() {
        if (pid_ <= 0) return false;
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) != pid_) return true;
        pid_ = -1;
        return false;
    }
    void stop() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGTERM);
        const auto deadline = Clock::now() + 5s;
        while (running() && Clock::now() < deadline) std::this_thread::sleep_for(20ms);
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
            pid_ = -1;
        }
    }

private:
    pid_t pid_ = -1;
};

// Starts `argv` with `envp`; its standard output and error go to `out_fd`.
pid_t spawn(std::vector<std::string> argv, std::vector<std::string> env, int out_fd) {
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out_fd, 1);
    posix_spawn_file_actions_adddup2(&actions, out_fd, 2);
    pid_t pid = -1;
    if (posix_spawn(&pid, argv[0].c_str(), &actions, nullptr, args.data(), envp.data()) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

// Reads `fd` until `needle` arrives (returns the time it did), the writers are
// gone or the time is up (nothing). Everything read is appended to `seen`; an
// empty needle just drains until the deadline.
std::optional<Clock::time_point> wait_for(int fd, std::string_view needle, Clock::time_point deadline,
                                          std::string& seen) {
    std::size_t scanned = 0;
    while (Clock::now() < deadline) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(std::max<long>(1, left.count()))) <= 0) continue;
        char buf[4096];
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) return std::nullopt;  // every writer is gone
        const auto now = Clock::now();
        seen.append(buf, static_cast<std::size_t>(n));
        if (!needle.empty() && seen.find(needle, scanned) != std::string::npos) return now;
        scanned = seen.size() > needle.size() ? seen.size() - needle.size() : 0;
    }
    return std::nullopt;
}

struct Process {
    std::string name;
    unsigned long long ticks = 0;  // user + system CPU time, in clock ticks
};

// One line of /proc/<pid>/stat: the parent, the name and the CPU time so far.
std::optional<std::pair<pid_t, Process>> read_stat(const std::string& pid) {
    const std::string stat = read_file(fs::path("/proc") / pid / "stat");
    const auto open = stat.find('(');
    const auto close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close < open) return std::nullopt;
    // After the name: " S ppid pgrp session tty tpgid flags minflt cminflt majflt cmajflt utime stime ..."
    int ppid = 0;
    unsigned long long utime = 0, stime = 0;
    if (std::sscanf(stat.c_str() + close + 1, " %*c %d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu", &ppid,
                    &utime, &stime) != 3) {
        return std::nullopt;
    }
    return std::pair{static_cast<pid_t>(ppid), Process{stat.substr(open + 1, close - open - 1), utime + stime}};
}

// Every process of the tree under `root` (itself included).
std::map<pid_t, Process> process_tree(pid_t root) {
    std::map<pid_t, pid_t> parent;
    std::map<pid_t, Process> all;
    const std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir("/proc"), ::closedir);
    while (dir) {
        const dirent* e = ::readdir(dir.get());
        if (!e) break;
        if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
        auto stat = read_stat(e->d_name);
        if (!stat) continue;
        const pid_t pid = std::atoi(e->d_name);
        parent[pid] = stat->first;
        all[pid] = std::move(stat->second);
    }
    std::map<pid_t, Process> tree;
    if (all.contains(root)) tree[root] = all[root];
    for (bool grew = true; grew;) {
        grew = false;
        for (const auto& [pid, ppid] : parent) {
            if (!tree.contains(pid) && tree.contains(ppid)) {
                tree[pid] = all[pid];
                grew = true;
            }
        }
    }
    return tree;
}

// Which part of the tree a process is.
enum class Part { main, web, network, other };

Part part_of(pid_t pid, pid_t root, const std::string& name) {
    if (pid == root) return Part::main;
    if (name.starts_with("WebKitWebProces")) return Part::web;
    if (name.starts_with("WebKitNetworkPr")) return Part::network;
    return Part::other;
}

// The "Pss:" line of /proc/<pid>/smaps_rollup, in MB; 0 when it cannot be read.
double pss_mb(pid_t pid) {
    const std::string text = read_file(fs::path("/proc") / std::to_string(pid) / "smaps_rollup");
    const auto at = text.find("\nPss:");
    if (at == std::string::npos) return 0;
    return std::strtod(text.c_str() + at + 5, nullptr) / 1024.0;
}

// A figure of the whole tree and of its parts (MB, or % of one core).
struct Split {
    double total = 0, main = 0, web = 0, network = 0, other = 0;
    void add(Part part, double v) {
        total += v;
        (part == Part::main ? main : part == Part::web ? web : part == Part::network ? network : other) += v;
    }
};

struct Weight : Split {
    int processes = 0;
};

Weight weigh(pid_t root) {
    Weight w;
    for (const auto& [pid, process] : process_tree(root)) {
        w.add(part_of(pid, root, process.name), pss_mb(pid));
        ++w.processes;
    }
    return w;
}

// The tree's CPU use over a window, as a percentage of one core.
struct CpuUse : Split {
    double display = 0;  // the X server's, beside the tree
};

class CpuWindow {
public:
    CpuWindow(pid_t root, pid_t display) : root_(root), display_(display), start_(sample()), at_(Clock::now()) {}

    CpuUse finish() const {
        const auto end = sample();
        const double seconds = std::chrono::duration<double>(Clock::now() - at_).count();
        const double per_tick_pct = 100.0 / static_cast<double>(::sysconf(_SC_CLK_TCK)) / seconds;
        CpuUse use;
        for (const auto& [pid, process] : end.tree) {
            // A process that started within the window counts from zero.
            const auto before = start_.tree.find(pid);
            const unsigned long long from = before == start_.tree.end() ? 0 : before->second.ticks;
            const auto ticks = process.ticks - std::min(from, process.ticks);
            use.add(part_of(pid, root_, process.name), static_cast<double>(ticks) * per_tick_pct);
        }
        use.display = static_cast<double>(end.display - std::min(start_.display, end.display)) * per_tick_pct;
        return use;
    }

private:
    struct Sample {
        std::map<pid_t, Process> tree;
        unsigned long long display = 0;
    };
    Sample sample() const {
        Sample s{process_tree(root_), 0};
        if (const auto stat = read_stat(std::to_string(display_))) s.display = stat->second.ticks;
        return s;
    }

    pid_t root_;
    pid_t display_;
    Sample start_;
    Clock::time_point at_;
};

struct XServer {
    Child server;
    std::string name;
};

// A private Xvfb; it tells its display number once it accepts clients.
std::unique_ptr<XServer> start_display(const std::string& xvfb) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return nullptr;
    Fd read_end(fds[0]);
    auto display = std::make_unique<XServer>();
    {
        Fd write_end(fds[1]);
        // The write end crosses exec under its own number (dup2 clears close-on-exec).
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, write_end.get(), 3);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        std::vector<std::string> argv = {xvfb, "-displayfd", "3", "-screen", "0", "1600x1000x24", "-nolisten", "tcp"};
        std::vector<char*> args;
        for (auto& a : argv) args.push_back(a.data());
        args.push_back(nullptr);
        pid_t pid = -1;
        const int rc = posix_spawn(&pid, xvfb.c_str(), &actions, nullptr, args.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        if (rc != 0) return nullptr;
        display->server.adopt(pid);
    }
    std::string seen;
    if (!wait_for(read_end.get(), "\n", Clock::now() + 30s, seen)) return nullptr;
    display->name = ":" + seen.substr(0, seen.find('\n'));
    return display;
}

int ignore_x_errors(Display*, XErrorEvent*) { return 0; }

// The window states as a desktop sets them, from outside the app: the focus
// given to the app's window or to a window of our own, and the app's window
// unmapped by someone else (the toolkit takes that as minimised).
class Desktop {
public:
    explicit Desktop(const std::string& name) : d_(XOpenDisplay(name.c_str())) {
        if (d_) XSetErrorHandler(ignore_x_errors);
    }
    ~Desktop() {
        if (!d_) return;
        if (own_) XDestroyWindow(d_, own_);
        XCloseDisplay(d_);
    }
    Desktop(const Desktop&) = delete;
    Desktop& operator=(const Desktop&) = delete;
    explicit operator bool() const { return d_ != nullptr; }

    // The viewable top-level window of the process.
    std::optional<Window> find_window(pid_t pid) {
        const Atom prop = XInternAtom(d_, "_NET_WM_PID", True);
        if (prop == 0) return std::nullopt;
        Window root = 0, parent = 0, *children = nullptr;
        unsigned n = 0;
        if (!XQueryTree(d_, DefaultRootWindow(d_), &root, &parent, &children, &n)) return std::nullopt;
        std::optional<Window> found;
        for (unsigned i = 0; i < n && !found; ++i) {
            XWindowAttributes a{};
            if (!XGetWindowAttributes(d_, children[i], &a) || a.map_state != IsViewable) continue;
            Atom type = 0;
            int format = 0;
            unsigned long count = 0, after = 0;
            unsigned char* data = nullptr;
            if (XGetWindowProperty(d_, children[i], prop, 0, 1, False, XA_CARDINAL, &type, &format, &count, &after,
                                   &data) == Success &&
                data) {
                if (count == 1 && format == 32 && static_cast<pid_t>(*reinterpret_cast<unsigned long*>(data)) == pid) {
                    found = children[i];
                }
                XFree(data);
            }
        }
        if (children) XFree(children);
        return found;
    }

    void focus(Window w) {
        XSetInputFocus(d_, w, RevertToParent, CurrentTime);
        XSync(d_, False);
    }

    // Another window takes the focus: a small one of our own, away from the app's.
    void focus_elsewhere() {
        if (!own_) {
            const int screen = DefaultScreen(d_);
            own_ = XCreateSimpleWindow(d_, DefaultRootWindow(d_), DisplayWidth(d_, screen) - 40,
                                       DisplayHeight(d_, screen) - 40, 32, 32, 0, 0, 0);
            XMapWindow(d_, own_);
            XSync(d_, False);
        }
        focus(own_);
    }

    void unmap(Window w) {
        XUnmapWindow(d_, w);
        XSync(d_, False);
    }

private:
    Display* d_;
    Window own_ = 0;
};

enum State { shown, unfocused, hidden, kStates };
constexpr const char* kStateNames[kStates] = {"shown", "unfocused", "hidden"};

struct Run {
    double first_paint_ms = 0;
    Weight idle;
    CpuUse cpu[kStates];
};

struct Waits {
    std::chrono::seconds settle;  // after first paint, before the memory is weighed
    std::chrono::seconds cpu;     // each CPU window
};

std::optional<Run> launch(const std::string& app, const XServer& display, Waits waits) {
    std::string home = (fs::temp_directory_path() / "deskwright-startup-XXXXXX").string();
    if (!::mkdtemp(home.data())) return std::nullopt;
    struct RemoveHome {
        std::string dir;
        ~RemoveHome() {
            std::error_code ec;
            fs::remove_all(dir, ec);
        }
    } remove_home{home};

    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        const std::string_view kv(*e);
        if (kv.starts_with("HOME=") || kv.starts_with("XDG_") || kv.starts_with("DISPLAY=") ||
            kv.starts_with("WAYLAND_DISPLAY=") || kv.starts_with("G_MESSAGES_DEBUG=")) {
            continue;
        }
        env.emplace_back(kv);
    }
    env.push_back("HOME=" + home);
    env.push_back("DISPLAY=" + display.name);
    env.push_back("G_MESSAGES_DEBUG=deskwright");

    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
    Fd read_end(fds[0]);
    const auto start = Clock::now();
    Child child;
    {
        Fd write_end(fds[1]);
        child.adopt(spawn({app}, env, write_end.get()));
    }
    if (child.pid() <= 0) {
        std::fprintf(stderr, "startup: could not start %s\n", app.c_str());
        return std::nullopt;
    }
    std::string output;
    const auto painted = wait_for(read_end.get(), kMarker, start + 120s, output);
    if (!painted) {
        std::fprintf(stderr, "startup: no first-content marker from the app; its output:\n%s\n", output.c_str());
        return std::nullopt;
    }
    Run run;
    run.first_paint_ms = std::chrono::duration<double, std::milli>(*painted - start).count();
    // Idle: nothing asked of the app; its own timers (the load sampler, the
    // page's polls) go on. The pipe is drained meanwhile so that no write of
    // the app ever blocks.
    const auto idle = [&](std::chrono::seconds how_long) {
        wait_for(read_end.get(), "", Clock::now() + how_long, output);
    };
    idle(waits.settle);
    run.idle = weigh(child.pid());

    Desktop desktop(display.name);
    const auto window = desktop ? desktop.find_window(child.pid()) : std::nullopt;
    if (!window) {
        std::fprintf(stderr, "startup: the app's window was not found on %s\n", display.name.c_str());
        return std::nullopt;
    }
    const pid_t server = display.server.pid();
    for (int state = 0; state < kStates; ++state) {
        if (state == shown) desktop.focus(*window);
        if (state == unfocused) desktop.focus_elsewhere();
        if (state == hidden) desktop.unmap(*window);
        idle(1s);  // the change settles: events reach the page, a last frame is painted
        const CpuWindow measured(child.pid(), server);
        idle(waits.cpu);
        run.cpu[state] = measured.finish();
    }
    return run;
}

}  // namespace

int main(int argc, char** argv) {
    bool smoke = false;
    std::string app = DESKWRIGHT_APP;
    int runs = 5;
    int cpu_seconds = 30;
    for (int i = 1; i < argc; ++i) {
        const std::string_view a = argv[i];
        if (a == "--smoke") {
            smoke = true;
        } else if (a == "--app" && i + 1 < argc) {
            app = argv[++i];
        } else if (a == "--runs" && i + 1 < argc) {
            runs = std::max(1, std::atoi(argv[++i]));
        } else if (a == "--cpu-seconds" && i + 1 < argc) {
            cpu_seconds = std::max(1, std::atoi(argv[++i]));
        } else {
            std::fprintf(stderr, "usage: %s [--smoke] [--runs N] [--cpu-seconds N] [--app PATH]\n", argv[0]);
            return 2;
        }
    }
    if (smoke) runs = 1;
    const Waits waits = smoke ? Waits{2s, 2s} : Waits{8s, std::chrono::seconds(cpu_seconds)};

    const auto xvfb = find_on_path("Xvfb");
    if (!xvfb) {
        std::printf("startup: skipped (no Xvfb on PATH)\n");
        return 0;
    }
    const auto display = start_display(*xvfb);
    if (!display) {
        std::fprintf(stderr, "startup: Xvfb did not start\n");
        return 1;
    }

    std::vector<double> paint;
    std::vector<Split> pss;
    std::vector<CpuUse> cpu[kStates];
    int processes = 0;
    for (int i = 0; i < runs; ++i) {
        const auto run = launch(app, *display, waits);
        if (!run) return 1;
        std::printf("startup_run: first_paint_ms=%.0f idle_pss_mb=%.1f idle_cpu_pct=%.2f unfocused_pct=%.2f"
                    " hidden_pct=%.2f\n",
                    run->first_paint_ms, run->idle.total, run->cpu[shown].total, run->cpu[unfocused].total,
                    run->cpu[hidden].total);
        std::fflush(stdout);
        paint.push_back(run->first_paint_ms);
        pss.push_back(run->idle);
        for (int state = 0; state < kStates; ++state) cpu[state].push_back(run->cpu[state]);
        processes = run->idle.processes;
    }
    // Each figure's own median over the runs.
    const auto med = [](const auto& runs_of, auto field) {
        std::vector<double> v;
        for (const auto& r : runs_of) v.push_back(field(r));
        return median(v);
    };
    const auto total = [](const Split& x) { return x.total; };
    const double p = median(paint), m = med(pss, total);
    double c[kStates];
    for (int state = 0; state < kStates; ++state) c[state] = med(cpu[state], total);
    std::printf("startup: first_paint_ms=%.0f idle_pss_mb=%.1f idle_cpu_pct=%.2f paint_ratio=%.2f pss_ratio=%.2f"
                " cpu_ratio=%.2f (targets %.0f ms, %.0f MB, %.0f %% of a core; medians of %d)\n",
                p, m, c[shown], p / kPaintTargetMs, m / kPssTargetMb, c[shown] / kShownCpuTargetPct, kPaintTargetMs,
                kPssTargetMb, kShownCpuTargetPct, runs);
    std::printf("startup_processes: main_mb=%.1f web_mb=%.1f network_mb=%.1f other_mb=%.1f processes=%d\n",
                med(pss, [](const Split& x) { return x.main; }), med(pss, [](const Split& x) { return x.web; }),
                med(pss, [](const Split& x) { return x.network; }), med(pss, [](const Split& x) { return x.other; }),
                processes);
    std::printf("idle_cpu: shown_pct=%.2f unfocused_pct=%.2f hidden_pct=%.2f shown_ratio=%.2f unfocused_ratio=%.2f"
                " hidden_ratio=%.2f (targets %.0f %%, %.0f %%, %.0f %% of a core over %lld s; medians of %d)\n",
                c[shown], c[unfocused], c[hidden], c[shown] / kShownCpuTargetPct,
                c[unfocused] / kBackgroundCpuTargetPct, c[hidden] / kBackgroundCpuTargetPct, kShownCpuTargetPct,
                kBackgroundCpuTargetPct, kBackgroundCpuTargetPct, static_cast<long long>(waits.cpu.count()), runs);
    for (int state = 0; state < kStates; ++state) {
        const auto& of = cpu[state];
        std::printf("idle_cpu_%s: main_pct=%.2f web_pct=%.2f network_pct=%.2f other_pct=%.2f display_pct=%.2f\n",
                    kStateNames[state], med(of, [](const CpuUse& x) { return x.main; }),
                    med(of, [](const CpuUse& x) { return x.web; }),
                    med(of, [](const CpuUse& x) { return x.network; }),
                    med(of, [](const CpuUse& x) { return x.other; }),
                    med(of, [](const CpuUse& x) { return x.display; }));
    }
    return 0;
}
