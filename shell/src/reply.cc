/*
 * Passes one command's answer to its sink at most once: the first resolve or reject claims the
 * state, and later ones are dropped.
 */
#include <atomic>

#include "shell/commands.h"

namespace vantrel::shell {

struct Reply::State {
  Sink sink;
  std::atomic<bool> done{false};
  // exchange returns the old value, so even with racing threads just one caller sees false and
  // wins.
  bool claim() { return !done.exchange(true); }
  ~State() {
    if (!done.load() && sink) sink(false, Json("the command ended without an answer").dump());
  }
};

Reply::Reply(Sink sink) : state_(std::make_shared<State>()) { state_->sink = std::move(sink); }

void Reply::resolve(std::string json) const {
  if (state_->claim()) state_->sink(true, std::move(json));
}

void Reply::reject(std::string json) const {
  if (state_->claim()) state_->sink(false, std::move(json));
}

void Reply::reject_text(std::string_view text) const {
  reject(Json(std::string(text)).dump(-1, ' ', false, Json::error_handler_t::replace));
}

}  // namespace vantrel::shell
