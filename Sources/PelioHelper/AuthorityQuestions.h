// The questions one connection has open with the authority: each on a thread of its own, bounded,
// stopped when the connection ends. They know nothing of requests or replies.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "PelioPlatform/Authority.h"

namespace pelio {

class AuthorityQuestions {
 public:
  // The authority's answer, or none when the question was stopped (its connection went away).
  using Answered = std::function<void(std::optional<platform::AuthorizationDecision>)>;

  // Not owned; a null authority answers every question failed. At most bound questions are open at once.
  AuthorityQuestions(platform::Authority* authority, platform::AuthorizationSubject subject, std::size_t bound);
  // Stops every open question and waits for each: their answered runs with none before this returns.
  ~AuthorityQuestions();
  AuthorityQuestions(const AuthorityQuestions&) = delete;
  AuthorityQuestions& operator=(const AuthorityQuestions&) = delete;

  // Asks on a thread of its own and calls answered there with the answer. False, with nothing
  // asked and answered never called, when bound questions are open or no thread could start.
  bool ask(std::string_view action, platform::AuthorizationDetails details, bool interactive,
           std::chrono::milliseconds timeout, Answered answered);

 private:
  struct Question {
    std::jthread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };

  platform::Authority* const authority_;
  const platform::AuthorizationSubject subject_;
  const std::size_t bound_;
  std::mutex mutex_;
  std::list<Question> open_;
};

}  // namespace pelio
