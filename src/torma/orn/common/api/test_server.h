#pragma once
// A loopback HTTP server for tests: records every request and answers with a set status.
#include <httplib.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace torma::orn::api::testing {

struct RecordedRequest {
  std::string method, path, body, authorization;  // path as sent, still percent-encoded
};

class LoopbackServer {
 public:
  LoopbackServer() {
    auto handler = [this](const httplib::Request& request, httplib::Response& response) {
      std::chrono::milliseconds delay;
      {
        std::lock_guard lock(mutex_);
        requests_.push_back({request.method, request.target, request.body,
                             request.get_header_value("Authorization")});
        response.status = status_;
        response.set_content(answer_, "application/json");
        delay = delay_;
      }
      if (delay.count() > 0) std::this_thread::sleep_for(delay);
    };
    server_.Patch(".*", handler);
    server_.Post(".*", handler);
    server_.Put(".*", handler);
    server_.Get(".*", handler);
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~LoopbackServer() {
    server_.stop();
    thread_.join();
  }

  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  void answer_with(int status, std::string body = "{}") {
    std::lock_guard lock(mutex_);
    status_ = status;
    answer_ = std::move(body);
  }
  void delay_answers(std::chrono::milliseconds delay) {
    std::lock_guard lock(mutex_);
    delay_ = delay;
  }
  std::vector<RecordedRequest> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  mutable std::mutex mutex_;
  std::vector<RecordedRequest> requests_;
  int status_ = 200;
  std::string answer_ = "{}";
  std::chrono::milliseconds delay_{0};
};

}  // namespace torma::orn::api::testing
