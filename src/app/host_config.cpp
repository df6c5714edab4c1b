/*
 * Builds the host configuration from the embedded file table, after checking that it holds the
 * page and one hash per script. `build_host_config` runs that work on a thread of its own with a
 * large stack and waits for it, passing the result back through a `ContextJob` that both threads
 * share. Any exception inside the thread becomes an empty result, which ends the process.
 */
#include "app/host_config.hpp"

#include <pthread.h>

#include <cstring>
#include <exception>
#include <optional>
#include <stdexcept>

#include "app/shell.hpp"
#include "platform/paths.hpp"

namespace app {
namespace {

// 8 MiB, the stack size of the creation thread.
constexpr std::size_t kContextStackSize = 8 * 1024 * 1024;

struct ContextJob {
    const webassets::Table* assets = nullptr;
    std::optional<HostConfig> result;
};

void* context_creation_thread(void* arg) {
    auto* job = static_cast<ContextJob*>(arg);
    try {
        job->result = generated_context(*job->assets);
    } catch (...) {
        // Nothing may escape the thread function; an empty result tells the joining thread that
        // creation failed.
        job->result.reset();
    }
    return nullptr;
}

}  // namespace

HostConfig generated_context(const webassets::Table& assets) {
    if (!webassets::find(assets, "/index.html")) throw std::runtime_error("no page in the embedded files");
    std::size_t scripts = 0;
    for (const auto& a : assets.assets) scripts += a.key.ends_with(".js") ? 1 : 0;
    // Only the counts are compared: three ".js" files need exactly three hashes.
    if (scripts != assets.script_hashes.size()) throw std::runtime_error("script hashes do not match the scripts");

    HostConfig c;
    c.product_name = "tallowby Deskwright";
    c.version = "0.1.0";
    c.identifier = platform::kAppIdentifier;
    c.description = "tallowby Deskwright — local Telegram monitoring workspace";
    c.package_name = "deskwright";
    c.window.label = "main";
    c.window.title = c.product_name;
    c.window.width = 1180;
    c.window.height = 760;
    c.window.min_width = 980;
    c.window.min_height = 640;
    c.window.background[0] = 0x0a;
    c.window.background[1] = 0x0f;
    c.window.background[2] = 0x0b;
    c.start_url = std::string(webassets::kStartUrl);
    // A pointer, not a copy: the table must outlive the configuration.
    c.assets = &assets;
    return c;
}

HostConfig build_host_config(const webassets::Table& assets) {
    ContextJob job;
    job.assets = &assets;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, kContextStackSize);
    pthread_t thread;
    const int rc = pthread_create(&thread, &attr, context_creation_thread, &job);
    pthread_attr_destroy(&attr);
    // `pthread_create` returns the error number itself, which `strerror` turns into text.
    if (rc != 0) fatal(std::string("unable to create thread with 8MiB stack: ") + std::strerror(rc));
    pthread_join(thread, nullptr);
    // The join above makes the thread's write to `job.result` visible here.
    if (!job.result) fatal("the generated application context failed during creation");
    return std::move(*job.result);
}

}  // namespace app
