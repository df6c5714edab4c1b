// The desktop app's start-up and idle memory as a user meets them: the real
// executable started under a private Xvfb display with a temporary HOME (so a
// first start: no settings, no history), timed from the launch to the moment
// the page reports its first real content painted, then left idle and its
// process tree weighed (PSS of every process of the tree, from
// /proc/<pid>/smaps_rollup; threads are not processes).
//
//   startup: first_paint_ms=... idle_pss_mb=... paint_ratio=... pss_ratio=...
//   startup_processes: main_mb=... web_mb=... network_mb=... other_mb=... processes=...
//
// The ratios compare with the targets, 1000 ms and 210 MB (below 1 meets
// them). Several launches are made and the medians printed; --smoke makes one
// with a short idle wait. Timings are printed, never judged. The app binds the
// local API ports: run it under the machine's port lock.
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

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr double kPaintTargetMs = 1000.0;
constexpr double kPssTargetMb = 210.0;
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

// Every process of the tree under `root` (itself included), with its name.
std::map<pid_t, std::string> process_tree(pid_t root) {
    std::map<pid_t, pid_t> parent;
    std::map<pid_t, std::string> name;
    const std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir("/proc"), ::closedir);
    while (dir) {
        const dirent* e = ::readdir(dir.get());
        if (!e) break;
        if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
        const pid_t pid = std::atoi(e->d_name);
        const std::string stat = read_file(fs::path("/proc") / e->d_name / "stat");
        const auto open = stat.find('(');
        const auto close = stat.rfind(')');
        if (open == std::string::npos || close == std::string::npos || close < open) continue;
        // After the name: " S ppid ..."
        int ppid = 0;
        if (std::sscanf(stat.c_str() + close + 1, " %*c %d", &ppid) != 1) continue;
        parent[pid] = ppid;
        name[pid] = stat.substr(open + 1, close - open - 1);
    }
    std::map<pid_t, std::string> tree;
    if (name.contains(root)) tree[root] = name[root];
    for (bool grew = true; grew;) {
        grew = false;
        for (const auto& [pid, ppid] : parent) {
            if (!tree.contains(pid) && tree.contains(ppid)) {
                tree[pid] = name[pid];
                grew = true;
            }
        }
    }
    return tree;
}

// The "Pss:" line of /proc/<pid>/smaps_rollup, in MB; 0 when it cannot be read.
double pss_mb(pid_t pid) {
    const std::string text = read_file(fs::path("/proc") / std::to_string(pid) / "smaps_rollup");
    const auto at = text.find("\nPss:");
    if (at == std::string::npos) return 0;
    return std::strtod(text.c_str() + at + 5, nullptr) / 1024.0;
}

struct Weight {
    double total = 0, main = 0, web = 0, network = 0, other = 0;
    int processes = 0;
};

Weight weigh(pid_t root) {
    Weight w;
    for (const auto& [pid, name] : process_tree(root)) {
        const double mb = pss_mb(pid);
        w.total += mb;
        ++w.processes;
        if (pid == root) {
            w.main += mb;
        } else if (name.starts_with("WebKitWebProces")) {
            w.web += mb;
        } else if (name.starts_with("WebKitNetworkPr")) {
            w.network += mb;
        } else {
            w.other += mb;
        }
    }
    return w;
}

struct Display {
    Child server;
    std::string name;
};

// A private Xvfb; it tells its display number once it accepts clients.
std::unique_ptr<Display> start_display(const std::string& xvfb) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return nullptr;
    Fd read_end(fds[0]);
    auto display = std::make_unique<Display>();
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

struct Run {
    double first_paint_ms = 0;
    Weight idle;
};

std::optional<Run> launch(const std::string& app, const std::string& display, std::chrono::seconds idle) {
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
    env.push_back("DISPLAY=" + display);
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
    // Idle: nothing asked of the app; its own timers (the load sampler) go on.
    // The pipe is drained meanwhile so that no write of the app ever blocks.
    wait_for(read_end.get(), "", Clock::now() + idle, output);
    run.idle = weigh(child.pid());
    return run;
}

}  // namespace

int main(int argc, char** argv) {
    bool smoke = false;
    std::string app = DESKWRIGHT_APP;
    int runs = 5;
    for (int i = 1; i < argc; ++i) {
        const std::string_view a = argv[i];
        if (a == "--smoke") {
            smoke = true;
        } else if (a == "--app" && i + 1 < argc) {
            app = argv[++i];
        } else if (a == "--runs" && i + 1 < argc) {
            runs = std::max(1, std::atoi(argv[++i]));
        } else {
            std::fprintf(stderr, "usage: %s [--smoke] [--runs N] [--app PATH]\n", argv[0]);
            return 2;
        }
    }
    if (smoke) runs = 1;
    const auto idle = smoke ? 2s : 8s;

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

    std::vector<double> paint, total, main_mb, web, network, other;
    int processes = 0;
    for (int i = 0; i < runs; ++i) {
        const auto run = launch(app, display->name, idle);
        if (!run) return 1;
        std::printf("startup_run: first_paint_ms=%.0f idle_pss_mb=%.1f\n", run->first_paint_ms, run->idle.total);
        paint.push_back(run->first_paint_ms);
        total.push_back(run->idle.total);
        main_mb.push_back(run->idle.main);
        web.push_back(run->idle.web);
        network.push_back(run->idle.network);
        other.push_back(run->idle.other);
        processes = run->idle.processes;
    }
    const double p = median(paint), m = median(total);
    std::printf("startup: first_paint_ms=%.0f idle_pss_mb=%.1f paint_ratio=%.2f pss_ratio=%.2f"
                " (targets %.0f ms, %.0f MB; medians of %d)\n",
                p, m, p / kPaintTargetMs, m / kPssTargetMb, kPaintTargetMs, kPssTargetMb, runs);
    std::printf("startup_processes: main_mb=%.1f web_mb=%.1f network_mb=%.1f other_mb=%.1f processes=%d\n",
                median(main_mb), median(web), median(network), median(other), processes);
    return 0;
}
