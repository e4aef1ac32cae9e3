/*
 * Takes calls from the page and sends back answers, channel messages and events. A raw message
 * enters on_message, which checks depth, token, shape and permission before handing the call to
 * window_call or the command host. Outgoing traffic goes through send, which posts to the UI
 * thread and drops a message whose epoch is no longer current, so a late answer does not reach the
 * page that replaced its caller. Until attach supplies a sink, nothing is delivered. The listener
 * list is shared between threads under mu_.
 */
#include "shell/bridge.h"

#include <fmt/format.h>

#include <algorithm>

#include "runtime/log_line.h"

namespace vantrel::shell {
namespace {

constexpr std::string_view kTarget = "vantrel_lib::bridge";

// Invalid UTF-8 is replaced instead of raising an exception, so any event name can be written out.
std::string quoted(std::string_view s) {
  return Json(std::string(s)).dump(-1, ' ', false, Json::error_handler_t::replace);
}

// For messages dropped before a Reply exists: the page gets no answer, and the log gets the reason
// without the message's content.
void refused(std::string_view reason) {
  rt::log_event(spdlog::level::warn, kTarget, "a page message was refused", {{"reason", reason}});
}

}  // namespace

// The JSON is pasted in as a JavaScript expression, so it must already be valid: id 7 resolved
// with null ends in settle(7,true,null).
std::string page_script(const PageMessage& m) {
  switch (m.kind) {
    case PageMessage::Kind::resolve:
      return fmt::format("window.__VANTREL_INTERNAL__.settle({},true,{});", m.id, m.json);
    case PageMessage::Kind::reject:
      return fmt::format("window.__VANTREL_INTERNAL__.settle({},false,{});", m.id, m.json);
    case PageMessage::Kind::channel:
      break;
  }
  return fmt::format("window.__VANTREL_INTERNAL__.deliver({},{});", m.id, m.json);
}

// Counts open brackets outside strings in one pass, without recursion, so it can run before the
// parser. With a limit of 2, [[1]] passes and [[[ fails at its third bracket. Whether brackets
// match in kind is left to the parser.
bool nesting_within(std::string_view text, std::size_t limit) {
  std::size_t depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (in_string) {
      // The character after a backslash is skipped, so an escaped quote does not end the string.
      if (c == '\\')
        ++i;
      else if (c == '"')
        in_string = false;
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > limit) return false;
    } else if ((c == ']' || c == '}') && depth > 0) {
      // Depth is unsigned; without the test above, a stray closing bracket would wrap it round.
      --depth;
    }
  }
  return true;
}

// Holds the bridge weakly, so a command that keeps its channel for long does not keep the bridge
// alive.
class Bridge::PageChannel : public Channel {
 public:
  PageChannel(std::weak_ptr<Bridge> bridge, std::uint64_t id, std::uint64_t epoch)
      : bridge_(std::move(bridge)), id_(id), epoch_(epoch) {}

  // True means the message was queued; a page change before the posted work runs still discards
  // it.
  bool send(std::string json) override {
    auto b = bridge_.lock();
    if (!b || b->epoch_.load() != epoch_ || !b->sink_) return false;
    b->send(PageMessage{PageMessage::Kind::channel, id_, std::move(json)}, epoch_);
    return true;
  }

 private:
  std::weak_ptr<Bridge> bridge_;
  std::uint64_t id_;
  std::uint64_t epoch_;
};

Bridge::Bridge(const config::PermissionTable& permissions, const CommandHost& commands,
               UiThread& ui, std::string token)
    : permissions_(permissions), commands_(commands), ui_(ui), token_(std::move(token)) {}

// Both pointers are borrowed. With a null window, window commands are rejected; with a null sink,
// outgoing messages are dropped.
void Bridge::attach(MainWindow* window, PageSink* sink) {
  window_ = window;
  sink_ = sink;
}

void Bridge::send(PageMessage m, std::uint64_t epoch) {
  std::weak_ptr<Bridge> weak = weak_from_this();
  ui_.post([weak, m = std::move(m), epoch] {
    auto self = weak.lock();
    // Checked again on the UI thread, because another page may have loaded while the work was
    // queued.
    if (!self || self->epoch_.load() != epoch || !self->sink_) return;
    self->sink_->deliver(m);
  });
}

// Listener channel ids belong to the script of the page that is gone, so they are cleared, and the
// raised epoch makes its open calls and channels stale.
void Bridge::page_loaded() {
  epoch_.fetch_add(1);
  std::lock_guard lock(mu_);
  listeners_.clear();
}

void Bridge::emit(std::string_view event, std::string payload_json) {
  std::vector<Listener> targets;
  {
    // Matches are copied so that posting happens after the lock is released.
    std::lock_guard lock(mu_);
    for (const auto& l : listeners_)
      if (l.event == event) targets.push_back(l);
  }
  auto epoch = epoch_.load();
  for (const auto& l : targets) {
    send(PageMessage{PageMessage::Kind::channel, l.channel_id,
                     fmt::format("{{\"event\":{},\"id\":{},\"payload\":{}}}", quoted(event),
                                 l.event_id, payload_json)},
         epoch);
  }
}

bool Bridge::listens(std::string_view event) {
  std::lock_guard lock(mu_);
  return std::ranges::any_of(listeners_, [&](const Listener& l) { return l.event == event; });
}

