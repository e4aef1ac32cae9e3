/*
 * Finds a command by name, reads its JSON arguments and sends exactly one kind of outcome, a value
 * or an error, through Reply. Commands go in with add; dispatch then either queues a call, between
 * hold and release, or passes it to run. There the prepare step reads the arguments through Args,
 * and the result is answered on the spot for a sync command or by a spawned task. held_mu_ guards
 * the flag and the queue but not the table, so commands must be added before calls arrive on other
 * threads.
 */
#include "app/commands/dispatcher.h"

#include <fmt/format.h>

#include <algorithm>

#include "runtime/runtime.h"
#include "vantrel-protocol/text.h"

namespace vantrel::app {

Answer ok_value(const Json& value) {
  return RawJson{value.dump(-1, ' ', false, Json::error_handler_t::replace)};
}

void answer(const Reply& reply, const Answer& a) {
  if (const auto* ok = std::get_if<RawJson>(&a))
    reply.resolve(ok->text);
  else
    reply.reject(std::get<CommandError>(a).to_json());
}

namespace {

// Walks nested lists and objects, checking object keys as well as values. Numbers, booleans and
// null hold no text and pass.
bool all_text_utf8(const Json& v) {
  if (v.is_string()) return is_utf8(v.get_ref<const std::string&>());
  if (v.is_array())
    return std::all_of(v.begin(), v.end(), [](const Json& e) { return all_text_utf8(e); });
  if (v.is_object()) {
    for (const auto& [key, value] : v.items())
      if (!is_utf8(key) || !all_text_utf8(value)) return false;
  }
  return true;
}

}  // namespace

Args::Args(std::string_view command, const Json& object, ChannelOpener opener,
           const std::vector<std::string>* declared)
    : command_(command), object_(object), opener_(std::move(opener)), declared_(declared) {}

// Throws, so callers may use the value after their check without another branch.
void Args::fail(std::string_view key, std::string_view why) const {
  throw ArgError(fmt::format("invalid args `{}` for command `{}`: {}", key, command_, why));
}

// For key id of command demo the text is: invalid args `id` for command `demo`: command demo
// missing required key id.
void Args::missing(std::string_view key) const {
  fail(key, fmt::format("command {} missing required key {}", command_, key));
}

// Returns null when the key is absent or the arguments are not an object; a JSON null that was
// given comes back as a pointer to that null. The declared list is checked first, so reading an
// undeclared key throws even if the caller did not send it.
const Json* Args::find(std::string_view key) const {
  if (declared_ && std::find(declared_->begin(), declared_->end(), key) == declared_->end())
    throw std::logic_error(
        fmt::format("command `{}` reads `{}`, which its table entry does not name", command_, key));
  if (!object_.is_object()) return nullptr;
  auto it = object_.find(key);
  if (it == object_.end()) return nullptr;
  // The answer may echo an argument back; text the writer cannot write is refused here.
  if (!all_text_utf8(*it))
    throw ArgRefusal(CommandError::from_message(
        "invalidArgs", fmt::format("The value given for {} is not valid UTF-8 text.", key)));
  return &*it;
}

std::string Args::text(std::string_view key) const {
  const Json* v = find(key);
  if (!v) missing(key);
  if (!v->is_string()) fail(key, "expected a string");
  return v->get<std::string>();
}

// An absent key and a JSON null both mean no value, while an empty string is passed on as a text.
std::optional<std::string> Args::optional_text(std::string_view key) const {
  const Json* v = find(key);
  if (!v || v->is_null()) return std::nullopt;
  if (!v->is_string()) fail(key, "expected a string or null");
  return v->get<std::string>();
}

bool Args::boolean(std::string_view key) const {
  const Json* v = find(key);
  if (!v) missing(key);
  if (!v->is_boolean()) fail(key, "expected a boolean");
  return v->get<bool>();
}

std::uint64_t Args::unsigned_number(std::string_view key, std::uint64_t max) const {
  const Json* v = find(key);
  if (!v) missing(key);
  // Parsed non-negative integers are stored as unsigned; the second test admits a non-negative
  // value stored as signed. Both -1 and 3.0 are refused.
  if (!v->is_number_unsigned() && !(v->is_number_integer() && v->get<std::int64_t>() >= 0))
    fail(key, "expected an unsigned integer");
  auto n = v->get<std::uint64_t>();
  // With a max of 4294967295, the value 4294967296 fails here, so a caller may narrow the result
  // to the type that max fits.
  if (n > max) fail(key, "number out of range");
  return n;
}

ChannelPtr Args::channel(std::string_view key) const {
  const Json* v = find(key);
  if (!v) missing(key);
  // With no opener the channel stays null and fails the same way as a value the opener turns down.
  ChannelPtr ch = opener_ ? opener_(*v) : nullptr;
  if (!ch) fail(key, "expected a channel");
  return ch;
}

// With null_if_missing an absent key reads as the text null, the same as a null that was given, so
// a parser behind it sees one case.
std::string Args::json_text(std::string_view key, bool null_if_missing) const {
  const Json* v = find(key);
  if (!v) {
    if (null_if_missing) return "null";
    missing(key);
  }
  return v->dump(-1, ' ', false, Json::error_handler_t::replace);
}

Dispatcher::Dispatcher(rt::Runtime& runtime) : runtime_(runtime) {}

// A second add under the same name replaces the first entry.
void Dispatcher::add(std::string name, CommandDef def) { table_[std::move(name)] = std::move(def); }

bool Dispatcher::has(std::string_view name) const { return table_.find(name) != table_.end(); }

std::optional<Mode> Dispatcher::mode(std::string_view name) const {
  auto it = table_.find(name);
  if (it == table_.end()) return std::nullopt;
  return it->second.mode;
}

namespace {

// The body is a by-value parameter, so it lives in this coroutine's frame, with whatever it
// captured, until the awaited task ends. Exceptions are turned into rejections here; otherwise the
// caller would get no answer.
rt::Task<void> run_task(std::function<rt::Task<Answer>()> body, Reply reply) {
  try {
    Answer a = co_await body();
    answer(reply, a);
  } catch (const std::exception& e) {
    reply.reject_text(e.what());
  } catch (...) {
    reply.reject_text("the command failed");
  }
}

}  // namespace

// False means the name is unknown, which is decided before the hold is looked at. True means the
// call was taken, not that it succeeded.
bool Dispatcher::dispatch(std::string_view name, const Json& args, Reply reply,
                          ChannelOpener opener) const {
  if (!has(name)) return false;
  {
    std::lock_guard lock(held_mu_);
    if (holding_) {
      // The name and arguments are copied, since the caller's references need not last until
      // release.
      held_.push_back(HeldCall{std::string(name), args, std::move(reply), std::move(opener)});
      return true;
    }
  }
  // The lock is already gone here, so a command that dispatches another one while it runs does not
  // block on held_mu_.
  return run(name, args, std::move(reply), std::move(opener));
}

void Dispatcher::hold() {
  std::lock_guard lock(held_mu_);
  holding_ = true;
}

void Dispatcher::release() {
  std::vector<HeldCall> calls;
  {
    std::lock_guard lock(held_mu_);
    holding_ = false;
    // The queue is swapped out under the lock and run after it, in the order the calls came in.
    calls.swap(held_);
  }
  // The result can be dropped because dispatch found the name before queuing the call.
  for (auto& c : calls) run(c.name, c.args, std::move(c.reply), std::move(c.opener));
}

bool Dispatcher::run(std::string_view name, const Json& args, Reply reply,
                     ChannelOpener opener) const {
  auto it = table_.find(name);
  if (it == table_.end()) return false;
  Prepared prepared;
  try {
    // An entry without a key list gives a null pointer, which turns off the declared-key check in
    // find.
    const auto& keys = it->second.keys;
    // The reader ends with this try block, so what prepare returns must hold copies of the values
    // and no reference to the reader.
    Args reader(name, args, std::move(opener), keys ? &*keys : nullptr);
    prepared = it->second.prepare(reader);
  } catch (const ArgRefusal& e) {
    answer(reply, e.error);
    return true;
  } catch (const ArgError& e) {
    reply.reject_text(e.what());
    return true;
  } catch (const std::exception& e) {
    reply.reject_text(e.what());
    return true;
  }
  if (it->second.mode == Mode::sync) {
    try {
      answer(reply, prepared.sync());
    } catch (const std::exception& e) {
      reply.reject_text(e.what());
    }
    return true;
  }
  // The task gets a copy of the reply, so this one can still reject when spawn turns the task
  // down.
  if (!runtime_.spawn(run_task(std::move(prepared.task), reply), std::string(name)))
    reply.reject_text("the application is shutting down");
  return true;
}

CommandDef sync_command(std::function<Answer(const Args&)> body) {
  return CommandDef{Mode::sync, [body = std::move(body)](const Args& args) {
                      // Sync commands read their arguments inside the body; an ArgError still
                      // rejects before anything else happens because the body reads them first.
                      Answer a = body(args);
                      // The work is done by now; the sync function only hands back the stored
                      // answer. A body that throws is therefore caught around prepare in run.
                      return Prepared{.sync = [a = std::move(a)] { return a; }, .task = {}};
                    }};
}

// The outer function reads the arguments during dispatch, and the function it returns starts the
// work later on the runtime.
CommandDef task_command(std::function<std::function<rt::Task<Answer>()>(const Args&)> prepare) {
  return CommandDef{Mode::task, [prepare = std::move(prepare)](const Args& args) {
                      return Prepared{.sync = {}, .task = prepare(args)};
                    }};
}

}  // namespace vantrel::app
