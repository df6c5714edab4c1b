/*
 * Builds the application's shared state: an AppState holding the given settings and paths, a
 * default-constructed runtime part and its own AI-learning lock, wrapped in the one poisonable
 * lock that every caller reaches the state through.
 */
#include "state/app_state.hpp"

#include <utility>

namespace state {

AppState::AppState(std::filesystem::path config_path_in, std::filesystem::path ai_learning_path_in,
                   config::Config config_in)
    : config_path(std::move(config_path_in)),
      ai_learning_path(std::move(ai_learning_path_in)),
      config(std::move(config_in)),
      ai_learning_lock(std::make_shared<AiLearningLock>()) {}

SharedState make_shared_state(std::filesystem::path config_path, std::filesystem::path ai_learning_path,
                              config::Config config) {
    return std::make_shared<kit::PoisonMutex<AppState>>(std::move(config_path), std::move(ai_learning_path),
                                                       std::move(config));
}

}  // namespace state
