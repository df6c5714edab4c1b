#pragma once
// The frame of the desktop commands that call an AI provider (the provider
// test, group suggestion, filter drafting). The dispatcher runs them on its
// pool, never on the serial thread. A body takes the AppState lock only to copy
// or prepare what its job needs, releases it, and then runs the job through
// `run_ai_blocking`, which answers the job's result or its own sentence, and
// turns a job that ends without one into "{label} failed: {reason}".
//
//     return commands::run_ai_blocking("AI draft task", [&]() -> commands::Result {
//         auto draft = run_drafting_job(access, copy, input);
//         if (!draft) return std::unexpected(draft.error());
//         return draft->to_json();
//     });
#include <exception>
#include <string>
#include <string_view>

#include "commands/result.hpp"

namespace commands {

template <typename Job>
Result run_ai_blocking(std::string_view label, Job&& job) {
    try {
        return job();
    } catch (const std::exception& e) {
        return std::unexpected(std::string(label) + " failed: " + e.what());
    } catch (...) {
        return std::unexpected(std::string(label) + " failed: the task ended without a result");
    }
}

}  // namespace commands
