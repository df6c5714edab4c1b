#pragma once
// An in-process transport for unit tests of the provider call and the AI jobs:
// it records every request exactly as the call built it (URL, headers in
// order, body bytes) and answers from a script, one outcome per request. No
// socket is opened. An exhausted script answers a connection failure.
#include <deque>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "ai/transport.hpp"

namespace fake_transport {

class ScriptedTransport final : public ai::Transport {
public:
    // Queues an answer with this status, body and headers.
    void answer(int status, std::string body, ai::HeaderList headers = {}) {
        ai::HttpResponse r;
        r.status = status;
        r.body = std::move(body);
        r.headers = std::move(headers);
        push(std::move(r));
    }
    // Queues any outcome: a response (with a body_error, say) or a failure sentence.
    void push(ai::HttpOutcome outcome) {
        std::lock_guard lock(mutex_);
        script_.push_back(std::move(outcome));
    }

    ai::HttpOutcome post(const ai::HttpRequest& request) override {
        std::lock_guard lock(mutex_);
        requests_.push_back(request);
        if (script_.empty()) return std::unexpected(std::string("Provider connection failed: no scripted answer"));
        ai::HttpOutcome next = std::move(script_.front());
        script_.pop_front();
        return next;
    }

    std::vector<ai::HttpRequest> requests() const {
        std::lock_guard lock(mutex_);
        return requests_;
    }

private:
    mutable std::mutex mutex_;
    std::deque<ai::HttpOutcome> script_;
    std::vector<ai::HttpRequest> requests_;
};

}  // namespace fake_transport
