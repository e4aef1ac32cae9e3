#pragma once
// The command dispatcher: finds a command by its exact name, reads its arguments before its body
// runs, and answers once, either at once (sync) or from a task on the runtime (task).

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "app/commands/command_error.h"
#include "runtime/task.h"
#include "shell/commands.h"

namespace vantrel::rt {
class Runtime;
}

namespace vantrel::app {

using Json = nlohmann::json;

// A JSON text written by a record's own writer, passed through unchanged.
struct RawJson {
  std::string text;
};

using Answer = std::variant<RawJson, CommandError>;

inline Answer ok_json(std::string text) { return RawJson{std::move(text)}; }
inline Answer ok_null() { return RawJson{"null"}; }
Answer ok_value(const Json& value);

using shell::Channel;
using shell::ChannelOpener;
using shell::ChannelPtr;
using shell::Reply;

// Sends a command's answer: its JSON, or its CommandError as {kind, message}.
void answer(const Reply& reply, const Answer& a);

// The shell's own argument error, raised while arguments are read.
class ArgError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A refusal in the command error form, raised while arguments are read.
class ArgRefusal : public std::runtime_error {
 public:
  explicit ArgRefusal(CommandError e) : std::runtime_error(e.message), error(std::move(e)) {}
  CommandError error;
};

class Args {
 public:
  // `declared`: the keys the command's table entry names; reading any other is a fault of the
  // command, not of the page.
  Args(std::string_view command, const Json& object, ChannelOpener opener,
       const std::vector<std::string>* declared = nullptr);

  std::string text(std::string_view key) const;
  std::optional<std::string> optional_text(std::string_view key) const;
  bool boolean(std::string_view key) const;
  std::uint64_t unsigned_number(std::string_view key, std::uint64_t max) const;
  ChannelPtr channel(std::string_view key) const;
  // The value under the key as JSON text, for the records' own readers; missing fails unless
  // null_if_missing, which gives "null".
  std::string json_text(std::string_view key, bool null_if_missing = false) const;
  // The value under a key; a value holding text that is not UTF-8 is refused (ArgRefusal).
  const Json* find(std::string_view key) const;
  // The standard argument error naming the argument and the command.
  [[noreturn]] void fail(std::string_view key, std::string_view why) const;
  // The standard argument error for a key the call left out.
  [[noreturn]] void missing(std::string_view key) const;

 private:
  std::string command_;
  const Json& object_;
  ChannelOpener opener_;
  const std::vector<std::string>* declared_;
};

enum class Mode { sync, task };

// What a command becomes once its arguments are read: a body to run now or as a task.
struct Prepared {
  std::function<Answer()> sync;
  std::function<rt::Task<Answer>()> task;
};

struct CommandDef {
  Mode mode;
  std::function<Prepared(const Args&)> prepare;
  // The argument keys the command may read; none: unchecked (tests' own commands).
  std::optional<std::vector<std::string>> keys = std::nullopt;
};

class Dispatcher : public shell::CommandHost {
 public:
  explicit Dispatcher(rt::Runtime& runtime);

  void add(std::string name, CommandDef def);
  bool has(std::string_view name) const;
  std::optional<Mode> mode(std::string_view name) const;

  // Answers false for an unknown name (the caller rejects it with its not-found text); otherwise
  // the reply is answered exactly once.
  bool dispatch(std::string_view name, const Json& args, Reply reply,
                ChannelOpener opener) const override;

  // While held, a call of a registered command waits, and release() runs the waiting ones in the
  // order they came: the commands are in the table before the states they use exist. Both are
  // called on the thread that dispatches.
  void hold();
  void release();

 private:
  struct HeldCall {
    std::string name;
    Json args;
    Reply reply;
    ChannelOpener opener;
  };
  bool run(std::string_view name, const Json& args, Reply reply, ChannelOpener opener) const;

  rt::Runtime& runtime_;
  std::map<std::string, CommandDef, std::less<>> table_;
  mutable std::mutex held_mu_;  // guards holding_ and held_
  bool holding_ = false;
  mutable std::vector<HeldCall> held_;
};

// Helpers for building table entries.
CommandDef sync_command(std::function<Answer(const Args&)> body);
CommandDef task_command(std::function<std::function<rt::Task<Answer>()>(const Args&)> prepare);

}  // namespace vantrel::app
