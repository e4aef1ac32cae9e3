#pragma once
// What the bridge carries for whoever registers commands: a call's one reply, the page's per-call
// channels, and the host that answers calls by name. The shell knows no command; the program
// implements CommandHost with its dispatcher.

#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace vantrel::shell {

// The page's envelope and arguments are JSON objects; nlohmann's value type serves to read them.
using Json = nlohmann::json;

// A per-call message channel made by the page. send answers false once the page that made it is
// gone (closed or reloaded); the sender then stops.
class Channel {
 public:
  virtual ~Channel() = default;
  virtual bool send(std::string json) = 0;
};
using ChannelPtr = std::shared_ptr<Channel>;

// Turns the page's channel marker into a channel, or nothing when it is not one.
using ChannelOpener = std::function<ChannelPtr(const Json& marker)>;

// The one answer of a call. Later answers are ignored; a reply dropped unanswered rejects.
class Reply {
 public:
  using Sink = std::function<void(bool ok, std::string json)>;
  explicit Reply(Sink sink);
  void resolve(std::string json) const;
  void reject(std::string json) const;
  void reject_text(std::string_view text) const;  // the shell's own plain-text rejection

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// Answers the page's calls by name.
class CommandHost {
 public:
  virtual ~CommandHost() = default;
  // False for a name it does not know (the bridge then rejects with its not-found text);
  // otherwise the reply is answered exactly once, now or later from any thread.
  virtual bool dispatch(std::string_view name, const Json& args, Reply reply,
                        ChannelOpener opener) const = 0;
};

}  // namespace vantrel::shell
