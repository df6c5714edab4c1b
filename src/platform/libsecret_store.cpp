/*
 * Implements the credential store over libsecret's synchronous calls. Each call builds a Deadline
 * and passes its cancellable to libsecret. A watchdog thread cancels it once the timeout passes,
 * and describe turns that cancellation into a timeout message. Items are matched by the two string
 * attributes of one schema, which is created on first use. A missing secret is an empty result,
 * not an error.
 */
#include "platform/libsecret_store.hpp"

#include <libsecret/secret.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

namespace platform {
namespace {

const SecretSchema* schema() {
    // Matched by its attributes alone, as a generic password is.
    static SecretSchema* s =
        secret_schema_new("com.tallowby.deskwright.Credential", SECRET_SCHEMA_DONT_MATCH_NAME, "service",
                          SECRET_SCHEMA_ATTRIBUTE_STRING, "account", SECRET_SCHEMA_ATTRIBUTE_STRING, nullptr);
    return s;
}

struct ErrorFree {
    void operator()(GError* e) const { g_error_free(e); }
};
struct ObjectUnref {
    void operator()(gpointer o) const { g_object_unref(o); }
};

// A cancellable that a watchdog cancels once the time is up, unless the call
// finished first.
class Deadline {
public:
    explicit Deadline(std::chrono::milliseconds timeout)
        : cancellable_(g_cancellable_new()),
          watchdog_([this, timeout](std::stop_token stop) {
              std::unique_lock lock(mutex_);
              // The predicate never holds, so the wait ends only on timeout or a stop request and
              // returns false either way. stop_requested tells the two apart, and only a timeout
              // cancels.
              if (!wake_.wait_for(lock, stop, timeout, [] { return false; })) {
                  if (!stop.stop_requested()) g_cancellable_cancel(cancellable_.get());
              }
          }) {}
    ~Deadline() {
        // Requesting stop wakes the watchdog at once, so a call that finishes early does not wait
        // out the timeout. Joining keeps the thread from touching the cancellable after it is
        // freed.
        watchdog_.request_stop();
        watchdog_.join();
    }
    Deadline(const Deadline&) = delete;
    Deadline& operator=(const Deadline&) = delete;

    GCancellable* get() const { return cancellable_.get(); }

private:
    std::unique_ptr<GCancellable, ObjectUnref> cancellable_;
    std::mutex mutex_;
    std::condition_variable_any wake_;
    std::jthread watchdog_;
};

std::string describe(GError* error, std::chrono::milliseconds timeout) {
    if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
        // The timeout is shown in whole seconds, truncated: 20000 ms reads as 20.
        return "the keyring did not answer within " + std::to_string(timeout.count() / 1000) + " seconds";
    }
    return error->message ? error->message : "unknown keyring error";
}

}  // namespace

std::expected<void, std::string> LibsecretStore::open() {
    Deadline deadline(timeout_);
    GError* raw = nullptr;
    SecretService* service = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, deadline.get(), &raw);
    std::unique_ptr<GError, ErrorFree> error(raw);
    // The call only checks that a service answers, so the returned object is released at once.
    if (service) g_object_unref(service);
    if (error) return std::unexpected(describe(error.get(), timeout_));
    // No error and no service still counts as a failure.
    if (!service) return std::unexpected(std::string("no secret service is running"));
    return {};
}

std::expected<std::optional<std::string>, std::string> LibsecretStore::get(const std::string& service,
                                                                           const std::string& account) {
    Deadline deadline(timeout_);
    GError* raw = nullptr;
    gchar* secret = secret_password_lookup_sync(schema(), deadline.get(), &raw, "service", service.c_str(), "account",
                                                account.c_str(), nullptr);
    std::unique_ptr<GError, ErrorFree> error(raw);
    if (error) return std::unexpected(describe(error.get(), timeout_));
    // A null result without an error means there is no such item, which is success with an empty
    // optional.
    if (!secret) return std::optional<std::string>{};
    std::optional<std::string> out{std::string(secret)};
    // The text is copied before the library's buffer is freed with its own release function.
    secret_password_free(secret);
    return out;
}

std::expected<void, std::string> LibsecretStore::set(const std::string& service, const std::string& account,
                                                     const std::string& secret) {
    Deadline deadline(timeout_);
    GError* raw = nullptr;
    // The label shown in the keyring: for service s and account a it reads "s (a)".
    const std::string label = service + " (" + account + ")";
    secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), secret.c_str(), deadline.get(),
                               &raw, "service", service.c_str(), "account", account.c_str(), nullptr);
    std::unique_ptr<GError, ErrorFree> error(raw);
    if (error) return std::unexpected(describe(error.get(), timeout_));
    return {};
}

std::expected<void, std::string> LibsecretStore::remove(const std::string& service, const std::string& account) {
    Deadline deadline(timeout_);
    GError* raw = nullptr;
    // The boolean result is not read, so removing an absent item succeeds. Only a GError makes the
    // call fail.
    secret_password_clear_sync(schema(), deadline.get(), &raw, "service", service.c_str(), "account",
                               account.c_str(), nullptr);
    std::unique_ptr<GError, ErrorFree> error(raw);
    if (error) return std::unexpected(describe(error.get(), timeout_));
    return {};
}

}  // namespace platform
