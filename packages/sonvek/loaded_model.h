// The model part of an ONNX Runtime engine: the loaded model and its path, both or neither.
//
// Releasing a held model first logs the engine's unload message (when it has one) at debug level;
// the model's own destructor logs its drop. Moving leaves the source empty, and moving onto a
// loaded slot releases its model first, so an engine built on this needs no move or destruction
// code of its own.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

namespace sonvek {

// Logs `message` at debug level under `target`.
void log_unload(std::string_view target, std::string_view message);

template <class Model>
class LoadedModel {
 public:
  // Without an unload message.
  LoadedModel() = default;
  // `target` and `unload_message` must outlive the slot (string literals).
  LoadedModel(std::string_view target, std::string_view unload_message)
      : target_(target), unload_message_(unload_message) {}
  LoadedModel(LoadedModel&& other) noexcept
      : target_(other.target_),
        unload_message_(other.unload_message_),
        path_(std::exchange(other.path_, std::nullopt)),
        model_(std::move(other.model_)) {}
  LoadedModel& operator=(LoadedModel&& other) noexcept {
    if (this != &other) {
      release();
      path_ = std::exchange(other.path_, std::nullopt);
      model_ = std::move(other.model_);
    }
    return *this;
  }
  ~LoadedModel() { release(); }

  // Replaces a held model (without the unload message) by `model` loaded from `path`.
  void store(const std::filesystem::path& path, std::unique_ptr<Model> model) {
    model_.reset();
    model_ = std::move(model);
    path_ = path;
  }
  // Logs the unload message and releases the model, then the path; nothing when empty.
  void release() {
    if (!model_) return;
    if (!unload_message_.empty()) log_unload(target_, unload_message_);
    model_.reset();
    path_.reset();
  }

  bool loaded() const { return model_ != nullptr; }
  const std::optional<std::filesystem::path>& path() const { return path_; }
  Model* get() const { return model_.get(); }

 private:
  std::string_view target_;
  std::string_view unload_message_;
  std::optional<std::filesystem::path> path_;
  std::unique_ptr<Model> model_;
};

}  // namespace sonvek