void Bridge::on_message(std::string_view raw, const MessageOrigin& origin) {
  try {
    // The limit can be small because arguments travel as a string, whose brackets are not counted
    // here; they get their own check against kMaxDepth below.
    if (!nesting_within(raw, 8)) {
      refused("nested too deeply");
      return;
    }
    Json envelope = Json::parse(raw, nullptr, false);
    if (envelope.is_discarded() || !envelope.is_object()) {
      refused("not a JSON object");
      return;
    }
    auto token = envelope.find("token");
    if (token == envelope.end() || !token->is_string() || token->get<std::string>() != token_) {
      refused("not from the bridge script");
      return;
    }
    auto id_it = envelope.find("id");
    auto kind = envelope.find("kind");
    auto cmd_it = envelope.find("cmd");
    auto args_it = envelope.find("args");
    if (id_it == envelope.end() || !id_it->is_number_unsigned() || kind == envelope.end() ||
        *kind != "invoke") {
      refused("not a call");
      return;
    }
    const std::uint64_t id = id_it->get<std::uint64_t>();
    // Taken when the call arrives and carried by the reply, so a command finishing after a reload
    // answers nobody.
    const std::uint64_t epoch = epoch_.load();
    std::weak_ptr<Bridge> weak = weak_from_this();
    Reply reply([weak, id, epoch](bool ok, std::string json) {
      if (auto self = weak.lock())
        self->send(PageMessage{ok ? PageMessage::Kind::resolve : PageMessage::Kind::reject, id,
                               std::move(json)},
                   epoch);
    });
    if (cmd_it == envelope.end() || !cmd_it->is_string()) {
      reply.reject_text("a call must name its command");
      return;
    }
    const std::string cmd = cmd_it->get<std::string>();
    config::CallSite site{origin.window_label, origin.window_label, origin.own_content};
    // Comes before the arguments are read and the command is looked up, so an unknown name that is
    // not permitted is reported as not allowed.
    if (!permissions_.allows(cmd, site)) {
      reply.reject_text(fmt::format("{} not allowed", cmd));
      return;
    }
    // Missing or null arguments become an empty object, so handlers can look up members without a
    // type check.
    Json args = Json::object();
    if (args_it != envelope.end() && !args_it->is_null()) {
      if (!args_it->is_string()) {
        reply.reject_text(fmt::format("invalid args for command `{}`: not a JSON text", cmd));
        return;
      }
      const auto& text = args_it->get_ref<const std::string&>();
      if (!nesting_within(text, kMaxDepth)) {
        reply.reject_text(fmt::format("invalid args for command `{}`: nested too deeply", cmd));
        return;
      }
      args = Json::parse(text, nullptr, false);
      if (args.is_discarded() || !args.is_object()) {
        reply.reject_text(fmt::format("invalid args for command `{}`: expected an object", cmd));
        return;
      }
    }
    if (cmd.starts_with("plugin:")) {
      window_call(cmd, args, reply);
      return;
    }
    // Turns an argument such as {"__channel": 12} into a channel to this page; another type or an
    // extra member gives null.
    ChannelOpener opener = [weak, epoch](const Json& marker) -> ChannelPtr {
      if (!marker.is_object() || marker.size() != 1) return nullptr;
      auto it = marker.find("__channel");
      if (it == marker.end() || !it->is_number_unsigned()) return nullptr;
      return std::make_shared<PageChannel>(weak, it->get<std::uint64_t>(), epoch);
    };
    if (!commands_.dispatch(cmd, args, reply, opener))
      reply.reject_text(fmt::format("command {} not found", cmd));
  } catch (const std::exception& e) {
    // Exceptions end here because the caller is a GLib signal handler, and they must not unwind
    // through C frames.
    rt::log_event(spdlog::level::err, kTarget, "a page message could not be handled",
                  {{"error", e.what()}});
  }
}

// Each path answers the reply once. The event commands come before the window test because they
// need no window.
void Bridge::window_call(std::string_view command, const Json& args, const Reply& reply) {
  if (command == "plugin:event|listen") {
    auto event = args.find("event");
    auto handler = args.find("handler");
    if (event == args.end() || !event->is_string()) {
      reply.reject_text(
          "invalid args `event` for command `plugin:event|listen`: expected a string");
      return;
    }
    if (handler == args.end() || !handler->is_object() || !handler->contains("__channel") ||
        !(*handler)["__channel"].is_number_unsigned()) {
      reply.reject_text(
          "invalid args `handler` for command `plugin:event|listen`: expected a channel");
      return;
    }
    std::uint64_t event_id;
    {
      std::lock_guard lock(mu_);
      event_id = next_event_id_++;
      listeners_.push_back(
          {event->get<std::string>(), event_id, (*handler)["__channel"].get<std::uint64_t>()});
    }
    reply.resolve(std::to_string(event_id));
    return;
  }
  if (command == "plugin:event|unlisten") {
    auto event = args.find("event");
    auto event_id = args.find("eventId");
    if (event == args.end() || !event->is_string() || event_id == args.end() ||
        !event_id->is_number_unsigned()) {
      reply.reject_text(
          "invalid args for command `plugin:event|unlisten`: expected event and eventId");
      return;
    }
    // Name and id must both match; when nothing does, the call still resolves, so a repeated
    // unlisten succeeds.
    std::lock_guard lock(mu_);
    std::erase_if(listeners_, [&](const Listener& l) {
      return l.event == event->get<std::string>() && l.event_id == event_id->get<std::uint64_t>();
    });
    reply.resolve("null");
    return;
  }
  if (!window_) {
    reply.reject_text("the window is not available");
    return;
  }
  if (command == "plugin:window|minimize") {
    window_->minimize();
  } else if (command == "plugin:window|toggle_maximize" ||
             command == "plugin:window|internal_toggle_maximize") {
    window_->toggle_maximize();
  } else if (command == "plugin:window|start_dragging") {
    window_->start_dragging();
  } else if (command == "plugin:window|is_maximized") {
    reply.resolve(window_->is_maximized() ? "true" : "false");
    return;
  } else {
    reply.reject_text(fmt::format("{} not allowed", command));
    return;
  }
  reply.resolve("null");
}

}  // namespace vantrel::shell
