// An HttpClient for tests: records every request and answers with a scripted result.
#pragma once

#include <functional>
#include <mutex>
#include <vector>

#include "utils/http_client.h"

namespace velmo_test {

// The mutex guards the record of requests, so code under test may send from several threads.
// Choose the answer before sending starts, since setting it takes no lock.
class FakeHttpClient final : public velmo_app_lib::utils::HttpClient {
 public:
  using Result = std::expected<velmo_app_lib::utils::HttpResponse, velmo_app_lib::utils::HttpError>;

  // Answers every request with `status` and `body`.
  void answer(int status, std::string body) {
    // The body is copied into each response, so repeated requests all get it.
    handler_ = [status, body = std::move(body)](const velmo_app_lib::utils::HttpRequest&) {
      velmo_app_lib::utils::HttpResponse r;
      r.head.status = status;
      r.body = body;
      return Result(std::move(r));
    };
  }
  void answer_with(std::function<Result(const velmo_app_lib::utils::HttpRequest&)> handler) {
    handler_ = std::move(handler);
  }

  // The handler runs with the mutex held, so it must not call send() or requests() on this client.
  Result send(const velmo_app_lib::utils::HttpRequest& request) override {
    std::lock_guard lock(mutex_);
    requests_.push_back(request);
    // Without a scripted answer, the first request installs this default for later ones too.
    if (!handler_) answer(200, "{}");
    return handler_(request);
  }

  // Returns a copy, which later requests do not change.
  std::vector<velmo_app_lib::utils::HttpRequest> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  mutable std::mutex mutex_;
  std::function<Result(const velmo_app_lib::utils::HttpRequest&)> handler_;
  std::vector<velmo_app_lib::utils::HttpRequest> requests_;
};

}  // namespace velmo_test
