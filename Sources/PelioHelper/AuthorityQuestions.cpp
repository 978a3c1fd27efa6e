// Questions to the authority on threads of their own, bounded and stopped with their connection.
#include "PelioHelper/AuthorityQuestions.h"

#include <system_error>
#include <utility>

namespace pelio {

AuthorityQuestions::AuthorityQuestions(platform::Authority* authority, platform::AuthorizationSubject subject,
                                       std::size_t bound)
    : authority_(authority), subject_(subject), bound_(bound) {}

AuthorityQuestions::~AuthorityQuestions() {
  std::list<Question> open;
  {
    std::lock_guard lock(mutex_);
    open.swap(open_);
  }
  // Each question sees the stop and answers none; the jthreads join as the list goes.
  for (auto& question : open) question.thread.request_stop();
}

bool AuthorityQuestions::ask(std::string_view action, platform::AuthorizationDetails details, bool interactive,
                             std::chrono::milliseconds timeout, Answered answered) {
  std::lock_guard lock(mutex_);
  // Finished questions are joined here (their threads are at their very end), so the list stays short.
  open_.remove_if([](const Question& question) { return question.done->load(); });
  if (open_.size() >= bound_) return false;
  auto done = std::make_shared<std::atomic<bool>>(false);
  auto work = [this, action = std::string(action), details = std::move(details), interactive, timeout,
               answered = std::move(answered), done](std::stop_token stop) {
    // Whatever answered does, this thread must not end the process.
    try {
      const auto decision = authority_ == nullptr ? platform::AuthorizationDecision::failed
                                                  : authority_->checkAuthorization(subject_, action, details,
                                                                                   interactive, timeout, stop);
      // The connection went away while the question was open: nobody is left to act for.
      if (stop.stop_requested()) {
        answered(std::nullopt);
      } else {
        answered(decision);
      }
    } catch (...) {
    }
    done->store(true);
  };
  try {
    open_.push_back(Question{std::jthread(std::move(work)), done});
  } catch (const std::system_error&) {
    return false;
  }
  return true;
}

}  // namespace pelio
